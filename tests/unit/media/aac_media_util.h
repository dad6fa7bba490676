#pragma once

// Real AAC-LC test media made at test time by the ffmpeg command-line tool.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/crypto.h"

namespace sonvale::testing {

// Runs ffmpeg with `args` writing ADTS to a temporary file and returns its bytes (empty on
// failure, with a test failure recorded).
inline Bytes ffmpeg_adts(const std::string& args) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("sonvale-aac-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "out.aac";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y " + args + " -c:a aac -f adts '" + path.string() + "'";
  const int rc = std::system(cmd.c_str());
  Bytes out;
  if (rc == 0) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << cmd;
  EXPECT_FALSE(out.empty()) << cmd;
  return out;
}

// The frames of an ADTS file, cut by their declared lengths.
inline std::vector<Bytes> split_adts(const Bytes& file) {
  std::vector<Bytes> frames;
  std::size_t pos = 0;
  while (pos + 7 <= file.size()) {
    const std::size_t len = (std::size_t{file[pos + 3]} & 3) << 11 |
                            std::size_t{file[pos + 4]} << 3 | std::size_t{file[pos + 5]} >> 5;
    if (len < 7 || pos + len > file.size()) break;
    frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos),
                        file.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  return frames;
}

inline Bytes join(const std::vector<Bytes>& frames, std::size_t from = 0,
                  std::size_t to = SIZE_MAX) {
  Bytes out;
  for (std::size_t i = from; i < frames.size() && i < to; ++i)
    out.insert(out.end(), frames[i].begin(), frames[i].end());
  return out;
}

// `frame` with its AAC data replaced by `payload` behind its own ADTS header, whose frame length
// is set to match.
inline Bytes with_payload(const Bytes& frame, ByteSpan payload) {
  Bytes out(frame.begin(), frame.begin() + 7);
  const std::size_t n = 7 + payload.size();
  out[3] = static_cast<std::uint8_t>((out[3] & 0xFC) | (n >> 11));
  out[4] = static_cast<std::uint8_t>(n >> 3);
  out[5] = static_cast<std::uint8_t>(((n & 7) << 5) | (out[5] & 0x1F));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// 346 bytes that look random (SHA-256 of "83 1240 0", "83 1240 1", ... one after the other),
// found by the long-cast benchmark: libavcodec reads them as a program config element of 12
// channels and no audio, and a decoder that took them decodes the stereo frames after them into
// 12 channels whose first two are silent.
inline Bytes twelve_channel_config() {
  Bytes out;
  for (int j = 0; out.size() < 346; ++j) {
    const std::string text = "83 1240 " + std::to_string(j);
    const auto digest = sha256(Bytes(text.begin(), text.end()));
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(346);
  return out;
}

// Raw frames that a decoder set up for stereo takes but that set it up for another layout, so
// that it leaves the stereo frames after them unwritten. A silent single channel element with
// tag 0 (global gain 100, no sections), then END:
inline Bytes single_channel_element() { return {0x00, 0xC8, 0x00, 0x07}; }
// A program config element of one single channel element (AAC-LC, 48000 Hz), then that element:
inline Bytes mono_program_config() {
  return {0xA0, 0x98, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x07};
}
// A program config element of two single channel elements, then both:
inline Bytes two_single_elements_config() {
  return {0xA0, 0x99, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x16, 0x40, 0x00, 0x38};
}

inline const char* kToneArgs =
    "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -ac 2 -ar 48000";

}  // namespace sonvale::testing

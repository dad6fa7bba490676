#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "media/audio/audio_host.h"

namespace sonvale::media::audio {

// When each buffer of one output stream will be heard, as the device itself plays: the stream's
// host tells it, for every buffer it is about to write, how long the device says that buffer's
// first frame will take to be heard (the sound server's stream latency, ALSA's snd_pcm_delay),
// and the clock smooths those readings with a delay-locked loop over the buffers (F. Adriaensen,
// "Using a DLL to filter time", 2005). The instant of each buffer is then the previous one plus
// its length at the device's estimated rate: the times at which a host happens to call, in bursts
// or after a pause, do not move it, and neither does the jitter of the readings. A reading that
// lies more than kStepNs away from the loop's prediction is a real step (a stall that emptied the
// device, a restart of the stream) and is taken whole.
//
// Owned by one stream and called on its audio thread only; no allocation, no system call.
class OutputClock {
 public:
  // Loop bandwidth: the readings of a sound server wander by some 100 us; at 0.1 Hz the stamped
  // instants wander by about a tenth of that and follow a device that runs 100 ppm off the
  // monotonic clock within about ten seconds.
  static constexpr double kBandwidthHz = 0.1;
  static constexpr std::int64_t kStepNs = 10'000'000;
  // Estimated rates stay within this share of the nominal rate; beyond it the loop restarts.
  static constexpr double kMaxRateError = 0.01;

  explicit OutputClock(std::uint32_t sample_rate);

  // Stamps the next buffer of `frames` frames, which the device plays right after every frame
  // stamped before. `callback` is the moment of the call on the stream's clock; `heard_in` is the
  // device's own reading of how long after `callback` the buffer's first frame will be heard, or
  // absent when the device has none to give (until its first reading, buffers are stamped as
  // heard at once, one after another).
  OutputTimestamp stamp(std::chrono::nanoseconds callback,
                        std::optional<std::chrono::nanoseconds> heard_in, std::uint32_t frames);

  // How many readings were taken whole as steps, the first one included.
  std::uint64_t steps() const { return steps_; }

 private:
  double nominal_period_ns_;
  // Times in nanoseconds from `origin_ns_`, the first callback, so that doubles keep them exact.
  std::int64_t origin_ns_ = 0;
  bool started_ = false;
  bool anchored_ = false;  // a reading has been taken
  double next_ns_ = 0.0;   // predicted instant of the next buffer's first frame
  double period_ns_;       // estimated duration of one frame
  std::uint64_t steps_ = 0;
};

}  // namespace sonvale::media::audio

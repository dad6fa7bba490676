#include "media/audio/audio_host.h"

#include <mutex>
#include <utility>

#include "media/audio/rtaudio_host.h"
#if !defined(__APPLE__)
#include "media/audio/pulse_host.h"
#endif

namespace sonvale::media::audio {
namespace {

#if !defined(__APPLE__)
// Chooses its backend when first used, not when made: the receiver makes its host at start, and a
// sound server that comes up before the first native output is still found.
class LinuxAudioHost final : public AudioHost {
 public:
  explicit LinuxAudioHost(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  std::string name() const override { return chosen().name(); }
  Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    return chosen().devices();
  }
  std::shared_ptr<AudioDevice> default_output_device() override {
    return chosen().default_output_device();
  }

 private:
  AudioHost& chosen() const {
    std::call_once(chosen_once_, [this] {
      chosen_ = pulse_server_answers() ? make_pulse_host(clock_) : make_rtaudio_host(clock_);
    });
    return *chosen_;
  }

  std::shared_ptr<const Clock> clock_;
  mutable std::once_flag chosen_once_;
  mutable std::unique_ptr<AudioHost> chosen_;
};
#endif

}  // namespace

std::string_view sample_format_text(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8: return "i8";
    case SampleFormat::kI16: return "i16";
    case SampleFormat::kI24: return "i24";
    case SampleFormat::kI32: return "i32";
    case SampleFormat::kI64: return "i64";
    case SampleFormat::kU8: return "u8";
    case SampleFormat::kU16: return "u16";
    case SampleFormat::kU24: return "u24";
    case SampleFormat::kU32: return "u32";
    case SampleFormat::kU64: return "u64";
    case SampleFormat::kF32: return "f32";
    case SampleFormat::kF64: return "f64";
  }
  return "unknown";
}

StreamConfig fix_range_at(const SupportedOutputRange& range, std::uint32_t sample_rate) {
  return StreamConfig{range.channels, sample_rate, range.format};
}

std::unique_ptr<AudioHost> default_audio_host(std::shared_ptr<const Clock> clock) {
#if defined(__APPLE__)
  return make_rtaudio_host(std::move(clock));
#else
  return std::make_unique<LinuxAudioHost>(std::move(clock));
#endif
}

}  // namespace sonvale::media::audio

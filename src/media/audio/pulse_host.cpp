#include "media/audio/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "media/audio/output_clock.h"

namespace sonvale::media::audio {
namespace {

constexpr const char* kClientName = "sonvale";
constexpr const char* kThreadName = "sonvale-pulse";
constexpr std::uint32_t kBufferFrames = 512;
// At most this many buffers (2 s) of silence are written before the server's first timing report.
constexpr std::uint32_t kMaxPrimedBuffers = 188;
// The server's share of the output: the stream's buffer and the sink's latency together. Enough
// for the writing thread to be held up by a busy machine for tens of milliseconds without the
// stream running dry; its size does not matter to the sync, which reads the latency.
constexpr std::uint32_t kTargetLatencyMs = 200;
// Bounds of the waits for the server: a query polls at most kQuerySteps times kQueryStepUs; a
// stream waits at most kOpenTimeoutUs for its connection and for itself to be ready.
constexpr int kQueryStepUs = 100'000;
constexpr int kQuerySteps = 30;
constexpr pa_usec_t kOpenTimeoutUs = 5'000'000;

std::string error_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

struct SinkInfo {
  std::string name;
  std::string description;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
};

struct ServerView {
  std::vector<SinkInfo> sinks;
  std::string default_sink;
};

// One conversation with the server on a main loop of its own, bounded in time: the default sink
// and every sink in the server's order.
class ServerQuery {
 public:
  ServerQuery() : loop_(pa_mainloop_new()) {
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
  }
  ~ServerQuery() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  ServerQuery(const ServerQuery&) = delete;
  ServerQuery& operator=(const ServerQuery&) = delete;

  Result<> connect() {
    if (!context_) return fail(Error::msg("cannot create a PulseAudio context"));
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(Error::msg(error_text(context_)));
    }
    const bool settled = run_until([&] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    if (!settled) return fail(Error::msg("the PulseAudio server did not answer"));
    return fail(Error::msg(error_text(context_)));
  }

  Result<ServerView> view() {
    ServerView out;
    SV_TRY(complete(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          if (info && info->default_sink_name) {
            static_cast<ServerView*>(user)->default_sink = info->default_sink_name;
          }
        },
        &out)));
    SV_TRY(complete(pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          if (eol != 0 || !info) return;
          SinkInfo sink;
          sink.name = info->name ? info->name : "";
          sink.description =
              info->description && *info->description ? info->description : sink.name;
          sink.channels = std::max<std::uint16_t>(info->sample_spec.channels, 1);
          sink.rate = info->sample_spec.rate;
          static_cast<ServerView*>(user)->sinks.push_back(std::move(sink));
        },
        &out)));
    return out;
  }

 private:
  template <class Done>
  bool run_until(Done done) {
    for (int i = 0; i < kQuerySteps && !done(); ++i) {
      if (pa_mainloop_prepare(loop_, kQueryStepUs) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return done();
  }

  Result<> complete(pa_operation* op) {
    if (!op) return fail(Error::msg(error_text(context_)));
    const bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!ok) return fail(Error::msg("the PulseAudio server did not answer"));
    return {};
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

Result<ServerView> query_server() {
  ServerQuery query;
  SV_TRY(query.connect());
  return query.view();
}

// One playback stream on a main loop thread of its own. The main loop's lock guards every field
// below the loop itself; libpulse calls the callbacks with it held.
class PulseOutputStream final : public OutputStream {
 public:
  using Render = std::function<void(void*, std::uint32_t, const OutputTimestamp&)>;

  static Result<std::unique_ptr<OutputStream>> open(const SinkInfo& sink,
                                                    std::shared_ptr<const Clock> clock,
                                                    const StreamConfig& config,
                                                    pa_sample_format_t format, Render render,
                                                    ErrorCallback on_error) {
    auto stream = std::unique_ptr<PulseOutputStream>(new PulseOutputStream(
        std::move(clock), config, format, std::move(render), std::move(on_error)));
    SV_TRY(stream->connect(sink));
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

  ~PulseOutputStream() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    playing_ = false;
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Result<> play() override {
    pa_threaded_mainloop_lock(loop_);
    const bool lost = reported_;
    if (!lost) {
      playing_ = true;
      // What the server asked for before the start is written on the stream's own thread too.
      pa_mainloop_api_once(
          pa_threaded_mainloop_get_api(loop_),
          [](pa_mainloop_api*, void* user) {
            static_cast<PulseOutputStream*>(user)->write_requested();
          },
          this);
    }
    const std::string text = lost ? error_text(context_) : std::string();
    pa_threaded_mainloop_unlock(loop_);
    if (lost) return fail(Error::msg(text));
    return {};
  }

 private:
  PulseOutputStream(std::shared_ptr<const Clock> clock, const StreamConfig& config,
                    pa_sample_format_t format, Render render, ErrorCallback on_error)
      : clock_(std::move(clock)),
        render_(std::move(render)),
        on_error_(std::move(on_error)),
        output_clock_(config.sample_rate) {
    spec_.format = format;
    spec_.rate = config.sample_rate;
    spec_.channels =
        static_cast<std::uint8_t>(std::clamp<unsigned>(config.channels, 1, PA_CHANNELS_MAX));
    buffer_.resize(kBufferFrames * pa_frame_size(&spec_));
  }

  Result<> connect(const SinkInfo& sink) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail(Error::msg("cannot create a PulseAudio main loop"));
    pa_threaded_mainloop_set_name(loop_, kThreadName);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return fail(Error::msg("cannot create a PulseAudio context"));
    pa_context_set_state_callback(context_, &PulseOutputStream::on_context_state, this);
    pa_threaded_mainloop_lock(loop_);
    Result<> done = connect_locked(sink);
    pa_threaded_mainloop_unlock(loop_);
    return done;
  }

  Result<> connect_locked(const SinkInfo& sink) {
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return fail(Error::msg("cannot start the PulseAudio main loop"));
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(Error::msg(error_text(context_)));
    }
    if (!wait_until([&] {
          const pa_context_state_t s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        })) {
      return fail(Error::msg("the PulseAudio server did not answer"));
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return fail(Error::msg(error_text(context_)));
    }
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context_, kClientName, &spec_, &map);
    if (!stream_) return fail(Error::msg(error_text(context_)));
    pa_stream_set_state_callback(stream_, &PulseOutputStream::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseOutputStream::on_write, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength =
        static_cast<std::uint32_t>(pa_usec_to_bytes(pa_usec_t{kTargetLatencyMs} * 1000, &spec_));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(buffer_.size());
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, sink.name.c_str(), &attr, flags, nullptr, nullptr) <
        0) {
      return fail(Error::msg(error_text(context_)));
    }
    if (!wait_until([&] {
          const pa_stream_state_t s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        })) {
      return fail(Error::msg("the PulseAudio server did not open the stream"));
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail(Error::msg(error_text(context_)));
    }
    return {};
  }

  // Waits, with the main loop's lock held, until `done` holds or kOpenTimeoutUs have passed.
  template <class Done>
  bool wait_until(Done done) {
    timed_out_ = false;
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + kOpenTimeoutUs,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          auto* self = static_cast<PulseOutputStream*>(user);
          self->timed_out_ = true;
          pa_threaded_mainloop_signal(self->loop_, 0);
        },
        this);
    while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  static void on_context_state(pa_context* context, void* user) {
    auto* self = static_cast<PulseOutputStream*>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->lost();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void on_stream_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseOutputStream*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->lost();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }
  static void on_write(pa_stream*, std::size_t, void* user) {
    static_cast<PulseOutputStream*>(user)->write_requested();
  }

  // The server or the stream is gone: a playing stream reports it, once, and writes no more.
  void lost() {
    if (!playing_ || reported_) return;
    reported_ = true;
    playing_ = false;
    if (on_error_) on_error_(error_text(context_));
  }

  // Renders and writes whole buffers while the server has room for them.
  void write_requested() {
    if (!playing_) return;
    std::size_t room = pa_stream_writable_size(stream_);
    if (room == static_cast<std::size_t>(-1)) return;
    while (playing_ && room >= buffer_.size()) {
      std::optional<std::chrono::nanoseconds> heard_in;
      pa_usec_t latency = 0;
      int negative = 0;
      if (pa_stream_get_latency(stream_, &latency, &negative) == 0) {
        heard_in = std::chrono::microseconds(negative ? 0 : latency);
      }
      const auto callback =
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch());
      const OutputTimestamp stamp = output_clock_.stamp(callback, heard_in, kBufferFrames);
      // Until the server has told the stream's timing, what it asks for is primed with silence:
      // the instants of those buffers would be guesses, and the render callback takes its first
      // latency and its first alignment from the first buffer it is given.
      if (!heard_in && !rendering_ && primed_ < kMaxPrimedBuffers) {
        ++primed_;
        std::fill(buffer_.begin(), buffer_.end(), std::byte{0});
      } else {
        rendering_ = true;
        render_(buffer_.data(), kBufferFrames, stamp);
      }
      if (pa_stream_write(stream_, buffer_.data(), buffer_.size(), nullptr, 0, PA_SEEK_RELATIVE) <
          0) {
        lost();
        return;
      }
      room -= buffer_.size();
    }
  }

  std::shared_ptr<const Clock> clock_;
  Render render_;
  ErrorCallback on_error_;
  pa_sample_spec spec_{};
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  OutputClock output_clock_;
  std::vector<std::byte> buffer_;
  bool playing_ = false;
  bool rendering_ = false;
  std::uint32_t primed_ = 0;
  bool reported_ = false;
  bool timed_out_ = false;
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(SinkInfo sink, std::shared_ptr<const Clock> clock)
      : sink_(std::move(sink)), clock_(std::move(clock)) {}

  Result<std::string> id() const override { return sink_.description; }
  Result<std::string> name() const override { return sink_.description; }
  bool supports_output() const override { return true; }

  // The server converts any format, rate and channel count to the sink's; f32 stereo at the
  // sink's rate is what it is offered first.
  Result<DefaultOutputConfig> default_output_config() const override {
    return DefaultOutputConfig{std::min<std::uint16_t>(sink_.channels, 2), sink_.rate,
                               SampleFormat::kF32};
  }
  Result<std::vector<SupportedOutputRange>> supported_output_configs() const override {
    std::vector<SupportedOutputRange> out;
    for (std::uint16_t ch = 1; ch <= sink_.channels; ++ch) {
      for (SampleFormat f : {SampleFormat::kF32, SampleFormat::kI16}) {
        out.push_back(SupportedOutputRange{ch, 1, PA_RATE_MAX, {}, f});
      }
    }
    return out;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream_f32(const StreamConfig& config,
                                                                DataCallback<float> data,
                                                                ErrorCallback error) override {
    return build(config, PA_SAMPLE_FLOAT32NE, std::move(data), std::move(error));
  }
  Result<std::unique_ptr<OutputStream>> build_output_stream_i16(const StreamConfig& config,
                                                                DataCallback<std::int16_t> data,
                                                                ErrorCallback error) override {
    return build(config, PA_SAMPLE_S16NE, std::move(data), std::move(error));
  }
  Result<std::unique_ptr<OutputStream>> build_output_stream_u16(const StreamConfig& config,
                                                                DataCallback<std::uint16_t> data,
                                                                ErrorCallback error) override {
    return build(config, PA_SAMPLE_S16NE, std::move(data), std::move(error));
  }

 private:
  template <class S>
  Result<std::unique_ptr<OutputStream>> build(const StreamConfig& config, pa_sample_format_t format,
                                              DataCallback<S> data, ErrorCallback error) {
    return PulseOutputStream::open(
        sink_, clock_, config, format,
        [data = std::move(data), ch = std::max<std::uint16_t>(config.channels, 1)](
            void* out, std::uint32_t frames, const OutputTimestamp& ts) {
          render_samples<S>(data, out, std::size_t{frames} * ch, ts);
        },
        std::move(error));
  }

  SinkInfo sink_;
  std::shared_ptr<const Clock> clock_;
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  std::string name() const override { return "pulse"; }

  Result<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    SV_ASSIGN_OR_RETURN(ServerView view, query_server());
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (SinkInfo& sink : view.sinks) {
      out.push_back(std::make_shared<PulseDevice>(std::move(sink), clock_));
    }
    return out;
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    auto view = query_server();
    if (!view || view->sinks.empty()) return nullptr;
    auto it = std::find_if(view->sinks.begin(), view->sinks.end(),
                           [&](const SinkInfo& s) { return s.name == view->default_sink; });
    if (it == view->sinks.end()) it = view->sinks.begin();
    return std::make_shared<PulseDevice>(std::move(*it), clock_);
  }

 private:
  std::shared_ptr<const Clock> clock_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_host(std::shared_ptr<const Clock> clock) {
  return std::make_unique<PulseHost>(std::move(clock));
}

bool pulse_server_answers() {
  ServerQuery query;
  return query.connect().has_value();
}

}  // namespace sonvale::media::audio

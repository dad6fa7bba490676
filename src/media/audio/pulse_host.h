#pragma once

#include <memory>

#include "media/audio/audio_host.h"

namespace sonvale::media::audio {

// The audio host over libpulse: a PulseAudio server, or PipeWire's PulseAudio server. Its name is
// "pulse"; its devices are the server's sinks, each identified and named by the sink's
// description, so that an id text reads "pulse:<description>" (as RtAudio's PulseAudio backend
// forms it). A stream takes f32 or i16 samples (a u16 stream runs as i16 with the top bit
// flipped) and runs on a thread of its own, "sonvale-pulse", libpulse's threaded main loop, which
// renders 512-frame buffers whenever the server asks for data. Each buffer is stamped on `clock`
// (never null) by an OutputClock from the stream's latency as the server reports it
// (pa_stream_get_latency over interpolated timing info): the audio queued ahead of the buffer in
// the server plus the sink's own latency, that is when the buffer's first frame will be heard.
// Until the server's first timing report, the stream is primed with silence instead. The server
// holds about 100 ms of audio (it is asked for 200 ms with the sink's latency). A lost server is
// reported once through the stream's error callback, and the stream then writes nothing more.
std::unique_ptr<AudioHost> make_pulse_host(std::shared_ptr<const Clock> clock);

// Whether a PulseAudio server answers here (one is never started for the question).
bool pulse_server_answers();

}  // namespace sonvale::media::audio

#pragma once

#include <memory>

#include "media/audio/audio_host.h"

namespace sonvale::media::audio {

// The audio host over RtAudio: CoreAudio on a Mac; on Linux PulseAudio when its server lists a
// device, else ALSA. Device identifiers are RtAudio's device names (RtAudio has no stable ids),
// so an id text reads "pulse:<name>", "alsa:<name>" or "coreaudio:<name>". RtAudio has no
// unsigned 16-bit samples: a u16 stream runs as i16 with the top bit flipped. Render callbacks
// are stamped on `clock` (never null), the clock the presentation clock runs on, with playback
// instants that an OutputClock smooths from RtAudio's stream latency: snd_pcm_delay on ALSA, the
// device's latency plus the buffer on CoreAudio. RtAudio's PulseAudio backend reports no latency
// (its instants are the callback plus one buffer) and writes in bursts; the PulseAudio host
// (pulse_host.h) is the one to play on a sound server.
std::unique_ptr<AudioHost> make_rtaudio_host(std::shared_ptr<const Clock> clock);

}  // namespace sonvale::media::audio

// The production media configuration, apart from the rest of the records so that code which
// passes its own host (tests, benchmarks) does not link the platform's audio library.
#include "media/session/session_context.h"

namespace sonvale::media {

std::shared_ptr<const MediaConfig> MediaConfig::resolve(OutputChoice output,
                                                        std::shared_ptr<const Clock> clock) {
  auto host = audio::default_audio_host(clock);
  return resolve(std::move(output), std::move(host), std::move(clock));
}

}  // namespace sonvale::media

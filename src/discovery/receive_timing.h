#pragma once

#include <chrono>

namespace sonvale::mdns {

// How the discovery sockets (the responder's and the peer browsers') are read. A receive waits at
// most kReceiveTimeout, so a loop sees its stop flag at least that often; a receive error other
// than the time-out is reported and followed by kReceiveErrorPause before the loop goes on.
inline constexpr std::chrono::milliseconds kReceiveTimeout{250};
inline constexpr std::chrono::milliseconds kReceiveErrorPause{200};

}  // namespace sonvale::mdns

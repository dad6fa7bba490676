#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/net.h"
#include "core/udp_socket.h"
#include "lyra/dispatch.h"
#include "lyra/segment_transport.h"

namespace sonvale::lyra {

inline constexpr std::uint16_t kLyraPort = 55982;

// What the Lyra server runs with, handed over whole by the receiver's start.
struct LyraServerParams {
  SocketAddrV4 address;  // <address>:kLyraPort for the receiver; tests bind port 0
  LyraDevice device;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  EventSink events;
};

// Binds UDP `address` with a 50 ms receive time-out and starts the detached thread
// "sonvale-lyra-control", which serves the Lyra command channel (run_lyra_server) until the stop
// flag is set and then closes the socket. "lyra_command_ready" is reported before this returns
// and before the thread serves, so whatever the caller reports next (a start that fails) follows
// it. Returns the bound port; there is no handle: the stop flag ends the thread.
[[nodiscard]] Result<std::uint16_t> spawn_lyra_server(LyraServerParams params);

// Whether the server's first run still has to report "lyra_command_ready" itself.
enum class FirstReady { kReport, kReported };

// The server thread's body: "lyra_command_ready", then the receive loop over `socket` with the
// frame handler behind the segment transport, until the stop flag is set. A failure (an exception
// leaving the loop) is reported as "sonvale_thread_failed" and the server starts again, with
// fresh sessions and its ready event again, after kServiceRestartPause. With `first` kReported
// the first run leaves the ready event to its caller.
void lyra_server_main(const LyraServerParams& params, DatagramSocket& socket, SocketAddrV4 local,
                      FirstReady first = FirstReady::kReport);

// The receive loop: a resend pass, then one datagram (or the receive time-out), until the stop
// flag is seen set. A receive error other than the time-out is reported and followed by a
// 100 ms pause.
void run_lyra_server(DatagramSocket& socket, SegmentTransport& transport, const Clock& clock,
                     const std::atomic<bool>& stop_flag, const EventSink& events);

}  // namespace sonvale::lyra

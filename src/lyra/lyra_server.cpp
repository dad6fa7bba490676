#include "lyra/lyra_server.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread.h"
#include "lyra/lyra_events.h"

namespace sonvale::lyra {
namespace {

// The address an IPv4 socket is bound to.
Result<SocketAddrV4> local_v4(const UdpSocket& socket) {
  SV_ASSIGN_OR_RETURN(const SocketAddr local, socket.local_address());
  const auto v4 = local.as_v4();
  if (!v4) return fail(Error::os(EAFNOSUPPORT));
  return *v4;
}

}  // namespace

void lyra_server_main(const LyraServerParams& params, DatagramSocket& socket, SocketAddrV4 local,
                      FirstReady first) {
  const ServiceRestart restart{.stop_flag = params.stop_flag};
  bool report_ready = first == FirstReady::kReport;
  run_service("sonvale-lyra-control", params.events, restart, [&] {
    if (report_ready) params.events(command_ready_event(local));
    report_ready = true;
    const LyraDevice& device = params.device;
    const EventSink& events = params.events;
    const Clock& clock = *params.clock;
    SegmentTransport transport(
        socket, params.clock, params.events,
        FrameHandlers(
            [&device, &events, &clock](ByteSpan payload, PeerSession& session, SocketAddrV4 peer) {
              const FrameContext ctx{device, clock, peer, events};
              return handle_payload(payload, session, ctx);
            },
            asks_for_key_agreement));
    run_lyra_server(socket, transport, clock, *params.stop_flag, params.events);
  });
}

Result<std::uint16_t> spawn_lyra_server(LyraServerParams params) {
  SV_ASSIGN_OR_RETURN(UdpSocket socket,
                      with_context(UdpSocket::bound(SocketAddr(params.address)),
                                   [&] {
                                     return "bind Xiaomi Lyra command socket " +
                                            params.address.to_string();
                                   }));
  SV_TRY(with_context(socket.set_recv_timeout(std::chrono::milliseconds(50)),
                      "set Xiaomi Lyra command receive timeout"));
  SV_ASSIGN_OR_RETURN(const SocketAddrV4 local,
                      with_context(local_v4(socket), "read Xiaomi Lyra command address"));
  // The thread serves once the ready event is out; it is not reported for a thread that could
  // not be started.
  std::promise<void> reported;
  EventSink events = params.events;
  SV_TRY(with_context(spawn_detached("sonvale-lyra-control", events,
                                     [params = std::move(params),
                                      socket = std::make_unique<UdpSocket>(std::move(socket)),
                                      local, go = reported.get_future()] {
                                       go.wait();
                                       lyra_server_main(params, *socket, local,
                                                        FirstReady::kReported);
                                     }),
                      "spawn Xiaomi Lyra command server"));
  events(command_ready_event(local));
  reported.set_value();
  return local.port;
}

void run_lyra_server(DatagramSocket& socket, SegmentTransport& transport, const Clock& clock,
                     const std::atomic<bool>& stop_flag, const EventSink& events) {
  std::vector<std::uint8_t> buffer(65535);
  const auto report = [&events](const Error& e) { events(receive_failed_event(e.to_string())); };
  while (!stop_flag.load(std::memory_order_acquire)) {
    transport.resend_due(clock.now());
    const auto datagram = receive_or_report(socket, buffer, std::chrono::milliseconds(100), report);
    if (!datagram) continue;
    // The socket is IPv4: every source has the IPv4 form.
    if (const auto from = datagram->from.as_v4()) {
      transport.on_datagram(ByteSpan(buffer.data(), datagram->size), *from);
    }
  }
}

}  // namespace sonvale::lyra

#pragma once

// Every event the multicast DNS advertisement emits, built here: the registration's reports,
// the responder's rounds, packets and answers, and the peer browsers'.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/net.h"

namespace sonvale::mdns {

struct IdmIdentity;

// Registration. What "discovery_interface_inventory" reports: the address and interface the
// receiver was configured with, the IPv6 addresses the registration selected (null when none),
// and every entry of the interface list.
struct InterfaceInventory {
  Ipv4 requested_address;
  std::string_view requested_interface;
  std::optional<in6_addr> link_local;
  std::optional<in6_addr> mi_connect_ipv6;
  std::span<const InterfaceAddress> interfaces;
};
// Each entry's index as `lister` gives it.
Json interface_inventory_event(const InterfaceInventory& inventory, const InterfaceLister& lister);
// The "interfaces" array of "discovery_interface_inventory", one object per entry in list order.
Json interface_inventory(std::span<const InterfaceAddress> list, const InterfaceLister& lister);
Json identity_ready_event(const IdmIdentity& identity, std::uint8_t device_type,
                          std::uint8_t lyra_discovery_type);

// Responder.
Json publication_profile_event();
// One announcement or goodbye round of one service.
struct RoundReport {
  const char* service = "";
  SocketAddrV4 destination;
  std::size_t bytes = 0;
  int round = 0;
  const char* reason = "";
  bool success = false;
  bool broadcast_success = false;
};
Json announcement_event(const RoundReport& report);
Json goodbye_event(const RoundReport& report);
Json receive_failed_event(Ipv4 address, std::uint16_t port, std::string message);
Json packet_received_event(const std::string& source, ByteSpan datagram);
Json query_unsupported_event(const std::string& source, ByteSpan datagram, Json query);
// One answer to a query, sent or tried.
struct QueryAnswer {
  const char* service = "";  // with the trailing dot
  SocketAddrV4 source;       // the querier
  SocketAddrV4 destination;  // where the answer went; a unicast answer when it is the source
  ByteSpan query;
  ByteSpan reply;
  bool success = false;
};
Json query_answered_event(const QueryAnswer& answer);

// Peer browsers; `family` is "ipv4" or "ipv6", `local` the browser's socket address.
// One query round; `sent` is the send's outcome.
struct PeerQuery {
  std::string_view family;
  std::string_view local;
  std::string_view destination;
  ByteSpan query;
  std::uint64_t round = 0;
  bool startup_burst = false;  // else a cache refresh
  const Result<>& sent;
};
Json peer_query_event(const PeerQuery& query);
Json peer_browser_failed_event(const std::string& family, const std::string& local, std::string message);
// One datagram a browser received: "discovery_peer_found" when `found`, else
// "discovery_peer_packet_ignored".
struct PeerPacket {
  bool found = false;
  bool names_service = false;  // the service is named ("service") only then
  std::string_view family;
  std::string_view source;  // the datagram's sender
  std::string_view local;
  ByteSpan datagram;
};
Json peer_packet_event(const PeerPacket& packet);

}  // namespace sonvale::mdns

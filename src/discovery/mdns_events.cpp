#include "discovery/mdns_events.h"

#include <utility>

#include "core/encoding.h"
#include "core/socket_addr.h"
#include "discovery/identity.h"
#include "discovery/interface_selection.h"

namespace sonvale::mdns {
namespace {

constexpr const char* kLyraService = "_lyra-mdns._udp.local.";

Json round_event(const char* name, const RoundReport& r) {
  return Json{{"event", name},
              {"protocol", "xiaomi_zedidi"},
              {"service", r.service},
              {"address_family", "ipv4"},
              {"destination", r.destination.to_string()},
              {"bytes", r.bytes},
              {"round", r.round},
              {"reason", r.reason},
              {"success", r.success},
              {"wired_broadcast_success", r.broadcast_success}};
}

Json ipv6_or_null(const std::optional<in6_addr>& a) {
  return a ? Json(ipv6_to_string(*a)) : Json(nullptr);
}

}  // namespace

Json interface_inventory(std::span<const InterfaceAddress> list, const InterfaceLister& lister) {
  Json out = Json::array();
  for (const auto& entry : list) {
    const std::uint32_t index = lister.index_of(entry.name);
    out.push_back(Json{
        {"name", entry.name},
        {"index", index == 0 ? Json(nullptr) : Json(index)},
        {"address", entry.is_ipv6 ? ipv6_to_string(entry.v6) : entry.v4.to_string()},
        {"link_local_v6", entry.is_ipv6 && is_link_local_ipv6(entry.v6)},
    });
  }
  return out;
}

Json interface_inventory_event(const InterfaceInventory& inventory, const InterfaceLister& lister) {
  return Json{{"event", "discovery_interface_inventory"},
              {"protocol", "xiaomi_zedidi"},
              {"requested_address", inventory.requested_address.to_string()},
              {"requested_interface", std::string(inventory.requested_interface)},
              {"selected_link_local_v6", ipv6_or_null(inventory.link_local)},
              {"selected_mi_connect_ipv6", ipv6_or_null(inventory.mi_connect_ipv6)},
              {"interfaces", interface_inventory(inventory.interfaces, lister)}};
}

Json identity_ready_event(const IdmIdentity& identity, std::uint8_t device_type,
                          std::uint8_t lyra_discovery_type) {
  return Json{{"event", "discovery_identity_ready"},
              {"protocol", "xiaomi_zedidi"},
              {"identity_mode", "local_unlogged"},
              {"did_hash", identity.full},
              {"id_hash", identity.code3},
              {"instance_suffix", identity.code10},
              {"service_id", identity.code3 + "5"},
              {"mi_connect_device_type", device_type},
              {"lyra_discovery_device_type", lyra_discovery_type},
              {"account_required", false},
              {"vendor_service_required", false}};
}

Json publication_profile_event() {
  return Json{{"event", "discovery_publication_profile"},
              {"protocol", "xiaomi_zedidi"},
              {"address_family", "ipv4"},
              {"profile", "persistent_mi_connect_lyra_route"},
              {"lyra_advertisement_enabled", true},
              {"lyra_query_responses_enabled", true},
              {"mi_connect_query_responses_enabled", true},
              {"mi_connect_periodic_advertisement_enabled", true},
              {"mi_connect_ttl_seconds", 120},
              {"quarnet_device_center_tv_persistent", true},
              {"account_required", false}};
}

Json announcement_event(const RoundReport& report) { return round_event("discovery_announcement", report); }

Json goodbye_event(const RoundReport& report) { return round_event("discovery_goodbye", report); }

Json receive_failed_event(Ipv4 address, std::uint16_t port, std::string message) {
  return Json{{"event", "discovery_receive_failed"},
              {"protocol", "xiaomi_zedidi"},
              {"address_family", "ipv4"},
              {"address", address.to_string()},
              {"port", port},
              {"message", std::move(message)}};
}

Json packet_received_event(const std::string& source, ByteSpan datagram) {
  return Json{{"event", "discovery_packet_received"},
              {"protocol", "xiaomi_zedidi"},
              {"address_family", "ipv4"},
              {"source", source},
              {"bytes", datagram.size()},
              {"wire_hex", hex_lower(datagram)}};
}

Json query_unsupported_event(const std::string& source, ByteSpan datagram, Json query) {
  return Json{{"event", "discovery_query_unsupported"},
              {"protocol", "xiaomi_zedidi"},
              {"address_family", "ipv4"},
              {"source", source},
              {"bytes", datagram.size()},
              {"wire_hex", hex_lower(datagram)},
              {"query", std::move(query)}};
}

Json query_answered_event(const QueryAnswer& a) {
  return Json{{"event", "discovery_query"},
              {"protocol", "xiaomi_zedidi"},
              {"service", a.service},
              {"source", a.source.to_string()},
              {"destination", a.destination.to_string()},
              {"bytes", a.reply.size()},
              {"query_wire_hex", hex_lower(a.query)},
              {"reply_wire_hex", hex_lower(a.reply)},
              {"unicast", a.destination == a.source},
              {"success", a.success}};
}

Json peer_query_event(const PeerQuery& q) {
  return Json{{"event", "discovery_peer_query"},
              {"protocol", "xiaomi_zedidi"},
              {"service", kLyraService},
              {"address_family", std::string(q.family)},
              {"source", std::string(q.local)},
              {"destination", std::string(q.destination)},
              {"bytes", q.query.size()},
              {"wire_hex", hex_lower(q.query)},
              {"round", q.round},
              {"reason", q.startup_burst ? "startup_burst" : "cache_refresh"},
              {"success", q.sent.has_value()},
              {"error", q.sent ? Json(nullptr) : Json(q.sent.error().to_string())}};
}

Json peer_browser_failed_event(const std::string& family, const std::string& local, std::string message) {
  return Json{{"event", "discovery_peer_browser_failed"},
              {"protocol", "xiaomi_zedidi"},
              {"address_family", family},
              {"source", local},
              {"message", std::move(message)}};
}

Json peer_packet_event(const PeerPacket& p) {
  return Json{{"event", p.found ? "discovery_peer_found" : "discovery_peer_packet_ignored"},
              {"protocol", "xiaomi_zedidi"},
              {"service", p.names_service ? Json(kLyraService) : Json(nullptr)},
              {"address_family", std::string(p.family)},
              {"source", std::string(p.source)},
              {"destination", std::string(p.local)},
              {"bytes", p.datagram.size()},
              {"wire_hex", hex_lower(p.datagram)}};
}

}  // namespace sonvale::mdns

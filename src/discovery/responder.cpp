#include "discovery/responder.h"

#include <array>
#include <thread>

#include "core/encoding.h"
#include "core/text.h"
#include "discovery/mdns_events.h"
#include "discovery/receive_timing.h"

namespace sonvale::mdns {
namespace {

constexpr auto kRoundPause = std::chrono::milliseconds(250);
constexpr auto kRefreshInterval = std::chrono::seconds(30);
constexpr std::size_t kReceiveBuffer = 4096;

bool is_multicast(Ipv4 a) { return (a.value >> 28) == 0xe; }

struct Service {
  const char* name;  // with the trailing dot, as events show it
  const Bytes* packet;
  const std::optional<Bytes>* goodbye;
  std::optional<Clock::time_point> LastMulticast::*last_multicast;
};

std::array<Service, 2> services(const DiscoveryResponses& r) {
  return {Service{"_lyra-mdns._udp.local.", &r.lyra_packet, &r.lyra_goodbye, &LastMulticast::lyra},
          Service{"_mi-connect._udp.local.", &r.mi_connect_packet, &r.mi_connect_goodbye,
                  &LastMulticast::mi_connect}};
}

bool may_multicast(const std::optional<Clock::time_point>& last, Clock::time_point now) {
  return !last || now - *last >= kMulticastInterval;
}

class Responder {
 public:
  Responder(DatagramSocket& socket, const ResponderParams& params)
      : socket_(socket),
        p_(params),
        services_(services(*params.responses)),
        own_records_{read_dns_records(*services_[0].packet),
                     read_dns_records(*services_[1].packet)} {}

  void run() {
    p_.events(publication_profile_event());
    Clock::time_point next = p_.clock->now();
    bool announced = false;
    std::vector<std::uint8_t> buf(kReceiveBuffer);
    while (!p_.stop_flag->load(std::memory_order_acquire)) {
      if (p_.clock->now() >= next) {
        announce(announced ? "ttl_refresh" : "startup", announced ? 1 : 3);
        announced = true;
        next = p_.clock->now() + kRefreshInterval;
      }
      rescue();
      receive_one(buf);
    }
    goodbyes();
  }

 private:
  bool send(ByteSpan packet, SocketAddrV4 to) {
    return socket_.send_to(packet, SocketAddr(to)).has_value();
  }

  // A round of `s` sent to the group (and the broadcast address); the sends fill in the results.
  RoundReport round_report(const Service& s, std::size_t bytes, int round,
                           const char* reason) const {
    return RoundReport{.service = s.name,
                       .destination = p_.multicast_target,
                       .bytes = bytes,
                       .round = round,
                       .reason = reason};
  }

  void announce(const char* reason, int rounds) {
    for (int round = 1; round <= rounds; ++round) {
      for (const Service& s : services_) {
        RoundReport report = round_report(s, s.packet->size(), round, reason);
        report.success = send(*s.packet, p_.multicast_target);
        if (report.success) last_multicast_.*s.last_multicast = p_.clock->now();
        report.broadcast_success = send(*s.packet, p_.broadcast_target);
        p_.events(announcement_event(report));
      }
      if (round < rounds) std::this_thread::sleep_for(kRoundPause);
    }
  }

  // Multicasts the records of every service that another host undermined, once the group may
  // hear them again, unless it has heard them since.
  void rescue() {
    for (std::size_t i = 0; i < services_.size(); ++i) {
      const Service& s = services_[i];
      const std::optional<Clock::time_point>& last = last_multicast_.*s.last_multicast;
      if (!undermined_at_[i]) continue;
      if (last && *last > *undermined_at_[i]) {
        undermined_at_[i].reset();
        continue;
      }
      const Clock::time_point now = p_.clock->now();
      if (!may_multicast(last, now)) continue;
      undermined_at_[i].reset();
      RoundReport report = round_report(s, s.packet->size(), 1, "rescue");
      report.success = send(*s.packet, p_.multicast_target);
      if (report.success) last_multicast_.*s.last_multicast = p_.clock->now();
      report.broadcast_success = send(*s.packet, p_.broadcast_target);
      p_.events(announcement_event(report));
    }
  }

  // Notes the services whose records a response from another host undermines.
  void note_undermining(ByteSpan datagram, SocketAddrV4 source, Clock::time_point now) {
    if (source.ip == p_.address || datagram.size() < kDnsHeaderBytes ||
        ((datagram[2] << 8) & kDnsResponseFlag) == 0) {
      return;
    }
    const std::vector<DnsRecord> heard = read_dns_records(datagram);
    for (std::size_t i = 0; i < services_.size(); ++i) {
      if (!undermined_at_[i] && undermines(own_records_[i], heard)) undermined_at_[i] = now;
    }
  }

  void goodbyes() {
    for (int round = 1; round <= 3; ++round) {
      for (const Service& s : services_) {
        // A goodbye that could not be made is never replaced by the live packet: that would
        // refresh the record instead of withdrawing it.
        const bool have = s.goodbye->has_value();
        RoundReport report = round_report(s, have ? (*s.goodbye)->size() : 0, round, "shutdown");
        report.success = have && send(**s.goodbye, p_.multicast_target);
        report.broadcast_success = have && send(**s.goodbye, p_.broadcast_target);
        p_.events(goodbye_event(report));
      }
    }
  }

  void receive_one(std::vector<std::uint8_t>& buf) {
    const auto got = receive_or_report(socket_, buf, kReceiveErrorPause, [this](const Error& e) {
      p_.events(receive_failed_event(p_.address, kMdnsPort, e.to_string()));
    });
    if (!got) return;
    const ByteSpan datagram(buf.data(), got->size);
    const auto source = got->from.as_v4();
    const std::string source_text = got->from.to_string();
    p_.events(packet_received_event(source_text, datagram));
    if (!source) return;
    const Clock::time_point now = p_.clock->now();
    // Only hosts of the link are ever answered by unicast, so only they earn budget.
    if (p_.on_link.is_host(source->ip)) unicast_budget_.received(source->ip, datagram.size(), now);
    note_undermining(datagram, *source, now);
    const auto questions = read_dns_questions(datagram);
    if (questions.empty()) return;
    const ReplyPlan plan = plan_replies({.questions = questions,
                                         .source = *source,
                                         .destination = got->destination,
                                         .responses = *p_.responses,
                                         .on_link = p_.on_link,
                                         .multicast_target = p_.multicast_target,
                                         .last_multicast = last_multicast_,
                                         .now = now});
    if (plan.off_link) return;
    if (plan.lyra) reply(datagram, *source, plan.destination, services_[0]);
    if (plan.mi_connect) reply(datagram, *source, plan.destination, services_[1]);
    if (plan.unsupported) {
      p_.events(query_unsupported_event(source_text, datagram, describe_dns_questions(questions)));
    }
  }

  void reply(ByteSpan query, SocketAddrV4 source, SocketAddrV4 destination, const Service& s) {
    const bool to_group = destination == p_.multicast_target;
    if (!to_group && !unicast_budget_.try_send(destination.ip, s.packet->size(), p_.clock->now())) return;
    Bytes packet = *s.packet;
    packet[0] = query[0];
    packet[1] = query[1];
    const bool ok = send(packet, destination);
    if (ok && to_group) last_multicast_.*s.last_multicast = p_.clock->now();
    p_.events(query_answered_event({.service = s.name,
                                    .source = source,
                                    .destination = destination,
                                    .query = query,
                                    .reply = packet,
                                    .success = ok}));
  }

  DatagramSocket& socket_;
  const ResponderParams& p_;
  const std::array<Service, 2> services_;
  // The records of each service's prepared packet, viewing it.
  const std::array<std::vector<DnsRecord>, 2> own_records_;
  // When another host undermined each service's records, until the group hears them again.
  std::array<std::optional<Clock::time_point>, 2> undermined_at_;
  LastMulticast last_multicast_;
  AmplificationLimit unicast_budget_{kUnicastAnswerHosts, kUnicastAnswerBudget};
};

}  // namespace

ReplyPlan plan_replies(const ReplyInputs& in) {
  ReplyPlan plan;
  bool unicast_response = in.source.port != kMdnsPort;
  bool lyra = false;
  bool mi_connect = false;
  for (const auto& q : in.questions) {
    unicast_response = unicast_response || (q.qclass & kDnsUnicastResponseBit) != 0;
    lyra = lyra ||
           query_matches_service(q.name, q.qtype, kLyraServiceType, in.responses.lyra_label);
    mi_connect = mi_connect || query_matches_service(q.name, q.qtype, kMiConnectServiceType,
                                                     in.responses.mi_connect_instance);
  }
  const bool unicast_addressed = !in.destination || !is_multicast(*in.destination);
  if ((unicast_addressed || unicast_response) && !in.on_link.is_host(in.source.ip)) {
    plan.off_link = true;
    return plan;
  }
  plan.destination = unicast_response ? in.source : in.multicast_target;
  plan.unsupported = !in.questions.empty() && !lyra && !mi_connect;
  plan.lyra = lyra && (unicast_response || may_multicast(in.last_multicast.lyra, in.now));
  plan.mi_connect =
      mi_connect && (unicast_response || may_multicast(in.last_multicast.mi_connect, in.now));
  return plan;
}

bool undermines(const std::vector<DnsRecord>& ours, const std::vector<DnsRecord>& heard) {
  constexpr std::uint16_t kClassBits = 0x7fff;
  for (const DnsRecord& h : heard) {
    for (const DnsRecord& o : ours) {
      if (h.type != o.type || (h.rclass & kClassBits) != (o.rclass & kClassBits) ||
          !ascii_iequal(h.name, o.name)) {
        continue;
      }
      const bool same_data = same_record_data(h, o);
      if (o.type == kDnsTypePtr && !same_data) continue;  // another instance of the service
      if (!same_data || 2 * std::uint64_t{h.ttl} < o.ttl) return true;
    }
  }
  return false;
}

void run_responder(DatagramSocket& socket, const ResponderParams& params) {
  Responder(socket, params).run();
}

}  // namespace sonvale::mdns

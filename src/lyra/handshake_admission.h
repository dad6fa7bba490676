#pragma once

#include <cstdint>
#include <optional>

#include "core/clock.h"

namespace sonvale::lyra {

// How many key agreements a second the server does. A P-256 handshake costs some 200 us, so these
// keep a handshake flood to a fraction of the server thread, whatever its sources.
struct AdmissionPolicy {
  std::uint64_t per_second = 500;
  std::uint64_t burst = 100;  // admitted at once after a quiet spell
  // Of the burst, what only a peer with standing may take (see `admit`): sources that send
  // nothing but handshakes never leave less than this for the others.
  std::uint64_t reserve = 50;
};

// A token bucket with a reserve. `admit` says whether a handshake may be done now and, if so,
// takes its token. Single-threaded.
class HandshakeAdmission {
 public:
  explicit HandshakeAdmission(AdmissionPolicy policy = {}) : policy_(policy) {}

  // `standing`: the peer may draw on the reserve (the transport grants it to a session that has
  // acknowledged one of our replies or holds proof, once a second).
  bool admit(bool standing, Clock::time_point now);

 private:
  AdmissionPolicy policy_;
  std::uint64_t tokens_ = 0;  // in millionths of a handshake
  std::optional<Clock::time_point> at_;
};

}  // namespace sonvale::lyra

#include "lyra/handshake_admission.h"

#include <algorithm>
#include <chrono>

namespace sonvale::lyra {
namespace {

constexpr std::uint64_t kOne = 1'000'000;

}  // namespace

bool HandshakeAdmission::admit(bool standing, Clock::time_point now) {
  const std::uint64_t full = policy_.burst * kOne;
  if (!at_) {
    tokens_ = full;
  } else if (now > *at_ && policy_.per_second > 0) {
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - *at_).count());
    // Capped before the product: the bucket is full again long before it could overflow.
    const std::uint64_t refill_us = full / policy_.per_second + 1;
    tokens_ = std::min(full, tokens_ + std::min(us, refill_us) * policy_.per_second);
  }
  if (!at_ || now > *at_) at_ = now;
  const std::uint64_t floor = standing ? 0 : std::min(policy_.reserve, policy_.burst) * kOne;
  if (tokens_ < floor + kOne) return false;
  tokens_ -= kOne;
  return true;
}

}  // namespace sonvale::lyra

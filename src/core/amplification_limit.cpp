#include "core/amplification_limit.h"

#include <algorithm>
#include <iterator>

namespace sonvale {

void AmplificationLimit::regain(Budget& b, Clock::time_point now) const {
  const auto allowance = static_cast<std::int64_t>(policy_.allowance);
  if (policy_.regain_per_second == 0 || now <= b.regained_at) return;
  if (b.balance >= allowance) {
    b.regained_at = now;
    return;
  }
  const auto us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - b.regained_at).count());
  const auto missing = static_cast<std::uint64_t>(allowance - b.balance);
  // Whole bytes only; the time of a byte's fraction counts towards the next one.
  const std::uint64_t regained = us >= missing * 1'000'000 / policy_.regain_per_second + 1
                                     ? missing
                                     : us * policy_.regain_per_second / 1'000'000;
  b.balance += static_cast<std::int64_t>(regained);
  if (b.balance >= allowance) {
    b.regained_at = now;
  } else {
    b.regained_at += std::chrono::microseconds(regained * 1'000'000 / policy_.regain_per_second);
  }
}

void AmplificationLimit::give_way(Clock::time_point now) {
  const auto last = std::prev(budgets_.end());
  by_address_.erase(last->address.value);
  regain(*last, now);
  // One with a full allowance left loses nothing by coming back fresh.
  if (last->balance >= static_cast<std::int64_t>(policy_.allowance) || remembered_capacity_ == 0) {
    budgets_.erase(last);
    return;
  }
  if (remembered_.size() >= remembered_capacity_) {
    remembered_by_address_.erase(remembered_.back().address.value);
    remembered_.pop_back();
  }
  remembered_.splice(remembered_.begin(), budgets_, last);
  remembered_by_address_[last->address.value] = remembered_.begin();
}

namespace {

// The bit of address `a` in a table of kAllowanceBits (Fibonacci hashing).
std::size_t allowance_bit(Ipv4 a) {
  constexpr int kShift = 64 - 20;
  static_assert(AmplificationLimit::kAllowanceBits == std::size_t{1} << 20);
  return static_cast<std::size_t>((std::uint64_t{a.value} * 0x9e3779b97f4a7c15ull) >> kShift);
}

bool has_bit(const std::vector<std::uint64_t>& table, std::size_t bit) {
  return !table.empty() && (table[bit / 64] >> (bit % 64) & 1) != 0;
}

}  // namespace

bool AmplificationLimit::take_allowance(Clock::time_point now) {
  if (policy_.allowances_per_second == 0) return true;
  constexpr std::uint64_t kOne = 1'000'000;
  const std::uint64_t most = policy_.allowances_per_second * kOne;
  if (!credit_at_) {
    allowance_credit_ = most;
  } else if (now > *credit_at_) {
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - *credit_at_).count());
    // Saturates long before an overflow: a second's worth fills the credit.
    allowance_credit_ =
        std::min(most, allowance_credit_ + std::min(us, kOne) * policy_.allowances_per_second);
  }
  if (!credit_at_ || now > *credit_at_) credit_at_ = now;
  if (allowance_credit_ < kOne) return false;
  allowance_credit_ -= kOne;
  return true;
}

std::int64_t AmplificationLimit::first_allowance(Ipv4 a, Clock::time_point now) {
  const auto spare =
      static_cast<std::int64_t>(std::min(policy_.spare_allowance, policy_.allowance));
  const auto period = policy_.allowance_period;
  const std::size_t bit = allowance_bit(a);
  if (period.count() > 0) {
    if (!period_start_ || now - *period_start_ >= 2 * period) {
      for (auto& table : granted_) table.assign(kAllowanceBits / 64, 0);
      period_start_ = now;
    } else if (now - *period_start_ >= period) {
      std::swap(granted_[0], granted_[1]);
      std::fill(granted_[0].begin(), granted_[0].end(), 0);
      *period_start_ += period;
    }
    if (has_bit(granted_[0], bit) || has_bit(granted_[1], bit)) return spare;
  }
  if (!take_allowance(now)) return spare;
  if (period.count() > 0) granted_[0][bit / 64] |= std::uint64_t{1} << (bit % 64);
  return static_cast<std::int64_t>(policy_.allowance);
}

void AmplificationLimit::received(Ipv4 from, std::size_t bytes, Clock::time_point now) {
  if (capacity_ == 0) return;
  auto it = by_address_.find(from.value);
  if (it != by_address_.end()) {
    budgets_.splice(budgets_.begin(), budgets_, it->second);
    regain(budgets_.front(), now);
  } else {
    // Taken out of the memory before the address it gives way to may fill that.
    BudgetList back;
    if (auto at = remembered_by_address_.find(from.value); at != remembered_by_address_.end()) {
      back.splice(back.begin(), remembered_, at->second);
      remembered_by_address_.erase(at);
      regain(back.front(), now);
    } else {
      back.push_front(Budget{from, first_allowance(from, now), now});
    }
    if (budgets_.size() >= capacity_) give_way(now);
    budgets_.splice(budgets_.begin(), back);
    by_address_[from.value] = budgets_.begin();
  }
  budgets_.front().balance += static_cast<std::int64_t>(policy_.factor * (bytes + kDatagramOverhead));
}

bool AmplificationLimit::try_send(Ipv4 to, std::size_t bytes, Clock::time_point now) {
  auto it = by_address_.find(to.value);
  if (it == by_address_.end()) return false;
  Budget& b = *it->second;
  regain(b, now);
  const auto cost = static_cast<std::int64_t>(bytes + kDatagramOverhead);
  if (cost > b.balance) return false;
  b.balance -= cost;
  return true;
}

void AmplificationLimit::charge(Ipv4 to, std::size_t bytes, Clock::time_point now) {
  auto it = by_address_.find(to.value);
  if (it == by_address_.end()) return;
  Budget& b = *it->second;
  regain(b, now);
  b.balance =
      std::max<std::int64_t>(b.balance - static_cast<std::int64_t>(bytes + kDatagramOverhead), 0);
}

}  // namespace sonvale

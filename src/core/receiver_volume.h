#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace sonvale {

// The receiver's volume in percent, 0 to kMaxPercent, that copies share: the host and the phone
// set it (the control sessions, the host's commands), the render callback scales by it. Every
// value is clamped as it is stored, so a reader never sees more than kMaxPercent. Any thread may
// use it; reads and writes are single atomic steps, without a lock.
class ReceiverVolume {
 public:
  static constexpr std::uint32_t kMaxPercent = 100;

  explicit ReceiverVolume(std::uint32_t percent)
      : cell_(std::make_shared<std::atomic<std::uint32_t>>(clamped(percent))) {}

  static constexpr std::uint32_t clamped(std::uint32_t percent) {
    return std::min(percent, kMaxPercent);
  }

  std::uint32_t get() const { return cell_->load(std::memory_order_acquire); }
  // Stores `percent` clamped and returns what was stored.
  std::uint32_t set(std::uint32_t percent) const {
    const std::uint32_t v = clamped(percent);
    cell_->store(v, std::memory_order_release);
    return v;
  }
  // Stores `percent` clamped and returns the volume it replaced.
  std::uint32_t exchange(std::uint32_t percent) const {
    return cell_->exchange(clamped(percent), std::memory_order_acq_rel);
  }
  // Puts `previous` back, unless the volume has been changed from `current` since.
  void restore(std::uint32_t current, std::uint32_t previous) const {
    cell_->compare_exchange_strong(current, clamped(previous), std::memory_order_acq_rel);
  }

  // How many copies share the volume (for tests that check what is released).
  long use_count() const { return cell_.use_count(); }
  // The same shared volume, not an equal value.
  friend bool operator==(const ReceiverVolume&, const ReceiverVolume&) = default;

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> cell_;
};

}  // namespace sonvale

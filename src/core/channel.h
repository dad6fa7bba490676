#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sonvale {

// What a bounded channel does with a value that finds no room.
enum class Overflow {
  // The value is refused with Error::channel_full(), and so is every later one: a consumer that
  // fell that far behind is not caught up with.
  kRefuse,
  // The oldest queued values are dropped until the value fits. A value that costs more than the
  // whole bound is refused itself with Error::channel_full(), the queue left as it was; later
  // values are taken as usual.
  kDropOldest,
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The receiver may take what is queued. Set by a send that wakes it, cleared when the receiver
  // empties the queue; never set while the queue is empty.
  bool awake = false;
  // The bound of a bounded channel: the summed cost of the queued values stays at most
  // `max_cost` (values put back on a refusing channel may pass it until they are taken).
  std::size_t (*cost)(const T&) = nullptr;
  std::size_t max_cost = std::numeric_limits<std::size_t>::max();
  Overflow overflow = Overflow::kRefuse;
  std::size_t queued_cost = 0;
  // A refusing channel has refused a value: it stays full.
  bool overflowed = false;

  std::size_t cost_of(const T& value) const { return cost ? cost(value) : 0; }

  bool fits_locked(std::size_t c) const {
    return queued_cost <= max_cost && c <= max_cost - queued_cost;
  }

  // What the receiver waits for: something it may take, or the end of the channel.
  bool ready_locked() const { return (awake && !queue.empty()) || senders == 0; }

  // Wakes the receiver for what is queued; true when it was asleep and must be notified.
  bool wake_locked() {
    if (awake || queue.empty()) return false;
    awake = true;
    return true;
  }

  T pop_front_locked() {
    T value = std::move(queue.front());
    queue.pop_front();
    queued_cost -= cost_of(value);
    if (queue.empty()) awake = false;
    return value;
  }

  // Drops the oldest values into `dropped` while the queue costs more than `limit`.
  void drop_oldest_locked(std::size_t limit, std::vector<T>& dropped) {
    while (!queue.empty() && queued_cost > limit) dropped.push_back(pop_front_locked());
  }

  // Makes room for a value of cost `c` as the overflow policy says; false when it is refused.
  bool make_room_locked(std::size_t c, std::vector<T>& dropped) {
    if (overflow == Overflow::kRefuse) {
      if (overflowed || !fits_locked(c)) overflowed = true;
      return !overflowed;
    }
    if (c > max_cost) return false;
    drop_oldest_locked(max_cost - c, dropped);
    return true;
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> open_channel(std::shared_ptr<ChannelState<T>> st);

}  // namespace detail

// The sending half of a multi-producer, single-consumer channel, unbounded or bounded by the
// summed cost of what waits in it. Copies share the channel; the receiver sees the end of the
// channel once the last sender is gone.
//
// Waking: `send` wakes the receiver. `send_deferred` leaves it asleep, so that a producer running
// ahead hands its values over in batches, until the queued cost reaches a threshold, `flush` is
// called or a value is sent with `send`. A woken receiver takes what is queued, including what is
// sent while it does so, until it has emptied the queue; after that, deferred values wait again.
// Once every sender is gone the receiver takes everything, woken or not.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value` and wakes the receiver; fails with "sending on a closed channel" once the
  // receiver is gone (or when this sender is empty). On a bounded channel the overflow policy
  // decides what happens when it does not fit; a refused value fails with
  // Error::channel_full().
  [[nodiscard]] Result<> send(T value) const { return push(std::move(value), 0); }

  // Queues `value` as `send` does, but wakes the receiver only once the summed cost of the
  // queued values reaches `wake_at_cost` (on a channel without a cost function only when that
  // is 0).
  [[nodiscard]] Result<> send_deferred(T value, std::size_t wake_at_cost) const {
    return push(std::move(value), wake_at_cost);
  }

  // Wakes the receiver for whatever deferred sends have queued.
  void flush() const {
    if (!st_) return;
    bool notify = false;
    {
      std::lock_guard lock(st_->mu);
      notify = st_->wake_locked();
    }
    if (notify) st_->cv.notify_one();
  }

  // The summed cost of the values queued and not yet taken by the receiver; 0 for an empty
  // sender.
  std::size_t queued_cost() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->queued_cost;
  }

  // How many values are queued and not yet taken by the receiver; 0 for an empty sender.
  std::size_t queued_count() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }

  bool valid() const { return st_ != nullptr; }

 private:
  friend class Receiver<T>;
  friend std::pair<Sender<T>, Receiver<T>> detail::open_channel<T>(
      std::shared_ptr<detail::ChannelState<T>>);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }

  Result<> push(T value, std::size_t wake_at_cost) const {
    if (!st_) return fail(Error::closed_channel());
    std::vector<T> dropped;  // freed after the lock is released
    bool notify = false;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return fail(Error::closed_channel());
      const std::size_t cost = st_->cost_of(value);
      if (!st_->make_room_locked(cost, dropped)) return fail(Error::channel_full());
      st_->queued_cost += cost;
      st_->queue.push_back(std::move(value));
      if (st_->queued_cost >= wake_at_cost) notify = st_->wake_locked();
    }
    if (notify) st_->cv.notify_one();
    return {};
  }

  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    bool last = false;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving half. Dropping it (or calling `close`) makes every later send fail and drops
// whatever is still queued. Used by one thread at a time.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value may be taken and takes the oldest; nullopt once the queue is empty and
  // every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->ready_locked(); });
    return pop_locked();
  }

  // As `recv`, but gives up after `timeout`; `timed_out` tells the two empty outcomes apart.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, bool* timed_out = nullptr) {
    std::unique_lock lock(st_->mu);
    const bool ready = st_->cv.wait_for(lock, timeout, [&] { return st_->ready_locked(); });
    if (timed_out) *timed_out = !ready;
    if (!ready) return std::nullopt;
    return pop_locked();
  }

  // The oldest value when one may be taken now, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mu);
    if (!st_->ready_locked()) return std::nullopt;
    return pop_locked();
  }

  // Blocks as `recv` does, then moves the oldest values, `max` (at least 1) at most, onto the
  // end of `batch`, in order. False, with nothing moved, once the queue is empty and every
  // sender is gone.
  bool recv_batch(std::vector<T>& batch, std::size_t max) {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->ready_locked(); });
    const std::size_t before = batch.size();
    while (!st_->queue.empty() && batch.size() - before < max) {
      batch.push_back(st_->pop_front_locked());
    }
    return batch.size() != before;
  }

  // Puts `values` (taken from this channel, moved out of the span) back at the front of the
  // queue in their order, ahead of everything sent since, for the next receive. They are counted
  // against the bound again: a drop-oldest channel then drops its oldest values (the first of
  // these) while the queue costs more than its bound; a refusing channel keeps them all, and a
  // later send that finds no room is refused as any other. Wakes the queue, so that they and
  // what is sent behind them are taken without a further wake.
  void put_back(std::span<T> values) {
    if (!st_ || values.empty()) return;
    std::vector<T> dropped;  // freed after the lock is released
    std::lock_guard lock(st_->mu);
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      st_->queued_cost += st_->cost_of(*it);
      st_->queue.push_front(std::move(*it));
    }
    if (st_->overflow == Overflow::kDropOldest) st_->drop_oldest_locked(st_->max_cost, dropped);
    (void)st_->wake_locked();
  }

  // True once every sender is gone (what is still queued may be taken).
  bool senders_gone() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0;
  }

  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      st_->awake = false;
      st_->queued_cost = 0;
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> detail::open_channel<T>(
      std::shared_ptr<detail::ChannelState<T>>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  std::optional<T> pop_locked() {
    if (st_->queue.empty()) return std::nullopt;
    return st_->pop_front_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> open_channel(std::shared_ptr<ChannelState<T>> st) {
  return {Sender<T>(st), Receiver<T>(st)};
}
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  return detail::open_channel(std::make_shared<detail::ChannelState<T>>());
}

// An unbounded channel whose values are each valued by `cost` (which must give a value the same
// cost every time it is asked), for senders that bound what they send by `queued_cost`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t (*cost)(const T&)) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->cost = cost;
  return detail::open_channel(std::move(st));
}

// A channel whose waiting values cost at most `max_cost` in total, each valued by `cost` (which
// must give a value the same cost every time it is asked); `overflow` says what a value that
// finds no room does.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t max_cost,
                                                       std::size_t (*cost)(const T&),
                                                       Overflow overflow = Overflow::kRefuse) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->cost = cost;
  st->max_cost = max_cost;
  st->overflow = overflow;
  return detail::open_channel(std::move(st));
}

}  // namespace sonvale

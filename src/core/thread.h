#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/event_sink.h"

namespace sonvale {

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut. A failure
// to name the thread is ignored.
void set_current_thread_name(const std::string& name);

// The "error" event of a thread whose body ended by an exception: "thread" names it, "message"
// gives the failure, "restarting" says whether the body runs again (run_service).
Json thread_failed_event(std::string_view thread, std::string_view failure, bool restarting);

namespace detail {
// Reports the exception being handled (call inside a catch block) as thread_failed_event.
void report_thread_failure(const EventSink& events, std::string_view thread,
                           bool restarting) noexcept;
// Sleeps `pause`, in short steps; false as soon as `stop_flag` is seen set.
bool pause_unless_stopped(const std::atomic<bool>& stop_flag, std::chrono::milliseconds pause);
}  // namespace detail

// Starts a thread that names itself `name` and runs `body`. An exception escaping `body` ends
// only this thread: it is caught at the thread's top and reported through `events` as
// thread_failed_event. Fails with the OS error when the thread cannot be created.
template <class F>
[[nodiscard]] Result<std::thread> spawn_named(std::string name, EventSink events, F&& body) {
  try {
    return std::thread([name = std::move(name), events = std::move(events),
                        body = std::forward<F>(body)]() mutable {
      set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        detail::report_thread_failure(events, name, false);
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code().value()));
  }
}

// As spawn_named, for a thread that ends by itself: it is detached at once.
template <class F>
[[nodiscard]] Result<> spawn_detached(std::string name, EventSink events, F&& body) {
  SV_ASSIGN_OR_RETURN(std::thread thread,
                      spawn_named(std::move(name), std::move(events), std::forward<F>(body)));
  thread.detach();
  return {};
}

// How long a service thread that failed pauses before it runs again.
inline constexpr std::chrono::milliseconds kServiceRestartPause{1000};

// How a service thread, one that serves a channel for as long as the receiver runs, comes back
// after a failure.
struct ServiceRestart {
  // The receiver's stop flag: once it is set, a failed service is not run again. Never null.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::chrono::milliseconds pause = kServiceRestartPause;
};

// Runs `body` on the calling thread, named `name`, until it returns. When an exception leaves
// it, the failure is reported as thread_failed_event and, after `restart.pause`, `body` runs
// again from its start; not once the stop flag is set (then "restarting" is false and this
// returns). The pause is cut short by the stop flag.
template <class F>
void run_service(std::string_view name, const EventSink& events, const ServiceRestart& restart,
                 F&& body) {
  for (;;) {
    try {
      body();
      return;
    } catch (...) {
      const bool restarting = !restart.stop_flag->load(std::memory_order_acquire);
      detail::report_thread_failure(events, name, restarting);
      if (!restarting) return;
    }
    if (!detail::pause_unless_stopped(*restart.stop_flag, restart.pause)) return;
  }
}

// Counts what is alive (the writer of a connection, say), so that another thread can wait, up to
// a deadline, until nothing is. Copies share the count.
class LiveCount {
  struct State {
    std::mutex mu;
    std::condition_variable none_left;
    std::size_t live = 0;
  };

 public:
  // Counts one until it is destroyed (or moved from).
  class Token {
   public:
    Token() = default;
    Token(Token&& o) noexcept : st_(std::move(o.st_)), then_(std::move(o.then_)) {}
    Token& operator=(Token o) noexcept {
      std::swap(st_, o.st_);
      std::swap(then_, o.then_);
      return *this;
    }
    Token(const Token&) = delete;
    ~Token() {
      if (!st_) return;
      if (then_) {
        try {
          then_();
        } catch (...) {  // the count still drops
        }
      }
      std::lock_guard lock(st_->mu);
      if (--st_->live == 0) st_->none_left.notify_all();
    }

   private:
    friend class LiveCount;
    Token(std::shared_ptr<State> st, std::function<void()> then)
        : st_(std::move(st)), then_(std::move(then)) {
      std::lock_guard lock(st_->mu);
      ++st_->live;
    }
    std::shared_ptr<State> st_;
    std::function<void()> then_;
  };

  LiveCount() : st_(std::make_shared<State>()) {}
  // A token that counts one; `then`, when given, runs as the token stops counting, just before
  // the count drops (so that whoever waits for none finds it done).
  Token add(std::function<void()> then = {}) const { return Token(st_, std::move(then)); }
  std::size_t live() const {
    std::lock_guard lock(st_->mu);
    return st_->live;
  }
  // True once nothing is alive; false when something still is at `deadline`.
  bool wait_none_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(st_->mu);
    return st_->none_left.wait_until(lock, deadline, [&] { return st_->live == 0; });
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace sonvale

namespace sonvale {

// A thread that is joined when its holder is destroyed. Movable by construction only: assigning
// over a running thread would have to join it first, so assignment is not offered.
class JoiningThread {
 public:
  JoiningThread() = default;
  explicit JoiningThread(std::thread t) : thread_(std::move(t)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace sonvale

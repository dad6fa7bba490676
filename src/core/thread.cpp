#include "core/thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>

namespace sonvale {

void set_current_thread_name(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  // The kernel limit is 16 bytes with the terminating NUL.
  std::string cut = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

Json thread_failed_event(std::string_view thread, std::string_view failure, bool restarting) {
  Json event = error_event("sonvale_thread_failed",
                           fmt::format("后台线程异常结束：{}: {}", thread, failure));
  event["thread"] = thread;
  event["restarting"] = restarting;
  return event;
}

namespace detail {

void report_thread_failure(const EventSink& events, std::string_view thread,
                           bool restarting) noexcept {
  try {
    std::string failure = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
    }
    events(thread_failed_event(thread, failure, restarting));
  } catch (...) {  // nothing is left to report with
  }
}

bool pause_unless_stopped(const std::atomic<bool>& stop_flag, std::chrono::milliseconds pause) {
  constexpr std::chrono::milliseconds kStep{50};
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stop_flag.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, until - now));
  }
  return false;
}

}  // namespace detail

}  // namespace sonvale

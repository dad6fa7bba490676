#include "core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/recording_sink.h"

namespace sonvale {
namespace {

std::string current_name() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(SpawnNamedTest, NamesAreCutToFifteenBytes) {
  struct Case {
    std::string requested;
    std::string seen;
  };
  const Case cases[] = {
      {"sonvale-rtsp", "sonvale-rtsp"},
      {"sonvale-control-listener", "sonvale-control"},
      {"sonvale-control-writer-12", "sonvale-control"},
      {"sonvale-clock-sync", "sonvale-clock-s"},
  };
  for (const auto& c : cases) {
    std::string seen;
    auto t = spawn_named(c.requested, EventSink(), [&] { seen = current_name(); });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen, c.seen);
  }
}

// What a body throws, and the failure its thread's report names.
struct ThrowCase {
  const char* name;
  std::function<void()> body;
  std::string failure;
};

class ThreadFailureTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThreadFailureTest, AnExceptionEndsOnlyTheThreadAndIsReportedWithItsName) {
  testing::RecordingSink rec;
  std::atomic<bool> ran{false};
  auto t = spawn_named("sonvale-lyra-control", rec.sink(), [&] {
    ran = true;
    GetParam().body();
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(rec.events(),
            std::vector<Json>{Json(
                {{"event", "error"},
                 {"code", "sonvale_thread_failed"},
                 {"thread", "sonvale-lyra-control"},
                 {"restarting", false},
                 {"message", "后台线程异常结束：sonvale-lyra-control: " + GetParam().failure}})});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadFailureTest,
    ::testing::Values(ThrowCase{"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
                      ThrowCase{"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
                      ThrowCase{"not_an_exception_class", [] { throw 7; }, "unknown exception"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SpawnNamedTest, ABodyThatReturnsReportsNothing) {
  testing::RecordingSink rec;
  auto t = spawn_named("quiet", rec.sink(), [] {});
  ASSERT_TRUE(t);
  t->join();
  EXPECT_TRUE(rec.events().empty());
}

TEST(SpawnDetachedTest, RunsTheBodyOnItsNamedThreadWithoutAHandle) {
  std::promise<std::string> seen;
  auto name = seen.get_future();
  ASSERT_TRUE(spawn_detached("sonvale-audio", EventSink(), [seen = std::move(seen)]() mutable {
    seen.set_value(current_name());
  }));
  ASSERT_EQ(name.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(name.get(), "sonvale-audio");
}

// A service whose body fails is reported and run again after its pause, until it returns; once
// the stop flag is set it is not run again.
TEST(RunServiceTest, AFailedBodyIsReportedAndRunAgainAfterThePause) {
  testing::RecordingSink rec;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const ServiceRestart restart{.stop_flag = stop, .pause = std::chrono::milliseconds(30)};
  std::vector<std::chrono::steady_clock::time_point> starts;
  run_service("sonvale-lyra-control", rec.sink(), restart, [&] {
    starts.push_back(std::chrono::steady_clock::now());
    if (starts.size() < 3) throw std::runtime_error("socket gone");
  });
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[1] - starts[0], std::chrono::milliseconds(30));
  EXPECT_GE(starts[2] - starts[1], std::chrono::milliseconds(30));
  const auto events = rec.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e["code"], "sonvale_thread_failed");
    EXPECT_EQ(e["thread"], "sonvale-lyra-control");
    EXPECT_EQ(e["restarting"], true);
    EXPECT_EQ(e["message"], "后台线程异常结束：sonvale-lyra-control: socket gone");
  }
}

TEST(RunServiceTest, NoRestartOnceTheReceiverStops) {
  struct Case {
    const char* name;
    bool stop_before_failure;  // else: the stop comes during the pause
  };
  for (const Case c :
       {Case{"stopped_when_it_fails", true}, Case{"stopped_during_the_pause", false}}) {
    testing::RecordingSink rec;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const ServiceRestart restart{.stop_flag = stop, .pause = std::chrono::seconds(30)};
    int runs = 0;
    std::thread stopper;
    const auto start = std::chrono::steady_clock::now();
    run_service("svc", rec.sink(), restart, [&] {
      ++runs;
      if (c.stop_before_failure) {
        stop->store(true);
      } else {
        stopper = std::thread([stop] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          stop->store(true);
        });
      }
      throw std::runtime_error("x");
    });
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(runs, 1) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0]["restarting"], !c.stop_before_failure) << c.name;
  }
}

TEST(LiveCountTest, WaitsUntilTheLastTokenIsGoneOrTheDeadline) {
  LiveCount count;
  EXPECT_TRUE(count.wait_none_until(std::chrono::steady_clock::now()));
  auto a = count.add();
  auto b = count.add();
  LiveCount::Token moved = std::move(b);
  EXPECT_EQ(count.live(), 2u);
  EXPECT_FALSE(
      count.wait_none_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  std::thread release([a = std::move(a), moved = std::move(moved)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a = {};
    moved = {};
  });
  EXPECT_TRUE(count.wait_none_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  release.join();
}

// A token's action runs once, when the token itself goes (not a moved-from shell), and before
// the count drops, so that whoever waits for none finds it done.
TEST(LiveCountTest, ATokensActionRunsOnceAsItStopsCounting) {
  LiveCount count;
  std::size_t live_during_action = 99;
  int runs = 0;
  {
    LiveCount::Token first = count.add([&] {
      ++runs;
      live_during_action = count.live();
    });
    LiveCount::Token moved = std::move(first);
    LiveCount::Token assigned;
    assigned = std::move(moved);
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(live_during_action, 1u);
  EXPECT_EQ(count.live(), 0u);
}

}  // namespace
}  // namespace sonvale

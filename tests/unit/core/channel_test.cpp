#include "core/channel.h"

#include <chrono>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sonvale {
namespace {

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  rx.close();
  auto r = tx.send(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sending on a closed channel");
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosedChannel);
}

std::size_t length_of(const std::string& s) { return s.size(); }

TEST(BoundedChannelTest, HoldsUpToItsBoundAndRefusesTheValueThatPassesIt) {
  struct Case {
    std::size_t second;  // cost of the second value after one of 4, bound 10
    bool fits;
  };
  for (const Case c : {Case{5, true}, Case{6, true}, Case{7, false}}) {
    auto [tx, rx] = make_bounded_channel<std::string>(10, &length_of);
    ASSERT_TRUE(tx.send("aaaa"));
    auto r = tx.send(std::string(c.second, 'b'));
    EXPECT_EQ(r.has_value(), c.fits) << c.second;
    if (!c.fits) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kChannelFull);
      EXPECT_EQ(r.error().to_string(), "sending on a full channel");
    }
  }
}

TEST(BoundedChannelTest, TakenValuesMakeRoomUntilTheFirstRefusal) {
  auto [tx, rx] = make_bounded_channel<std::string>(10, &length_of);
  ASSERT_TRUE(tx.send(std::string(6, 'a')));
  ASSERT_TRUE(tx.send(std::string(4, 'b')));
  EXPECT_EQ(rx.recv(), std::string(6, 'a'));
  ASSERT_TRUE(tx.send(std::string(6, 'c')));  // the taken value's room is free again
  ASSERT_FALSE(tx.send("d"));
  EXPECT_EQ(rx.recv(), std::string(4, 'b'));
  EXPECT_EQ(rx.recv(), std::string(6, 'c'));
  // Once refused, the channel stays full: its consumer has fallen too far behind.
  EXPECT_EQ(tx.send("e").error().kind(), ErrorKind::kChannelFull);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// What the receiver may take now, without waiting.
std::vector<std::string> take_now(Receiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto v = rx.try_recv()) out.push_back(std::move(*v));
  return out;
}

TEST(DropOldestChannelTest, DropsTheOldestForAValueThatPassesTheBoundAndRefusesOneLargerThanIt) {
  struct Case {
    const char* name;
    std::size_t cost;  // of the value sent after "aaaa" and "bbb", bound 10
    bool queued;
    std::size_t queued_cost;         // after it
    std::vector<std::string> taken;  // after "d" is sent too
  };
  const Case cases[] = {
      {"fills_the_bound_exactly", 3, true, 10, {"bbb", "ccc", "d"}},
      {"one_over_drops_the_oldest", 4, true, 7, {"bbb", "cccc", "d"}},
      {"the_whole_bound_drops_all", 10, true, 10, {"d"}},
      // A refusal does not fill the channel for good: "d" finds room.
      {"larger_than_the_bound_is_refused_itself", 11, false, 7, {"aaaa", "bbb", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_bounded_channel<std::string>(10, &length_of, Overflow::kDropOldest);
    ASSERT_TRUE(tx.send("aaaa"));
    ASSERT_TRUE(tx.send("bbb"));
    auto r = tx.send(std::string(c.cost, 'c'));
    EXPECT_EQ(r.has_value(), c.queued);
    if (!c.queued) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kChannelFull);
      EXPECT_EQ(r.error().to_string(), "sending on a full channel");
    }
    EXPECT_EQ(tx.queued_cost(), c.queued_cost);
    ASSERT_TRUE(tx.send("d"));
    EXPECT_EQ(take_now(rx), c.taken);
    EXPECT_EQ(tx.queued_cost(), 0u);
  }
}

TEST(DropOldestChannelTest, PutBackValuesGoFirstUnderTheBoundAndWakeWhatWaitsBehindThem) {
  struct Case {
    const char* name;
    std::size_t later;  // cost of the value sent (deferred) after "aa" and "bbb" were taken
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"all_fit", 4, {"aa", "bbb", "cccc"}},
      {"exactly_the_bound", 5, {"aa", "bbb", "ccccc"}},
      {"one_over_drops_the_first_put_back", 6, {"bbb", "cccccc"}},
      {"the_later_one_fills_the_bound", 10, {"cccccccccc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_bounded_channel<std::string>(10, &length_of, Overflow::kDropOldest);
    ASSERT_TRUE(tx.send("aa"));
    ASSERT_TRUE(tx.send("bbb"));
    std::vector<std::string> batch;
    ASSERT_TRUE(rx.recv_batch(batch, 8));
    ASSERT_EQ(batch, (std::vector<std::string>{"aa", "bbb"}));
    ASSERT_TRUE(tx.send_deferred(std::string(c.later, 'c'), 1000));
    EXPECT_EQ(rx.try_recv(), std::nullopt);  // deferred, and the queue was emptied
    rx.put_back(batch);
    EXPECT_EQ(take_now(rx), c.taken);
  }
}

TEST(BoundedChannelTest, PutBackOnARefusingChannelKeepsEveryValueAndRefusesWhatFindsNoRoom) {
  auto [tx, rx] = make_bounded_channel<std::string>(10, &length_of);
  ASSERT_TRUE(tx.send("aa"));
  ASSERT_TRUE(tx.send("bbb"));
  std::vector<std::string> batch;
  ASSERT_TRUE(rx.recv_batch(batch, 8));
  ASSERT_TRUE(tx.send(std::string(6, 'c')));
  rx.put_back(batch);
  EXPECT_EQ(tx.queued_cost(), 11u);
  EXPECT_EQ(tx.send("d").error().kind(), ErrorKind::kChannelFull);
  EXPECT_EQ(take_now(rx), (std::vector<std::string>{"aa", "bbb", std::string(6, 'c')}));
}

TEST(ChannelTest, AnUnboundedChannelCountsWhatWaitsUntilItIsTaken) {
  auto [tx, rx] = make_channel<std::string>(&length_of);
  const std::string large(1 << 20, 'x');
  ASSERT_TRUE(tx.send(large));
  ASSERT_TRUE(tx.send(large));
  ASSERT_TRUE(tx.send("abc"));
  EXPECT_EQ(tx.queued_count(), 3u);
  EXPECT_EQ(tx.queued_cost(), 2 * large.size() + 3);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(tx.queued_count(), 2u);
  EXPECT_EQ(tx.queued_cost(), large.size() + 3);
  rx.close();
  EXPECT_EQ(tx.queued_count(), 0u);
  EXPECT_EQ(tx.queued_cost(), 0u);
  EXPECT_EQ(Sender<std::string>().queued_count(), 0u);
}

TEST(ChannelTest, BatchesTakeTheOldestUpToTheirSizeAndEndWithTheSenders) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(i));
  std::vector<int> batch{0};
  ASSERT_TRUE(rx.recv_batch(batch, 2));
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2}));  // appended
  ASSERT_TRUE(rx.recv_batch(batch, 2));
  ASSERT_TRUE(rx.recv_batch(batch, 2));
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  tx = Sender<int>();
  EXPECT_FALSE(rx.recv_batch(batch, 2));
  EXPECT_EQ(batch.size(), 6u);
}

// Deferred sends with a wake threshold of 10 (costs are string lengths): a receiver blocked in
// recv_batch sleeps through `asleep` and takes everything at once after `wake`.
TEST(DeferredChannelTest, ReceiverSleepsUntilTheThresholdAFlushOrAPlainSend) {
  enum class Op { kDeferred, kSend, kFlush };
  struct Step {
    Op op;
    std::size_t cost = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> asleep;
    Step wake;
  };
  const Case cases[] = {
      {"threshold_reached_exactly", {{Op::kDeferred, 4}, {Op::kDeferred, 5}}, {Op::kDeferred, 1}},
      {"threshold_passed", {{Op::kDeferred, 9}}, {Op::kDeferred, 5}},
      {"flush", {{Op::kDeferred, 4}}, {Op::kFlush}},
      {"flush_of_an_empty_queue_wakes_nothing_later",
       {{Op::kFlush}, {Op::kDeferred, 4}},
       {Op::kFlush}},
      {"plain_send", {{Op::kDeferred, 4}, {Op::kDeferred, 2}}, {Op::kSend, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_bounded_channel<std::string>(100, &length_of, Overflow::kDropOldest);
    std::vector<std::string> sent;
    char letter = 'a';
    const auto run = [&](const Step& step) {
      if (step.op == Op::kFlush) return tx.flush();
      std::string value(step.cost, letter++);
      sent.push_back(value);
      ASSERT_TRUE(step.op == Op::kSend ? tx.send(std::move(value))
                                       : tx.send_deferred(std::move(value), 10));
    };
    auto taken = std::async(std::launch::async, [&rx] {
      std::vector<std::string> batch;
      EXPECT_TRUE(rx.recv_batch(batch, 16));
      return batch;
    });
    for (const Step& step : c.asleep) run(step);
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "woken before its wake";
    run(c.wake);
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(taken.get(), sent);
  }
}

TEST(DeferredChannelTest, WokenReceiverTakesLaterDeferredValuesUntilItEmptiesTheQueue) {
  auto [tx, rx] = make_bounded_channel<std::string>(100, &length_of, Overflow::kDropOldest);
  ASSERT_TRUE(tx.send_deferred("a", 10));
  ASSERT_TRUE(tx.send("b"));
  ASSERT_TRUE(tx.send_deferred("c", 10));  // the queue is awake: taken without a wake
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "c");
  ASSERT_TRUE(tx.send_deferred("d", 10));  // behind an emptied queue: waits again
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  bool timed_out = false;
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10), &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  tx.flush();
  EXPECT_EQ(rx.try_recv(), "d");
}

TEST(DeferredChannelTest, ValuesStillWaitingWhenTheSendersGoAreDelivered) {
  for (const bool receiver_waits_first : {true, false}) {
    SCOPED_TRACE(receiver_waits_first ? "receiver_waits_first" : "receiver_comes_later");
    auto [tx, rx] = make_bounded_channel<std::string>(100, &length_of, Overflow::kDropOldest);
    const auto receive_all = [&rx] {
      std::vector<std::string> got;
      while (auto v = rx.recv()) got.push_back(std::move(*v));
      return got;
    };
    std::future<std::vector<std::string>> got;
    if (receiver_waits_first) got = std::async(std::launch::async, receive_all);
    ASSERT_TRUE(tx.send_deferred("one", 50));
    ASSERT_TRUE(tx.send_deferred("two", 50));
    tx = Sender<std::string>();
    if (!receiver_waits_first) got = std::async(std::launch::async, receive_all);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"one", "two"}));
  }
}

std::size_t one(const int&) { return 1; }

// A producer that defers and flushes against a consumer that takes batches and puts part of
// each back, as the PCM streamer does when a write takes only part of a batch.
TEST(DeferredChannelTest, DeferredValuesThroughBatchesAndPutBacksArriveOnceAndInOrder) {
  constexpr int kValues = 20000;
  auto [tx, rx] = make_bounded_channel<int>(kValues, &one, Overflow::kDropOldest);
  std::thread producer([s = std::move(tx)] {
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(s.send_deferred(i, 64));
      if (i % 50 == 0) s.flush();
    }
  });
  std::vector<int> got;
  std::vector<int> batch;
  while (rx.recv_batch(batch, 16)) {
    const std::size_t done = (batch.size() + 1) / 2;
    rx.put_back(std::span(batch).subspan(done));
    batch.resize(done);
    got.insert(got.end(), batch.begin(), batch.end());
    batch.clear();
  }
  producer.join();
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

TEST(ChannelTest, ReceiverDrainsQueueThenSeesEndWhenLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(1));
  }
  ASSERT_TRUE(tx.send(2));
  tx = Sender<int>();  // the last live sender goes
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, TimedReceiveTellsTimeoutFromEnd) {
  auto [tx, rx] = make_channel<int>();
  bool timed_out = false;
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10), &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  tx = Sender<int>();
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5), &timed_out), std::nullopt);
  EXPECT_FALSE(timed_out);
}

TEST(ChannelTest, ManyProducersLoseNothingAndKeepPerSenderOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, s = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.send({t, i}));
    });
  }
  tx = {};
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    EXPECT_EQ(v->second, next[static_cast<std::size_t>(v->first)]++);
    ++total;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace
}  // namespace sonvale

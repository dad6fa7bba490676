#include "core/event_output.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonvale {
namespace {

using namespace std::chrono_literals;

// One push: its line's length and class, and whether the backlog takes it.
struct Push {
  std::size_t bytes;
  bool diagnostic;
  bool taken;
};

struct BacklogCase {
  const char* name;
  std::vector<Push> pushes;
  std::uint64_t dropped_diagnostic;
  std::uint64_t dropped_other;
};

class EventBacklogTest : public ::testing::TestWithParam<BacklogCase> {};

// Bounds of 100 diagnostic and 200 other bytes.
TEST_P(EventBacklogTest, EachKindIsDroppedAtItsOwnBoundAndWhatIsKeptLeavesInOrder) {
  EventBacklog backlog({.diagnostic_bytes = 100, .other_bytes = 200});
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < GetParam().pushes.size(); ++i) {
    const Push& p = GetParam().pushes[i];
    // Each line is unique: its index, padded to its length.
    std::string line = std::to_string(i);
    line.resize(p.bytes, p.diagnostic ? 'd' : 'o');
    EXPECT_EQ(backlog.push(line, p.diagnostic), p.taken) << "push " << i;
    if (p.taken) kept.push_back(line);
  }
  std::vector<std::string> popped;
  while (auto line = backlog.pop()) popped.push_back(*line);
  EXPECT_EQ(popped, kept);
  EXPECT_TRUE(backlog.empty());
  const auto dropped = backlog.take_dropped();
  EXPECT_EQ(dropped.diagnostic, GetParam().dropped_diagnostic);
  EXPECT_EQ(dropped.other, GetParam().dropped_other);
  EXPECT_FALSE(backlog.take_dropped().any());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventBacklogTest,
    ::testing::Values(
        BacklogCase{"diagnostics_up_to_their_bound_exactly",
                    {{60, true, true}, {40, true, true}, {1, true, false}},
                    1,
                    0},
        BacklogCase{"others_kept_while_diagnostics_are_dropped",
                    {{90, true, true},
                     {50, false, true},
                     {20, true, false},
                     {150, false, true},
                     {10, true, true},
                     {1, false, false}},
                    1,
                    1},
        BacklogCase{"a_full_diagnostic_bound_costs_the_others_nothing",
                    {{100, true, true}, {200, false, true}, {1, true, false}},
                    1,
                    0},
        BacklogCase{"one_byte_under_the_bound_is_taken",
                    {{199, false, true}, {1, false, true}, {1, false, false}},
                    0,
                    1},
        BacklogCase{"a_line_longer_than_the_bound_is_taken_when_none_of_its_kind_waits",
                    {{500, false, true}, {1, false, false}, {300, true, true}, {1, true, false}},
                    1,
                    1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EventBacklogTest, TakenLinesMakeRoomAgainAndEachKindCountsOnlyItsOwnBytes) {
  EventBacklog backlog({.diagnostic_bytes = 10, .other_bytes = 10});
  EXPECT_TRUE(backlog.push(std::string(10, 'a'), true));
  EXPECT_FALSE(backlog.push("b", true));
  EXPECT_EQ(backlog.pop(), std::string(10, 'a'));
  EXPECT_TRUE(backlog.push(std::string(10, 'c'), true));
  EXPECT_TRUE(backlog.push(std::string(10, 's'), false));
  EXPECT_FALSE(backlog.push("t", false));
  EXPECT_EQ(backlog.pop(), std::string(10, 'c'));  // the diagnostic line frees diagnostic room
  EXPECT_FALSE(backlog.push("t", false));
  EXPECT_TRUE(backlog.push(std::string(10, 'd'), true));
  EXPECT_EQ(backlog.pop(), std::string(10, 's'));
  EXPECT_EQ(backlog.pop(), std::string(10, 'd'));
  const auto dropped = backlog.take_dropped();
  EXPECT_EQ(dropped.diagnostic, 1u);
  EXPECT_EQ(dropped.other, 2u);
}

TEST(DiagnosticEventTest, NamesTheTracesAndStagesOnly) {
  struct Case {
    Json event;
    bool diagnostic;
  };
  const Case cases[] = {
      {Json{{"event", "protocol_trace"}, {"direction", "in"}}, true},
      {Json{{"event", "interconnect_stage"}}, true},
      {Json{{"event", "discovery_packet_received"}}, true},
      {Json{{"event", "lyra_transport_frame_trace"}}, true},
      {Json{{"event", "status"}}, false},
      {Json{{"event", "playback_state"}}, false},
      {Json{{"event", "progress"}}, false},
      {Json{{"event", "error"}, {"code", "sonvale_control_session_failed"}}, false},
      {Json{{"event", "warning"}}, false},
      {Json{{"event", 5}}, false},
      {Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_diagnostic_event(c.event), c.diagnostic) << c.event;
}

// An output that takes nothing until it is opened, as a host that does not read.
class GatedOutput final : public LineOutput {
 public:
  void write(std::string_view text) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    text_.append(text);
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The lines written so far, parsed.
  std::vector<Json> lines() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    std::size_t start = 0;
    while (start < text_.size()) {
      const std::size_t end = text_.find('\n', start);
      out.push_back(Json::parse(text_.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string text_;
};

TEST(EventOutputTest, AStalledOutputCostsTheEmittersNothingAndKeepsWhatAHostNeedsInOrder) {
  auto out = std::make_shared<GatedOutput>();
  EventOutput output(out, {.diagnostic_bytes = 4096, .other_bytes = 64 * 1024});
  const EventSink sink = output.sink();
  // Threads emit traces and states while nothing is written; none of them waits.
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&sink, t] {
      for (int i = 0; i < 500; ++i) {
        sink(Json{{"event", "protocol_trace"},
                  {"thread", t},
                  {"n", i},
                  {"pad", std::string(64, 'x')}});
        if (i % 10 == 0) sink(Json{{"event", "progress"}, {"thread", t}, {"position_ms", i}});
      }
    });
  }
  for (auto& e : emitters) e.join();
  EXPECT_FALSE(output.flush_until(std::chrono::steady_clock::now() + 20ms));
  out->open();
  ASSERT_TRUE(output.flush_until(std::chrono::steady_clock::now() + 10s));

  const auto lines = out->lines();
  // Each thread's lines that were written come in the order it emitted them, traces and states
  // alike: its i-th trace before its i-th state, both before its next trace.
  std::vector<int> last_step(4, -1);
  std::size_t progress = 0;
  std::size_t traces = 0;
  for (const auto& line : lines) {
    if (line["event"] == "warning") continue;
    const std::size_t t = line["thread"];
    const bool state = line["event"] == "progress";
    const int step = 2 * (state ? line["position_ms"].get<int>() : line["n"].get<int>()) + state;
    EXPECT_GT(step, last_step[t]) << line.dump();
    last_step[t] = step;
    ++(state ? progress : traces);
  }
  EXPECT_EQ(progress, 4u * 50u);  // none was dropped
  ASSERT_LT(traces, 4u * 500u);
  // One report, after everything, with the count of what did not come.
  const Json& report = lines.back();
  EXPECT_EQ(report["event"], "warning");
  EXPECT_EQ(report["code"], "sonvale_events_dropped");
  EXPECT_EQ(report["diagnostic_dropped"], 4u * 500u - traces);
  EXPECT_EQ(report["other_dropped"], 0u);
  EXPECT_EQ(lines.size(), progress + traces + 1);

  // Caught up: the next lines come without a report.
  sink(Json{{"event", "status"}});
  ASSERT_TRUE(output.flush_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(out->lines().back(), (Json{{"event", "status"}}));
  EXPECT_EQ(out->lines().size(), lines.size() + 1);
}

TEST(EventOutputTest, EachEventIsOneCompactLine) {
  auto out = std::make_shared<GatedOutput>();
  out->open();
  EventOutput output(out, {});
  output.emit(Json{{"event", "x"}, {"b", "q\n"}, {"a", 1}});
  output.emit(Json{{"event", "y"}});
  ASSERT_TRUE(output.flush_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(out->text(), "{\"a\":1,\"b\":\"q\\n\",\"event\":\"x\"}\n{\"event\":\"y\"}\n");
}

}  // namespace
}  // namespace sonvale

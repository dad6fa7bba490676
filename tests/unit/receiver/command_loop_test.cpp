#include "command_loop.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/control_hub.h"
#include "protocol/control_payloads.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace sonvale {
namespace {

using namespace std::chrono_literals;
using Code = control::ReceiverCommand::Code;

// --- one line ---

// What a line should come to: nothing, a playback command, a volume, an unsupported_command
// report of the whole line, or the loop's end.
struct Expect {
  enum Kind { kNothing, kPlayback, kVolume, kUnsupported, kStop } kind = kNothing;
  Code code = Code::kToggle;
  std::uint64_t value = 0;  // the seek position or the volume
};

struct LineCase {
  const char* name;
  std::string line;
  Expect expect;
};

Expect nothing() { return {}; }
Expect playback(Code code, std::uint64_t position = 0) {
  return {Expect::kPlayback, code, position};
}
Expect volume(std::uint64_t percent) { return {Expect::kVolume, Code::kToggle, percent}; }
Expect unsupported() { return {Expect::kUnsupported}; }
Expect stop() { return {Expect::kStop}; }

const LineCase kLineCases[] = {
    {"toggle", R"({"command":"toggle"})", playback(Code::kToggle)},
    {"pause", R"({"command":"pause"})", playback(Code::kPause)},
    {"resume_extra_fields_ignored", R"({"command":"resume","extra":[1]})", playback(Code::kResume)},
    {"previous", R"({"command":"previous"})", playback(Code::kPrevious)},
    {"next", R"({"command":"next"})", playback(Code::kNext)},
    {"seek", R"({"command":"seek","position_ms":90000})", playback(Code::kSeek, 90000)},
    {"seek_zero", R"({"command":"seek","position_ms":0})", playback(Code::kSeek, 0)},
    {"seek_largest", R"({"command":"seek","position_ms":18446744073709551615})",
     playback(Code::kSeek, std::numeric_limits<std::uint64_t>::max())},
    {"volume", R"({"command":"set_volume","percent":42})", volume(42)},
    {"volume_zero", R"({"command":"set_volume","percent":0})", volume(0)},
    {"volume_99", R"({"command":"set_volume","percent":99})", volume(99)},
    {"volume_100", R"({"command":"set_volume","percent":100})", volume(100)},
    {"volume_101_is_100", R"({"command":"set_volume","percent":101})", volume(100)},
    {"volume_largest_is_100", R"({"command":"set_volume","percent":18446744073709551615})",
     volume(100)},
    {"stop", R"({"command":"stop"})", stop()},
    {"shutdown", R"({"command":"shutdown"})", stop()},
    {"stop_extra_fields_ignored", R"({"command":"stop","x":1})", stop()},
    // A known command without its field, or with a field that is no unsigned integer: nothing.
    {"seek_without_position", R"({"command":"seek"})", nothing()},
    {"seek_negative", R"({"command":"seek","position_ms":-1})", nothing()},
    {"seek_fraction", R"({"command":"seek","position_ms":1.5})", nothing()},
    {"seek_text", R"({"command":"seek","position_ms":"1000"})", nothing()},
    {"seek_too_large", R"({"command":"seek","position_ms":18446744073709551616})", nothing()},
    {"volume_without_percent", R"({"command":"set_volume"})", nothing()},
    {"volume_negative", R"({"command":"set_volume","percent":-1})", nothing()},
    {"volume_float", R"({"command":"set_volume","percent":50.0})", nothing()},
    {"volume_text", R"({"command":"set_volume","percent":"50"})", nothing()},
    {"volume_under_another_name", R"({"command":"set_volume","volume":50})", nothing()},
    // No JSON: nothing.
    {"unterminated", R"({"command":"pause")", nothing()},
    {"bare_word", "pause", nothing()},
    {"trailing_text", R"({"command":"pause"} x)", nothing()},
    {"two_values", R"({"command":"pause"}{"command":"next"})", nothing()},
    // JSON, but no command of the table.
    {"array", "[1,2]", unsupported()},
    {"string", R"("pause")", unsupported()},
    {"empty_object", "{}", unsupported()},
    {"command_number", R"({"command":5})", unsupported()},
    {"command_null", R"({"command":null})", unsupported()},
    {"upper_case", R"({"command":"PAUSE"})", unsupported()},
    {"capital_stop", R"({"command":"Stop"})", unsupported()},
    {"trailing_space_in_name", R"({"command":"pause "})", unsupported()},
    {"unknown", R"({"command":"volume"})", unsupported()},
    {"last_duplicate_key_counts", R"({"command":"x","command":"stop "})", unsupported()},
};

class ReadCommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadCommandLineTest, ReadsWhatTheLineAsksFor) {
  const LineCase& c = GetParam();
  const LineAction action = read_command_line(c.line);
  switch (c.expect.kind) {
    case Expect::kNothing:
      EXPECT_TRUE(std::holds_alternative<std::monostate>(action));
      break;
    case Expect::kStop:
      EXPECT_TRUE(std::holds_alternative<StopLoop>(action));
      break;
    case Expect::kPlayback: {
      const auto* queued = std::get_if<QueuedCommand>(&action);
      ASSERT_NE(queued, nullptr);
      const auto* command = std::get_if<control::ReceiverCommand>(&queued->command);
      ASSERT_NE(command, nullptr);
      EXPECT_EQ(command->code, c.expect.code);
      EXPECT_EQ(command->position_ms, c.expect.value);
      EXPECT_EQ(queued->bytes, 0u);
      break;
    }
    case Expect::kVolume: {
      const auto* queued = std::get_if<QueuedCommand>(&action);
      ASSERT_NE(queued, nullptr);
      const auto* change = std::get_if<VolumeChange>(&queued->command);
      ASSERT_NE(change, nullptr);
      EXPECT_EQ(change->percent, c.expect.value);
      break;
    }
    case Expect::kUnsupported: {
      const auto* queued = std::get_if<QueuedCommand>(&action);
      ASSERT_NE(queued, nullptr);
      const auto* report = std::get_if<Json>(&queued->command);
      ASSERT_NE(report, nullptr);
      EXPECT_EQ(*report,
                Json({{"code", "unsupported_command"}, {"event", "error"}, {"raw", c.line}}));
      EXPECT_EQ(queued->bytes, c.line.size());  // the line counts against the queue's bound
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadCommandLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- the line reader ---

// A file descriptor reading `content` from its start.
class InputFile {
 public:
  explicit InputFile(const std::string& content) : fd_(::memfd_create("input", 0)) {
    EXPECT_GE(fd_, 0);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "cannot write the input";
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  ~InputFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Every line of `content` as the reader yields it: the line, or "<too long>".
std::vector<std::string> read_all(const std::string& content) {
  const InputFile file(content);
  InputLines input(file.fd());
  std::vector<std::string> got;
  std::string line;
  for (;;) {
    const InputLines::Next next = input.next(&line);
    if (next == InputLines::Next::kEnd) return got;
    got.push_back(next == InputLines::Next::kTooLong ? "<too long>" : line);
  }
}

TEST(InputLinesTest, YieldsEachLineAndOneReportPerLineTooLong) {
  const std::string max(kMaxCommandLine, 'a');
  const std::string over(kMaxCommandLine + 1, 'b');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"lines_and_blank_lines", "a\n\nb\n", {"a", "", "b"}},
      {"carriage_return_before_line_feed", "a\r\n\r\nb\r\r\n", {"a", "", "b\r"}},
      {"carriage_return_inside_kept", "a\rb\n", {"a\rb"}},
      {"last_line_without_line_feed", "a\nlast", {"a", "last"}},
      {"last_line_carriage_return", "a\nlast\r", {"a", "last"}},
      {"largest_line", max + "\nz\n", {max, "z"}},
      {"largest_line_carriage_return", max + "\r\nz\n", {max, "z"}},
      {"largest_last_line", "z\n" + max, {"z", max}},
      {"largest_last_line_carriage_return", "z\n" + max + "\r", {"z", max}},
      {"one_byte_too_long", over + "\nz\n", {"<too long>", "z"}},
      {"one_byte_too_long_carriage_return", over + "\r\nz\n", {"<too long>", "z"}},
      {"one_byte_too_long_last_line", "z\n" + over, {"z", "<too long>"}},
      {"far_too_long_reported_once",
       std::string(3 * kMaxCommandLine + 7, 'c') + "\nz",
       {"<too long>", "z"}},
      {"far_too_long_last_line", std::string(3 * kMaxCommandLine, 'c'), {"<too long>"}},
      {"two_too_long_in_a_row", over + "\n" + over + "\nz\n", {"<too long>", "<too long>", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.content), c.lines);
  }
}

// --- the queue and the loop, through a hub with one active phone ---

const Ipv4 kPhone = Ipv4::from_octets(192, 168, 1, 5);

// One event as the command thread reported it: what, and the reporting thread's name.
struct Reported {
  Json event;
  std::string thread;
};

class CommandQueueTest : public ::testing::Test {
 protected:
  CommandQueueTest() {
    auto [sender, receiver] = make_channel<control::Outgoing>();
    phone_ = std::move(receiver);
    hub_.activate({1, kPhone, std::move(sender), std::make_shared<std::atomic<std::uint32_t>>(8)});
  }

  // The events, recorded with the name of the thread that reported them.
  EventSink sink() {
    return EventSink([this](Json event) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu_);
      reported_.push_back({std::move(event), name});
    });
  }
  std::vector<Reported> reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }
  // The bodies the phone has been sent so far.
  std::vector<Bytes> sent() {
    std::vector<Bytes> bodies;
    while (auto frame = phone_.try_recv()) bodies.push_back(frame->body);
    return bodies;
  }
  // Blocks the command thread: a pause that waits for the phone's confirmation, which never
  // comes. Returns once the pause has left the queue.
  void block_on_a_pause(HostCommandQueue& commands) {
    commands.push(control::ReceiverCommand{Code::kPause, 0});
    const auto frame = phone_.recv_for(5s);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->body, control::key_command_body(control::KeyCommand::kPause));
  }
  static Json marker(int n) { return Json{{"event", "marker"}, {"n", n}}; }
  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + 5s;
  }

  std::shared_ptr<testing::FakeClock> clock_ = testing::make_fake_clock();
  control::ControlHub hub_{ReceiverVolume(50), clock_};
  ReceiverController controller_{hub_, std::make_shared<std::atomic<bool>>(false)};
  Receiver<control::Outgoing> phone_;
  std::mutex mu_;
  std::vector<Reported> reported_;
};

TEST_F(CommandQueueTest, CarriesCommandsOutInTheirOrderOnTheCommandThread) {
  controller_.stop_waiting();  // nothing waits for the phone
  {
    HostCommandQueue commands(controller_, sink());
    commands.push(marker(1));
    commands.push(control::ReceiverCommand{Code::kToggle, 0});
    commands.push(VolumeChange{42});
    commands.push(control::ReceiverCommand{Code::kSeek, 90000});
    commands.push(marker(2));
    commands.push(control::ReceiverCommand{Code::kNext, 0});
    commands.finish(soon());
    EXPECT_EQ(sent(), (std::vector<Bytes>{
                          control::key_command_body(control::KeyCommand::kPause),
                          control::volume_notification(42),
                          control::key_command_body(control::KeyCommand::kSeek, 90000),
                          control::key_command_body(control::KeyCommand::kNext),
                      }));
  }
  const auto got = reported();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, marker(1));
  EXPECT_EQ(got[1].event, marker(2));
  EXPECT_EQ(got[0].thread, "sonvale-command");
  EXPECT_EQ(hub_.receiver_volume().get(), 42u);
}

TEST_F(CommandQueueTest, AtMostItsBoundWaitsAndEveryCommandBeyondIsDroppedWithAWarning) {
  HostCommandQueue commands(controller_, sink());
  block_on_a_pause(commands);
  for (int n = 0; n < static_cast<int>(HostCommandQueue::kMaxWaiting); ++n)
    commands.push(marker(n));
  commands.push(marker(-1));  // one beyond the bound
  commands.push(marker(-2));
  const auto warnings = reported();
  ASSERT_EQ(warnings.size(), 2u);
  for (const Reported& w : warnings) {
    EXPECT_EQ(w.event, Json({{"event", "warning"},
                             {"code", "sonvale_command_queue_full"},
                             {"message",
                              "等待执行的命令已达上限 256，已丢弃此行：host command "
                              "queue is full"}}));
  }
  controller_.stop_waiting();  // the pause stops waiting; what waits behind it runs
  commands.finish(soon());
  const auto got = reported();
  ASSERT_EQ(got.size(), 2 + HostCommandQueue::kMaxWaiting);
  for (int n = 0; n < static_cast<int>(HostCommandQueue::kMaxWaiting); ++n) {
    EXPECT_EQ(got[2 + static_cast<std::size_t>(n)].event, marker(n));
  }
}

constexpr std::size_t kMaxBytes = HostCommandQueue::kMaxWaitingBytes;

// Lines pushed one after another behind a blocked command: how many bytes each holds, and
// whether it finds room.
struct BytesCase {
  const char* name;
  std::vector<std::pair<std::size_t, bool>> pushes;
};

class CommandQueueBytesTest : public CommandQueueTest,
                              public ::testing::WithParamInterface<BytesCase> {};

TEST_P(CommandQueueBytesTest, WaitingLinesAreBoundedByTheirBytesExceptInAnEmptyQueue) {
  HostCommandQueue commands(controller_, sink());
  block_on_a_pause(commands);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < GetParam().pushes.size(); ++i) {
    const auto [bytes, room] = GetParam().pushes[i];
    const std::size_t before = reported().size();
    commands.push(marker(static_cast<int>(i)), bytes);
    EXPECT_EQ(reported().size() == before, room) << "push " << i;
    taken += room ? 1u : 0u;
  }
  controller_.stop_waiting();
  commands.finish(soon());
  std::size_t markers = 0;
  for (const Reported& r : reported()) markers += r.event["event"] == "marker" ? 1u : 0u;
  EXPECT_EQ(markers, taken);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CommandQueueBytesTest,
    ::testing::Values(
        BytesCase{"UpToTheBound", {{kMaxBytes - 1, true}, {1, true}, {1, false}, {0, true}}},
        BytesCase{"OneOverTheBound",
                  {{kMaxBytes / 2, true}, {kMaxBytes / 2 + 1, false}, {kMaxBytes / 2, true}}},
        BytesCase{"AnEmptyQueueTakesAnyLine", {{kMaxBytes + 1, true}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommandQueueTest, FinishGivesUpAtItsDeadlineAndWhatWaitsIsStillCarriedOut) {
  testing::RecordingSink events;
  HostCommandQueue commands(controller_, events.sink());
  block_on_a_pause(commands);
  commands.push(marker(1));
  const auto start = std::chrono::steady_clock::now();
  commands.finish(start + 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not the pause's 3 s
  EXPECT_TRUE(events.named("marker").empty());
  controller_.stop_waiting();
  EXPECT_TRUE(events.wait_for_event("marker"));
}

// The loop over a whole input: what each line comes to, up to the stop.
TEST_F(CommandQueueTest, TheLoopHandsOnEveryCommandUpToTheStop) {
  controller_.stop_waiting();
  const std::string input =
      std::string(" {\"command\":\"toggle\"} \r\n") +                  // trimmed
      "not json\n" + "\n" + "  \t \n" + "{\"command\":\"x\xff\"}\n" +  // no UTF-8: skipped silently
      std::string(kMaxCommandLine + 1, ' ') + "\n" + "{\"command\":\"bogus\"}\n" +
      "{\"command\":\"set_volume\",\"percent\":300}\n" + "{\"command\":\"stop\"}\n" +
      "{\"command\":\"next\"}\n" + "{\"command\":\"late\"}\n";
  const InputFile file(input);
  InputLines lines(file.fd());
  {
    HostCommandQueue commands(controller_, sink());
    run_command_loop(lines, commands);
    commands.finish(soon());
  }
  EXPECT_EQ(sent(), (std::vector<Bytes>{control::key_command_body(control::KeyCommand::kPause),
                                        control::volume_notification(100)}));
  const auto got = reported();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, Json({{"event", "warning"},
                                {"code", "sonvale_command_line_too_long"},
                                {"message",
                                 "标准输入的命令行超过 1048576 字节，已丢弃：standard input line "
                                 "exceeds 1048576 bytes"}}));
  EXPECT_EQ(got[1].event, Json({{"event", "error"},
                                {"code", "unsupported_command"},
                                {"raw", "{\"command\":\"bogus\"}"}}));
}

TEST_F(CommandQueueTest, TheLoopEndsAtTheEndOfInputAndALastLineWithoutLineFeedCounts) {
  const InputFile file("{\"command\":\"late\"}");
  InputLines lines(file.fd());
  {
    HostCommandQueue commands(controller_, sink());
    run_command_loop(lines, commands);
    commands.finish(soon());
  }
  const auto got = reported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event["raw"], "{\"command\":\"late\"}");
}

}  // namespace
}  // namespace sonvale

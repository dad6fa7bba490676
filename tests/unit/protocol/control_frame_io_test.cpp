#include "protocol/control_frame_io.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/control_events.h"
#include "protocol/control_server.h"
#include "support/control_wire.h"
#include "support/fake_clock.h"

namespace sonvale::control {
namespace {

TEST(ReadIncomingTest, AnnouncedBodyIsReadAsItArrivesNotAllocatedUpFront) {
  testing::FakeControlConnection conn{
      testing::control_frame_wire(0, 26, 1, Bytes(10, 'x'), 16777216)};
  ControlCipher rx(testing::kControlKey);
  auto r = read_incoming(FrameSource{.read = conn.fn(), .clock = system_clock()}, rx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "read ZeDidi control body: failed to fill whole buffer");
  EXPECT_LE(conn.largest_read, 64u * 1024u);
}

TEST(ReadIncomingTest, LimitBodyIsReadAndTracedCut) {
  testing::FakeControlConnection conn{testing::control_frame_wire(0, 7, 3, Bytes(16777216, 'z'))};
  ControlCipher rx(testing::kControlKey);
  auto r = read_incoming(FrameSource{.read = conn.fn(), .clock = system_clock()}, rx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.bytes().size(), 16777216u);
  const Json trace = incoming_trace(*r);
  EXPECT_EQ(trace["wire_body_hex"].get<std::string>().size(), 1024u);
  EXPECT_EQ(trace["wire_body_hex_truncated"], true);
}

// A body above kUnbudgetedBodyBytes draws on the budget shared by all connections; one that does
// not fit is refused before any of its bytes is read.
TEST(ReadIncomingTest, LargeBodiesDrawOnTheSharedBudgetAndAreRefusedBeyondIt) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t budget_left;
    bool read;
    std::size_t drawn;  // while the frame lives
  };
  const Case cases[] = {
      {"small_body_of_an_empty_budget", kUnbudgetedBodyBytes, 0, true, 0},
      {"large_body_that_just_fits", kUnbudgetedBodyBytes + 1, kUnbudgetedBodyBytes + 1, true,
       kUnbudgetedBodyBytes + 1},
      {"large_body_one_byte_too_many", kUnbudgetedBodyBytes + 1, kUnbudgetedBodyBytes, false, 0},
      {"frame_limit_in_the_whole_budget", kMaxFrameBody, kMaxBodyBytesInTransit, true,
       kMaxFrameBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteBudget shared(kMaxBodyBytesInTransit);
    const auto others = shared.reserve(kMaxBodyBytesInTransit - c.budget_left);
    testing::FakeControlConnection conn{
        testing::control_frame_wire(0, 26, 1, Bytes(c.length, 'b'))};
    ControlCipher rx(testing::kControlKey);
    {
      auto r = read_incoming(
          FrameSource{.read = conn.fn(), .bodies = shared, .clock = system_clock()}, rx);
      ASSERT_EQ(r.has_value(), c.read);
      if (!c.read) {
        EXPECT_EQ(r.error().to_string(),
                  "ZeDidi control body of 65537 bytes refused: bodies in transit would exceed "
                  "67108864 bytes");
        EXPECT_EQ(conn.pos, kFrameHeaderSize);
        EXPECT_FALSE(is_normal_peer_disconnect(r.error()));
      } else {
        EXPECT_EQ(r->body.bytes().size(), c.length);
      }
      EXPECT_EQ(shared.taken(), kMaxBodyBytesInTransit - c.budget_left + c.drawn);
    }
    EXPECT_EQ(shared.taken(), kMaxBodyBytesInTransit - c.budget_left);
  }
}

TEST(ReadIncomingTest, ABodyNotWholeTenSecondsAfterItsHeaderFailsTheSession) {
  auto clock = std::make_shared<testing::FakeClock>();
  const Bytes wire = testing::control_frame_wire(0, 26, 1, Bytes(10, 'x'), 100);
  std::size_t pos = 0;
  std::vector<std::optional<Clock::time_point>> deadlines;
  const Clock::time_point header_at = clock->now();
  const ReadSomeFn read = [&](std::span<std::uint8_t> buf,
                              std::optional<Clock::time_point> deadline) -> Result<std::size_t> {
    deadlines.push_back(deadline);
    if (pos == wire.size()) return fail(Error::os(ETIMEDOUT));  // nothing more came in time
    const std::size_t n = std::min(buf.size(), wire.size() - pos);
    std::memcpy(buf.data(), wire.data() + pos, n);
    pos += n;
    return n;
  };
  ControlCipher rx(testing::kControlKey);
  auto r = read_incoming(FrameSource{.read = read, .clock = clock}, rx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "read ZeDidi control body: ZeDidi control body did not arrive within 10 s");
  EXPECT_FALSE(is_normal_peer_disconnect(r.error()));
  // The header is awaited without limit; every read of the body shares one deadline.
  ASSERT_GE(deadlines.size(), 2u);
  EXPECT_EQ(deadlines.front(), std::nullopt);
  EXPECT_EQ(deadlines.back(), header_at + kControlBodyDeadline);
}

}  // namespace
}  // namespace sonvale::control

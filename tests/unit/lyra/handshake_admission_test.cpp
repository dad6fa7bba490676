#include "lyra/handshake_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvale::lyra {
namespace {

using std::chrono::milliseconds;

// A run of handshake requests at one instant each: how many there are, from peers that have
// acknowledged a reply of ours or not, and how many of them are admitted.
struct Burst {
  milliseconds at;
  int requests;
  bool acknowledged;
  int admitted;
};

struct AdmissionCase {
  const char* name;
  std::vector<Burst> bursts;
};

class HandshakeAdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

// 100 a second, 20 at once, 10 of them only for peers that acknowledged a reply.
TEST_P(HandshakeAdmissionTest, AdmitsAtTheRateKeepingTheReserve) {
  HandshakeAdmission admission({.per_second = 100, .burst = 20, .reserve = 10});
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
  std::size_t i = 0;
  for (const Burst& b : GetParam().bursts) {
    int admitted = 0;
    for (int k = 0; k < b.requests; ++k) admitted += admission.admit(b.acknowledged, start + b.at);
    EXPECT_EQ(admitted, b.admitted) << "burst " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, HandshakeAdmissionTest,
    ::testing::Values(
        AdmissionCase{"strangers_leave_the_reserve", {{milliseconds(0), 30, false, 10}}},
        AdmissionCase{"acknowledged_peers_take_the_reserve_too", {{milliseconds(0), 30, true, 20}}},
        AdmissionCase{"reserve_there_for_a_phone_during_a_flood",
                      {{milliseconds(0), 1000, false, 10}, {milliseconds(0), 1, true, 1},
                       {milliseconds(50), 1000, false, 4}, {milliseconds(50), 1, true, 1}}},
        AdmissionCase{"refills_at_the_rate", {{milliseconds(0), 20, true, 20}, {milliseconds(9), 5, true, 0},
                                              {milliseconds(10), 5, true, 1}, {milliseconds(100), 20, true, 9}}},
        AdmissionCase{"never_more_than_the_burst_after_a_pause",
                      {{milliseconds(0), 20, true, 20}, {milliseconds(60000), 30, true, 20}}},
        AdmissionCase{"flood_gets_the_rate_and_no_more",
                      {{milliseconds(0), 100, false, 10}, {milliseconds(100), 100, false, 10},
                       {milliseconds(1100), 100, false, 10}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sonvale::lyra

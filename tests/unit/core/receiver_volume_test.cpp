#include "core/receiver_volume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace sonvale {
namespace {

struct ClampCase {
  const char* name;
  std::uint32_t given;
  std::uint32_t kept;
};

class ReceiverVolumeClampTest : public ::testing::TestWithParam<ClampCase> {};

// Whichever way a value comes in, no reader sees more than the maximum.
TEST_P(ReceiverVolumeClampTest, EveryWayInKeepsTheVolumeWithinTheMaximum) {
  const ClampCase& c = GetParam();
  EXPECT_EQ(ReceiverVolume(c.given).get(), c.kept);

  const ReceiverVolume set(7);
  EXPECT_EQ(set.set(c.given), c.kept);
  EXPECT_EQ(set.get(), c.kept);

  const ReceiverVolume exchanged(7);
  EXPECT_EQ(exchanged.exchange(c.given), 7u);
  EXPECT_EQ(exchanged.get(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverVolumeClampTest,
    ::testing::Values(ClampCase{"Muted", 0, 0}, ClampCase{"MaxMinusOne", 99, 99},
                      ClampCase{"Max", 100, 100}, ClampCase{"MaxPlusOne", 101, 100},
                      ClampCase{"Largest", std::numeric_limits<std::uint32_t>::max(), 100}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReceiverVolumeTest, CopiesShareOneVolume) {
  const ReceiverVolume volume(50);
  const ReceiverVolume copy = volume;
  copy.set(20);
  EXPECT_EQ(volume.get(), 20u);
  EXPECT_EQ(copy, volume);
  EXPECT_FALSE(ReceiverVolume(20) == volume);
}

// A failed change is undone only while nobody has changed the volume since.
TEST(ReceiverVolumeTest, RestoreLeavesALaterChangeInPlace) {
  const ReceiverVolume volume(50);
  const std::uint32_t previous = volume.exchange(30);
  volume.restore(30, previous);
  EXPECT_EQ(volume.get(), 50u);

  const std::uint32_t before = volume.exchange(30);
  volume.set(80);  // another thread's change
  volume.restore(30, before);
  EXPECT_EQ(volume.get(), 80u);
}

}  // namespace
}  // namespace sonvale

// The sequence hold as the link's measurements make it: the default until
// enough round trips were measured, a LAN's hold, a slow round trip that
// lifts it and then fades, the floor, the ceiling and a pinned value.
#include "portdriver/link/sequence_hold.h"

#include <gtest/gtest.h>

namespace velto::portdriver {
namespace {

constexpr int64_t kMs = 10'000;  // 100-ns units

SequenceHold measured(int64_t rtt_100ns, uint32_t count, int64_t at_100ns = 0) {
  SequenceHold hold;
  for (uint32_t i = 0; i < count; ++i) hold.add_round_trip(rtt_100ns, at_100ns);
  return hold;
}

TEST(SequenceHold, KeepsTheDefaultUntilEnoughRoundTripsWereMeasured) {
  EXPECT_EQ(SequenceHold{}.hold_100ns(0), kSeqHoldDefault100ns);
  EXPECT_EQ(measured(kMs / 10, kSeqHoldWarmupSamples - 1).hold_100ns(0), kSeqHoldDefault100ns);
  EXPECT_LT(measured(kMs / 10, kSeqHoldWarmupSamples).hold_100ns(0), kSeqHoldDefault100ns);
}

TEST(SequenceHold, FollowsTheRoundTripsWithinItsFloorAndCeiling) {
  struct Case {
    int64_t rtt_100ns;
    int64_t hold_100ns;
  };
  const Case cases[] = {
      {0, kSeqHoldFloor100ns},                  // loopback: the floor
      {kMs / 100, kSeqHoldFloor100ns},          // 10 us
      {kMs, 4 * kMs},                           // steady 1 ms: four round trips
      {10 * kMs, 40 * kMs},                     // steady 10 ms
      {10'000 * kMs, kSeqHoldCeiling100ns},     // 10 s: the ceiling
  };
  for (const Case& c : cases) {
    const SequenceHold hold = measured(c.rtt_100ns, 64);
    // The variation settles to within a few ticks of 0 (integer steps).
    EXPECT_NEAR(hold.hold_100ns(0), c.hold_100ns, c.hold_100ns / 100) << "round trip "
                                                                        << c.rtt_100ns;
  }
}

// One slow round trip among fast ones lifts the hold to twice it (a copy
// may be late both ways); two seconds later it weighs half, then a quarter.
TEST(SequenceHold, ASlowRoundTripLiftsTheHoldUntilItFades) {
  SequenceHold hold = measured(kMs / 2, 32);
  const int64_t lan = hold.hold_100ns(0);
  hold.add_round_trip(50 * kMs, 0);
  for (int i = 0; i < 128; ++i) hold.add_round_trip(kMs / 2, 0);
  EXPECT_GE(hold.hold_100ns(0), 100 * kMs);
  EXPECT_GE(hold.hold_100ns(kSeqHoldRecentSpan100ns), 50 * kMs);
  EXPECT_LT(hold.hold_100ns(kSeqHoldRecentSpan100ns), 100 * kMs);
  EXPECT_LT(hold.hold_100ns(10 * kSeqHoldRecentSpan100ns), 2 * lan);
}

// The device's round trips may hold its pauses. A pause of a second lifts
// a LAN's hold of about a millisecond to a few, not to the ceiling as a
// round trip counted whole would; a network that slows from 0.2 ms to
// 50 ms for good is followed within eight samples.
TEST(SequenceHold, AFarPauseDoublesTheHoldOnceWhileASlowerNetworkIsFollowed) {
  SequenceHold paused = measured(2 * kMs / 10, 16);
  ASSERT_LT(paused.hold_100ns(0), kMs);
  paused.add_round_trip_of_far_pauses(1000 * kMs, 0);
  EXPECT_LT(paused.hold_100ns(0), 10 * kMs);
  SequenceHold whole = measured(2 * kMs / 10, 16);
  whole.add_round_trip(1000 * kMs, 0);
  EXPECT_EQ(whole.hold_100ns(0), kSeqHoldCeiling100ns);

  SequenceHold slowing = measured(2 * kMs / 10, 16);
  for (int i = 0; i < 8; ++i) slowing.add_round_trip_of_far_pauses(50 * kMs, 0);
  EXPECT_GE(slowing.hold_100ns(0), 100 * kMs);
}

TEST(SequenceHold, APinnedHoldIgnoresTheMeasurements) {
  SequenceHold hold{.pinned_100ns = 3 * kMs};
  EXPECT_EQ(hold.hold_100ns(0), 3 * kMs);
  for (int i = 0; i < 32; ++i) hold.add_round_trip(100 * kMs, 0);
  EXPECT_EQ(hold.hold_100ns(0), 3 * kMs);
}

}  // namespace
}  // namespace velto::portdriver

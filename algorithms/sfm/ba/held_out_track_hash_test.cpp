#include "algorithms/sfm/ba/held_out_track_hash.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace halvestra::algorithms::sfm::ba {
namespace {

TEST(HeldOutTrackHash, KnownValues) {
  EXPECT_EQ(heldOutTrackHash(0, 0), 0U);
  EXPECT_EQ(heldOutTrackHash(1, 2), 0xef30b01c2974aeebULL);
  EXPECT_EQ(heldOutTrackHash(2, 1), 0x3ec2d42f3a45cc6eULL);
  EXPECT_EQ(heldOutTrackHash(1, 2), heldOutTrackHash(1, 2));
}

TEST(HeldOutTrackHash, HoldsOutAboutOneTrackPerStrideAndDependsOnTheSeed) {
  constexpr std::uint64_t kStride = 5;
  constexpr std::uint64_t kTracks = 20000;
  std::uint64_t held_seed_1 = 0;
  std::uint64_t held_both = 0;
  for (std::uint64_t id = 0; id < kTracks; ++id) {
    const bool first = heldOutTrackHash(2391, id) % kStride == kStride - 1;
    const bool second = heldOutTrackHash(2392, id) % kStride == kStride - 1;
    held_seed_1 += first ? 1 : 0;
    held_both += first && second ? 1 : 0;
  }
  EXPECT_NEAR(static_cast<double>(held_seed_1), kTracks / kStride, 0.05 * kTracks / kStride);
  // Two seeds pick nearly independent sets: about one in stride^2 tracks is held out by both.
  EXPECT_NEAR(static_cast<double>(held_both), kTracks / (kStride * kStride), 0.25 * kTracks / (kStride * kStride));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba

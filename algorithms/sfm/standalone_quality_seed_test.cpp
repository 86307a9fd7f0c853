#include "algorithms/sfm/standalone_quality_seed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

StandaloneQualitySeedResult twoPointSeed() {
  StandaloneQualitySeedResult seed;
  seed.points.push_back({.track_id = 7, .x = 1.0, .y = 2.0, .z = 3.0});
  seed.points.push_back({.track_id = 3, .x = -1.0, .y = 0.5, .z = 4.0});
  seed.cameras.push_back({.image_id = 4, .pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
  seed.cameras.push_back({.image_id = 1, .pose = {0.9, 0.1, 0.0, 0.0, 1.0, 0.0, 0.0}});
  return seed;
}

TEST(SeedStateHashesTest, EmptySeedHashesToTheBasis) {
  StandaloneQualitySeedResult seed;
  seed.point_state_canonical_hash = 5;
  populateSeedStateHashes(&seed);
  EXPECT_EQ(seed.point_track_id_canonical_hash, 1469598103934665603ULL);
  EXPECT_EQ(seed.point_state_canonical_hash, 1469598103934665603ULL);
  EXPECT_EQ(seed.camera_state_canonical_hash, 1469598103934665603ULL);
  EXPECT_THROW(populateSeedStateHashes(nullptr), base::rassert::RuntimeAssertError);
}

TEST(SeedStateHashesTest, ListOrderDoesNotMatterButLastPlaceDoes) {
  StandaloneQualitySeedResult seed = twoPointSeed();
  populateSeedStateHashes(&seed);
  StandaloneQualitySeedResult swapped = twoPointSeed();
  std::swap(swapped.points[0], swapped.points[1]);
  std::swap(swapped.cameras[0], swapped.cameras[1]);
  populateSeedStateHashes(&swapped);
  EXPECT_EQ(swapped.point_track_id_canonical_hash, seed.point_track_id_canonical_hash);
  EXPECT_EQ(swapped.point_state_canonical_hash, seed.point_state_canonical_hash);
  EXPECT_EQ(swapped.camera_state_canonical_hash, seed.camera_state_canonical_hash);
  EXPECT_EQ(swapped.points[0].track_id, 3);  // the lists keep their own order

  StandaloneQualitySeedResult nudged = twoPointSeed();
  nudged.points[1].z = std::nextafter(4.0, 5.0);
  nudged.cameras[0].pose[6] = -0.0;
  populateSeedStateHashes(&nudged);
  EXPECT_EQ(nudged.point_track_id_canonical_hash, seed.point_track_id_canonical_hash);
  EXPECT_NE(nudged.point_state_canonical_hash, seed.point_state_canonical_hash);
  EXPECT_NE(nudged.camera_state_canonical_hash, seed.camera_state_canonical_hash);  // -0.0 differs from 0.0
}

TEST(SeedStateHashesTest, NegativeIdIsSignExtendedToEightBytes) {
  StandaloneQualitySeedResult seed;
  seed.points.push_back({.track_id = -1});
  populateSeedStateHashes(&seed);
  base::Fnv1a64 expected;
  for (int byte = 0; byte < 8; ++byte) {
    expected.addByte(0xFF);
  }
  EXPECT_EQ(seed.point_track_id_canonical_hash, expected.value());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

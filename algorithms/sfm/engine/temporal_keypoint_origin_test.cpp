#include "algorithms/sfm/engine/temporal_keypoint_origin.h"

#include <gtest/gtest.h>

namespace halvestra::algorithms::sfm {
namespace {

// Two moments of two cameras; source images 0 (m0 c0), 1 (m0 c1), 2 (m1 c0), 3 (m1 c1) with offsets
// 0, 0, 50, 40 and per-keypoint source views on the virtual images.
TemporalSfmCoordinates coordinates() {
  TemporalSfmCoordinates c;
  c.layout.moment_count = 2;
  c.layout.camera_count = 2;
  c.layout.moment_by_source_image = {0, 0, 1, 1};
  c.layout.camera_by_source_image = {0, 1, 0, 1};
  c.keypoint_offset_by_source_image = {0, 0, 50, 40};
  c.keypoints.sparse_source_views[0] = {{3, 0}, {50, 2}, {57, 2}, {60, 1}};
  c.keypoints.sparse_source_views[1] = {{41, 3}, {5, 2}};
  return c;
}

TEST(TemporalKeypointOriginTest, TranslatesCameraKeypointsToSourceImages) {
  const TemporalSfmCoordinates c = coordinates();
  EXPECT_EQ(temporalKeypointOrigin(c, 0, 3), (TemporalKeypointOrigin{0, 3}));
  EXPECT_EQ(temporalKeypointOrigin(c, 0, 50), (TemporalKeypointOrigin{2, 0}));  // first keypoint of a shot
  EXPECT_EQ(temporalKeypointOrigin(c, 0, 57), (TemporalKeypointOrigin{2, 7}));
  EXPECT_EQ(temporalKeypointOrigin(c, 1, 41), (TemporalKeypointOrigin{3, 1}));
}

TEST(TemporalKeypointOriginTest, UnknownOrInconsistentAddressesGiveNothing) {
  const TemporalSfmCoordinates c = coordinates();
  EXPECT_FALSE(temporalKeypointOrigin(c, 0, 4).has_value());   // not in the directory
  EXPECT_FALSE(temporalKeypointOrigin(c, 7, 3).has_value());   // no such camera
  EXPECT_FALSE(temporalKeypointOrigin(c, 0, 60).has_value());  // the directory names a shot of camera 1
  EXPECT_FALSE(temporalKeypointOrigin(c, 1, 5).has_value());   // shot 2 is camera 0's
  SfmKeypointMap other;
  other.sparse_source_views[1] = {{30, 3}, {2, 9}};
  EXPECT_FALSE(temporalKeypointOrigin(c, 1, 30, other).has_value());  // below the shot's offset 40
  EXPECT_FALSE(temporalKeypointOrigin(c, 1, 2, other).has_value());   // a source image outside the layout
  EXPECT_FALSE(temporalKeypointOrigin(c, 1, 41, other).has_value());  // this directory does not know it
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

#include "base/gpu/guided_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace halvestra::base::gpu {
namespace {

using ::testing::ElementsAre;

struct WindowCase {
  const char* name;
  CudaGuidedHammingPrediction prediction;
  CudaKeypoint keypoint;
  float max_angle;
  bool admitted;
};

// The window is inclusive at the radius, the scale bounds and the angle tolerance; the angle wraps
// around +-180; a radius of 0, NaN radii and positions, and differences beyond two turns admit nothing.
TEST(GuidedWindowTest, KeypointTests) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<WindowCase> cases = {
      {"inside", {10, 10, 5, 0, 1, 4}, {12, 13, 2, 10}, 30, true},
      {"at the radius", {10, 10, 5, 0, 1, 4}, {13, 14, 2, 0}, 30, true},
      {"past the radius", {10, 10, 5, 0, 1, 4}, {13, 14.01F, 2, 0}, 30, false},
      {"radius 0", {10, 10, 0, 0, 1, 4}, {10, 10, 2, 0}, 30, false},
      {"negative radius", {10, 10, -1, 0, 1, 4}, {10, 10, 2, 0}, 30, false},
      {"NaN radius", {10, 10, nan, 0, 1, 4}, {10, 10, 2, 0}, 30, false},
      {"NaN position", {10, 10, 5, 0, 1, 4}, {nan, 10, 2, 0}, 30, false},
      {"lowest scale", {10, 10, 5, 0, 1, 4}, {10, 10, 1, 0}, 30, true},
      {"highest scale", {10, 10, 5, 0, 1, 4}, {10, 10, 4, 0}, 30, true},
      {"scale below", {10, 10, 5, 0, 1, 4}, {10, 10, 0.99F, 0}, 30, false},
      {"scale above", {10, 10, 5, 0, 1, 4}, {10, 10, 4.01F, 0}, 30, false},
      {"wrap 179 vs -179", {10, 10, 5, -179, 1, 4}, {10, 10, 2, 179}, 5, true},
      {"wrap -179 vs 179", {10, 10, 5, 179, 1, 4}, {10, 10, 2, -179}, 5, true},
      {"at the tolerance", {10, 10, 5, 350, 1, 4}, {10, 10, 2, 20}, 30, true},
      {"past the tolerance", {10, 10, 5, 350, 1, 4}, {10, 10, 2, 21}, 30, false},
      {"two turns", {10, 10, 5, 0, 1, 4}, {10, 10, 2, 725}, 10, true},
      {"beyond two turns", {10, 10, 5, 0, 1, 4}, {10, 10, 2, 1085}, 10, false},
      {"infinite orientation", {10, 10, 5, 0, 1, 4}, {10, 10, 2, inf}, 10, false},
      {"NaN orientation", {10, 10, 5, 0, 1, 4}, {10, 10, 2, nan}, 10, false},
  };
  for (const WindowCase& c : cases) {
    EXPECT_EQ(guidedKeypointAdmitted(c.prediction, c.keypoint, c.max_angle), c.admitted) << c.name;
  }
}

TEST(GuidedWindowTest, BlockBoxesSkipNaNAndCoverEveryKeypoint) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<CudaKeypoint> keypoints(18);
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    keypoints[i] = {static_cast<float>(i), static_cast<float>(100 - i), 1, 0};
  }
  keypoints[3].x = nan;
  const std::vector<float> boxes = buildGuidedTileBounds(keypoints.data(), keypoints.size());
  EXPECT_THAT(boxes, ElementsAre(0, 15, 85, 100, 16, 17, 83, 84));
  EXPECT_TRUE(buildGuidedTileBounds(keypoints.data(), 0).empty());

  // A box is reachable exactly when some point of it lies within the radius.
  const float box[4] = {0, 15, 85, 100};
  EXPECT_TRUE(guidedBoxReachable(box, 7, 90, 1));
  EXPECT_TRUE(guidedBoxReachable(box, 18, 104, 25));
  EXPECT_FALSE(guidedBoxReachable(box, 18, 104, 24.9F));
  EXPECT_TRUE(guidedBoxReachable(box, nan, 104, 1));
}

}  // namespace
}  // namespace halvestra::base::gpu

#include "algorithms/sfm/dataset/sfm_engine_records.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace halvestra::algorithms::sfm {
namespace {

TEST(SfmEngineRecordsTest, RecordsStartInTheirUnsetState) {
  const RegisteredCamera camera;
  EXPECT_EQ(camera.image_id, -1);
  EXPECT_EQ(camera.pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  const std::vector<TriangulatedPoint> points(3);
  const TriangulatedPointView view = viewPoints(points);
  EXPECT_EQ(view.data, points.data());
  EXPECT_EQ(view.size, 3U);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

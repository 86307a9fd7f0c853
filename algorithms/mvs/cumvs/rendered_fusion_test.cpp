// Fusion of the Blender render of the box-on-a-plane scene (testing/render_box_scene.py): six 640 × 480
// views with their Z pass, normals and colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/testing/rendered_box_scene.h"
#include "algorithms/mvs/testing/streaming_replay.h"

namespace halvestra::algorithms::mvs::cumvs {
namespace {

const testing::RenderedBoxScene& rendered() {
  static const testing::RenderedBoxScene scene =
      testing::loadRenderedBoxScene(testing::committedBoxRenderFolder(), /*half_normals=*/true);
  return scene;
}

TEST(RenderedFusionTest, PointsLieOnTheTrueSurface) {
  const testing::RenderedBoxScene& scene = rendered();
  ASSERT_EQ(scene.views.size(), 6U);
  const std::vector<FusionView> views = testing::viewsOf(scene.views);
  const std::vector<FusionProblem> problems = testing::ringProblems(6, 1);
  const FusionResult first = fuseDepthMaps(views, problems, {}, {});
  ASSERT_FALSE(first.canceled);
  ASSERT_GT(first.points.size(), 200000U);
  std::vector<double> errors;
  errors.reserve(first.points.size());
  for (const FusedPoint& point : first.points) {
    errors.push_back(testing::relativeSurfaceError(scene.scene, scene.views, point));
  }
  const auto within = static_cast<double>(std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 1e-4; }));
  const double share = within / static_cast<double>(errors.size());
  std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errors.size() / 2), errors.end());
  RecordProperty("points", static_cast<int>(first.points.size()));
  RecordProperty("share_within_1e-4", std::to_string(share));
  RecordProperty("median_relative_error", std::to_string(errors[errors.size() / 2]));
  EXPECT_GE(share, 0.99);
  EXPECT_LT(errors[errors.size() / 2], 1e-5);

  const FusionResult second = fuseDepthMaps(views, problems, {}, {});
  EXPECT_EQ(testing::pointBytes(first.points), testing::pointBytes(second.points));
}

TEST(RenderedFusionTest, BeladyStreamingOfCapacityThreeGivesTheSamePoints) {
  const testing::RenderedBoxScene& scene = rendered();
  const std::vector<FusionProblem> problems = testing::ringProblems(6, 1);
  const FusionResult greedy = fuseDepthMaps(testing::viewsOf(scene.views), problems, {}, {});
  const testing::StreamingReplay replay = testing::replayStreamingFusion(scene.views, problems, {}, 3);
  EXPECT_EQ(replay.plan_faults, 0U);
  EXPECT_LE(replay.most_resident, 3U);
  EXPECT_EQ(replay.plan.peak_resident, 3U);
  EXPECT_EQ(replay.batches, 6U);
  EXPECT_EQ(testing::pointBytes(replay.result.points), testing::pointBytes(greedy.points));
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::cumvs

#include "algorithms/mvs/testing/box_scene.h"

#include <gtest/gtest.h>

#include <cmath>

#include "algorithms/mvs/testing/rendered_box_scene.h"

namespace halvestra::algorithms::mvs::testing {
namespace {

TEST(BoxSceneTest, DistanceToTheSurface) {
  const BoxOnPlaneScene scene;
  EXPECT_NEAR(scene.distanceToSurface({2.0, 2.0, 0.25}), 0.25, 1e-12);
  EXPECT_NEAR(scene.distanceToSurface({5.0, 0.0, 0.0}), 1.0, 1e-12);
  EXPECT_NEAR(scene.distanceToSurface({0.3, -0.2, 0.65}), 0.05, 1e-12);  // above the box top
  EXPECT_NEAR(scene.distanceToSurface({0.3, -0.2, 0.5}), 0.1, 1e-12);    // inside, 0.1 under the top
}

TEST(BoxSceneTest, RaysHitTheNearestSurface) {
  const BoxOnPlaneScene scene;
  const auto top = scene.intersect({0.3, -0.2, 5.0}, {0.0, 0.0, -1.0});
  ASSERT_TRUE(top.has_value());
  EXPECT_TRUE(top->box);
  EXPECT_NEAR(top->distance, 4.4, 1e-12);
  EXPECT_NEAR(top->normal[2], 1.0, 1e-12);
  const auto plane = scene.intersect({3.0, 3.0, 2.0}, {0.0, 0.0, -1.0});
  ASSERT_TRUE(plane.has_value());
  EXPECT_FALSE(plane->box);
  EXPECT_NEAR(plane->distance, 2.0, 1e-12);
  EXPECT_FALSE(scene.intersect({0.0, 0.0, 2.0}, {0.0, 0.0, 1.0}));
  EXPECT_FALSE(scene.intersect({5.0, 0.0, 2.0}, {0.0, 0.0, -1.0}));
}

// The committed render agrees with the exact ray caster: Blender's Z pass is the camera-z depth at the
// pixel centres, its normals are the faces' normals, and rows run top to bottom.
TEST(BoxSceneTest, CommittedRenderMatchesTheRayCaster) {
  const RenderedBoxScene rendered = loadRenderedBoxScene(committedBoxRenderFolder(), false);
  ASSERT_EQ(rendered.views.size(), 6U);
  for (const OwnedFusionView& view : rendered.views) {
    const OwnedFusionView cast = castView(rendered.scene, view.camera, view.camera_to_world, view.center, view.image_id);
    std::size_t compared = 0;
    std::size_t close = 0;
    for (std::size_t p = 0; p < view.depth.size(); ++p) {
      if (view.valid[p] == 0U || cast.valid[p] == 0U) {
        continue;
      }
      ++compared;
      const double normal_agreement = view.normals[3 * p] * cast.normals[3 * p] +
                                      view.normals[3 * p + 1] * cast.normals[3 * p + 1] +
                                      view.normals[3 * p + 2] * cast.normals[3 * p + 2];
      if (std::abs(view.depth[p] - cast.depth[p]) <= 1e-5 * cast.depth[p] && normal_agreement > 0.9999) {
        ++close;
      }
    }
    EXPECT_GT(compared, 200000U) << view.image_id;
    EXPECT_GT(static_cast<double>(close), 0.995 * static_cast<double>(compared)) << view.image_id;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::testing

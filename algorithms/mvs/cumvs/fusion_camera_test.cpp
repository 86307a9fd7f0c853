#include "algorithms/mvs/cumvs/fusion_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algorithms/mvs/testing/box_scene.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::mvs::cumvs {
namespace {

using depth_maps::DepthRasterCamera;
using depth_maps::DepthSemantics;
using sfm::CentralCameraProjection;

FusionView originView(const DepthRasterCamera& camera) {
  FusionView view;
  view.camera = camera;
  view.camera_to_world = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return view;
}

TEST(FusionCameraTest, PinholeExample) {
  const FusionView view = originView(testing::pinholeCamera(100, 100, 100.0));
  const FusionCamera camera(view);
  EXPECT_TRUE(camera.pinholeFastPath());
  const auto projection = camera.project({0.0F, 0.0F, 1.0F});
  ASSERT_TRUE(projection.has_value());
  EXPECT_FLOAT_EQ(projection->column, 49.5F);
  EXPECT_FLOAT_EQ(projection->row, 49.5F);
  EXPECT_FLOAT_EQ(projection->depth, 1.0F);
  const auto world = camera.unproject(49, 49, 1.0F);
  ASSERT_TRUE(world.has_value());
  EXPECT_NEAR((*world)[0], -0.005F, 1e-7F);
  EXPECT_NEAR((*world)[1], -0.005F, 1e-7F);
  EXPECT_FLOAT_EQ((*world)[2], 1.0F);
}

TEST(FusionCameraTest, PointsThatCannotBePlaced) {
  DepthRasterCamera distorted = testing::pinholeCamera(100, 100, 100.0);
  distorted.k1 = 0.01;
  for (const DepthRasterCamera& raster : {testing::pinholeCamera(100, 100, 100.0), distorted}) {
    const FusionView view = originView(raster);
    const FusionCamera camera(view);
    EXPECT_FALSE(camera.project({0.0F, 0.0F, -1.0F}));
    EXPECT_FALSE(camera.project({0.1F, 0.0F, 0.0F}));
    EXPECT_FALSE(camera.project({NAN, 0.0F, 1.0F}));
    EXPECT_FALSE(camera.project({0.0F, INFINITY, 1.0F}));
    EXPECT_FALSE(camera.unproject(3, 4, NAN));
    EXPECT_FALSE(camera.unproject(3, 4, INFINITY));
  }
  // The general path refuses a depth that is not above 0; the fast path only refuses non-finite points.
  EXPECT_FALSE(FusionCamera(originView(distorted)).unproject(3, 4, 0.0F));
  EXPECT_FALSE(FusionCamera(originView(distorted)).unproject(3, 4, -1.0F));
}

TEST(FusionCameraTest, AnyDistortionTermLeavesTheFastPath) {
  double DepthRasterCamera::*terms[] = {&DepthRasterCamera::b2, &DepthRasterCamera::k1, &DepthRasterCamera::k2,
                                        &DepthRasterCamera::k3, &DepthRasterCamera::k4, &DepthRasterCamera::p1,
                                        &DepthRasterCamera::p2, &DepthRasterCamera::p3, &DepthRasterCamera::p4};
  for (double DepthRasterCamera::*term : terms) {
    DepthRasterCamera raster = testing::pinholeCamera(64, 48, 50.0);
    raster.*term = 1e-30;
    const FusionView view = originView(raster);
    EXPECT_FALSE(FusionCamera(view).pinholeFastPath());
  }
  DepthRasterCamera anisotropic = testing::pinholeCamera(64, 48, 50.0);
  anisotropic.fx = 51.0;
  anisotropic.cx = 30.25;
  const FusionView view = originView(anisotropic);
  EXPECT_TRUE(FusionCamera(view).pinholeFastPath());
}

// With a negligible distortion term the general path must give what the fast path gives, up to
// single-precision rounding, for a posed camera.
TEST(FusionCameraTest, FastAndGeneralPathsAgree) {
  const testing::Mat3 rotation = testing::lookAtRotation({2.0, -1.0, 1.5}, {0.1, 0.2, 0.0}, 12.0);
  DepthRasterCamera raster = testing::pinholeCamera(160, 120, 140.0);
  raster.fx = 142.0;
  raster.cx = 81.3;
  raster.cy = 58.9;
  testing::OwnedFusionView owned;
  owned.camera = raster;
  owned.camera_to_world = rotation;
  owned.center = {2.0, -1.0, 1.5};
  const FusionView fast_view = owned.view(false);
  owned.camera.p4 = 1e-30;
  const FusionView general_view = owned.view(false);
  const FusionCamera fast(fast_view);
  const FusionCamera general(general_view);
  ASSERT_TRUE(fast.pinholeFastPath());
  ASSERT_FALSE(general.pinholeFastPath());
  for (std::uint32_t y = 0; y < 120; y += 13) {
    for (std::uint32_t x = 0; x < 160; x += 17) {
      const float depth = 1.0F + 0.01F * static_cast<float>(x + y);
      const auto a = fast.unproject(x, y, depth);
      const auto b = general.unproject(x, y, depth);
      ASSERT_TRUE(a && b);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR((*a)[i], (*b)[i], 2e-6F * depth);
      }
      const auto pa = fast.project(*a);
      const auto pb = general.project(*a);
      ASSERT_TRUE(pa && pb);
      EXPECT_NEAR(pa->column, static_cast<float>(x), 1e-3F);
      EXPECT_NEAR(pa->row, static_cast<float>(y), 1e-3F);
      EXPECT_NEAR(pa->column, pb->column, 1e-3F);
      EXPECT_NEAR(pa->row, pb->row, 1e-3F);
      EXPECT_NEAR(pa->depth, pb->depth, 1e-6F * depth);
    }
  }
}

// A fisheye view with ray-distance depths returns the distance it was made with, not z.
TEST(FusionCameraTest, FisheyeDepthIsTheRayDistance) {
  for (const CentralCameraProjection projection : {CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
    DepthRasterCamera raster = testing::pinholeCamera(200, 160, 60.0);
    raster.projection = projection;
    raster.depth_semantics = DepthSemantics::RadialRange;
    raster.k1 = 0.02;
    testing::OwnedFusionView owned;
    owned.camera = raster;
    owned.camera_to_world = testing::lookAtRotation({0.5, 0.5, 2.0}, {0.0, 0.0, 0.0});
    owned.center = {0.5, 0.5, 2.0};
    const FusionView view = owned.view(false);
    const FusionCamera camera(view);
    EXPECT_FALSE(camera.pinholeFastPath());
    for (const auto& [x, y] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {100, 80}, {199, 10}, {30, 150}}) {
      const auto world = camera.unproject(x, y, 3.0F);
      ASSERT_TRUE(world.has_value());
      const double distance = std::hypot((*world)[0] - 0.5, (*world)[1] - 0.5, (*world)[2] - 2.0);
      EXPECT_NEAR(distance, 3.0, 1e-5);
      const auto back = camera.project(*world);
      ASSERT_TRUE(back.has_value());
      EXPECT_NEAR(back->column, static_cast<float>(x), 2e-3F);
      EXPECT_NEAR(back->row, static_cast<float>(y), 2e-3F);
      EXPECT_NEAR(back->depth, 3.0F, 1e-5F);
    }
  }
}

TEST(FusionCameraTest, InvalidRasterCameraIsRefused) {
  DepthRasterCamera raster = testing::pinholeCamera(10, 10, 10.0);
  raster.depth_semantics = DepthSemantics::RadialRange;
  const FusionView view = originView(raster);
  halvestra::testing::expectRaise([&] { FusionCamera camera(view); }, "validDepthRasterCamera(camera)");
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::cumvs

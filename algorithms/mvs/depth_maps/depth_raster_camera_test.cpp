#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_map_types.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::mvs::depth_maps {
namespace {

using sfm::CentralCameraProjection;
using testing::expectRaise;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DepthRasterCamera frameCamera() {
  DepthRasterCamera camera;
  camera.width = 640;
  camera.height = 480;
  camera.fx = 700.0;
  camera.fy = 700.0;
  camera.cx = 320.0;
  camera.cy = 240.0;
  return camera;
}

DepthRasterCamera fisheyeCamera(CentralCameraProjection projection) {
  DepthRasterCamera camera = frameCamera();
  camera.projection = projection;
  camera.depth_semantics = DepthSemantics::RadialRange;
  camera.fx = 300.0;
  camera.fy = 300.0;
  return camera;
}

// Every parameter in play: anisotropic focal lengths, an off-centre principal point, skew, radial and
// decentring terms.
DepthRasterCamera distorted(DepthRasterCamera camera) {
  camera.fx *= 1.013;
  camera.cx += 3.75;
  camera.cy -= 2.25;
  camera.b2 = 0.8;
  camera.k1 = -0.08;
  camera.k2 = 0.012;
  camera.k3 = -0.001;
  camera.k4 = 0.0001;
  camera.p1 = 0.0007;
  camera.p2 = -0.0004;
  camera.p3 = 0.02;
  camera.p4 = -0.003;
  return camera;
}

TEST(DepthRasterCameraTest, ValidityRule) {
  struct Case {
    const char* name;
    void (*edit)(DepthRasterCamera&);
    bool valid;
  };
  const std::vector<Case> cases = {
      {"frame", [](DepthRasterCamera&) {}, true},
      {"equidistant radial",
       [](DepthRasterCamera& c) {
         c.projection = CentralCameraProjection::Equidistant;
         c.depth_semantics = DepthSemantics::RadialRange;
       },
       true},
      {"equisolid radial",
       [](DepthRasterCamera& c) {
         c.projection = CentralCameraProjection::Equisolid;
         c.depth_semantics = DepthSemantics::RadialRange;
       },
       true},
      {"equidistant camera z", [](DepthRasterCamera& c) { c.projection = CentralCameraProjection::Equidistant; },
       false},
      {"frame radial", [](DepthRasterCamera& c) { c.depth_semantics = DepthSemantics::RadialRange; }, false},
      {"projection 3", [](DepthRasterCamera& c) { c.projection = static_cast<CentralCameraProjection>(3); }, false},
      {"semantics 2", [](DepthRasterCamera& c) { c.depth_semantics = static_cast<DepthSemantics>(2); }, false},
      {"fx 0", [](DepthRasterCamera& c) { c.fx = 0.0; }, false},
      {"fy negative", [](DepthRasterCamera& c) { c.fy = -1.0; }, false},
      {"fx NaN", [](DepthRasterCamera& c) { c.fx = kNaN; }, false},
      {"k4 NaN", [](DepthRasterCamera& c) { c.k4 = kNaN; }, false},
      {"cx infinite", [](DepthRasterCamera& c) { c.cx = std::numeric_limits<double>::infinity(); }, false},
      {"p4 infinite", [](DepthRasterCamera& c) { c.p4 = -std::numeric_limits<double>::infinity(); }, false},
      {"width 0", [](DepthRasterCamera& c) { c.width = 0; }, false},
      {"height 0", [](DepthRasterCamera& c) { c.height = 0; }, false},
      {"width 2^31", [](DepthRasterCamera& c) { c.width = 0x80000000U; }, false},
      {"height 2^31", [](DepthRasterCamera& c) { c.height = 0x80000000U; }, false},
      {"width 2^31 - 1", [](DepthRasterCamera& c) { c.width = 0x7fffffffU; }, true},
      {"1 x 1", [](DepthRasterCamera& c) { c.width = c.height = 1; }, true},
  };
  for (const Case& c : cases) {
    DepthRasterCamera camera = frameCamera();
    c.edit(camera);
    EXPECT_EQ(validDepthRasterCamera(camera), c.valid) << c.name;
    if (c.valid) {
      EXPECT_NO_THROW(validateCamera(camera)) << c.name;
    } else {
      expectRaise([&] { validateCamera(camera); }, "validDepthRasterCamera(camera)");
      expectRaise([&] { (void)makeDepthRasterInverse(camera); }, "validDepthRasterCamera(camera)");
      expectRaise([&] { (void)projectDepthRasterPoint(camera, {0.0, 0.0, 1.0}); }, "validDepthRasterCamera(camera)");
      expectRaise([&] { (void)halveDepthRasterCamera(camera); }, "validDepthRasterCamera(camera)");
    }
  }
}

TEST(DepthRasterCameraTest, PixelCentreIsHalfAPixelIn) {
  EXPECT_EQ(depthPixelCenter(0, 0), (std::array<double, 2>{0.5, 0.5}));
  EXPECT_EQ(depthPixelCenter(7, 3), (std::array<double, 2>{7.5, 3.5}));
  EXPECT_EQ(depthPixelCenter(0xffffffffU, 0), (std::array<double, 2>{4294967295.5, 0.5}));
}

TEST(DepthRasterCameraTest, HalvingRoundsSizesUpAndScalesTheLinearTerms) {
  DepthRasterCamera camera = distorted(frameCamera());
  camera.width = 3;
  camera.height = 5;
  const DepthRasterCamera halved = halveDepthRasterCamera(camera);
  EXPECT_EQ(halved.width, 2U);
  EXPECT_EQ(halved.height, 3U);
  EXPECT_EQ(halved.fx, camera.fx * 0.5);
  EXPECT_EQ(halved.fy, camera.fy * 0.5);
  EXPECT_EQ(halved.cx, camera.cx * 0.5);
  EXPECT_EQ(halved.cy, camera.cy * 0.5);
  EXPECT_EQ(halved.b2, camera.b2 * 0.5);
  DepthRasterCamera unchanged = halved;
  unchanged.width = camera.width;
  unchanged.height = camera.height;
  unchanged.fx = camera.fx;
  unchanged.fy = camera.fy;
  unchanged.cx = camera.cx;
  unchanged.cy = camera.cy;
  unchanged.b2 = camera.b2;
  EXPECT_EQ(unchanged, camera);

  camera.width = 1;
  camera.height = 1;
  const DepthRasterCamera single = halveDepthRasterCamera(camera);
  EXPECT_EQ(single.width, 1U);
  EXPECT_EQ(single.height, 1U);

  // The coarser raster keeps the same continuous geometry: a point projects to half the coordinates.
  const DepthRasterCamera fine = distorted(frameCamera());
  const DepthRasterCamera coarse = halveDepthRasterCamera(fine);
  const auto fine_pixel = projectDepthRasterPoint(fine, {0.3, -0.2, 2.0});
  const auto coarse_pixel = projectDepthRasterPoint(coarse, {0.3, -0.2, 2.0});
  ASSERT_TRUE(fine_pixel && coarse_pixel);
  EXPECT_NEAR((*coarse_pixel)[0], (*fine_pixel)[0] * 0.5, 1e-9);
  EXPECT_NEAR((*coarse_pixel)[1], (*fine_pixel)[1] * 0.5, 1e-9);
}

TEST(DepthRasterCameraTest, IntrinsicsOfTheCameraModel) {
  const DepthRasterCamera camera = distorted(frameCamera());
  const sfm::CentralCameraCalibration calibration = depthRasterCameraIntrinsics(camera);
  EXPECT_EQ(calibration.f, camera.fy);
  EXPECT_EQ(calibration.f + calibration.b1, camera.fx);
  EXPECT_EQ(calibration.cx, camera.cx - 320.0);
  EXPECT_EQ(calibration.cy, camera.cy - 240.0);
  EXPECT_EQ(calibration.width, 640);
  EXPECT_EQ(calibration.height, 480);
  EXPECT_EQ(calibration.p4, camera.p4);
}

TEST(DepthRasterCameraTest, PrincipalPointUnprojectsOntoTheAxis) {
  for (const DepthRasterCamera& camera : {frameCamera(), fisheyeCamera(CentralCameraProjection::Equidistant),
                                          fisheyeCamera(CentralCameraProjection::Equisolid)}) {
    const auto point = makeDepthRasterInverse(camera).point(camera.cx, camera.cy, 2.0);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(*point, (std::array<double, 3>{0.0, 0.0, 2.0}));
  }
}

TEST(DepthRasterCameraTest, UnprojectionRefusesWhatCannotBePlaced) {
  const DepthRasterInverse frame = makeDepthRasterInverse(frameCamera());
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(frame.point(kNaN, 10.0, 1.0));
  EXPECT_FALSE(frame.point(10.0, inf, 1.0));
  EXPECT_FALSE(frame.point(10.0, 10.0, kNaN));
  EXPECT_FALSE(frame.point(10.0, 10.0, inf));
  EXPECT_FALSE(frame.point(10.0, 10.0, 0.0));
  EXPECT_FALSE(frame.point(10.0, 10.0, -1.0));

  // A bearing at 90 degrees off axis: its z is below 1e-12. A frame camera with CameraZ depths cannot
  // place it; a fisheye camera with ray distances can.
  DepthRasterCamera unit = frameCamera();
  unit.fx = unit.fy = 1.0;
  EXPECT_FALSE(makeDepthRasterInverse(unit).point(unit.cx + 1e15, unit.cy, 1.0));
  EXPECT_TRUE(makeDepthRasterInverse(unit).point(unit.cx + 1e6, unit.cy, 1.0));
  const DepthRasterCamera fisheye = fisheyeCamera(CentralCameraProjection::Equidistant);
  const auto side = makeDepthRasterInverse(fisheye).point(fisheye.cx + fisheye.fx * kPi / 2.0, fisheye.cy, 3.0);
  ASSERT_TRUE(side.has_value());
  EXPECT_NEAR((*side)[0], 3.0, 1e-12);
  EXPECT_NEAR((*side)[2], 0.0, 1e-12);
  // Equisolid radii reach 2 only at 180 degrees; beyond the model's bound there is no bearing.
  const DepthRasterCamera equisolid = fisheyeCamera(CentralCameraProjection::Equisolid);
  EXPECT_FALSE(makeDepthRasterInverse(equisolid).point(equisolid.cx + equisolid.fx * 2.0, equisolid.cy, 1.0));
}

TEST(DepthRasterCameraTest, ProjectionOfKnownPoints) {
  const DepthRasterCamera frame = frameCamera();
  const auto centre = projectDepthRasterPoint(frame, {0.0, 0.0, 5.0});
  ASSERT_TRUE(centre.has_value());
  EXPECT_EQ(*centre, (std::array<double, 2>{320.0, 240.0}));
  const auto offset = projectDepthRasterPoint(frame, {1.0, -0.5, 2.0});
  ASSERT_TRUE(offset.has_value());
  EXPECT_DOUBLE_EQ((*offset)[0], 320.0 + 350.0);
  EXPECT_DOUBLE_EQ((*offset)[1], 240.0 - 175.0);

  EXPECT_FALSE(projectDepthRasterPoint(frame, {0.0, 0.0, 0.0}));
  EXPECT_FALSE(projectDepthRasterPoint(frame, {1.0, 1.0, 0.0}));
  EXPECT_FALSE(projectDepthRasterPoint(frame, {1.0, 1.0, -1.0}));
  EXPECT_FALSE(projectDepthRasterPoint(frame, {kNaN, 1.0, 1.0}));
  // Frame rasters have no radius bound: a point 80 degrees off axis still lands on the image plane.
  EXPECT_TRUE(projectDepthRasterPoint(frame, {std::tan(80.0 * kPi / 180.0), 0.0, 1.0}));

  const DepthRasterCamera equidistant = fisheyeCamera(CentralCameraProjection::Equidistant);
  const double angle = 30.0 * kPi / 180.0;
  const auto thirty = projectDepthRasterPoint(equidistant, {std::sin(angle), 0.0, std::cos(angle)});
  ASSERT_TRUE(thirty.has_value());
  EXPECT_NEAR((*thirty)[0], 320.0 + 300.0 * angle, 1e-9);
  EXPECT_NEAR((*thirty)[1], 240.0, 1e-9);
  const DepthRasterCamera equisolid = fisheyeCamera(CentralCameraProjection::Equisolid);
  const auto solid = projectDepthRasterPoint(equisolid, {0.0, std::sin(angle), std::cos(angle)});
  ASSERT_TRUE(solid.has_value());
  EXPECT_NEAR((*solid)[1], 240.0 + 300.0 * 2.0 * std::sin(angle / 2.0), 1e-9);
  // Fisheyes place points behind the camera, but not on the axis behind it.
  EXPECT_TRUE(projectDepthRasterPoint(equidistant, {1.0, 0.0, -0.2}));
  EXPECT_FALSE(projectDepthRasterPoint(equidistant, {0.0, 0.0, -1.0}));
  EXPECT_FALSE(projectDepthRasterPoint(equidistant, {0.0, 0.0, 0.0}));
}

// Unprojecting a pixel and projecting the point again returns the pixel, and the depth follows the
// raster's semantics, for every lens with every distortion term in play.
TEST(DepthRasterCameraTest, UnprojectionAndProjectionAreInverse) {
  const std::vector<DepthRasterCamera> cameras = {
      frameCamera(), distorted(frameCamera()), fisheyeCamera(CentralCameraProjection::Equidistant),
      distorted(fisheyeCamera(CentralCameraProjection::Equidistant)),
      fisheyeCamera(CentralCameraProjection::Equisolid), distorted(fisheyeCamera(CentralCameraProjection::Equisolid))};
  for (std::size_t index = 0; index < cameras.size(); ++index) {
    const DepthRasterCamera& camera = cameras[index];
    const DepthRasterInverse inverse = makeDepthRasterInverse(camera);
    EXPECT_EQ(inverse.semantics(), camera.depth_semantics);
    for (std::uint32_t y = 0; y < camera.height; y += 37) {
      for (std::uint32_t x = 0; x < camera.width; x += 41) {
        const auto [u, v] = depthPixelCenter(x, y);
        const double depth = 0.5 + 0.01 * x;
        const auto point = inverse.point(u, v, depth);
        ASSERT_TRUE(point.has_value()) << index << " " << x << " " << y;
        if (camera.depth_semantics == DepthSemantics::CameraZ) {
          EXPECT_NEAR((*point)[2], depth, 1e-12 * depth);
        } else {
          EXPECT_NEAR(std::hypot((*point)[0], (*point)[1], (*point)[2]), depth, 1e-12 * depth);
        }
        const auto pixel = projectDepthRasterPoint(camera, *point);
        ASSERT_TRUE(pixel.has_value()) << index << " " << x << " " << y;
        EXPECT_NEAR((*pixel)[0], u, 1e-6) << index << " " << x << " " << y;
        EXPECT_NEAR((*pixel)[1], v, 1e-6) << index << " " << x << " " << y;
      }
    }
  }
}

TEST(DepthMapLevelViewTest, DepthValueRules) {
  EXPECT_TRUE(isValidDepth(1e-30F));
  EXPECT_FALSE(isValidDepth(0.0F));
  EXPECT_FALSE(isValidDepth(-0.0F));
  EXPECT_FALSE(isValidDepth(std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(isCanonicalDepth(-0.0F));
  EXPECT_TRUE(isCanonicalDepth(0.0F));
  EXPECT_FALSE(isCanonicalDepth(-1.0F));
  EXPECT_FALSE(isCanonicalDepth(std::numeric_limits<float>::quiet_NaN()));
}

TEST(DepthMapLevelViewTest, ViewOfChecksSizesAndEveryPixel) {
  DepthMapLevel level;
  level.level = 3;
  level.camera = frameCamera();
  level.camera.width = 2;
  level.camera.height = 2;
  level.depth = {1.0F, -0.0F, 0.0F, 2.5F};
  level.confidence = {9, 0, 0, 255};
  const DepthMapLevelView view = viewOf(level);
  EXPECT_EQ(view.level, 3U);
  EXPECT_EQ(view.camera, level.camera);
  EXPECT_EQ(view.depth.data(), level.depth.data());
  EXPECT_EQ(view.confidence.size(), 4U);

  struct Case {
    void (*edit)(DepthMapLevel&);
    const char* condition;
  };
  const char* pixel_rule =
      "isCanonicalDepth(level.depth[pixel]) && (isValidDepth(level.depth[pixel]) || level.confidence[pixel] == 0U)";
  const std::vector<Case> cases = {
      {[](DepthMapLevel& l) { l.depth.pop_back(); }, "level.depth.size() == pixel_count"},
      {[](DepthMapLevel& l) { l.confidence.push_back(0); }, "level.confidence.size() == pixel_count"},
      {[](DepthMapLevel& l) { l.confidence[2] = 7; }, pixel_rule},
      {[](DepthMapLevel& l) { l.depth[0] = -1.0F; }, pixel_rule},
      {[](DepthMapLevel& l) { l.depth[3] = std::numeric_limits<float>::quiet_NaN(); }, pixel_rule},
      {[](DepthMapLevel& l) { l.depth[3] = std::numeric_limits<float>::infinity(); }, pixel_rule},
  };
  for (const Case& c : cases) {
    DepthMapLevel broken = level;
    c.edit(broken);
    expectRaise([&] { (void)viewOf(broken); }, c.condition);
  }
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::depth_maps

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/testing/geometry_test_fixture.h"
#include "base/testing/fresh_process.h"
#include "base/testing/scoped_environment.h"
#include "base/testing/temp_dir.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

using halvestra::testing::ChildChecks;
using halvestra::testing::ScopedEnvironment;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

CentralCameraCalibration camera(CentralCameraProjection projection, double f) {
  CentralCameraCalibration calibration;
  calibration.projection = projection;
  calibration.width = 1000;
  calibration.height = 800;
  calibration.f = f;
  return calibration;
}

TriangulationView view(const Matrix3& rotation, std::array<double, 3> translation) {
  return TriangulationView{rotation, translation};
}

constexpr Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// Two frame views, identity rotations, centres at the origin and at x = 1.
struct SimplePair {
  std::vector<TriangulationView> views{view(kIdentity, {0.0, 0.0, 0.0}), view(kIdentity, {-1.0, 0.0, 0.0})};
  std::vector<CentralCameraCalibration> cameras{camera(CentralCameraProjection::Frame, 500.0),
                                                camera(CentralCameraProjection::Frame, 500.0)};
};

// The pixel of a camera-frame point, through the camera model.
Point2 pixelOf(const CentralCameraCalibration& calibration, const std::array<double, 3>& p) {
  const FrameCalibrationParameters parameters = makeFrameCalibrationParameters(calibration);
  Point2 pixel{kNaN, kNaN};
  EXPECT_TRUE(projectCameraPoint(calibration.projection, p[0], p[1], p[2], parameters.data(),
                                 static_cast<double>(calibration.width), static_cast<double>(calibration.height), false,
                                 &pixel[0], &pixel[1]));
  return pixel;
}

TEST(MultiViewTriangulationTest, ExactFramePair) {
  const SimplePair pair;
  // (0, 0, 5) lands on the image centre of view 1 and 100 pixels left of it in view 2.
  const std::vector<std::vector<Point2>> observations{{{500.0, 400.0}}, {{400.0, 400.0}}};
  testing::expectSingleTriangulatedPoint(
      triangulatePointsMultiViewDlt(pair.views, observations, pair.cameras), 0.0, 0.0, 5.0, 1e-10, 1e-9);
}

TEST(MultiViewTriangulationTest, InvalidInputGivesTheEmptyResult) {
  const SimplePair pair;
  const std::vector<std::vector<Point2>> two{{{500.0, 400.0}}, {{400.0, 400.0}}};
  const std::vector<std::vector<Point2>> one{{{500.0, 400.0}}};
  const std::vector<std::vector<Point2>> none{{}, {{400.0, 400.0}}};
  const std::span<const TriangulationView> views(pair.views);
  const std::span<const CentralCameraCalibration> cameras(pair.cameras);
  std::vector<std::string> lines;
  ScopedSfmLogCapture sink([&](std::string_view line) { lines.emplace_back(line); });
  for (const TriangulationResult& result :
       {triangulatePointsMultiViewDlt(views.first(1), one, cameras.first(1)),
        triangulatePointsMultiViewDlt(views, two, cameras.first(1)),
        triangulatePointsMultiViewDlt(views, one, cameras), triangulatePointsMultiViewDlt(views, none, cameras)}) {
    EXPECT_EQ(result.point_count, 0U);
    EXPECT_TRUE(result.points.empty());
    EXPECT_TRUE(result.reprojection_errors.empty());
  }
  EXPECT_TRUE(lines.empty()) << "invalid input reads no policy and logs nothing";
}

TEST(MultiViewTriangulationTest, PointsThatCannotBeTriangulatedAreLeftOut) {
  const SimplePair pair;
  // Point 0 has a non-finite pixel in view 2; point 1 is exact; point 2 has no parallax (the same
  // pixel in both views puts the solution at infinity).
  const std::vector<std::vector<Point2>> observations{{{500.0, 400.0}, {500.0, 400.0}, {620.0, 330.0}},
                                                      {{kNaN, 400.0}, {400.0, 400.0}, {620.0, 330.0}}};
  const TriangulationResult result = triangulatePointsMultiViewDlt(pair.views, observations, pair.cameras);
  ASSERT_EQ(result.point_count, 1U);
  EXPECT_NEAR(result.points[0].z, 5.0, 1e-10);
  EXPECT_EQ(result.reprojection_errors.size(), 1U);

  const std::vector<std::vector<Point2>> only_bad{{{500.0, 400.0}}, {{kNaN, 400.0}}};
  const TriangulationResult dropped = triangulatePointsMultiViewDlt(pair.views, only_bad, pair.cameras);
  EXPECT_EQ(dropped.point_count, 0U);
  EXPECT_TRUE(dropped.points.empty());
}

TEST(MultiViewTriangulationTest, ErrorsOfPointsBehindEveryFrameViewAreNotFinite) {
  const SimplePair pair;
  // Point 1 is (0, 0, -5): its rays meet behind both cameras.
  const std::vector<std::vector<Point2>> observations{{{500.0, 400.0}, {500.0, 400.0}},
                                                      {{400.0, 400.0}, {600.0, 400.0}}};
  const TriangulationResult result = triangulatePointsMultiViewDlt(pair.views, observations, pair.cameras);
  ASSERT_EQ(result.point_count, 2U);
  EXPECT_NEAR(result.points[1].z, -5.0, 1e-10);
  EXPECT_EQ(result.positive_depth_count, 1U);
  ASSERT_EQ(result.reprojection_errors.size(), 2U);
  EXPECT_TRUE(std::isnan(result.reprojection_errors[1]));
  EXPECT_EQ(result.median_reprojection_error, result.reprojection_errors[0]) << "over finite errors only";
  EXPECT_EQ(result.p95_reprojection_error, result.reprojection_errors[0]);
}

TEST(MultiViewTriangulationTest, MixedFrameAndFisheyeUseBearings) {
  // View 1 is a frame camera at the origin, view 2 an equidistant fisheye at x = 1 turned to look
  // back along -z: the point (0.5, 0, 5) is in front of the frame camera and behind the fisheye's
  // image plane, which a 190-degree lens still sees.
  const Matrix3 turned{-1, 0, 0, 0, 1, 0, 0, 0, -1};  // 180 degrees about y
  const std::vector<TriangulationView> views{view(kIdentity, {0.0, 0.0, 0.0}), view(turned, {1.0, 0.0, 0.0})};
  const std::vector<CentralCameraCalibration> cameras{camera(CentralCameraProjection::Frame, 500.0),
                                                      camera(CentralCameraProjection::Equidistant, 300.0)};
  const std::array<double, 3> world{0.5, 0.0, 5.0};
  const std::array<double, 3> in_fisheye{-world[0] + 1.0, world[1], -world[2]};
  ASSERT_LT(in_fisheye[2], 0.0);
  const std::vector<std::vector<Point2>> observations{{pixelOf(cameras[0], world)}, {pixelOf(cameras[1], in_fisheye)}};
  const TriangulationResult result = triangulatePointsMultiViewDlt(views, observations, cameras);
  ASSERT_EQ(result.point_count, 1U);
  EXPECT_NEAR(result.points[0].x, world[0], 1e-8);
  EXPECT_NEAR(result.points[0].y, world[1], 1e-8);
  EXPECT_NEAR(result.points[0].z, world[2], 1e-8);
  EXPECT_EQ(result.positive_depth_count, 1U) << "fisheye views are not depth-tested";
  EXPECT_LT(result.reprojection_errors[0], 1e-6);
}

// World-to-camera view of a kit pose (camera to world, quaternion and centre).
TriangulationView viewOfPose(const sfm::testing::Pose& pose) {
  const Matrix3 camera_to_world = sfm::testing::rotationFromQuaternion({pose[0], pose[1], pose[2], pose[3]});
  TriangulationView result;
  result.rotation = testing::transpose(camera_to_world);
  const std::array<double, 3> centre{pose[4], pose[5], pose[6]};
  const std::array<double, 3> moved = testing::multiply(result.rotation, centre);
  result.translation = {-moved[0], -moved[1], -moved[2]};
  return result;
}

// Points of a kit scene seen by the first three cameras, triangulated one call for all.
struct KitTriangulation {
  sfm::testing::SyntheticScene scene;
  std::vector<std::uint32_t> point_ids;
  TriangulationResult result;
};

KitTriangulation triangulateKitScene(const sfm::testing::SyntheticSceneConfig& config) {
  KitTriangulation kit;
  kit.scene = sfm::testing::makeSyntheticScene(config);
  constexpr std::uint32_t kViews = 3;
  std::vector<std::vector<Point2>> observations(kViews);
  std::vector<std::array<Point2, kViews>> by_point(kit.scene.points.size());
  std::vector<std::uint32_t> seen(kit.scene.points.size(), 0U);
  for (const sfm::testing::SyntheticObservation& observation : kit.scene.observations) {
    if (observation.camera < kViews && !observation.outlier) {
      by_point[observation.point][observation.camera] = {observation.u, observation.v};
      seen[observation.point] |= 1U << observation.camera;
    }
  }
  for (std::uint32_t point = 0; point < by_point.size(); ++point) {
    if (seen[point] == 7U) {
      kit.point_ids.push_back(point);
      for (std::uint32_t v = 0; v < kViews; ++v) {
        observations[v].push_back(by_point[point][v]);
      }
    }
  }
  std::vector<TriangulationView> views;
  std::vector<CentralCameraCalibration> cameras;
  for (std::uint32_t v = 0; v < kViews; ++v) {
    views.push_back(viewOfPose(kit.scene.poses[v]));
    cameras.push_back(kit.scene.calibration);
  }
  kit.result = triangulatePointsMultiViewDlt(views, observations, cameras);
  return kit;
}

TEST(MultiViewTriangulationTest, KitScenesOfEveryLens) {
  struct Case {
    CentralCameraProjection projection;
    double field_of_view;
    sfm::testing::SyntheticPointLayout layout;
  };
  const Case cases[] = {
      {CentralCameraProjection::Frame, 60.0, sfm::testing::SyntheticPointLayout::Ball},
      {CentralCameraProjection::Equidistant, 190.0, sfm::testing::SyntheticPointLayout::Shell},
      {CentralCameraProjection::Equisolid, 180.0, sfm::testing::SyntheticPointLayout::Ball},
  };
  for (const Case& c : cases) {
    sfm::testing::SyntheticSceneConfig config;
    config.camera_count = 8;
    config.point_count = 300;
    config.projection = c.projection;
    config.field_of_view_degrees = c.field_of_view;
    config.point_layout = c.layout;
    config.noise_sigma_pixels = 0.3;
    config.seed = 21;
    const KitTriangulation kit = triangulateKitScene(config);
    SCOPED_TRACE(::testing::Message() << "projection " << static_cast<int>(c.projection));
    ASSERT_GT(kit.point_ids.size(), 30U);
    ASSERT_EQ(kit.result.point_count, kit.point_ids.size());
    std::vector<double> relative_errors;
    for (std::size_t i = 0; i < kit.point_ids.size(); ++i) {
      const sfm::testing::Point3& truth = kit.scene.points[kit.point_ids[i]];
      const TriangulatedHomogeneousPoint& point = kit.result.points[i];
      relative_errors.push_back(std::hypot(point.x - truth[0], point.y - truth[1], point.z - truth[2]) /
                                std::hypot(truth[0], truth[1], truth[2]));
    }
    std::sort(relative_errors.begin(), relative_errors.end());
    EXPECT_LT(relative_errors[relative_errors.size() / 2], 0.005) << "median relative position error";
    EXPECT_LT(relative_errors.back(), 0.05) << "largest relative position error";
    EXPECT_LT(kit.result.median_reprojection_error, 0.6);
    EXPECT_GT(kit.result.median_reprojection_error, 0.0);
    EXPECT_LE(kit.result.median_reprojection_error, kit.result.p95_reprojection_error);
    if (c.projection == CentralCameraProjection::Frame) {
      EXPECT_EQ(kit.result.positive_depth_count, kit.result.point_count);
    }
  }
}

// The workspace policy is read once per process; each check runs in a fresh one.
TEST(MultiViewTriangulationWorkspaceTest, MalformedPolicyThrowsAndIsReadAgain) {
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    const SimplePair pair;
    const std::vector<std::vector<Point2>> observations{{{500.0, 400.0}}, {{400.0, 400.0}}};
    std::vector<std::string> lines;
    ScopedSfmLogCapture sink([&](std::string_view line) { lines.emplace_back(line); });
    for (const char* bad : {"2", "", "1 ", "true"}) {
      ScopedEnvironment environment("HALVESTRA_SFM_DLT_ACTIVE_STORAGE", bad);
      std::string message;
      try {
        triangulatePointsMultiViewDlt(pair.views, observations, pair.cameras);
      } catch (const std::invalid_argument& error) {
        message = error.what();
      }
      checks.expect(message == "HALVESTRA_SFM_DLT_ACTIVE_STORAGE must be 0 or 1", std::string("throws for '") + bad + "'");
    }
    checks.expect(lines.empty(), "nothing logged after a malformed value");
    {
      ScopedEnvironment environment("HALVESTRA_SFM_DLT_ACTIVE_STORAGE", nullptr);
      const TriangulationResult result = triangulatePointsMultiViewDlt(pair.views, observations, pair.cameras);
      checks.expect(result.point_count == 1U, "the next call reads the variable again");
    }
    {
      ScopedEnvironment environment("HALVESTRA_SFM_DLT_ACTIVE_STORAGE", "2");
      const TriangulationResult result = triangulatePointsMultiViewDlt(pair.views, observations, pair.cameras);
      checks.expect(result.point_count == 1U, "once read, the policy stays");
    }
    checks.expect(lines.size() == 1U, "one line per process");
    checks.expect(!lines.empty() && lines[0] ==
                                        "[triangulation-workspace] active_storage=1 "
                                        "policy=omit_unconsumed_observation_vectors read_once_process=1 "
                                        "production_default=1 seed=2391\n",
                  "the policy line");
  });
}

// Results of a policy value in a fresh process, for comparing across processes: the kit scenes of
// both forms (all-frame and bearings).
std::vector<TriangulatedHomogeneousPoint> policyResults() {
  std::vector<TriangulatedHomogeneousPoint> points;
  for (const CentralCameraProjection projection : {CentralCameraProjection::Frame, CentralCameraProjection::Equidistant}) {
    sfm::testing::SyntheticSceneConfig config;
    config.camera_count = 8;
    config.point_count = 100;
    config.projection = projection;
    config.field_of_view_degrees = projection == CentralCameraProjection::Frame ? 60.0 : 190.0;
    config.noise_sigma_pixels = 0.3;
    config.seed = 5;
    const TriangulationResult result = triangulateKitScene(config).result;
    points.insert(points.end(), result.points.begin(), result.points.end());
  }
  return points;
}

// A child re-runs the test up to its own check, so the parent names the folder for the children's
// results in the environment, where the children find it.
TEST(MultiViewTriangulationWorkspaceTest, BothPoliciesGiveIdenticalResults) {
  constexpr const char* kFolderVariable = "HALVESTRA_TEST_DLT_POLICY_FOLDER";
  std::optional<halvestra::testing::ScopedTempDir> own_folder;
  std::filesystem::path folder;
  if (const char* inherited = std::getenv(kFolderVariable); inherited != nullptr) {
    folder = inherited;
  } else {
    own_folder.emplace();
    folder = own_folder->path();
  }
  const ScopedEnvironment folder_variable(kFolderVariable, folder.c_str());
  for (const char* value : {"0", "1"}) {
    HALVESTRA_EXPECT_IN_FRESH_PROCESS([&](ChildChecks& checks) {
      const ScopedEnvironment environment("HALVESTRA_SFM_DLT_ACTIVE_STORAGE", value);
      std::vector<std::string> lines;
      const ScopedSfmLogCapture sink([&](std::string_view line) { lines.emplace_back(line); });
      const std::vector<TriangulatedHomogeneousPoint> points = policyResults();
      checks.expect(points.size() > 100U, "points triangulated");
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(points.data());
      halvestra::testing::writeFileBytes(folder / value,
                                         std::span(bytes, points.size() * sizeof(TriangulatedHomogeneousPoint)));
      checks.expect(lines.size() == 1U &&
                        lines[0].find(std::string("active_storage=") + value + " ") != std::string::npos,
                    "the line names the policy");
    });
  }
  const std::vector<std::uint8_t> without_active_storage = halvestra::testing::readFileBytes(folder / "0");
  EXPECT_FALSE(without_active_storage.empty());
  EXPECT_EQ(without_active_storage, halvestra::testing::readFileBytes(folder / "1")) << "bit-identical points";
}

// ---------------------------------------------------------------------------------------------------
// Pinhole projection through the camera model

TEST(PinholeProjectionTest, ProjectsWithTheTwoRadialTermsAndRoundTrips) {
  const PinholeIntrinsics k{900.0, 512.3, 380.7, -0.12, 0.03};
  for (const Point2 point : {Point2{0.0, 0.0}, Point2{0.3, -0.2}, Point2{-0.55, 0.41}}) {
    double u = kNaN;
    double v = kNaN;
    ASSERT_TRUE(projectNormalizedPinholePoint(k, point[0], point[1], &u, &v));
    const Point2 expected = testing::projectPinhole(k, {point[0], point[1], 1.0});
    EXPECT_NEAR(u, expected[0], 1e-9);
    EXPECT_NEAR(v, expected[1], 1e-9);
    double x = kNaN;
    double y = kNaN;
    ASSERT_TRUE(undistortPinholePixel(k, u, v, &x, &y));
    EXPECT_NEAR(x, point[0], 1e-10);
    EXPECT_NEAR(y, point[1], 1e-10);
  }
}

TEST(PinholeProjectionTest, RefusesBadInput) {
  const PinholeIntrinsics good{900.0, 512.3, 380.7, -0.12, 0.03};
  double u = 1.0;
  double v = 2.0;
  EXPECT_FALSE(projectNormalizedPinholePoint(good, 0.1, 0.1, nullptr, &v));
  EXPECT_FALSE(projectNormalizedPinholePoint(good, 0.1, 0.1, &u, nullptr));
  EXPECT_FALSE(projectNormalizedPinholePoint(good, kNaN, 0.1, &u, &v));
  EXPECT_FALSE(projectNormalizedPinholePoint(good, 0.1, std::numeric_limits<double>::infinity(), &u, &v));
  for (const PinholeIntrinsics& bad :
       {PinholeIntrinsics{0.0, 1.0, 1.0, 0.0, 0.0}, PinholeIntrinsics{kNaN, 1.0, 1.0, 0.0, 0.0},
        PinholeIntrinsics{900.0, kNaN, 1.0, 0.0, 0.0}, PinholeIntrinsics{900.0, 1.0, 1.0, 0.0, kNaN}}) {
    EXPECT_FALSE(projectNormalizedPinholePoint(bad, 0.1, 0.1, &u, &v));
  }
  EXPECT_EQ(u, 1.0);
  EXPECT_EQ(v, 2.0);
  // A finite point whose distortion overflows gives non-finite pixels: refused.
  EXPECT_FALSE(projectNormalizedPinholePoint(PinholeIntrinsics{900.0, 0.0, 0.0, 1e300, 1e300}, 1e10, 1e10, &u, &v));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::geometry

#include "algorithms/sfm/ba/post_ba_three_sigma_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

// Two cameras at the origin looking along +z (images 0 and 1, group 0, f 100, principal point 0), one
// point per track at (0, 0, 10), which projects to pixel (0, 0). Track i is seen by image 0 at keypoint
// (residual[i], 0) and by image 1 exactly, so image 0's residuals are the given values and image 1's
// are all 0.
class ThreeSigmaFilter : public ::testing::Test {
 protected:
  void build(const std::vector<double>& residuals) {
    input_ = StagedBaInput{};
    cameras_.assign(2, RegisteredCamera{});
    cameras_[0].image_id = 0;
    cameras_[1].image_id = 1;
    points_.clear();
    for (std::size_t i = 0; i < residuals.size(); ++i) {
      Track track;
      track.track_id = i;
      track.observations = {Observation{0, i}, Observation{1, i}};
      input_.tracks.push_back(track);
      input_.keypoint_table.map[0][i] = {residuals[i], 0.0};
      input_.keypoint_table.map[1][i] = {0.0, 0.0};
      TriangulatedPoint point;
      point.track_id = static_cast<std::int32_t>(i);
      point.z = 10.0;
      points_.push_back(point);
    }
    input_.calibration_group_by_image = {{0, 0}, {1, 0}};
    FrameCalibrationGroup group;
    group.group_id = 0;
    group.calibration.f = 100.0;
    groups_ = {group};
  }

  PostBaThreeSigmaFilterResult filter() const {
    return buildPostBaThreeSigmaFilteredTracks(input_, cameras_, points_, groups_, config_);
  }

  // 1 .. 15 px and one 100 px outlier (track 15): median 8.5, MAD 4, threshold 8.5 + 3 * 1.4826 * 4.
  static std::vector<double> withOneOutlier() {
    std::vector<double> residuals;
    for (int i = 1; i <= 15; ++i) {
      residuals.push_back(i);
    }
    residuals.push_back(100.0);
    return residuals;
  }

  StagedBaInput input_;
  std::vector<RegisteredCamera> cameras_;
  std::vector<TriangulatedPoint> points_;
  std::vector<FrameCalibrationGroup> groups_;
  StagedBaConfig config_;
};

TEST_F(ThreeSigmaFilter, RemovesTheObservationAboveItsCameraThreshold) {
  build(withOneOutlier());
  const PostBaThreeSigmaFilterResult result = filter();
  const PostBaThreeSigmaReport& report = result.report;
  EXPECT_TRUE(report.requested);
  EXPECT_TRUE(report.applied);
  EXPECT_EQ(report.multiplier, 3.0);
  EXPECT_EQ(report.minimum_camera_samples, 16);
  EXPECT_EQ(report.input_observations, 32);
  EXPECT_EQ(report.valid_samples, 32);
  EXPECT_EQ(report.behind_or_invalid, 0);
  EXPECT_EQ(report.removed, 1);
  EXPECT_EQ(report.affected_tracks, 1);
  EXPECT_EQ(report.underconstrained_tracks, 1);
  EXPECT_TRUE(report.status.empty());  // left to the driver
  ASSERT_EQ(report.cameras.size(), 2U);
  const PostBaThreeSigmaCameraReport& camera0 = report.cameras[0];
  EXPECT_EQ(camera0.image_id, 0);
  EXPECT_EQ(camera0.samples, 16);
  EXPECT_NEAR(camera0.median_px, 8.5, 1e-9);  // mean of the two middle values
  EXPECT_NEAR(camera0.scaled_mad_px, 1.4826 * 4.0, 1e-9);
  EXPECT_NEAR(camera0.threshold_px, 8.5 + 3.0 * 1.4826 * 4.0, 1e-9);
  EXPECT_EQ(camera0.removed, 1);
  // All of image 1's residuals are 0: MAD 0, the floor 1e-9, and nothing above the threshold.
  const PostBaThreeSigmaCameraReport& camera1 = report.cameras[1];
  EXPECT_EQ(camera1.median_px, 0.0);
  EXPECT_EQ(camera1.scaled_mad_px, 1e-9);
  EXPECT_EQ(camera1.removed, 0);

  // Same tracks in the same order; only the outlier's observation is gone, and its track stays.
  ASSERT_EQ(result.tracks.size(), 16U);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(result.tracks[i], input_.tracks[i]);
  }
  EXPECT_EQ(result.tracks[15].track_id, 15U);
  EXPECT_EQ(result.tracks[15].observations, (std::vector<Observation>{Observation{1, 15}}));
}

TEST_F(ThreeSigmaFilter, CamerasBelowTheSampleMinimumRemoveNothing) {
  build(withOneOutlier());
  config_.post_ba_sigma_min_camera_samples = 17;
  const PostBaThreeSigmaFilterResult result = filter();
  EXPECT_EQ(result.report.removed, 0);
  ASSERT_EQ(result.report.cameras.size(), 2U);
  EXPECT_EQ(result.report.cameras[0].median_px, -1.0);
  EXPECT_EQ(result.report.cameras[0].scaled_mad_px, -1.0);
  EXPECT_EQ(result.report.cameras[0].threshold_px, -1.0);
  EXPECT_EQ(result.tracks, input_.tracks);
}

TEST_F(ThreeSigmaFilter, ExcludedTracksUnregisteredCamerasAndInvalidObservations) {
  build(withOneOutlier());
  input_.excluded_track_ids.insert(15);            // the outlier's track is neither counted nor removed
  input_.tracks[0].observations.push_back(Observation{7, 0});  // camera 7 is not registered
  input_.keypoint_table.map[0].erase(1);           // missing keypoint: invalid
  points_[2].z = -10.0;                            // behind both cameras: invalid twice
  const PostBaThreeSigmaFilterResult result = filter();
  const PostBaThreeSigmaReport& report = result.report;
  EXPECT_EQ(report.input_observations, 30);
  EXPECT_EQ(report.valid_samples, 27);
  EXPECT_EQ(report.behind_or_invalid, 3);
  EXPECT_EQ(report.cameras[0].invalid, 2);
  EXPECT_EQ(report.cameras[1].invalid, 1);
  EXPECT_EQ(report.removed, 0);
  EXPECT_EQ(result.tracks, input_.tracks);
}

TEST_F(ThreeSigmaFilter, ConfigurationAndDuplicateChecks) {
  build(withOneOutlier());
  const std::string multiplier_condition =
      "config.post_ba_sigma_multiplier > 0.0 && std::isfinite(config.post_ba_sigma_multiplier)";
  for (const double k : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    config_.post_ba_sigma_multiplier = k;
    EXPECT_EQ(halvestra::testing::assertCondition([&] { filter(); }), multiplier_condition) << k;
  }
  config_ = StagedBaConfig{};
  config_.post_ba_sigma_min_camera_samples = 1;
  EXPECT_EQ(halvestra::testing::assertCondition([&] { filter(); }), "config.post_ba_sigma_min_camera_samples >= 2");
  config_ = StagedBaConfig{};
  cameras_.push_back(cameras_[0]);
  EXPECT_EQ(halvestra::testing::assertCondition([&] { filter(); }), "inserted.second");
}

TEST(ProjectPointIntoRegisteredCamera, UsesTheAbsolutePrincipalPointAndRefusesBadInput) {
  RegisteredCamera camera;
  TriangulatedPoint point;
  point.x = 1.0;
  point.z = 10.0;
  FrameCalibrationParameters intrinsics{};
  intrinsics[0] = 100.0;
  intrinsics[1] = 320.0;
  intrinsics[2] = 240.0;
  const auto pixel = projectPointIntoRegisteredCamera(camera, point, intrinsics);
  ASSERT_TRUE(pixel.has_value());
  EXPECT_NEAR((*pixel)[0], 330.0, 1e-12);
  EXPECT_NEAR((*pixel)[1], 240.0, 1e-12);
  // A scaled quaternion is normalised first.
  camera.pose[0] = 2.0;
  EXPECT_TRUE(projectPointIntoRegisteredCamera(camera, point, intrinsics).has_value());
  camera.pose[0] = 0.0;
  EXPECT_FALSE(projectPointIntoRegisteredCamera(camera, point, intrinsics).has_value());
  camera.pose[0] = 1.0;
  point.z = 0.0;
  EXPECT_FALSE(projectPointIntoRegisteredCamera(camera, point, intrinsics).has_value());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba

#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"

#include <gtest/gtest.h>

#include <string_view>

#include "algorithms/sfm/core/sfm_log_line.h"

namespace halvestra::algorithms::sfm::testing {
namespace {

TEST(SyntheticSfmDatasetTest, APlainSceneGivesAValidDataset) {
  SyntheticSceneConfig config;
  config.camera_count = 8;
  config.point_count = 200;
  config.noise_sigma_pixels = 0.5;
  config.nominal_focal_scale = 1.21;
  const SyntheticScene scene = makeSyntheticScene(config);
  const SyntheticSfmDataset data(scene);
  EXPECT_EQ(validateSfmDataset(data.dataset()), "");
  EXPECT_EQ(data.image_count, 8);
  ASSERT_EQ(data.tracks.size(), scene.points.size());
  EXPECT_EQ(data.dataset().rig_model, nullptr);
  // Every observation is found through its track's keypoint.
  std::vector<std::size_t> next(scene.points.size(), 0);
  for (const SyntheticObservation& o : scene.observations) {
    const FeatureTrack& track = data.tracks[o.point];
    EXPECT_EQ(track.track_id, o.point);
    const Observation& observation = track.observations.at(next[o.point]++);
    EXPECT_EQ(observation.image_index, o.camera);
    const SfmKeypointCoordinate* pixel =
        findObservationKeypoint(data.keypoints, observation.image_index, observation.keypoint_index);
    ASSERT_NE(pixel, nullptr);
    EXPECT_EQ(pixel->first, o.u);
    EXPECT_EQ(pixel->second, o.v);
  }
  // The group holds the nominal focal length and the principal point from the corner.
  ASSERT_EQ(data.calibration_state.groups.size(), 1U);
  const SfmFrameCalibration& group = data.calibration_state.groups[0].calibration;
  EXPECT_DOUBLE_EQ(group.f, 1.21 * scene.lens_calibrations[0].f);
  EXPECT_DOUBLE_EQ(group.cx, scene.lens_calibrations[0].cx + 800.0);
  EXPECT_DOUBLE_EQ(data.adapters.frame_by_image.at(3).cx, scene.lens_calibrations[0].cx);
  const SyntheticSfmDataset truth(scene, SyntheticSfmDatasetOptions{true, true, 2.0});
  EXPECT_DOUBLE_EQ(truth.calibration_state.groups[0].calibration.f, scene.lens_calibrations[0].f);
}

TEST(SyntheticSfmDatasetTest, RigsFiducialsAndSeveralLensesValidate) {
  SyntheticSceneConfig config;
  config.camera_count = 6;
  config.point_count = 200;
  config.fiducial_tag_count = 2;
  SyntheticLens side;
  side.field_of_view_degrees = 80.0;
  side.width = 1200;
  side.height = 900;
  config.lenses = {SyntheticLens{}, side};
  config.rig_roles = {SyntheticRigRole{0, kIdentityPose}, SyntheticRigRole{1, {1.0, 0.0, 0.0, 0.0, 0.3, 0.0, 0.0}}};
  const SyntheticScene scene = makeSyntheticScene(config);
  const SyntheticSfmDataset data(scene);
  const SfmDataset dataset = data.dataset();
  EXPECT_EQ(validateSfmDataset(dataset), "");
  ASSERT_NE(dataset.rig_model, nullptr);
  EXPECT_EQ(dataset.rig_model->rigImageCount(), 12U);
  EXPECT_EQ(dataset.rig_model->captures.size(), 6U);
  EXPECT_EQ(data.calibration_state.groups.size(), 2U);
  int fiducial_tracks = 0;
  for (const FeatureTrack& track : data.tracks) {
    if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
      ++fiducial_tracks;
      EXPECT_EQ(track.fiducial_family, kSyntheticFiducialFamily);
      EXPECT_EQ(track.evidence.semantic_group, static_cast<std::uint64_t>(track.fiducial_tag_id) + 1U);
      EXPECT_LT(track.fiducial_semantic_index, 4U);
    }
  }
  EXPECT_EQ(fiducial_tracks, 8);
}

TEST(SyntheticSfmDatasetTest, WithoutFrameCalibrationsOnlyPlainPinholeGroupsPass) {
  SyntheticSceneConfig config;
  config.camera_count = 6;
  config.point_count = 100;
  config.p1 = 0.0;
  config.p2 = 0.0;
  const SyntheticSfmDatasetOptions without{false, false, 2.0};
  EXPECT_EQ(validateSfmDataset(SyntheticSfmDataset(makeSyntheticScene(config), without).dataset()), "");
  // Decentring (or a fisheye lens) cannot be carried by the pinhole records alone.
  config.p1 = 2e-4;
  const ScopedSfmLogCapture quiet([](std::string_view) {});
  EXPECT_EQ(validateSfmDataset(SyntheticSfmDataset(makeSyntheticScene(config), without).dataset()),
            "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::testing

#include "algorithms/sfm/ba/staged_ba.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/post_ba_three_sigma_filter.h"
#include "algorithms/sfm/ba/testing/staged_ba_scene.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using sfm::testing::SyntheticPerturbation;
using sfm::testing::SyntheticScene;
using sfm::testing::SyntheticSceneConfig;
using testing::StagedBaSceneOptions;
using testing::StderrCapture;

SyntheticPerturbation disturbed() {
  SyntheticPerturbation perturbation;
  perturbation.rotation_degrees = 0.3;
  perturbation.centre_sigma = 0.05;
  perturbation.point_sigma = 0.05;
  perturbation.exact_cameras = {0};
  perturbation.seed = 5;
  return perturbation;
}

// Outside grouped mode: no pinhole groups, every camera mapped to group 0 (which stage 0 makes from the
// initial intrinsics).
StagedBaSceneOptions ungrouped() {
  StagedBaSceneOptions options;
  options.pinhole_group = false;
  return options;
}

struct DriverRun {
  StagedBaResult result;
  std::string log;
};

DriverRun run(const StagedBaInput& input, const StagedBaConfig& config) {
  DriverRun out;
  StderrCapture capture;
  out.result = runStagedBA(input, config);
  out.log = capture.text();
  return out;
}

std::vector<std::int32_t> stageIndices(const StagedBaResult& result) {
  std::vector<std::int32_t> indices;
  for (const StagedBaStageResult& stage : result.stages) {
    indices.push_back(stage.stage_index);
  }
  return indices;
}

// Positions of the tags in the log, in the order given; npos for a tag that is missing or out of order.
std::vector<std::size_t> tagPositions(const std::string& log, const std::vector<std::string>& tags) {
  std::vector<std::size_t> positions;
  std::size_t from = 0;
  for (const std::string& tag : tags) {
    const std::size_t at = log.find(tag, from);
    positions.push_back(at);
    from = at == std::string::npos ? from : at + tag.size();
  }
  return positions;
}

// Root mean square pixel distance between the true projections of the scene and the keypoints they are
// compared with, over the observations that the tracks still hold: every observation of the tracks is
// measured against the state's projection with the frame model.
struct ResidualSummary {
  double rmse_px = 0.0;
  std::size_t count = 0;
};

ResidualSummary trackResiduals(const StagedBaInput& input, const std::vector<Track>& tracks,
                               const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
                               const PinholeIntrinsics& intrinsics, const std::unordered_set<std::uint64_t>* only) {
  FrameCalibrationParameters frame{};
  frame[0] = intrinsics.f;
  frame[1] = intrinsics.cx;
  frame[2] = intrinsics.cy;
  frame[5] = intrinsics.k1;
  frame[6] = intrinsics.k2;
  double sum = 0.0;
  ResidualSummary summary;
  for (const Track& track : tracks) {
    const TriangulatedPoint& point = points[track.track_id];
    for (const Observation& observation : track.observations) {
      if (only != nullptr && !only->contains(observation.image_index << 32U | observation.keypoint_index)) {
        continue;
      }
      const RegisteredCamera& camera = cameras[observation.image_index];
      const auto& rotation = camera.pose;
      double R[3][3];
      quaternionRotationMatrix(rotation.data(), R);
      const double d[3] = {point.x - rotation[4], point.y - rotation[5], point.z - rotation[6]};
      double c[3];
      for (int k = 0; k < 3; ++k) {
        c[k] = R[0][k] * d[0] + R[1][k] * d[1] + R[2][k] * d[2];
      }
      double u = 0.0;
      double v = 0.0;
      projectNormalizedFramePoint(c[0] / c[2], c[1] / c[2], frame.data(), &u, &v);
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(input.keypoint_table, observation.image_index, observation.keypoint_index);
      sum += (u - pixel->first) * (u - pixel->first) + (v - pixel->second) * (v - pixel->second);
      ++summary.count;
    }
  }
  summary.rmse_px = summary.count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(summary.count));
  return summary;
}

TEST(StagedBa, FullScheduleWithThreeSigmaRefitRemovesInjectedOutliers) {
  SyntheticSceneConfig scene_config = testing::pinholeOrbitConfig(12, 300, 0.5, 23);
  scene_config.outlier_fraction = 0.04;
  scene_config.outlier_min_pixels = 20.0;
  scene_config.outlier_max_pixels = 20.0;
  const SyntheticScene scene = makeSyntheticScene(scene_config);
  ASSERT_GT(scene.outlier_count, 40U);
  const StagedBaInput input = testing::makeStagedBaInput(scene, perturbScene(scene, disturbed()), ungrouped());

  // The keys (image << 32 | keypoint) of the injected outliers and of the true observations.
  std::unordered_set<std::uint64_t> outliers;
  std::unordered_set<std::uint64_t> inliers;
  for (const Track& track : input.tracks) {
    for (std::size_t i = 0; i < track.observations.size(); ++i) {
      const Observation& observation = track.observations[i];
      const std::uint64_t key = observation.image_index << 32U | observation.keypoint_index;
      bool outlier = false;
      for (const sfm::testing::SyntheticObservation& o : scene.observations) {
        if (o.point == track.track_id && o.camera == observation.image_index) {
          outlier = o.outlier;
          break;
        }
      }
      (outlier ? outliers : inliers).insert(key);
    }
  }
  ASSERT_EQ(outliers.size(), scene.outlier_count);

  StagedBaConfig config;
  config.post_ba_three_sigma_refit = true;
  StagedBaConfig first_pass_config = config;
  first_pass_config.post_ba_three_sigma_refit = false;
  const DriverRun first_pass = run(input, first_pass_config);
  const DriverRun refit = run(input, config);
  ASSERT_TRUE(first_pass.result.success) << first_pass.result.reason;
  ASSERT_TRUE(refit.result.success) << refit.result.reason;

  // The whole schedule is logged, from the active configuration to the filter's summary, then the refit.
  const std::vector<std::string> tags{"[staged-ba:active-config] cameras=12 points=300 calibration_groups=0 seed_a=-1 "
                                      "seed_b=-1 accept_unbounded_calibration=1 focal_only_before_explicit_masks=0 "
                                      "hard_reject_nonfinite=1 hard_reject_nonpositive_focal=1 production_default=1\n",
                                      "[staged-ba:stage0] cams=12 pts=300",
                                      "[staged-ba:stage2] cams=12 pts=300",
                                      "[staged-ba:stage3] cams=12 pts=300",
                                      "[staged-ba:stage4] cams=12 pts=300",
                                      "[staged-ba:post-three-sigma] summary statistic=median_plus_scaled_mad multiplier=3 "
                                      "minimum_camera_samples=16 input_observations=",
                                      "[staged-ba:post-three-sigma] camera image_id=0 samples=",
                                      "[staged-ba:post-three-sigma] camera image_id=11 samples=",
                                      "[staged-ba:active-config] cameras=12 points=300",
                                      "[staged-ba:stage4] cams=12 pts=300"};
  const std::vector<std::size_t> positions = tagPositions(refit.log, tags);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_NE(positions[i], std::string::npos) << "missing or out of order: " << tags[i] << "\n" << refit.log;
  }
  EXPECT_EQ(refit.log.find("[staged-ba:post-three-sigma]", positions[8]), std::string::npos)
      << "the refit must not filter again";
  EXPECT_NE(refit.log.find("fixed_seed_cam_0 + exact_fixed_translation_norm(seed_cam_1)\n"), std::string::npos);

  // First pass and refit each run stage 0, the grouped focal stage and stages 2 to 4.
  EXPECT_EQ(stageIndices(first_pass.result), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(stageIndices(refit.result), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  for (const StagedBaStageResult& stage : refit.result.stages) {
    EXPECT_FALSE(stage.rejected) << stage.name;
  }

  const PostBaThreeSigmaReport& report = refit.result.three_sigma;
  EXPECT_TRUE(report.requested);
  EXPECT_TRUE(report.applied);
  EXPECT_TRUE(report.result_valid);
  EXPECT_EQ(report.status, "THREE_SIGMA_REFIT_ACCEPTED");
  EXPECT_EQ(report.input_observations, static_cast<std::int32_t>(scene.observations.size()));
  EXPECT_EQ(report.cameras.size(), 12U);
  EXPECT_GT(report.first_pass_ms, 0.0);
  EXPECT_GT(report.refit_ms, 0.0);
  EXPECT_GE(refit.result.elapsed_ms, report.first_pass_ms + report.refit_ms);

  // The filter removes at least 95 % of the injected 20 px outliers and hardly any true observation.
  std::size_t outliers_kept = 0;
  std::size_t inliers_kept = 0;
  // The refit's stage records do not hold the tracks; rebuild the kept set from the first pass, which
  // is the filter's input.
  const PostBaThreeSigmaFilterResult kept =
      buildPostBaThreeSigmaFilteredTracks(input, first_pass.result.optimized_cameras,
                                          first_pass.result.optimized_points,
                                          first_pass.result.optimized_frame_calibration_groups, config);
  EXPECT_EQ(kept.report.removed, report.removed);
  for (const Track& track : kept.tracks) {
    for (const Observation& observation : track.observations) {
      const std::uint64_t key = observation.image_index << 32U | observation.keypoint_index;
      outliers_kept += outliers.contains(key) ? 1 : 0;
      inliers_kept += inliers.contains(key) ? 1 : 0;
    }
  }
  const std::size_t outliers_removed = outliers.size() - outliers_kept;
  EXPECT_GE(static_cast<double>(outliers_removed), 0.95 * static_cast<double>(outliers.size()))
      << outliers_removed << " of " << outliers.size();
  EXPECT_GE(static_cast<double>(inliers_kept), 0.98 * static_cast<double>(inliers.size()));

  // The reprojection RMSE over the observations in use falls, and so does the error on the true ones.
  const ResidualSummary before_all = trackResiduals(input, input.tracks, first_pass.result.optimized_cameras,
                                                    first_pass.result.optimized_points,
                                                    first_pass.result.optimized_intrinsics, nullptr);
  const ResidualSummary after_kept =
      trackResiduals(input, kept.tracks, refit.result.optimized_cameras, refit.result.optimized_points,
                     refit.result.optimized_intrinsics, nullptr);
  const ResidualSummary before_true = trackResiduals(input, input.tracks, first_pass.result.optimized_cameras,
                                                     first_pass.result.optimized_points,
                                                     first_pass.result.optimized_intrinsics, &inliers);
  const ResidualSummary after_true =
      trackResiduals(input, input.tracks, refit.result.optimized_cameras, refit.result.optimized_points,
                     refit.result.optimized_intrinsics, &inliers);
  EXPECT_LT(after_kept.rmse_px, 0.5 * before_all.rmse_px);
  EXPECT_LT(after_kept.rmse_px, 1.0);
  EXPECT_LT(after_true.rmse_px, before_true.rmse_px);
}


// A small clean scene for the schedule tests.
StagedBaInput smallInput(const StagedBaSceneOptions& options) {
  const SyntheticScene scene = makeSyntheticScene(testing::pinholeOrbitConfig(8, 120, 0.3, 31));
  return testing::makeStagedBaInput(scene, perturbScene(scene, disturbed()), options);
}

TEST(StagedBa, InputSizeLimits) {
  const StagedBaInput input = smallInput(ungrouped());
  struct Case {
    std::int32_t min_cameras;
    std::int32_t min_points;
    const char* reason;  // empty: the schedule runs
  };
  const Case cases[] = {
      {8, 120, ""},
      {9, 120, "INSUFFICIENT_CAMERAS"},
      {8, 121, "INSUFFICIENT_POINTS"},
      {9, 121, "INSUFFICIENT_CAMERAS"},
  };
  for (const Case& c : cases) {
    StagedBaConfig config;
    config.min_cameras = c.min_cameras;
    config.min_points = c.min_points;
    config.skip_intrinsics_stages = true;
    const DriverRun out = run(input, config);
    SCOPED_TRACE(std::string("min_cameras=") + std::to_string(c.min_cameras) + " min_points=" +
                 std::to_string(c.min_points));
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(out.result.success) << out.result.reason;
      EXPECT_EQ(out.result.status, kStagedBaSuccess);
      EXPECT_EQ(out.result.stages.size(), 1U);
    } else {
      EXPECT_FALSE(out.result.success);
      EXPECT_EQ(out.result.status, kStagedBaInsufficientInput);
      EXPECT_EQ(out.result.reason, c.reason);
      EXPECT_TRUE(out.result.stages.empty());
      EXPECT_TRUE(out.result.optimized_cameras.empty());
      EXPECT_EQ(out.log.find("[staged-ba:stage0]"), std::string::npos);
      EXPECT_NE(out.log.find("[staged-ba:active-config] cameras=8 points=120"), std::string::npos);
    }
  }
}

TEST(StagedBa, FailedStage0EndsTheCallWithItsWarning) {
  StagedBaInput input = smallInput(ungrouped());
  input.cameras[0].pose = {1, 0, 0, 0, 0, 0, 0.01};
  const DriverRun out = run(input, StagedBaConfig{});
  EXPECT_FALSE(out.result.success);
  EXPECT_EQ(out.result.status, kStagedBaNoValidState);
  EXPECT_EQ(out.result.reason, "NON_CANONICAL_SEED_A_FOR_EXACT_SCALE_GAUGE");
  ASSERT_EQ(out.result.stages.size(), 1U);
  EXPECT_EQ(out.result.stages[0].stage_index, 0);
  EXPECT_TRUE(out.result.optimized_cameras.empty());
  EXPECT_TRUE(out.result.optimized_points.empty());
}

TEST(StagedBa, RejectedStage2RestoresTheStateAndEndsTheDistortionStages) {
  // The initial k1 and k2 are 0 while the lens has -0.02 and 0.004: the focal stage keeps them at 0,
  // stage 2 moves k1 past the tight runaway limit and is rolled back.
  StagedBaInput input = smallInput(ungrouped());
  input.initial_intrinsics.k1 = 0.0;
  input.initial_intrinsics.k2 = 0.0;
  StagedBaConfig config;
  config.distortion_abs_limit = 0.001;
  StagedBaConfig focal_only = config;
  focal_only.min_cameras_for_distortion_stages = 100;  // stops after the focal stage
  const DriverRun reference = run(input, focal_only);
  const DriverRun out = run(input, config);
  ASSERT_TRUE(out.result.success) << out.result.reason;
  ASSERT_EQ(stageIndices(out.result), (std::vector<std::int32_t>{0, 1, 2})) << out.log;
  const StagedBaStageResult& stage2 = out.result.stages[2];
  EXPECT_TRUE(stage2.rejected);
  EXPECT_EQ(stage2.warnings.back(), "REJECTED_INTRINSICS_RUNAWAY");
  EXPECT_NE(out.log.find("[staged-ba] REJECT stage2: intrinsics runaway (focal_rel="), std::string::npos);
  EXPECT_EQ(out.log.find("[staged-ba:stage3]"), std::string::npos);
  // The result is the state after the focal stage, and the record carries the restored values.
  EXPECT_EQ(out.result.optimized_intrinsics.k1, 0.0);
  EXPECT_EQ(stage2.final_k1, 0.0);
  EXPECT_EQ(stage2.final_focal, out.result.optimized_intrinsics.f);
  EXPECT_EQ(out.result.optimized_intrinsics.f, reference.result.optimized_intrinsics.f);
  ASSERT_EQ(out.result.optimized_cameras.size(), reference.result.optimized_cameras.size());
  for (std::size_t i = 0; i < out.result.optimized_cameras.size(); ++i) {
    EXPECT_EQ(out.result.optimized_cameras[i].pose, reference.result.optimized_cameras[i].pose) << i;
  }
  EXPECT_EQ(reference.result.stages.back().warnings.back(), "WARN_DISTORTION_UNOBSERVABLE=8_required=100");
  EXPECT_NE(reference.log.find("[staged-ba] SKIP distortion stages (2-4): registered cameras=8 < threshold=100\n"),
            std::string::npos);
}

TEST(StagedBa, GroupedModeStopsAfterTheLadderAndProposesCalibrations) {
  const StagedBaInput input = smallInput(StagedBaSceneOptions{});
  StagedBaConfig config;
  config.canonical_mask_runner_target = kGroupedModelFocalK1;
  const DriverRun out = run(input, config);
  ASSERT_TRUE(out.result.success) << out.result.reason;
  EXPECT_NE(out.log.find("[staged-ba] grouped-intrinsics: group_count=1 canonical_mask_runner=enabled target=1\n"),
            std::string::npos);
  const std::int32_t last = out.result.stages.back().stage_index;
  EXPECT_NE(out.log.find("[staged-ba] STOP after canonical grouped intrinsics stage=" + std::to_string(last) + "\n"),
            std::string::npos);
  // The grouped stages are 1 ("focal") and 2 ("focal_k1"); the distortion stages never run.
  EXPECT_EQ(stageIndices(out.result), (std::vector<std::int32_t>{0, 1, 2}));
  for (const StagedBaStageResult& stage : out.result.stages) {
    EXPECT_EQ(stage.name.find("poses+points+focal"), std::string::npos) << stage.name;
  }
  const CalibrationProposalState& proposals = out.result.calibration_proposals;
  ASSERT_EQ(proposals.groups.size(), 1U);
  EXPECT_EQ(proposals.groups[0].group_id, 0);
  EXPECT_EQ(proposals.cameras.size(), input.cameras.size());
  ASSERT_EQ(out.result.optimized_frame_calibration_groups.size(), 1U);
  EXPECT_EQ(proposals.groups[0].candidate.f, out.result.optimized_frame_calibration_groups[0].calibration.f);
}

TEST(StagedBa, GroupedRefitKeepsTheFirstPassProposals) {
  SyntheticSceneConfig scene_config = testing::pinholeOrbitConfig(8, 120, 0.3, 37);
  scene_config.outlier_fraction = 0.03;
  const SyntheticScene scene = makeSyntheticScene(scene_config);
  const StagedBaInput input = testing::makeStagedBaInput(scene, perturbScene(scene, disturbed()), StagedBaSceneOptions{});
  StagedBaConfig config;
  config.canonical_mask_runner_target = kGroupedModelFocalK1;
  config.group_min_observations = 100;  // the group's focal length and k1 move
  config.post_ba_three_sigma_refit = true;
  StagedBaConfig first_pass_config = config;
  first_pass_config.post_ba_three_sigma_refit = false;
  const DriverRun first_pass = run(input, first_pass_config);
  const DriverRun out = run(input, config);
  ASSERT_TRUE(out.result.success) << out.result.reason;
  EXPECT_EQ(out.result.three_sigma.status, "THREE_SIGMA_REFIT_ACCEPTED");
  EXPECT_GT(out.result.three_sigma.removed, 0);
  ASSERT_EQ(out.result.calibration_proposals.groups.size(), 1U);
  ASSERT_EQ(first_pass.result.calibration_proposals.groups.size(), 1U);
  const CalibrationProposalGroup& refit = out.result.calibration_proposals.groups[0];
  const CalibrationProposalGroup& first = first_pass.result.calibration_proposals.groups[0];
  // The refit starts from the first pass's calibration, but proposes against the calibration before it.
  EXPECT_EQ(refit.before, first.before);
  IntrinsicsMask merged = refit.free_mask;
  mergeIntrinsicsMasks(merged, first.free_mask);
  EXPECT_EQ(refit.free_mask, merged);
  EXPECT_NE(first.candidate.f, first.before.f);
}

TEST(StagedBa, SkipSwitchAndThreeSigmaWithoutOutliers) {
  const StagedBaInput input = smallInput(ungrouped());
  StagedBaConfig config;
  config.skip_intrinsics_stages = true;
  config.post_ba_three_sigma_refit = true;
  config.post_ba_sigma_multiplier = 50.0;
  const DriverRun out = run(input, config);
  ASSERT_TRUE(out.result.success) << out.result.reason;
  EXPECT_EQ(stageIndices(out.result), (std::vector<std::int32_t>{0}));
  EXPECT_NE(out.log.find("[staged-ba] SKIP intrinsics stages: skip_intrinsics_stages=true (intrinsics frozen at "
                         "bootstrap)\n"),
            std::string::npos);
  EXPECT_EQ(out.result.three_sigma.status, "NO_THREE_SIGMA_OUTLIERS");
  EXPECT_TRUE(out.result.three_sigma.result_valid);
  EXPECT_EQ(out.result.three_sigma.removed, 0);
  EXPECT_NE(out.log.find("[staged-ba:post-three-sigma] summary statistic=median_plus_scaled_mad multiplier=50 "),
            std::string::npos);
  // No refit: one active-configuration line.
  EXPECT_EQ(out.log.find("[staged-ba:active-config]", 1), std::string::npos);
}

TEST(StagedBa, NegativeContinuationCapRaises) {
  StagedBaConfig config;
  config.focal_continuation_max_iterations = -1;
  EXPECT_NE(halvestra::testing::assertCondition([&] { runStagedBA(StagedBaInput{}, config); }).find(
                "config.focal_continuation_max_iterations >= 0"),
            std::string::npos);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba

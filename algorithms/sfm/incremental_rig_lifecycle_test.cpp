#include "algorithms/sfm/incremental_rig_lifecycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/incremental_sfm_engine.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/testing/synthetic_scene.h"
#include "algorithms/sfm/testing/synthetic_sfm_dataset.h"

namespace halvestra::algorithms::sfm {
namespace {

// A ring of rig captures with two roles: role 1 sits 0.6 to the side of role 0, turned 4 degrees.
const testing::Pose kTrueRight{std::cos(0.0349066), 0.0, std::sin(0.0349066), 0.0, 0.6, 0.0, 0.0};

testing::SyntheticScene rigRing(int captures) {
  testing::SyntheticSceneConfig config;
  config.camera_count = captures;
  config.point_count = 500;
  config.noise_sigma_pixels = 0.5;
  config.seed = 5;
  config.rig_roles = {testing::SyntheticRigRole{0, testing::kIdentityPose}, testing::SyntheticRigRole{0, kTrueRight}};
  return testing::makeSyntheticScene(config);
}

double seedBaseline(const testing::SyntheticScene& scene, std::int32_t a, std::int32_t b) {
  return centerDistance(scene.poses[static_cast<std::size_t>(a)], scene.poses[static_cast<std::size_t>(b)]);
}

// The seed in its own gauge: image a at the origin with the identity rotation, image b at its true pose
// relative to a with the baseline scaled to 1, and the points their tracks triangulate to.
IncrementalSfmInput trueSeedInput(const testing::SyntheticScene& scene, const testing::SyntheticSfmDataset& data,
                                  std::int32_t a, std::int32_t b) {
  IncrementalSfmInput input;
  input.dataset = data.dataset();
  input.seed_image_a = a;
  input.seed_image_b = b;
  RigPose relative = relativePose(scene.poses[static_cast<std::size_t>(a)], scene.poses[static_cast<std::size_t>(b)]);
  for (std::size_t k = 4; k < 7U; ++k) {
    relative[k] /= seedBaseline(scene, a, b);
  }
  input.seed_cameras = {RegisteredCamera{a, kIdentityRigPose}, RegisteredCamera{b, relative}};
  input.seed_points = triangulateNewTracksWithKeypointsMetashape(input.seed_cameras, data.tracks, {}, data.keypoints,
                                                                 data.adapters.frame_by_image, TrackTriangulationConfig{})
                          .points;
  return input;
}

std::size_t countLines(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1U)) {
    ++count;
  }
  return count;
}

// Thirty captures of a two-role rig: the rig activates during growth, its extrinsics are within half a
// degree and 1 % of the truth, captures are completed from accepted cameras, and the final rig adjustment
// is required and applied.
TEST(IncrementalRigLifecycleTest, ThirtyCaptureRigActivatesAndMeetsItsFinalContract) {
  const testing::SyntheticScene scene = rigRing(30);
  testing::SyntheticSfmDataset data(scene);
  ASSERT_EQ(data.rig_model.captures.size(), 30U);
  data.rig_model.rigs[0].activation_capture_threshold = 4;

  IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(2).config;
  options.camera_insertion_mode = CameraInsertionMode::LegacyPnp;
  std::string log;
  const ScopedSfmLogCapture capture([&log](std::string_view line) { log.append(line); });
  IncrementalSfmEngineResult engine;
  // Images 0 and 2 are the reference cameras of captures 0 and 1.
  const IncrementalSfmResult result = internal::runIncrementalSfmWithEngineConfig(
      trueSeedInput(scene, data, 0, 2), internal::makeIncrementalSfmEngineConfig(options, {}), engine);

  EXPECT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), 60U);
  EXPECT_TRUE(result.final_rig_ba_required);
  EXPECT_TRUE(result.final_rig_ba_applied) << result.final_rig_ba_reason;
  EXPECT_EQ(result.final_rig_ba_reason, "RIG_BA_APPLIED");
  ASSERT_EQ(engine.rig_activations.size(), 1U);
  const RigCalibrationState& rig = engine.rig_activations[0];
  EXPECT_TRUE(rig.activated);
  EXPECT_EQ(rig.activation_source, RigActivationSource::RobustAlignedCapturePose);
  EXPECT_EQ(rig.complete_captures, 30);
  ASSERT_EQ(rig.roles.size(), 2U);
  // The reconstruction's unit is the seed baseline.
  RigPose truth = kTrueRight;
  for (std::size_t k = 4; k < 7U; ++k) {
    truth[k] /= seedBaseline(scene, 0, 2);
  }
  const RigPose& extrinsics = rig.roles[1].extrinsics;
  EXPECT_LT(rotationDistanceDegrees(poseQuaternion(extrinsics), poseQuaternion(truth)), 0.5);
  EXPECT_LT(centerDistance(extrinsics, truth), 0.01 * 0.6 / seedBaseline(scene, 0, 2));

  // Capture completion posed mates from accepted cameras and committed them.
  EXPECT_FALSE(engine.rig_capture_transactions.empty());
  std::int32_t propagated_steps = 0;
  for (const IncrementalSfmStepDiagnostic& step : engine.step_diagnostics) {
    propagated_steps += step.action == "rig_capture_propagated" ? 1 : 0;
  }
  std::int32_t committed = 0;
  for (const RigCaptureCompletionProposal& record : engine.rig_capture_transactions) {
    EXPECT_TRUE(record.applied);
    EXPECT_EQ(record.reason, "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION_BA_DEFERRED");
    committed += record.synthesized;
  }
  EXPECT_EQ(propagated_steps, committed);
  EXPECT_GT(committed, 0);
  EXPECT_EQ(engine.rig_ba_reports.back().trigger, "final");
  EXPECT_EQ(countLines(log, "[incremental-rig] final_contract required=1 applied=1"), 1U);
  EXPECT_GE(countLines(log, "[rig-model] activation_consensus rig_id=0 role_id=1"), 1U);
}

// A model whose rig has no images behaves as without rigs: nothing runs and nothing is required.
TEST(IncrementalRigLifecycleTest, ARigWithoutImagesIsNotRequired) {
  const testing::SyntheticScene scene = rigRing(8);
  testing::SyntheticSfmDataset data(scene);
  data.rig_model.captures.clear();
  IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(1).config;
  options.camera_insertion_mode = CameraInsertionMode::LegacyPnp;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result = internal::runIncrementalSfmWithEngineConfig(
      trueSeedInput(scene, data, 0, 2), internal::makeIncrementalSfmEngineConfig(options, {}), engine);
  EXPECT_FALSE(result.final_rig_ba_required);
  EXPECT_EQ(result.final_rig_ba_reason, "NOT_REQUIRED");
  EXPECT_TRUE(engine.rig_activations.empty());
  EXPECT_TRUE(engine.rig_ba_reports.empty());
  EXPECT_TRUE(engine.rig_capture_transactions.empty());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

#include "algorithms/sfm/engine/incremental_rig_lifecycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/engine/incremental_sfm_engine.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/registration/testing/synthetic_true_seed.h"
#include "base/core/rassert.h"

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

// The seed in its own gauge (image a at the origin, unit baseline) as the engine's input.
IncrementalSfmInput trueSeedInput(const testing::SyntheticScene& scene, const testing::SyntheticSfmDataset& data,
                                  std::int32_t a, std::int32_t b) {
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, a, b);
  IncrementalSfmInput input;
  input.dataset = data.dataset();
  input.seed_image_a = a;
  input.seed_image_b = b;
  input.seed_cameras = seed.cameras;
  input.seed_points = seed.points;
  return input;
}

std::size_t countLines(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1U)) {
    ++count;
  }
  return count;
}

// The rig steps on a working state of their own: an eight-capture rig ring at its true poses.
struct LifecycleFixture {
  testing::SyntheticScene scene = rigRing(8);
  testing::SyntheticSfmDataset data{scene};
  IncrementalSfmEngineConfig config;
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  CameraInsertionCalibrationState calibrations =
      makeCameraInsertionCalibrationState(data.calibration_state, emptyIntrinsicsMask());
  std::unordered_set<std::int32_t> triangulated;
  std::unordered_set<std::int32_t> stale;
  std::vector<std::int32_t> verified;
  IncrementalSfmEngineResult result;
  std::int32_t step_index = 0;
  std::int32_t additions = 0;
  std::int32_t round = 0;
  std::int32_t loop_cameras = 0;

  // Registers the listed images at their true poses and triangulates every track.
  explicit LifecycleFixture(const std::vector<std::int32_t>& registered) {
    config.rig_model = &data.rig_model;
    config.seed_image_a = 0;
    config.seed_image_b = 2;
    for (const std::int32_t image : registered) {
      cameras.push_back(RegisteredCamera{image, scene.poses[static_cast<std::size_t>(image)]});
    }
    points = triangulateNewTracksWithKeypointsMetashape(cameras, data.tracks, {}, data.keypoints,
                                                        data.adapters.frame_by_image, TrackTriangulationConfig{})
                 .points;
    std::sort(points.begin(), points.end(),
              [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
    for (const TriangulatedPoint& point : points) {
      triangulated.insert(point.track_id);
      verified.push_back(point.track_id);
    }
  }

  IncrementalRigLifecycle make() {
    IncrementalRigWorkingState state;
    state.cameras = &cameras;
    state.points = &points;
    state.calibrations = &calibrations;
    state.triangulated_track_ids = &triangulated;
    state.stale_track_ids = &stale;
    state.verified_track_ids = &verified;
    state.rig_states = &result.rig_activations;
    state.rig_ba_reports = &result.rig_ba_reports;
    state.capture_records = &result.rig_capture_transactions;
    state.step_diagnostics = &result.step_diagnostics;
    state.warnings = &result.warnings;
    state.applied_rig_transactions = &result.applied_rig_transactions;
    state.step_index = &step_index;
    state.accepted_camera_additions = &additions;
    state.round = &round;
    state.loop_registered_cameras = &loop_cameras;
    return IncrementalRigLifecycle(
        config, IncrementalRigInputs{data.image_count, &data.tracks, &data.keypoints, &data.adapters.pinhole_by_image},
        state);
  }
};

std::vector<std::int32_t> allImages(std::int32_t count) {
  std::vector<std::int32_t> images(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    images[static_cast<std::size_t>(i)] = i;
  }
  return images;
}

TEST(IncrementalRigLifecycleTest, TransactionsRunWhenCapturesAreGainedOrForced) {
  LifecycleFixture f(allImages(16));
  IncrementalRigLifecycle rigs = f.make();
  const auto policy = RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks;
  const std::vector<std::int32_t> local = {4, 5};
  IncrementalFinalBaConfig request;
  EXPECT_THROW(rigs.runRigTransaction("both", true, 1, policy, &request, &local), base::rassert::RuntimeAssertError);

  // Every assigned image is registered: the rig activates, gains eight captures and is adjusted.
  EXPECT_TRUE(rigs.runRigTransaction("initial", false, 1, policy, nullptr, nullptr));
  ASSERT_EQ(f.result.rig_activations.size(), 1U);
  EXPECT_TRUE(f.result.rig_activations[0].activated);
  EXPECT_EQ(f.result.rig_activations[0].activation_source, RigActivationSource::AllAssignedImagesAligned);
  ASSERT_EQ(f.result.rig_ba_reports.size(), 1U);
  EXPECT_EQ(f.result.rig_ba_reports[0].trigger, "initial");
  EXPECT_EQ(f.result.applied_rig_transactions, 1);
  EXPECT_EQ(f.cameras[0].pose, kIdentityRigPose);  // the seed gauge
  EXPECT_EQ(f.triangulated.size(), f.points.size());

  // Nothing gained and not forced: the states are refreshed, no adjustment runs.
  EXPECT_FALSE(rigs.runRigTransaction("complete_capture", false, 1, policy, nullptr, nullptr));
  EXPECT_EQ(f.result.rig_ba_reports.size(), 1U);
  // Forced with a joint request that names no mask for the registered cameras' group.
  request.explicit_group_free_masks[77] = allIntrinsicsMask();
  EXPECT_THROW(rigs.runRigTransaction("joint", true, 1, policy, &request, nullptr), base::rassert::RuntimeAssertError);
  request.explicit_group_free_masks.clear();
  EXPECT_TRUE(rigs.runRigTransaction("joint", true, 1, RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks, &request,
                                     nullptr));
  EXPECT_EQ(f.result.rig_ba_reports.back().trigger, "joint");
  EXPECT_EQ(f.result.rig_ba_reports.back().variable_calibration_groups, 0);
}

// The native back end adjusts the rig on the request the engine makes by default (dense Schur), as
// Ceres does: the transaction is applied with both and the capture poses agree.
TEST(IncrementalRigLifecycleTest, NativeRigAdjustmentReachesTheCeresVerdict) {
  std::vector<std::vector<RegisteredCamera>> cameras;
  for (const ba::BaBackendKind backend : {ba::BaBackendKind::Ceres, ba::BaBackendKind::Native}) {
    LifecycleFixture f(allImages(16));
    f.config.rig_ba.ba_backend = backend;
    f.config.rig_ba.requested_linear_solver = ba::BaLinearSolverKind::DenseSchur;
    IncrementalRigLifecycle rigs = f.make();
    EXPECT_TRUE(rigs.runRigTransaction("initial", false, 1, RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks,
                                       nullptr, nullptr))
        << ba::baBackendKindName(backend);
    ASSERT_EQ(f.result.rig_ba_reports.size(), 1U);
    EXPECT_EQ(f.result.applied_rig_transactions, 1) << ba::baBackendKindName(backend);
    cameras.push_back(f.cameras);
  }
  ASSERT_EQ(cameras[0].size(), cameras[1].size());
  for (std::size_t i = 0; i < cameras[0].size(); ++i) {
    EXPECT_LT(centerDistance(cameras[0][i].pose, cameras[1][i].pose), 1e-4) << "camera " << i;
  }
}

// A rig with fixed extrinsics is active at once; accepted cameras complete their captures, deferred or
// with a rig adjustment that rolls everything back when it is not applied.
TEST(IncrementalRigLifecycleTest, CaptureCompletionCommitsOrRollsBackAsAUnit) {
  for (const bool deferred : {true, false}) {
    SCOPED_TRACE(deferred);
    // The reference images of every capture (even ids) and the whole first two captures.
    std::vector<std::int32_t> registered = {0, 1, 2, 3, 4, 6, 8, 10, 12, 14};
    LifecycleFixture f(registered);
    f.data.rig_model.rigs[0].roles[1].extrinsics = kTrueRight;
    f.config.rig_capture_completion_ba_deferred = deferred;
    f.config.rig_ba.max_iterations = 0;  // a rig adjustment that cannot run
    IncrementalRigLifecycle rigs = f.make();
    const std::vector<RegisteredCamera> cameras_before = f.cameras;
    const std::size_t points_before = f.points.size();
    const std::int32_t added = rigs.runRigCaptureCompletion(4, false);
    ASSERT_FALSE(f.result.rig_capture_transactions.empty());
    if (deferred) {
      // The newly active rig is swept: every capture with a registered image is completed.
      EXPECT_EQ(added, 6);
      EXPECT_EQ(f.cameras.size(), 16U);
      EXPECT_GE(f.points.size(), points_before);
      for (const RigCaptureCompletionProposal& record : f.result.rig_capture_transactions) {
        EXPECT_TRUE(record.applied);
        EXPECT_EQ(record.reason, "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION_BA_DEFERRED");
      }
      ASSERT_EQ(f.result.step_diagnostics.size(), 6U);
      EXPECT_EQ(f.result.step_diagnostics[0].action, "rig_capture_propagated");
      EXPECT_EQ(f.result.step_diagnostics[0].image_id, 5);
      EXPECT_EQ(f.result.step_diagnostics[0].rig_source_image_id, 4);
      // The mate sits where the fixed extrinsics put it.
      const RigPose expected = composePose(f.scene.poses[4], kTrueRight);
      EXPECT_LT(centerDistance(f.cameras[10].pose, expected), 1e-9);
      EXPECT_TRUE(f.result.rig_ba_reports.empty());
    } else {
      EXPECT_EQ(added, -1);
      EXPECT_EQ(f.cameras, cameras_before);
      EXPECT_EQ(f.points.size(), points_before);
      EXPECT_TRUE(f.result.step_diagnostics.empty());
      for (const RigCaptureCompletionProposal& record : f.result.rig_capture_transactions) {
        EXPECT_FALSE(record.applied);
        EXPECT_EQ(record.reason, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE:RIG_BA_NOT_APPLIED");
      }
      EXPECT_NE(std::find(f.result.warnings.begin(), f.result.warnings.end(),
                          "WARN_INCREMENTAL_RIG_CAPTURE_COMPLETION_NOT_APPLIED"),
                f.result.warnings.end());
    }
  }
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

// With nothing else asking for the ordinary complete adjustment, the complete-state dispatch solves the
// rig jointly; the final contract then rests on that joint solve instead of a second terminal solve.
TEST(IncrementalRigLifecycleTest, JointCompleteStateSolvesMeetTheContract) {
  const testing::SyntheticScene scene = rigRing(12);
  testing::SyntheticSfmDataset data(scene);
  data.rig_model.rigs[0].activation_capture_threshold = 3;
  IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(2).config;
  options.camera_insertion_mode = CameraInsertionMode::LegacyPnp;
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(options, {});
  engine_config.first_complete_ba_focal_only_then_core8 = false;
  engine_config.final_ba.focal_only_before_required_intrinsics = false;
  engine_config.final_ba.held_out_enabled = false;
  engine_config.final_ba.post_ba_three_sigma_refit_requested = false;
  std::string log;
  const ScopedSfmLogCapture capture([&log](std::string_view line) { log.append(line); });
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result =
      internal::runIncrementalSfmWithEngineConfig(trueSeedInput(scene, data, 0, 2), engine_config, engine);
  EXPECT_EQ(result.cameras.size(), 24U);
  EXPECT_TRUE(engine.final_ba.joint_rig_transaction);
  EXPECT_TRUE(result.final_rig_ba_required);
  EXPECT_EQ(result.final_rig_ba_applied, engine.final_ba.applied);
  EXPECT_EQ(result.final_rig_ba_reason,
            engine.final_ba.applied ? "JOINT_RIG_COMPLETE_STATE_APPLIED" : engine.final_ba.reason);
  EXPECT_EQ(countLines(log, "[incremental-rig] final_contract required=1"), 1U);
  EXPECT_NE(log.find("joint_complete_state=1 duplicate_terminal_solve=0"), std::string::npos);
  EXPECT_GE(countLines(log, "[incremental-complete-state] joint_rig_dispatch"), 1U);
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

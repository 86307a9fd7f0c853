#include "algorithms/sfm/engine/incremental_sfm_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/sfm_log_text.h"
#include "algorithms/sfm/core/testing/sfm_metrics.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/registration/testing/synthetic_true_seed.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm {
namespace {

using testing::Point3;
using testing::Pose;
using testing::SyntheticScene;
using testing::SyntheticSceneConfig;
using testing::SyntheticSfmDataset;

using LogCapture = testing::SfmLogText;

IncrementalSfmInput makeInput(const SyntheticSfmDataset& data, const testing::SyntheticSeed& seed, std::int32_t a, std::int32_t b) {
  IncrementalSfmInput input;
  input.dataset = data.dataset();
  input.seed_image_a = a;
  input.seed_image_b = b;
  input.seed_cameras = seed.cameras;
  input.seed_points = seed.points;
  return input;
}

IncrementalSfmConfig legacyOptions(std::int32_t threads) {
  IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(threads).config;
  options.camera_insertion_mode = CameraInsertionMode::LegacyPnp;
  return options;
}

SyntheticSceneConfig ring(int cameras, int points) {
  SyntheticSceneConfig config;
  config.camera_count = cameras;
  config.point_count = points;
  config.noise_sigma_pixels = 0.5;
  config.seed = 11;
  return config;
}

testing::PoseErrors poseErrors(const SyntheticScene& scene, const std::vector<RegisteredCamera>& cameras) {
  std::vector<std::optional<Pose>> estimated(scene.poses.size());
  for (const RegisteredCamera& camera : cameras) {
    estimated[static_cast<std::size_t>(camera.image_id)] = camera.pose;
  }
  return testing::comparePoses(scene.poses, estimated);
}

// Every camera of a ring registers by PnP and the poses match the truth after the similarity fit.
void expectRingRegistered(int cameras, AdmissionProfile profile, double rotation_median_limit_deg) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(cameras, 600));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  IncrementalSfmConfig options = legacyOptions(2);
  options.admission_profile = profile;
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(options, {});
  std::int32_t observed_attempts = 0;
  engine_config.registration_attempt_observer = [&](const RegistrationAttemptRecord& record) {
    observed_attempts += 1;
    EXPECT_EQ(record.attempt, observed_attempts);
    EXPECT_TRUE(record.result.success);
    EXPECT_TRUE(record.frame_model_pnp);
  };
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
  EXPECT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), static_cast<std::size_t>(cameras));
  EXPECT_EQ(result.rounds, cameras - 2);
  EXPECT_TRUE(result.final_ba_applied) << result.final_ba_reason;
  const testing::PoseErrors errors = poseErrors(scene, result.cameras);
  ASSERT_TRUE(errors.aligned);
  EXPECT_LT(errors.rotation_median_deg, rotation_median_limit_deg);
  EXPECT_GT(result.points.size(), 500U);
  EXPECT_NE(log.text().find("[incremental-sfm] result success=1 cameras=" + std::to_string(cameras)),
            std::string::npos);
  // One attempt per round here, each handed to the observer.
  EXPECT_EQ(engine.registration_attempts, cameras - 2);
  EXPECT_EQ(observed_attempts, cameras - 2);
  // One step per accepted camera, numbered from 0, each seeing the cameras registered so far.
  ASSERT_EQ(engine.step_diagnostics.size(), static_cast<std::size_t>(cameras - 2));
  for (std::size_t i = 0; i < engine.step_diagnostics.size(); ++i) {
    const IncrementalSfmStepDiagnostic& step = engine.step_diagnostics[i];
    EXPECT_EQ(step.step_index, static_cast<std::int32_t>(i));
    EXPECT_EQ(step.action, "add_camera");
    EXPECT_EQ(step.registered_cameras, static_cast<std::int32_t>(i) + 3);
    EXPECT_EQ(step.registered_image_ids.size(), i + 3U);
    EXPECT_GT(step.pnp_inliers, 12);
  }
  // Outside the ladder-like profile every camera from the third on runs a local bundle adjustment.
  const auto local_notes = std::count_if(engine.stage_notes.begin(), engine.stage_notes.end(),
                                         [](const std::string& note) { return note.rfind("local_ba_r", 0) == 0U; });
  EXPECT_EQ(local_notes, profile == AdmissionProfile::LadderLike ? 0 : cameras - 2);
}

TEST(IncrementalSfmEngine, RingRegistersEveryCameraWithLegacyPnp) {
  expectRingRegistered(40, AdmissionProfile::LadderLike, 0.1);
}

TEST(IncrementalSfmEngine, ProductionProfileRunsLocalBaAndAdmission) {
  expectRingRegistered(12, AdmissionProfile::ProductionZedize, 0.2);  // fewer cameras: looser
}

TEST(IncrementalSfmEngineSlow, RingRegistersEveryCameraInTheProductionProfile) {
  expectRingRegistered(40, AdmissionProfile::ProductionZedize, 0.1);
}

// Two clusters that share no point: the run grows the seed's cluster, recovers once, retries the other
// cluster's images and stops without progress, reusing the latest complete bundle adjustment as final.
TEST(IncrementalSfmEngine, DisconnectedClustersEndInAProgressBoundedStop) {
  SyntheticSceneConfig config = ring(16, 400);
  config.camera_layout = testing::SyntheticCameraLayout::TwoClusters;
  const SyntheticScene scene = testing::makeSyntheticScene(config);
  const SyntheticSfmDataset data(scene);
  // The seed's two images of the first cluster: the first camera and another that sees its points.
  std::int32_t partner = -1;
  for (std::int32_t image = 1; image < data.image_count && partner < 0; ++image) {
    if (data.covisibility.raw_support.at(static_cast<std::uint64_t>(image)) > 50U) {
      partner = image;
    }
  }
  ASSERT_GE(partner, 1);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, partner);
  LogCapture log;
  IncrementalSfmEngineResult engine;
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(legacyOptions(2), {});
  const IncrementalSfmResult result =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, partner), engine_config, engine);
  EXPECT_TRUE(result.success) << result.failure_reason;
  EXPECT_NE(log.text().find("[incremental-sfm-engine] progress_bounded_stop reason=no_camera_added_after_latest_"
                            "complete_ba"),
            std::string::npos);
  EXPECT_NE(log.text().find("[incremental-final-ba] REUSE source_trigger=stall_recovery"), std::string::npos);
  EXPECT_TRUE(result.final_ba_reused_complete_state);
  EXPECT_EQ(engine.stall_recovery_complete_ba_reports.size(), 1U);
  // One component: every registered camera belongs to the seed's cluster, and all of that cluster is in.
  std::unordered_set<std::int32_t> registered;
  for (const RegisteredCamera& camera : result.cameras) {
    registered.insert(camera.image_id);
  }
  for (std::int32_t image = 0; image < data.image_count; ++image) {
    const bool same_cluster = data.covisibility.raw_support.at(static_cast<std::uint64_t>(image)) > 0U ||
                              image == 0;
    EXPECT_EQ(registered.contains(image), same_cluster) << image;
  }
}

// The engine's own parallel work (triangulation, the PnP point filter) gives the same bits for every
// thread budget when the bundle adjustments keep their solver thread count.
TEST(IncrementalSfmEngine, PosesDoNotDependOnTheThreadBudget) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(14, 300));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  LogCapture log;
  IncrementalSfmConfig eight_options = legacyOptions(8);
  eight_options.solver_threads = 1;
  eight_options.final_ba_solver_threads = 1;
  eight_options.intermediate_ba_solver_threads = 1;
  const IncrementalSfmResult one = runIncrementalSfm(makeInput(data, seed, 0, 1), legacyOptions(1));
  const IncrementalSfmResult eight = runIncrementalSfm(makeInput(data, seed, 0, 1), eight_options);
  ASSERT_TRUE(one.success) << one.failure_reason;
  ASSERT_EQ(one.cameras.size(), 14U);
  EXPECT_TRUE(one.cameras == eight.cameras);
  EXPECT_TRUE(one.points == eight.points);
}

// The unified-bundle insertion of the default profile chooses the same cameras and poses, bit for bit,
// for thread budgets 1, 4 and 8 while the bundle adjustments keep one solver thread.
TEST(IncrementalSfmEngine, UnifiedInsertionDoesNotDependOnTheThreadBudget) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(14, 300));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  LogCapture log;
  const auto options = [](std::int32_t threads) {
    IncrementalSfmConfig config = makeStandaloneQualityIncrementalSfmExecutionProfile(threads).config;
    config.solver_threads = 1;
    config.final_ba_solver_threads = 1;
    config.intermediate_ba_solver_threads = 1;
    return config;
  };
  const IncrementalSfmResult one = runIncrementalSfm(makeInput(data, seed, 0, 1), options(1));
  ASSERT_TRUE(one.success) << one.failure_reason;
  ASSERT_EQ(one.cameras.size(), 14U);
  for (const std::int32_t threads : {4, 8}) {
    SCOPED_TRACE(threads);
    const IncrementalSfmResult many = runIncrementalSfm(makeInput(data, seed, 0, 1), options(threads));
    EXPECT_TRUE(one.cameras == many.cameras);
    EXPECT_TRUE(one.points == many.points);
  }
  EXPECT_NE(log.text().find("[cheap-evidence-workers] requested=8 effective=8 "), std::string::npos);
}

// Periodic complete bundle adjustments count accepted additions from the latest epoch: with interval 5
// and minimum 8 the first runs at 8 additions, the next at 13, and none runs once at most 6 allowed
// images remain (the final bundle adjustment follows).
TEST(IncrementalSfmEngine, PeriodicCompleteBaFollowsTheEpochs) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(24, 300));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  IncrementalSfmConfig options = legacyOptions(2);
  options.complete_ba_camera_interval = 5;
  options.minimum_camera_additions_before_complete_ba = 8;
  options.maximum_remaining_images_before_final_ba = 6;
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result = internal::runIncrementalSfmWithEngineConfig(
      makeInput(data, seed, 0, 1), internal::makeIncrementalSfmEngineConfig(options, {}), engine);
  ASSERT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), 24U);
  std::vector<std::int32_t> additions;
  for (const IncrementalFinalBaReport& report : engine.periodic_complete_ba_reports) {
    additions.push_back(report.accepted_camera_additions);
    EXPECT_EQ(report.trigger, IncrementalBaTrigger::Periodic);
    EXPECT_TRUE(report.applied) << report.reason;
  }
  // 22 additions: due at 8 and 13; at 18 only 4 images remain, so it is deferred (and again at 19..22).
  EXPECT_EQ(additions, (std::vector<std::int32_t>{8, 13}));
  EXPECT_NE(log.text().find("[incremental-sfm-engine] near_final_periodic_ba_deferred accepted_camera_additions=18 "),
            std::string::npos);
  EXPECT_EQ(engine.independent_complete_ba_count, 2);  // the two periodic ones; the final is not counted
  EXPECT_EQ(std::count_if(engine.stage_notes.begin(), engine.stage_notes.end(),
                          [](const std::string& note) { return note.rfind("incremental_periodic_full_ba_", 0) == 0U; }),
            2);
}

// Held-out validation on every complete bundle adjustment: the periodic ones pass the shadow gate on the
// training tracks before their full solve, the final one takes its core8 verdict, and the run succeeds.
TEST(IncrementalSfmEngine, HeldOutCompleteBaRunsItsGates) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(12, 400));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  IncrementalSfmConfig options = legacyOptions(2);
  options.held_out_complete_ba = true;
  options.complete_ba_camera_interval = 4;
  options.minimum_camera_additions_before_complete_ba = 4;
  options.maximum_remaining_images_before_final_ba = 2;
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result = internal::runIncrementalSfmWithEngineConfig(
      makeInput(data, seed, 0, 1), internal::makeIncrementalSfmEngineConfig(options, {}), engine);
  ASSERT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), 12U);
  EXPECT_TRUE(result.final_ba_applied) << result.final_ba_reason;
  EXPECT_TRUE(engine.final_ba.held_out_enabled);
  EXPECT_TRUE(engine.final_ba.held_out_accepted) << engine.final_ba.held_out_reason;
  EXPECT_GT(engine.final_ba.held_out_tracks, 0);
  ASSERT_FALSE(engine.periodic_complete_ba_reports.empty());
  for (const IncrementalFinalBaReport& report : engine.periodic_complete_ba_reports) {
    EXPECT_TRUE(report.held_out_enabled);
    // Registered by PnP from the truth, the state is already close: the shadow may or may not improve it,
    // but it always reaches a verdict on the held-out tracks.
    EXPECT_TRUE(report.held_out_attempted) << report.held_out_reason;
    EXPECT_EQ(report.applied, report.held_out_accepted) << report.reason;
  }
  EXPECT_NE(log.text().find("[incremental-final-ba] HELD_OUT_PARTITION trigger=periodic"), std::string::npos);
  EXPECT_NE(log.text().find("[incremental-final-ba] HELD_OUT_GATE trigger=periodic"), std::string::npos);
  const testing::PoseErrors errors = poseErrors(scene, result.cameras);
  ASSERT_TRUE(errors.aligned);
  EXPECT_LT(errors.rotation_median_deg, 0.1);
}

// The one camera whose registered pose a test spoils, and the camera count when it happened.
struct SpoiledPose {
  std::int32_t image_id = -1;
  std::size_t cameras_at_override = 0;
};

// A pose override that, once four cameras are registered, gives the next registered camera the last
// registered camera's pose changed by spoil, once; it records which camera that was in *spoiled.
CameraPoseOverride spoilOnePose(SpoiledPose* spoiled, std::function<void(Pose&)> spoil) {
  return [spoiled, spoil = std::move(spoil)](std::int32_t image_id, const std::vector<RegisteredCamera>& cameras)
             -> std::optional<RegisteredCamera> {
    if (spoiled->image_id >= 0 || cameras.size() < 4U) {
      return std::nullopt;
    }
    spoiled->image_id = image_id;
    spoiled->cameras_at_override = cameras.size();
    RegisteredCamera wrong{image_id, cameras.back().pose};
    spoil(wrong.pose);
    return wrong;
  };
}

// A camera whose registered pose is replaced by a wrong one is rejected by the admission checks: the
// trial is rolled back, the warning names the camera, and a later round registers it properly.
TEST(IncrementalSfmEngine, RejectedCameraIsRolledBack) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(10, 400));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  IncrementalSfmConfig options = legacyOptions(1);
  options.admission_profile = AdmissionProfile::ProductionZedize;
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(options, {});
  SpoiledPose spoiled;
  engine_config.proof_camera_pose_override = spoilOnePose(&spoiled, [](Pose& pose) {
    pose[0] = 0.0;  // turned half a revolution about x
    pose[1] = 1.0;
    pose[2] = 0.0;
    pose[3] = 0.0;
  });
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
  ASSERT_GE(spoiled.image_id, 0);
  EXPECT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), 10U);
  const auto rejection = std::find_if(result.warnings.begin(), result.warnings.end(), [&](const std::string& warning) {
    return warning.rfind("WARN_REJECT_ADMISSION=", 0) == 0U &&
           warning.ends_with("_camera=" + std::to_string(spoiled.image_id));
  });
  EXPECT_NE(rejection, result.warnings.end());
  EXPECT_NE(log.text().find("[reconstruct-dataset] rollback to pre-trial state: " +
                            std::to_string(spoiled.cameras_at_override) + " cameras, "),
            std::string::npos);
  EXPECT_NE(log.text().find("[reconstruct-dataset] removed rejected img=" + std::to_string(spoiled.image_id)),
            std::string::npos);
  // Admitted cameras from the third on pass the pairwise check and report it.
  EXPECT_NE(log.text().find("[admission-pairwise] candidate="), std::string::npos);
  EXPECT_NE(log.text().find(" status=STRONG\n"), std::string::npos);
  const testing::PoseErrors errors = poseErrors(scene, result.cameras);
  EXPECT_LT(errors.rotation_median_deg, 0.2);
}

// A forced proof camera that is not among the round's candidates ends the round with a warning.
TEST(IncrementalSfmEngine, UnavailableForcedCameraEndsTheRound) {
  SyntheticSceneConfig config = ring(12, 300);
  config.camera_layout = testing::SyntheticCameraLayout::TwoClusters;
  const SyntheticScene scene = testing::makeSyntheticScene(config);
  const SyntheticSfmDataset data(scene);
  std::int32_t partner = -1;
  std::int32_t other_cluster = -1;
  for (std::int32_t image = 1; image < data.image_count; ++image) {
    const std::uint64_t shared = data.covisibility.raw_support.at(static_cast<std::uint64_t>(image));
    if (shared > 50U && partner < 0) {
      partner = image;
    }
    if (shared == 0U && other_cluster < 0) {
      other_cluster = image;
    }
  }
  ASSERT_GE(partner, 1);
  ASSERT_GE(other_cluster, 1);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, partner);
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(legacyOptions(1), {});
  engine_config.proof_forced_camera_ids = {other_cluster};
  LogCapture log;
  IncrementalSfmEngineResult engine;
  internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, partner), engine_config, engine);
  EXPECT_EQ(engine.cameras.size(), 2U);
  EXPECT_NE(std::find(engine.warnings.begin(), engine.warnings.end(),
                      "WARN_PROOF_FORCED_CAMERA_UNAVAILABLE=" + std::to_string(other_cluster)),
            engine.warnings.end());
  EXPECT_NE(log.text().find("[incremental-sfm-engine] proof_forced_camera_unavailable image_id=" +
                            std::to_string(other_cluster) + " round=0"),
            std::string::npos);
}

// Only the two seed images are allowed: nothing is left to register.
TEST(IncrementalSfmEngine, OnlySeedImagesAllowedStopsAtOnce) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(8, 200));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  IncrementalSfmConfig options = legacyOptions(1);
  options.allowed_image_ids = {0, 1};
  LogCapture log;
  const IncrementalSfmResult result = runIncrementalSfm(makeInput(data, seed, 0, 1), options);
  EXPECT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), 2U);
  EXPECT_EQ(result.rounds, 0);
  EXPECT_NE(log.text().find("[reconstruct-dataset] all allowed images registered; stopping"), std::string::npos);
  EXPECT_TRUE(result.final_ba_applied) << result.final_ba_reason;
}

// A bad dataset comes back with its validator's code; an invalid lifecycle or bad seed is refused.
TEST(IncrementalSfmEngine, RejectedInputs) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(6, 150));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  LogCapture log;
  {
    IncrementalSfmInput input = makeInput(data, seed, 0, 1);
    input.dataset.covisibility = nullptr;
    const IncrementalSfmResult result = runIncrementalSfm(input, legacyOptions(1));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.failure_reason, "MISSING_SFM_COVISIBILITY");
    EXPECT_TRUE(result.cameras.empty());
    EXPECT_EQ(result.final_rig_ba_reason, "NOT_REQUIRED");
  }
  {
    IncrementalSfmConfig options = legacyOptions(1);
    IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(options, {});
    engine_config.final_ba.bounded_track_lifecycle = static_cast<BoundedTrackLifecycle>(5);
    IncrementalSfmEngineResult engine;
    const IncrementalSfmResult result =
        internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
    EXPECT_EQ(result.failure_reason, "INVALID_BOUNDED_TRACK_LIFECYCLE");
    EXPECT_NE(log.text().find("action=stop_before_optimization"), std::string::npos);
  }
  {
    IncrementalSfmInput input = makeInput(data, seed, 1, 1);
    EXPECT_FALSE(halvestra::testing::assertCondition([&] { runIncrementalSfm(input, legacyOptions(1)); }).empty());
    IncrementalSfmInput single = makeInput(data, seed, 0, 1);
    single.seed_cameras.pop_back();
    EXPECT_FALSE(halvestra::testing::assertCondition([&] { runIncrementalSfm(single, legacyOptions(1)); }).empty());
  }
  {
    // A group with a trusted focal that the calibrations do not know.
    IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(1).config;
    options.camera_insertion_focal_sweep_excluded_group_ids = {0, 7};
    EXPECT_EQ(halvestra::testing::assertCondition(
                  [&] { runIncrementalSfm(makeInput(data, seed, 0, 1), options); }),
              "group != config.camera_insertion_calibrations.groups.cend()");
  }
}

// Tracks withheld from the dataset and offered as reactivation candidates come back once three cameras
// are registered: the clean ones are promoted with the next dense ids and points near the truth; the
// ones with corrupted observations stay pending.
TEST(IncrementalSfmEngine, OnlineReactivationPromotesOnlyConsistentWithheldTracks) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(12, 400));
  SyntheticSfmDataset data(scene);
  constexpr std::size_t kWithheld = 40;
  constexpr std::size_t kCorrupted = 10;
  ASSERT_GT(data.tracks.size(), 2 * kWithheld);
  // The last tracks leave the dataset, so the remaining ids stay dense.
  std::vector<FeatureTrack> withheld(data.tracks.end() - static_cast<std::ptrdiff_t>(kWithheld), data.tracks.end());
  data.tracks.resize(data.tracks.size() - kWithheld);
  data.covisibility = computeCovisibilityReport(data.tracks, static_cast<std::uint64_t>(data.image_count),
                                                CovisibilityStorage::Dense);
  const std::size_t kept_tracks = data.tracks.size();
  // The last few candidates take two observations from other points seen by the same images.
  std::vector<FeatureTrack> candidates;
  std::vector<std::vector<Observation>> clean_observations;
  for (std::size_t i = 0; i < withheld.size(); ++i) {
    FeatureTrack candidate = withheld[i];
    if (candidate.observations.size() < 5U) {
      continue;
    }
    if (i + kCorrupted >= withheld.size()) {
      for (const std::size_t o : {std::size_t{0}, candidate.observations.size() - 1U}) {
        Observation& observation = candidate.observations[o];
        const std::uint64_t own_keypoint = observation.keypoint_index;
        for (std::size_t t = (i * 37U) % kept_tracks; observation.keypoint_index == own_keypoint;
             t = (t + 1) % kept_tracks) {
          for (const Observation& other : data.tracks[t].observations) {
            if (other.image_index == observation.image_index) {
              observation.keypoint_index = other.keypoint_index;
            }
          }
        }
      }
    } else {
      clean_observations.push_back(candidate.observations);
    }
    candidates.push_back(candidate);
  }
  ASSERT_GE(clean_observations.size(), 10U);
  ASSERT_GE(candidates.size(), clean_observations.size() + 5U);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);

  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(legacyOptions(2), {});
  engine_config.proof_online_track_reactivation_candidates = candidates;
  // A bounded working set would swap the track list the promotions grow.
  engine_config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
  ASSERT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), 12U);
  EXPECT_NE(log.text().find(" online_reactivation=1 "), std::string::npos);
  EXPECT_NE(log.text().find(" geometry_graph_copied=1\n"), std::string::npos);
  // The first round with three registered cameras offers every candidate.
  EXPECT_NE(log.text().find("[online-track-reactivation] round=1 registered_cameras=3 input_pending=" +
                            std::to_string(candidates.size()) + " minimum_registered_observations=4 "),
            std::string::npos);
  EXPECT_EQ(log.text().find("[online-track-reactivation] round=0 "), std::string::npos);

  // Most clean candidates (a track needs four registered cameras first) and none of the corrupted ones,
  // with consecutive ids after the dataset's.
  EXPECT_GE(engine.reactivated_tracks.size(), clean_observations.size() * 3 / 4);
  std::vector<std::size_t> scene_point_of_track(kept_tracks + engine.reactivated_tracks.size());
  for (std::size_t t = 0; t < kept_tracks; ++t) {
    scene_point_of_track[t] = t;
  }
  for (std::size_t i = 0; i < engine.reactivated_tracks.size(); ++i) {
    const FeatureTrack& track = engine.reactivated_tracks[i];
    EXPECT_EQ(track.track_id, kept_tracks + i);
    const auto clean = std::find(clean_observations.begin(), clean_observations.end(), track.observations);
    ASSERT_NE(clean, clean_observations.end()) << "promoted a corrupted candidate: " << i;
    const auto source = std::find_if(withheld.begin(), withheld.end(), [&](const FeatureTrack& original) {
      return original.observations == track.observations;
    });
    scene_point_of_track[track.track_id] = static_cast<std::size_t>(source->track_id);
  }

  // The promoted points sit where the truth puts them once the reconstruction is aligned to it.
  std::vector<Point3> kept_estimated;
  std::vector<Point3> kept_truth;
  std::vector<const TriangulatedPoint*> promoted;
  for (const TriangulatedPoint& point : engine.points) {
    const auto id = static_cast<std::size_t>(point.track_id);
    ASSERT_LT(id, scene_point_of_track.size());
    if (id >= kept_tracks) {
      promoted.push_back(&point);
    } else {
      kept_estimated.push_back(Point3{point.x, point.y, point.z});
      kept_truth.push_back(scene.points[id]);
    }
  }
  ASSERT_EQ(promoted.size(), engine.reactivated_tracks.size());
  const std::optional<testing::SimilarityTransform> to_truth = testing::fitSimilarity(kept_estimated, kept_truth);
  ASSERT_TRUE(to_truth.has_value());
  double extent = 0.0;
  for (const Point3& truth : kept_truth) {
    extent = std::max(extent, std::hypot(truth[0], truth[1], truth[2]));
  }
  for (const TriangulatedPoint* point : promoted) {
    const Point3 aligned = to_truth->apply(Point3{point->x, point->y, point->z});
    const Point3& truth = scene.points[scene_point_of_track[static_cast<std::size_t>(point->track_id)]];
    EXPECT_LT(std::hypot(aligned[0] - truth[0], aligned[1] - truth[1], aligned[2] - truth[2]), 0.01 * extent)
        << "track " << point->track_id;
  }
}

// Reactivation needs dense canonical ids, at least three registered observations per candidate and a
// lifecycle that keeps the whole track list; a lifecycle that bounds the complete BAs' points runs with a
// typed rig only when insertion keeps its wide point evidence. The run wrapper already refuses the
// restricting lifecycles with a rig, so the rig rows call the engine itself.
TEST(IncrementalSfmEngine, OnlineReactivationRejectsUnsupportedSettings) {
  constexpr std::string_view kLifecycleCheck =
      "lifecycle_policy.valid && (!lifecycle_policy.bounds_complete_ba_mutable_point_state || "
      "(!online_track_reactivation && (config.rig_model == nullptr || config.rig_model->rigImageCount() == 0U || "
      "lifecycle_policy .retains_wide_camera_insertion_point_evidence)))";
  const SyntheticScene scene = testing::makeSyntheticScene(ring(6, 150));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  SyntheticSceneConfig rig_config = ring(4, 150);
  rig_config.rig_roles = {testing::SyntheticRigRole{0, testing::kIdentityPose},
                          testing::SyntheticRigRole{0, Pose{1.0, 0.0, 0.0, 0.0, 0.6, 0.0, 0.0}}};
  const SyntheticScene rig_scene = testing::makeSyntheticScene(rig_config);
  const SyntheticSfmDataset rig_data(rig_scene);
  ASSERT_GT(rig_data.rig_model.rigImageCount(), 0U);
  const testing::SyntheticSeed rig_seed = testing::syntheticTrueSeed(rig_scene, rig_data, 0, 2);
  LogCapture log;
  struct Case {
    const char* name;
    FeatureTrackIdLayout layout;
    std::int32_t minimum;                    // minimum registered observations of a reactivation candidate
    bool reactivation;                       // one reactivation candidate
    BoundedTrackLifecycle lifecycle;
    bool rig;                                // the two-role rig dataset, run by the engine itself
    std::string_view condition;              // the failed check; "" for any
  };
  const Case cases[] = {
      {"ordered ids", FeatureTrackIdLayout::OrderedOriginalIds, 4, true, BoundedTrackLifecycle::ReconcileEveryCompleteBa,
       false, ""},
      {"two observations", FeatureTrackIdLayout::DenseCanonical, 2, true,
       BoundedTrackLifecycle::ReconcileEveryCompleteBa, false, ""},
      {"bounded reactivation", FeatureTrackIdLayout::DenseCanonical, 4, true, BoundedTrackLifecycle::SelectedOnly, false,
       kLifecycleCheck},
      {"rig restore after final alignment", FeatureTrackIdLayout::DenseCanonical, 4, false,
       BoundedTrackLifecycle::RestoreAfterFinalAlignment, true, kLifecycleCheck},
      {"rig selected only", FeatureTrackIdLayout::DenseCanonical, 4, false, BoundedTrackLifecycle::SelectedOnly, true,
       kLifecycleCheck},
      {"rig wide insertion with reactivation", FeatureTrackIdLayout::DenseCanonical, 4, true,
       BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment, true, kLifecycleCheck},
      {"unknown lifecycle", FeatureTrackIdLayout::DenseCanonical, 4, false, static_cast<BoundedTrackLifecycle>(5),
       true, kLifecycleCheck},
  };
  for (const Case& c : cases) {
    const SyntheticSfmDataset& dataset = c.rig ? rig_data : data;
    IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(legacyOptions(1), {});
    if (c.reactivation) {
      engine_config.proof_online_track_reactivation_candidates = {dataset.tracks.back()};
    }
    engine_config.track_id_layout = c.layout;
    engine_config.proof_online_track_reactivation_minimum_registered_observations = c.minimum;
    engine_config.final_ba.bounded_track_lifecycle = c.lifecycle;
    std::string condition;
    if (c.rig) {
      const SfmDataset view = rig_data.dataset();
      engine_config.seed_image_a = 0;
      engine_config.seed_image_b = 2;
      engine_config.rig_model = &rig_data.rig_model;
      engine_config.camera_insertion_calibrations =
          makeCameraInsertionCalibrationState(*view.calibration_state, emptyIntrinsicsMask());
      condition = halvestra::testing::assertCondition([&] {
        IncrementalSfmEngineResult engine;
        runIncrementalSfmEngine(engine, view.image_count, rig_seed.cameras, rig_seed.points, *view.tracks,
                                *view.covisibility, *view.keypoints, *view.pinhole_calibrations,
                                *view.frame_calibrations, view.compatibility_intrinsics, engine_config);
      });
    } else {
      condition = halvestra::testing::assertCondition([&] {
        IncrementalSfmEngineResult engine;
        internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
      });
    }
    EXPECT_FALSE(condition.empty()) << c.name;
    if (!c.condition.empty()) {
      EXPECT_EQ(condition, c.condition) << c.name;
    }
  }
}

// The default profile inserts every camera of the ring through the unified bundle, as well as the legacy
// PnP does: every camera registered, one unified insertion line per accepted round, pose errors no
// larger than legacy's (up to a hair).
TEST(IncrementalSfmEngine, DefaultProfileRegistersTheRingNoWorseThanLegacyPnp) {
  constexpr int kCameras = 40;
  const SyntheticScene scene = testing::makeSyntheticScene(ring(kCameras, 600));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  const IncrementalSfmResult legacy = runIncrementalSfm(makeInput(data, seed, 0, 1), legacyOptions(2));
  ASSERT_TRUE(legacy.success) << legacy.failure_reason;
  const IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(2).config;
  ASSERT_EQ(options.camera_insertion_mode, CameraInsertionMode::UnifiedBundle);
  LogCapture log;
  const IncrementalSfmResult unified = runIncrementalSfm(makeInput(data, seed, 0, 1), options);
  ASSERT_TRUE(unified.success) << unified.failure_reason;
  EXPECT_EQ(unified.cameras.size(), static_cast<std::size_t>(kCameras));
  EXPECT_EQ(unified.rounds, kCameras - 2);
  EXPECT_TRUE(unified.final_ba_applied) << unified.final_ba_reason;
  const std::string text = log.text();
  std::size_t insertion_lines = 0;
  for (std::size_t at = text.find("[camera-insertion] mode=unified_bundle "); at != std::string::npos;
       at = text.find("[camera-insertion] mode=unified_bundle ", at + 1)) {
    ++insertion_lines;
  }
  EXPECT_EQ(insertion_lines, static_cast<std::size_t>(kCameras - 2));
  // Per round at most two screened candidates are reported, and one selected proposal per accepted camera.
  std::size_t candidate_lines = 0;
  for (std::size_t at = text.find("[camera-insertion] candidate="); at != std::string::npos;
       at = text.find("[camera-insertion] candidate=", at + 1)) {
    ++candidate_lines;
  }
  EXPECT_GE(candidate_lines, static_cast<std::size_t>(kCameras - 2));
  EXPECT_LE(candidate_lines, static_cast<std::size_t>(2 * (kCameras - 2)));
  std::size_t selected_proposals = 0;
  for (std::size_t at = text.find("[camera-insertion] candidate_proposal="); at != std::string::npos;
       at = text.find("[camera-insertion] candidate_proposal=", at + 1)) {
    selected_proposals += text.compare(text.find(" selected=", at), 12, " selected=1 ") == 0 ? 1U : 0U;
  }
  EXPECT_EQ(selected_proposals, static_cast<std::size_t>(kCameras - 2));
  EXPECT_NE(text.find("[camera-insertion] stage=existing_point_track_admission round=0 "
                      "policy=exclude_pnp_rejected_existing_tracks"),
            std::string::npos);
  EXPECT_EQ(text.find("UNIFIED_BUNDLE_INSERTION_UNAVAILABLE"), std::string::npos);
  const testing::PoseErrors legacy_errors = poseErrors(scene, legacy.cameras);
  const testing::PoseErrors unified_errors = poseErrors(scene, unified.cameras);
  ASSERT_TRUE(legacy_errors.aligned && unified_errors.aligned);
  EXPECT_LE(unified_errors.rotation_median_deg, legacy_errors.rotation_median_deg * 1.05 + 1e-3);
  EXPECT_LE(unified_errors.rotation_max_deg, legacy_errors.rotation_max_deg * 1.05 + 1e-3);
  EXPECT_LE(unified_errors.centre_rms, legacy_errors.centre_rms * 1.05 + 1e-4);
  EXPECT_LT(unified.final_median_reprojection_px, 1.0);
}

std::size_t countOccurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::size_t countNotes(const std::vector<std::string>& notes, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(notes.begin(), notes.end(), [&prefix](const std::string& note) {
    return note.rfind(prefix, 0) == 0U;
  }));
}

// With the neighbourhood bundle adjustment switched on, every unified insertion is refined together with
// its anchors before it is accepted: the whole ring registers, one adjustment per round, and the poses
// are no worse than without it.
TEST(IncrementalSfmEngine, NeighborhoodBaRefinesEveryUnifiedInsertion) {
  constexpr int kCameras = 16;
  const SyntheticScene scene = testing::makeSyntheticScene(ring(kCameras, 500));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  const IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(2).config;
  ASSERT_EQ(options.camera_insertion_mode, CameraInsertionMode::UnifiedBundle);
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(options, {});
  ASSERT_FALSE(engine_config.camera_insertion_neighborhood_ba);
  IncrementalSfmEngineResult plain_engine;
  const IncrementalSfmResult plain =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, plain_engine);
  ASSERT_TRUE(plain.success) << plain.failure_reason;
  EXPECT_EQ(countNotes(plain_engine.stage_notes, "unified_neighborhood_ba_r"), 0U);

  engine_config.camera_insertion_neighborhood_ba = true;
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult refined =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
  ASSERT_TRUE(refined.success) << refined.failure_reason;
  EXPECT_EQ(refined.cameras.size(), static_cast<std::size_t>(kCameras));
  EXPECT_EQ(refined.rounds, kCameras - 2);
  const std::string text = log.text();
  EXPECT_EQ(countNotes(engine.stage_notes, "unified_neighborhood_ba_r"), static_cast<std::size_t>(kCameras - 2));
  EXPECT_EQ(countOccurrences(text, "[camera-insertion] neighborhood_grouped_ba candidate="),
            static_cast<std::size_t>(kCameras - 2));
  EXPECT_EQ(countOccurrences(text, " success=1 gauge_anchor="), static_cast<std::size_t>(kCameras - 2));
  EXPECT_EQ(text.find("UNIFIED_NEIGHBORHOOD_BA:"), std::string::npos);
  // A snapshot backs every trial now that the adjustment can roll it back.
  for (const std::string& note : engine.stage_notes) {
    if (note.rfind("unified_neighborhood_ba_r", 0) == 0U) {
      EXPECT_TRUE(note.ends_with(" OK")) << note;
      EXPECT_NE(note.find(": anchors "), std::string::npos) << note;
    }
  }
  const testing::PoseErrors plain_errors = poseErrors(scene, plain.cameras);
  const testing::PoseErrors refined_errors = poseErrors(scene, refined.cameras);
  ASSERT_TRUE(plain_errors.aligned && refined_errors.aligned);
  EXPECT_LE(refined_errors.rotation_median_deg, plain_errors.rotation_median_deg * 1.05 + 1e-3);
  EXPECT_LE(refined_errors.rotation_max_deg, plain_errors.rotation_max_deg * 1.05 + 1e-3);
  EXPECT_LE(refined_errors.centre_rms, plain_errors.centre_rms * 1.05 + 1e-4);
}

// A neighbourhood adjustment that fails rolls the trial back and rejects the camera with the adjustment's
// reason: here the registered pose of one camera is replaced by one with a non-finite centre. The camera
// leaves the pool, and a later round registers it properly.
TEST(IncrementalSfmEngine, FailedNeighborhoodBaRejectsTheCamera) {
  constexpr int kCameras = 10;
  const SyntheticScene scene = testing::makeSyntheticScene(ring(kCameras, 400));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  const IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(2).config;
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(options, {});
  engine_config.camera_insertion_neighborhood_ba = true;
  SpoiledPose spoiled;
  engine_config.proof_camera_pose_override =
      spoilOnePose(&spoiled, [](Pose& pose) { pose[4] = std::numeric_limits<double>::quiet_NaN(); });
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult result =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
  ASSERT_GE(spoiled.image_id, 0);
  EXPECT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), static_cast<std::size_t>(kCameras));
  const std::string reason = "UNIFIED_NEIGHBORHOOD_BA:NONFINITE_NEIGHBORHOOD_CAMERA_POSE";
  EXPECT_NE(std::find(result.warnings.begin(), result.warnings.end(),
                      "WARN_REJECT_ADMISSION=" + reason + "_camera=" + std::to_string(spoiled.image_id)),
            result.warnings.end());
  const std::string text = log.text();
  EXPECT_EQ(countOccurrences(text, "[reconstruct-dataset] REJECT camera "), 1U);
  EXPECT_NE(text.find("[reconstruct-dataset] REJECT camera " + std::to_string(spoiled.image_id) + ": " + reason + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("[reconstruct-dataset] removed rejected img=" + std::to_string(spoiled.image_id)),
            std::string::npos);
  EXPECT_EQ(countOccurrences(text, " success=0 gauge_anchor="), 1U);
  // The rejected trial left nothing behind: the next trial starts from the same camera count, one adjustment
  // per accepted camera, and the poses match the truth.
  EXPECT_EQ(countOccurrences(text, "[reconstruct-dataset] trial img="), static_cast<std::size_t>(kCameras - 1));
  EXPECT_EQ(countOccurrences(text, " total=" + std::to_string(spoiled.cameras_at_override + 1) + "/"), 2U);
  EXPECT_EQ(countNotes(engine.stage_notes, "unified_neighborhood_ba_r"), static_cast<std::size_t>(kCameras - 2));
  for (const RegisteredCamera& camera : result.cameras) {
    EXPECT_TRUE(std::all_of(camera.pose.begin(), camera.pose.end(), [](double v) { return std::isfinite(v); }));
  }
  const testing::PoseErrors errors = poseErrors(scene, result.cameras);
  ASSERT_TRUE(errors.aligned);
  EXPECT_LT(errors.rotation_median_deg, 0.2);
}

// The shadow evaluation re-runs evidence, initializers and bundle proposals for the registered image of
// every attempt (or of the target image only) and hands them to the observer, without changing the run.
TEST(IncrementalSfmEngine, ShadowEvaluationChangesNothing) {
  constexpr int kCameras = 8;
  const SyntheticScene scene = testing::makeSyntheticScene(ring(kCameras, 400));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  const IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(2).config;
  IncrementalSfmEngineConfig engine_config = internal::makeIncrementalSfmEngineConfig(options, {});
  IncrementalSfmEngineResult plain_engine;
  const IncrementalSfmResult plain =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, plain_engine);
  ASSERT_TRUE(plain.success) << plain.failure_reason;

  engine_config.camera_insertion_shadow = true;
  engine_config.camera_insertion_shadow_bundle = true;
  std::vector<std::int32_t> shadowed;
  std::int32_t attempts = 0;
  engine_config.registration_attempt_observer = [&](const RegistrationAttemptRecord& record) {
    attempts += 1;
    if (!record.shadow_initializers.empty()) {
      EXPECT_EQ(record.shadow_evidence.candidate_image_id, record.result.image_id);
      EXPECT_TRUE(record.shadow_evidence.valid) << record.shadow_evidence.reason;
      shadowed.push_back(record.result.image_id);
    }
  };
  LogCapture log;
  IncrementalSfmEngineResult engine;
  const IncrementalSfmResult shadow =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, engine);
  ASSERT_TRUE(shadow.success) << shadow.failure_reason;
  EXPECT_EQ(static_cast<std::int32_t>(shadowed.size()), attempts);
  EXPECT_EQ(attempts, kCameras - 2);
  ASSERT_EQ(shadow.cameras.size(), plain.cameras.size());
  for (std::size_t i = 0; i < plain.cameras.size(); ++i) {
    EXPECT_EQ(shadow.cameras[i].image_id, plain.cameras[i].image_id);
    EXPECT_EQ(shadow.cameras[i].pose, plain.cameras[i].pose) << plain.cameras[i].image_id;
  }
  const std::string text = log.text();
  EXPECT_EQ(countOccurrences(text, " evidence_valid=1 "), static_cast<std::size_t>(kCameras - 2));
  EXPECT_EQ(countOccurrences(text, "[camera-insertion-shadow] candidate="),
            countOccurrences(text, " accepted_geometry_unchanged=1\n"));
  EXPECT_GE(countOccurrences(text, " refined_index="), static_cast<std::size_t>(kCameras - 2));
  // Per attempt: no fallback line (the fallback never ran), the adaptive line, the candidate lines, the
  // summary line, then the shadow lines.
  EXPECT_EQ(text.find("[camera-insertion-anchor-retriangulated-fallback]"), std::string::npos);
  EXPECT_EQ(countOccurrences(text, "[camera-insertion-adaptive] enabled="), static_cast<std::size_t>(attempts));
  EXPECT_EQ(countOccurrences(text, "[camera-insertion] mode=unified_bundle "), static_cast<std::size_t>(attempts));
  const std::size_t adaptive = text.find("[camera-insertion-adaptive] enabled=");
  const std::size_t candidate = text.find("[camera-insertion] candidate=", adaptive);
  const std::size_t summary = text.find("[camera-insertion] mode=unified_bundle ", candidate);
  const std::size_t shadow_line = text.find("[camera-insertion-shadow] candidate=", summary);
  ASSERT_NE(shadow_line, std::string::npos);
  EXPECT_LT(candidate, text.find("[camera-insertion] mode=unified_bundle "));
  EXPECT_EQ(text.find("[camera-insertion-shadow] candidate="), shadow_line);

  // A target image limits the evaluation to its own attempts.
  const std::int32_t target = shadowed.back();
  engine_config.camera_insertion_shadow_image = target;
  shadowed.clear();
  attempts = 0;
  IncrementalSfmEngineResult targeted_engine;
  const IncrementalSfmResult targeted =
      internal::runIncrementalSfmWithEngineConfig(makeInput(data, seed, 0, 1), engine_config, targeted_engine);
  ASSERT_TRUE(targeted.success) << targeted.failure_reason;
  EXPECT_EQ(shadowed, std::vector<std::int32_t>{target});
}

// The native bundle-adjustment back end reaches the verdict of Ceres on a small ring: the final bundle
// adjustment is applied with both, and the registered poses agree.
TEST(IncrementalSfmEngine, NativeCompleteBaReachesTheCeresVerdict) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(6, 300));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  IncrementalSfmConfig options = legacyOptions(1);
  LogCapture log;
  const IncrementalSfmResult ceres = runIncrementalSfm(makeInput(data, seed, 0, 1), options);
  options.complete_ba_backend = ba::BaBackendKind::Native;
  const IncrementalSfmResult native = runIncrementalSfm(makeInput(data, seed, 0, 1), options);
  ASSERT_TRUE(ceres.success) << ceres.failure_reason;
  EXPECT_EQ(native.success, ceres.success) << native.failure_reason << "\n" << log.text();
  EXPECT_EQ(native.final_ba_applied, ceres.final_ba_applied) << native.final_ba_reason;
  EXPECT_EQ(native.final_ba_reason, ceres.final_ba_reason);
  ASSERT_EQ(native.cameras.size(), ceres.cameras.size());
  for (std::size_t i = 0; i < ceres.cameras.size(); ++i) {
    EXPECT_EQ(native.cameras[i].image_id, ceres.cameras[i].image_id);
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_NEAR(native.cameras[i].pose[k], ceres.cameras[i].pose[k], 1e-4) << "camera " << i << " value " << k;
    }
  }
}

// Cameras 8 to 11 of a twelve-camera ring carry a second lens whose focal starts 1.21 times too long.
// With the initial focal declared established, the first camera of that group is inserted by a focal
// sweep, whose winning rung (1.1^-2) is applied in the insertion transaction.
TEST(IncrementalSfmEngine, FocalSweepAppliesTheRightRungToANewGroup) {
  SyntheticSceneConfig config = ring(12, 500);
  config.lenses = {testing::SyntheticLens{}, testing::SyntheticLens{}};
  config.camera_lens = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  SyntheticScene scene = testing::makeSyntheticScene(config);
  scene.nominal_calibrations[1].f *= 1.21;
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  IncrementalSfmConfig options = makeStandaloneQualityIncrementalSfmExecutionProfile(2).config;
  options.camera_insertion_initial_focal_established = true;
  LogCapture log;
  const IncrementalSfmResult result = runIncrementalSfm(makeInput(data, seed, 0, 1), options);
  const std::string text = log.text();
  ASSERT_TRUE(result.success) << result.failure_reason;
  EXPECT_EQ(result.cameras.size(), 12U);
  const std::size_t selected = text.find("[camera-insertion-focal-sweep] SELECTED ");
  ASSERT_NE(selected, std::string::npos) << text;
  EXPECT_NE(text.find(" group_id=1 exponent=-2 ", selected), std::string::npos)
      << text.substr(selected, text.find('\n', selected) - selected);
  const std::size_t apply = text.find("[camera-insertion-focal-sweep] TRIAL_APPLY round=");
  ASSERT_NE(apply, std::string::npos);
  EXPECT_EQ(text.find("[camera-insertion-focal-sweep] TRIAL_APPLY", apply + 1), std::string::npos);  // once
  const std::size_t focal = text.find(" group_id=1 focal=", apply);
  ASSERT_NE(focal, std::string::npos);
  const std::size_t arrow = text.find("->", focal);
  ASSERT_NE(arrow, std::string::npos);
  const double applied = std::stod(text.substr(arrow + 2));
  EXPECT_NEAR(applied / scene.lens_calibrations[1].f, 1.0, 1e-3);
  // Ladder-like without a neighbourhood adjustment: nothing can roll back, no snapshot is taken.
  EXPECT_NE(text.find(" rollback_authority=not_required seed=2391\n", apply), std::string::npos);
  // The final calibration of group 1 stays at the truth.
  for (const SfmCalibrationGroup& group : result.calibration_state.groups) {
    if (group.group_id == 1) {
      EXPECT_NEAR(group.calibration.f / scene.lens_calibrations[1].f, 1.0, 0.01);
    }
  }
}

// Outcomes of the final bundle adjustment on a run that registers nothing beyond the seed: a seed of two
// points gives the adjustment no factors; a scout trial (final bundle adjustment disabled) succeeds
// without final-BA warnings.
TEST(IncrementalSfmEngine, FinalBaOutcomesDecideTheRunsSuccess) {
  const SyntheticScene scene = testing::makeSyntheticScene(ring(6, 150));
  const SyntheticSfmDataset data(scene);
  const testing::SyntheticSeed seed = testing::syntheticTrueSeed(scene, data, 0, 1);
  testing::SyntheticSeed two_points = seed;
  two_points.points.resize(2);
  IncrementalSfmConfig options = legacyOptions(1);
  options.allowed_image_ids = {0, 1};
  LogCapture log;
  const IncrementalSfmResult no_factors = runIncrementalSfm(makeInput(data, two_points, 0, 1), options);
  EXPECT_FALSE(no_factors.success);
  EXPECT_EQ(no_factors.failure_reason, "MANDATORY_FINAL_BA_NO_ACTIVE_FACTORS");
  EXPECT_EQ(no_factors.cameras.size(), 2U);

  options.final_ba_mandatory = false;
  const IncrementalSfmResult trial = runIncrementalSfm(makeInput(data, two_points, 0, 1), options);
  EXPECT_TRUE(trial.success) << trial.failure_reason;
  EXPECT_EQ(trial.final_ba_reason, "CONFIG_DISABLED");
  for (const std::string& warning : trial.warnings) {
    EXPECT_EQ(warning.find("FINAL_BA"), std::string::npos) << warning;
  }
}

// The success rule over crafted engine results, in its order of precedence. A mandatory run none of
// whose complete bundle adjustments was applied fails with its own code instead of publishing
// unadjusted poses; one applied periodic adjustment is enough.
TEST(IncrementalSfm, RunFailureReasons) {
  IncrementalSfmEngineResult engine;
  engine.cameras.resize(3);
  engine.final_ba.attempted = true;
  engine.final_ba.rolled_back = true;
  engine.final_ba.reason = "STAGE_COST_INCREASED";
  EXPECT_EQ(internal::incrementalRunFailureReason(engine, true), "MANDATORY_FINAL_BA_NOT_APPLIED:STAGE_COST_INCREASED");
  EXPECT_EQ(internal::incrementalRunFailureReason(engine, false), "");
  engine.periodic_complete_ba_reports.resize(2);
  engine.periodic_complete_ba_reports[1].applied = true;
  EXPECT_EQ(internal::incrementalRunFailureReason(engine, true), "");
  engine.final_ba.reason = "NO_ACTIVE_FACTORS";
  EXPECT_EQ(internal::incrementalRunFailureReason(engine, true), "MANDATORY_FINAL_BA_NO_ACTIVE_FACTORS");
  engine.final_rig_ba_required = true;
  engine.final_rig_ba_reason = "REQUIRED_FINAL_RIG_BA_NOT_ATTEMPTED";
  EXPECT_EQ(internal::incrementalRunFailureReason(engine, true),
            "REQUIRED_FINAL_RIG_BA_NOT_APPLIED:REQUIRED_FINAL_RIG_BA_NOT_ATTEMPTED");
  engine.cameras.resize(1);
  EXPECT_EQ(internal::incrementalRunFailureReason(engine, true), "INCREMENTAL_ENGINE_FAILED");
  engine = IncrementalSfmEngineResult{};
  engine.cameras.resize(2);
  engine.stall_recovery_complete_ba_reports.resize(1);
  engine.stall_recovery_complete_ba_reports[0].applied = true;
  EXPECT_EQ(internal::incrementalRunFailureReason(engine, true), "");
}

TEST(IncrementalSfm, TrackHashIgnoresOrder) {
  std::vector<FeatureTrack> tracks(3);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    tracks[i].track_id = i;
    tracks[i].observations = {{i, 2 * i}, {i + 1, 7}, {i + 3, 1}};
  }
  const std::uint64_t hash = trackObservationCanonicalHash(tracks);
  std::vector<FeatureTrack> shuffled = {tracks[2], tracks[0], tracks[1]};
  std::reverse(shuffled[1].observations.begin(), shuffled[1].observations.end());
  EXPECT_EQ(trackObservationCanonicalHash(shuffled), hash);
  shuffled[0].observations[0].keypoint_index += 1;
  EXPECT_NE(trackObservationCanonicalHash(shuffled), hash);
  EXPECT_EQ(trackObservationCanonicalHash({}), 1469598103934665603ULL);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

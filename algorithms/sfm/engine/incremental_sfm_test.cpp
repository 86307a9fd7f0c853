#include "algorithms/sfm/engine/incremental_sfm.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/sfm/engine/incremental_sfm_engine.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using internal::makeIncrementalSfmEngineConfig;

IncrementalSfmEngineConfig engineFor(const IncrementalSfmConfig& config) {
  return makeIncrementalSfmEngineConfig(config, IncrementalSfmEngineConfig{});
}

TEST(IncrementalSfmConfigTest, StandaloneQualityProfileForTwentyFourThreads) {
  const IncrementalSfmExecutionProfile profile = makeStandaloneQualityIncrementalSfmExecutionProfile(24);
  EXPECT_EQ(profile.name, "standalone_quality_v5");
  EXPECT_EQ(profile.config.total_thread_budget, 24);
  EXPECT_EQ(profile.config.solver_threads, 16);
  EXPECT_EQ(profile.config.candidate_ba_solver_threads, 1);
  EXPECT_EQ(profile.config.camera_insertion_mode, CameraInsertionMode::UnifiedBundle);
  EXPECT_EQ(profile.config.admission_profile, AdmissionProfile::LadderLike);
  EXPECT_STREQ(cameraInsertionPoseModeName(static_cast<std::int32_t>(profile.config.camera_insertion_mode)),
               "unified_bundle");
  EXPECT_STREQ(admissionProfileName(profile.config.admission_profile), "ladder_like");

  const IncrementalSfmEngineConfig engine = engineFor(profile.config);
  EXPECT_EQ(engine.total_thread_budget, 24U);
  EXPECT_EQ(engine.ba_total_thread_budget, 16U);
  EXPECT_EQ(engine.maximum_ba_solver_threads, 1);
  EXPECT_EQ(engine.intermediate_ba_solver_num_threads, 16);
  EXPECT_EQ(engine.final_ba.solver_threads, 16);
  EXPECT_EQ(engine.rig_ba.solver_threads, 16);
  EXPECT_EQ(engine.camera_insertion_cheap_evidence_workers, 24U);
  EXPECT_EQ(engine.camera_insertion_mode, CameraInsertionMode::UnifiedBundle);
  EXPECT_EQ(engine.admission_profile, AdmissionProfile::LadderLike);
  EXPECT_EQ(engine.final_ba.ba_backend, ba::BaBackendKind::Ceres);
  EXPECT_EQ(engine.final_ba.requested_linear_solver, ba::BaLinearSolverKind::DenseSchur);
  EXPECT_EQ(engine.final_ba.required_intrinsics, core8IntrinsicsMask());
  EXPECT_EQ(engine.final_ba.final_ba_intrinsics_policy, FinalBaIntrinsicsPolicy::Core8);
  EXPECT_EQ(engine.camera_insertion_maximum_initializer_candidates, 2);
  EXPECT_EQ(engine.camera_insertion_maximum_bundle_candidates, 1);
  EXPECT_EQ(engine.camera_insertion_bundle_max_iterations, 10);
  EXPECT_TRUE(engine.camera_insertion_adaptive_bundle.enabled);
  EXPECT_EQ(engine.camera_insertion_adaptive_bundle.minimum_factor_observations, 100000U);
  EXPECT_EQ(engine.camera_insertion_adaptive_bundle.minimum_existing_points, 1000);
  EXPECT_FALSE(engine.anchor_retriangulated_pnp);
  EXPECT_FALSE(engine.final_ba.held_out_enabled);
  EXPECT_TRUE(engine.use_retained_points_after_failed_retriangulation);
  EXPECT_EQ(engine.final_ba.target_projections_per_camera, 4000);
  EXPECT_EQ(engine.periodic_full_ba_camera_interval, 180);
  EXPECT_EQ(engine.periodic_full_ba_minimum_additions, 180);
  EXPECT_EQ(engine.periodic_full_ba_max_remaining_images, 30);
  EXPECT_EQ(engine.final_ba.bounded_track_lifecycle, BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment);
}

TEST(IncrementalSfmConfigTest, ProfileThreadBudgets) {
  struct Case {
    std::int32_t budget;
    std::int32_t solver_threads;
  };
  for (const Case c : {Case{1, 1}, Case{8, 8}, Case{16, 16}, Case{20, 16}, Case{64, 16}}) {
    const IncrementalSfmExecutionProfile profile = makeStandaloneQualityIncrementalSfmExecutionProfile(c.budget);
    EXPECT_EQ(profile.config.solver_threads, c.solver_threads) << c.budget;
    EXPECT_EQ(profile.config.candidate_ba_solver_threads, 1) << c.budget;
    EXPECT_NO_THROW(engineFor(profile.config)) << c.budget;
  }
  EXPECT_THROW(makeStandaloneQualityIncrementalSfmExecutionProfile(0), RuntimeAssertError);
  EXPECT_THROW(makeStandaloneQualityIncrementalSfmExecutionProfile(-3), RuntimeAssertError);
}

TEST(IncrementalSfmConfigTest, ThreadFallbacksAndClamps) {
  IncrementalSfmConfig config;
  config.total_thread_budget = 8;
  config.solver_threads = 6;
  config.camera_insertion_cheap_evidence_workers = 24;
  IncrementalSfmEngineConfig engine = engineFor(config);
  EXPECT_EQ(engine.camera_insertion_cheap_evidence_workers, 8U);
  EXPECT_EQ(engine.intermediate_ba_solver_num_threads, 6);
  EXPECT_EQ(engine.final_ba.solver_threads, 6);
  EXPECT_EQ(engine.rig_ba.solver_threads, 6);

  config.intermediate_ba_solver_threads = 3;
  config.final_ba_solver_threads = 5;
  config.camera_insertion_cheap_evidence_workers = 2;
  engine = engineFor(config);
  EXPECT_EQ(engine.intermediate_ba_solver_num_threads, 3);
  EXPECT_EQ(engine.final_ba.solver_threads, 5);
  EXPECT_EQ(engine.rig_ba.solver_threads, 5);
  EXPECT_EQ(engine.camera_insertion_cheap_evidence_workers, 2U);
}

TEST(IncrementalSfmConfigTest, RequiredIntrinsicsChooseThePolicy) {
  IncrementalSfmConfig config;
  config.final_ba_required_intrinsics = emptyIntrinsicsMask();
  IncrementalSfmEngineConfig engine = engineFor(config);
  EXPECT_EQ(engine.final_ba.final_ba_intrinsics_policy, FinalBaIntrinsicsPolicy::Fixed);
  EXPECT_STREQ(finalBaIntrinsicsPolicyName(engine.final_ba.final_ba_intrinsics_policy), "fixed");
  EXPECT_TRUE(selectedIntrinsicsIndices(engine.final_ba.required_intrinsics).empty());
  config.final_ba_required_intrinsics = focalOnlyIntrinsicsMask();
  engine = engineFor(config);
  EXPECT_EQ(engine.final_ba.final_ba_intrinsics_policy, FinalBaIntrinsicsPolicy::Core8);
  EXPECT_EQ(engine.final_ba.required_intrinsics, focalOnlyIntrinsicsMask());
}

TEST(IncrementalSfmConfigTest, EveryBadOptionRaises) {
  const std::vector<std::pair<const char*, std::function<void(IncrementalSfmConfig&)>>> cases = {
      {"total budget 0", [](IncrementalSfmConfig& c) { c.total_thread_budget = 0; }},
      {"solver threads 0", [](IncrementalSfmConfig& c) { c.solver_threads = 0; }},
      {"solver threads above budget", [](IncrementalSfmConfig& c) { c.solver_threads = 2; }},
      {"candidate threads 0", [](IncrementalSfmConfig& c) { c.candidate_ba_solver_threads = 0; }},
      {"candidate threads above budget", [](IncrementalSfmConfig& c) { c.candidate_ba_solver_threads = 2; }},
      {"intermediate threads -1", [](IncrementalSfmConfig& c) { c.intermediate_ba_solver_threads = -1; }},
      {"final threads -1", [](IncrementalSfmConfig& c) { c.final_ba_solver_threads = -1; }},
      {"cheap workers 0", [](IncrementalSfmConfig& c) { c.camera_insertion_cheap_evidence_workers = 0; }},
      {"initializer candidates 0",
       [](IncrementalSfmConfig& c) { c.camera_insertion_maximum_initializer_candidates = 0; }},
      {"bundle candidates 0", [](IncrementalSfmConfig& c) { c.camera_insertion_maximum_bundle_candidates = 0; }},
      {"bundle iterations 0", [](IncrementalSfmConfig& c) { c.camera_insertion_bundle_max_iterations = 0; }},
      {"excluded ids descending",
       [](IncrementalSfmConfig& c) { c.camera_insertion_focal_sweep_excluded_group_ids = {3, 1}; }},
      {"excluded ids repeated",
       [](IncrementalSfmConfig& c) { c.camera_insertion_focal_sweep_excluded_group_ids = {1, 2, 2}; }},
      {"adaptive factor observations 0",
       [](IncrementalSfmConfig& c) { c.camera_insertion_adaptive_bundle.minimum_factor_observations = 0; }},
      {"adaptive existing points 0",
       [](IncrementalSfmConfig& c) { c.camera_insertion_adaptive_bundle.minimum_existing_points = 0; }},
      {"stall cycles -1", [](IncrementalSfmConfig& c) { c.stall_recovery_full_ba_cycles = -1; }},
      {"dense schur cameras -1",
       [](IncrementalSfmConfig& c) { c.complete_ba_dense_schur_maximum_independent_cameras = -1; }},
      {"target projections -1", [](IncrementalSfmConfig& c) { c.target_projections_per_camera = -1; }},
      {"camera interval -1", [](IncrementalSfmConfig& c) { c.complete_ba_camera_interval = -1; }},
      {"minimum additions -1", [](IncrementalSfmConfig& c) { c.minimum_camera_additions_before_complete_ba = -1; }},
      {"remaining images -1", [](IncrementalSfmConfig& c) { c.maximum_remaining_images_before_final_ba = -1; }},
      {"geometry iterations 0", [](IncrementalSfmConfig& c) { c.complete_ba_geometry_max_iterations = 0; }},
      {"intrinsics iterations 0", [](IncrementalSfmConfig& c) { c.complete_ba_intrinsics_max_iterations = 0; }},
      {"focal continuation 0", [](IncrementalSfmConfig& c) { c.complete_ba_focal_continuation_max_iterations = 0; }},
  };
  for (const auto& [name, spoil] : cases) {
    IncrementalSfmConfig config;
    spoil(config);
    EXPECT_THROW(engineFor(config), RuntimeAssertError) << name;
  }
  // The same values that pass: an empty or ascending exclusion list, a disabled adaptive bundle with zeros.
  IncrementalSfmConfig config;
  config.camera_insertion_focal_sweep_excluded_group_ids = {1, 4, 9};
  config.camera_insertion_adaptive_bundle = {false, 0, 0};
  const IncrementalSfmEngineConfig engine = engineFor(config);
  EXPECT_EQ(engine.camera_insertion_focal_sweep_excluded_group_ids, (std::vector<std::int32_t>{1, 4, 9}));
  EXPECT_FALSE(engine.camera_insertion_adaptive_bundle.enabled);
}

TEST(IncrementalSfmConfigTest, DefaultsAndFieldsNoOptionSets) {
  const IncrementalSfmEngineConfig defaults;
  EXPECT_EQ(defaults.final_ba.bounded_track_lifecycle, BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment);
  EXPECT_EQ(IncrementalFinalBaConfig{}.bounded_track_lifecycle, BoundedTrackLifecycle::ReconcileEveryCompleteBa);
  EXPECT_EQ(defaults.periodic_full_ba_camera_interval, 60);
  EXPECT_EQ(defaults.camera_insertion_seed, 2391U);
  EXPECT_EQ(defaults.final_ba.held_out_seed, 2391U);
  EXPECT_EQ(defaults.camera_insertion_mode, CameraInsertionMode::LegacyPnp);
  EXPECT_EQ(defaults.admission_profile, AdmissionProfile::ProductionZedize);
  EXPECT_EQ(defaults.final_ba.geometry_iterations, 30);
  EXPECT_EQ(defaults.final_ba.initial_gate_px, 100.0);
  EXPECT_EQ(defaults.rig_ba.max_iterations, 30);
  EXPECT_TRUE(defaults.rig_ba.all_images_variable);
  EXPECT_EQ(defaults.rig_model, nullptr);
  EXPECT_FALSE(defaults.step_callback);

  // Fields that no option sets keep what the incoming configuration holds.
  IncrementalSfmEngineConfig incoming;
  incoming.camera_insertion_seed = 77;
  incoming.seed_image_a = 3;
  incoming.final_ba.huber_delta_px = 1.5;
  incoming.rig_ba.max_iterations = 9;
  const IncrementalSfmEngineConfig engine = makeIncrementalSfmEngineConfig(IncrementalSfmConfig{}, incoming);
  EXPECT_EQ(engine.camera_insertion_seed, 77U);
  EXPECT_EQ(engine.seed_image_a, 3);
  EXPECT_EQ(engine.final_ba.huber_delta_px, 1.5);
  EXPECT_EQ(engine.rig_ba.max_iterations, 9);
  // Option defaults replace the engine's own.
  EXPECT_EQ(engine.periodic_full_ba_camera_interval, 180);
  EXPECT_TRUE(engine.singleton_track_filter);
  EXPECT_TRUE(engine.exclude_pnp_rejected_existing_tracks_from_insertion);
  EXPECT_EQ(engine.final_ba.geometry_iterations, 20);

  EXPECT_STREQ(boundedTrackLifecycleName(BoundedTrackLifecycle::SelectedOnly), "selected_only");
  EXPECT_STREQ(boundedTrackLifecycleName(static_cast<BoundedTrackLifecycle>(4)), "unknown");
  EXPECT_STREQ(admissionProfileName(static_cast<AdmissionProfile>(2)), "unknown");
  EXPECT_STREQ(baControlTrackRankingName(BaControlTrackRanking::ThreeViewResponse), "three_view_response");
  EXPECT_STREQ(baControlTrackRankingName(static_cast<BaControlTrackRanking>(5)), "invalid");
}

TEST(IncrementalSfmConfigTest, TheStepCallbackIsComposedFromProgressAndSnapshot) {
  const std::vector<RegisteredCamera> cameras(3);
  const std::vector<TriangulatedPoint> points(5);
  const CameraInsertionCalibrationState calibrations;
  IncrementalSfmStepDiagnostic step;
  step.annotation = "ignored";

  IncrementalSfmConfig config;
  EXPECT_FALSE(engineFor(config).step_callback);
  // Without either option the incoming callback stays.
  IncrementalSfmEngineConfig incoming;
  incoming.step_callback = [](const auto&, const auto&, const auto&, const auto&) { return std::string("kept"); };
  const IncrementalSfmEngineConfig kept = makeIncrementalSfmEngineConfig(config, incoming);
  EXPECT_EQ(kept.step_callback(step, cameras, points, calibrations), "kept");

  std::vector<std::string> calls;
  config.progress_callback = [&](std::int32_t count) { calls.push_back("progress " + std::to_string(count)); };
  IncrementalSfmEngineConfig engine = engineFor(config);
  ASSERT_TRUE(engine.step_callback);
  EXPECT_EQ(engine.step_callback(step, cameras, points, calibrations), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"progress 3"}));

  calls.clear();
  config.reconstruction_snapshot_callback = [&](const std::vector<RegisteredCamera>& c,
                                                const std::vector<TriangulatedPoint>& p,
                                                const CameraInsertionCalibrationState&) {
    calls.push_back("snapshot " + std::to_string(c.size()) + " " + std::to_string(p.size()));
  };
  engine = makeIncrementalSfmEngineConfig(config, incoming);
  EXPECT_EQ(engine.step_callback(step, cameras, points, calibrations), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"snapshot 3 5", "progress 3"}));
}

TEST(IncrementalSfmConfigTest, TemporalEvidenceIsSharedNotCopied) {
  // The directory's record belongs to the temporal adapter; an owner of another type stands in for its
  // storage, which is all that sharing looks at.
  const auto storage = std::make_shared<int>(0);
  IncrementalSfmConfig config;
  config.camera_insertion_temporal_evidence = {std::shared_ptr<const TrackMomentDirectory>(storage, nullptr), 2};
  EXPECT_EQ(storage.use_count(), 2);
  const IncrementalSfmEngineConfig engine = engineFor(config);
  EXPECT_EQ(engine.camera_insertion_temporal_evidence.moment_count, 2);
  const IncrementalSfmEngineConfig copy = engine;
  EXPECT_EQ(storage.use_count(), 4);
  IncrementalSfmEngineConfig replaced = copy;
  replaced = makeIncrementalSfmEngineConfig(IncrementalSfmConfig{}, replaced);  // the previous one is released
  EXPECT_EQ(replaced.camera_insertion_temporal_evidence.track_moments, nullptr);
  EXPECT_EQ(storage.use_count(), 4);
}

TEST(IncrementalSfmStepDiagnosticTest, FreshRecordAndPnpRatio) {
  IncrementalSfmStepDiagnostic step;
  EXPECT_EQ(step.image_id, -1);
  EXPECT_EQ(step.pnp_correspondences, -1);
  EXPECT_EQ(step.pnp_inlier_ratio, -1.0);
  EXPECT_EQ(step.registration_source, "independent_pnp");
  EXPECT_EQ(step.pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(step.rig_id, -1);
  step.setPnpCounts(0, 0);  // a propagated capture: zero counts, ratio left unset
  EXPECT_EQ(step.pnp_inlier_ratio, -1.0);
  step.setPnpCounts(80, -1);
  EXPECT_EQ(step.pnp_inlier_ratio, -1.0);
  step.setPnpCounts(80, 60);
  EXPECT_EQ(step.pnp_inlier_ratio, 0.75);
}

// --- The structural check of bundle-adjustment candidates ------------------------------------------------

struct BaCandidateFixture {
  CameraInsertionCalibrationState calibrations;
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  ba::StagedBaResult candidate;

  BaCandidateFixture() {
    for (const std::int32_t id : {7, 2}) {
      CameraInsertionCalibrationGroup group;
      group.group_id = id;
      group.calibration.width = 640;
      group.calibration.height = 480;
      group.calibration.f = 500.0;
      calibrations.groups.push_back(group);
    }
    cameras = {RegisteredCamera{4, {1, 0, 0, 0, 0, 0, 0}}, RegisteredCamera{1, {1, 0, 0, 0, 1, 0, 0}}};
    points.resize(3);
    points[0].track_id = 10;
    points[1].track_id = 3;
    points[2].track_id = 12;
    candidate.success = true;
    candidate.optimized_cameras = cameras;
    candidate.optimized_points = points;
    candidate.optimized_frame_calibration_groups = {calibrations.groups[1], calibrations.groups[0]};  // reordered
  }

  bool valid() const { return isStructurallyValidBaCandidate(calibrations, cameras, points, candidate); }
};

TEST(StructuralBaCandidateTest, EveryRejectionComesFromACraftedCandidate) {
  EXPECT_TRUE(BaCandidateFixture().valid());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<const char*, std::function<void(ba::StagedBaResult&)>>> cases = {
      {"failed", [](ba::StagedBaResult& c) { c.success = false; }},
      {"cameras reordered",
       [](ba::StagedBaResult& c) { std::swap(c.optimized_cameras[0], c.optimized_cameras[1]); }},
      {"camera missing", [](ba::StagedBaResult& c) { c.optimized_cameras.pop_back(); }},
      {"points reordered", [](ba::StagedBaResult& c) { std::swap(c.optimized_points[0], c.optimized_points[2]); }},
      {"extra point", [](ba::StagedBaResult& c) { c.optimized_points.push_back(c.optimized_points[0]); }},
      {"duplicate group",
       [](ba::StagedBaResult& c) {
         c.optimized_frame_calibration_groups.push_back(c.optimized_frame_calibration_groups[0]);
       }},
      {"other group id", [](ba::StagedBaResult& c) { c.optimized_frame_calibration_groups[0].group_id = 5; }},
      {"pose NaN", [nan](ba::StagedBaResult& c) { c.optimized_cameras[1].pose[5] = nan; }},
      {"point infinite",
       [](ba::StagedBaResult& c) { c.optimized_points[1].z = std::numeric_limits<double>::infinity(); }},
      {"group width 0", [](ba::StagedBaResult& c) { c.optimized_frame_calibration_groups[1].calibration.width = 0; }},
      {"group p4 NaN", [nan](ba::StagedBaResult& c) { c.optimized_frame_calibration_groups[0].calibration.p4 = nan; }},
  };
  for (const auto& [name, spoil] : cases) {
    BaCandidateFixture fixture;
    spoil(fixture.candidate);
    EXPECT_FALSE(fixture.valid()) << name;
  }
  // Moved cameras and points with the same ids stay valid.
  BaCandidateFixture moved;
  moved.candidate.optimized_cameras[0].pose[4] = 3.0;
  moved.candidate.optimized_points[2].x = -8.0;
  EXPECT_TRUE(moved.valid());
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

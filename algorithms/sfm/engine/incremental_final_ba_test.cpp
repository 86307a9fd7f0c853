#include "algorithms/sfm/engine/incremental_final_ba.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/sfm/ba/held_out_track_hash.h"
#include "algorithms/sfm/engine/testing/final_ba_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using testing::ConsoleCapture;
using testing::lineStartingWith;
using testing::SyntheticReconstruction;

// --- Name tables, report line and the small algorithms -----------------------------------------------

TEST(IncrementalFinalBaNames, TriggerNames) {
  EXPECT_STREQ(completeBaTriggerName(IncrementalBaTrigger::CalibrationScout), "calibration_scout");
  EXPECT_STREQ(completeBaTriggerName(IncrementalBaTrigger::Periodic), "periodic");
  EXPECT_STREQ(completeBaTriggerName(IncrementalBaTrigger::StallRecovery), "stall_recovery");
  EXPECT_STREQ(completeBaTriggerName(IncrementalBaTrigger::Final), "final");
  EXPECT_STREQ(completeBaTriggerName(static_cast<IncrementalBaTrigger>(4)), "unknown");
  EXPECT_STREQ(finalBaIntrinsicsPolicyName(FinalBaIntrinsicsPolicy::Core8), "core8");
  EXPECT_STREQ(boundedTrackLifecycleName(static_cast<BoundedTrackLifecycle>(4)), "unknown");
  EXPECT_FALSE(expandBaModeFlags(static_cast<BoundedTrackLifecycle>(4)).valid);
}

TEST(IncrementalFinalBaNames, DefaultReportLine) {
  ConsoleCapture capture;
  logIncrementalFinalBaResult(IncrementalFinalBaReport{});
  const std::string line = lineStartingWith(capture.text(), "[incremental-final-ba] RESULT");
  ASSERT_FALSE(line.empty());
  for (const char* expected :
       {" trigger=final ", " enabled=1 ", " target_projections_per_camera=4000 ", " cost=-1->-1 ",
        " seed_baseline=-1->-1 ", " camera_center_p95_movement=-1 ", " final_median_reprojection_px=-1 ",
        " held_out_median_px=-1->-1 ", " bounded_track_lifecycle=reconcile_every_complete_ba ",
        " requested_linear_solver=sparse_schur ", " passive_retriangulation_points=0/0 ", " elapsed_ms=0"}) {
    EXPECT_NE(line.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(line.find("seed=2391"), std::string::npos);
}

TEST(IncrementalFinalBaSupport, DeterministicPercentile) {
  EXPECT_EQ(deterministicPercentile({5.0, 1.0, 3.0}, 0.95), 3.0);
  EXPECT_EQ(deterministicPercentile({5.0, 1.0, 3.0}, 1.5), 5.0);
  EXPECT_EQ(deterministicPercentile({5.0, 1.0, 3.0}, -1.0), 1.0);
  EXPECT_EQ(deterministicPercentile({}, 0.5), 0.0);
  EXPECT_THROW(deterministicPercentile({1.0}, std::numeric_limits<double>::quiet_NaN()), RuntimeAssertError);
}

TEST(IncrementalFinalBaSupport, CostComparison) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(costNotIncreased(100.0, 100.00000005));
  EXPECT_FALSE(costNotIncreased(0.0, 2e-9));
  EXPECT_TRUE(costNotIncreased(0.0, 1e-9));
  EXPECT_FALSE(costNotIncreased(nan, 1.0));
  EXPECT_FALSE(costNotIncreased(1.0, nan));
}

TEST(IncrementalFinalBaSupport, DenseSchurSelection) {
  using ba::BaBackendKind;
  using ba::BaLinearSolverKind;
  struct Case {
    BaBackendKind backend;
    BaLinearSolverKind requested;
    std::int32_t cameras;
    std::int32_t maximum;
    BaLinearSolverKind effective;
    bool selected;
  };
  const Case cases[] = {
      {BaBackendKind::Ceres, BaLinearSolverKind::SparseSchur, 50, 50, BaLinearSolverKind::DenseSchur, true},
      {BaBackendKind::Ceres, BaLinearSolverKind::SparseSchur, 51, 50, BaLinearSolverKind::SparseSchur, false},
      {BaBackendKind::Ceres, BaLinearSolverKind::SparseSchur, 1, 0, BaLinearSolverKind::SparseSchur, false},
      {BaBackendKind::Ceres, BaLinearSolverKind::DenseQr, 5, 50, BaLinearSolverKind::DenseQr, false},
      {BaBackendKind::Native, BaLinearSolverKind::SparseSchur, 5, 50, BaLinearSolverKind::SparseSchur, false},
      // The native back end runs its own Schur elimination whatever the request names.
      {BaBackendKind::Native, BaLinearSolverKind::DenseSchur, 5, 50, BaLinearSolverKind::SparseSchur, false},
      {BaBackendKind::Native, BaLinearSolverKind::DenseQr, 60, 50, BaLinearSolverKind::SparseSchur, false},
  };
  for (const Case& c : cases) {
    const DenseSchurSelection selection = denseSchurSelection(c.backend, c.requested, c.cameras, c.maximum);
    EXPECT_EQ(selection.effective, c.effective) << c.cameras << " " << c.maximum;
    EXPECT_EQ(selection.bounded_dense_schur_selected, c.selected) << c.cameras << " " << c.maximum;
  }
}

TriangulatedPoint pointOf(std::int32_t track, double x) {
  TriangulatedPoint point;
  point.track_id = track;
  point.x = x;
  return point;
}

TEST(IncrementalFinalBaSupport, RetriangulationLifecycleMerge) {
  std::unordered_set<std::int32_t> stale{2, 7, 9};
  const std::vector<TriangulatedPoint> merged = mergeRetriangulationLifecycle(
      {pointOf(1, 1.0), pointOf(2, 2.0), pointOf(3, 3.0)}, {pointOf(7, 70.0), pointOf(2, 20.0)}, {2, 3}, &stale);
  ASSERT_EQ(merged.size(), 4U);
  EXPECT_EQ(merged[0], pointOf(1, 1.0));
  EXPECT_EQ(merged[1], pointOf(2, 20.0));
  EXPECT_EQ(merged[2], pointOf(3, 3.0));
  EXPECT_EQ(merged[3], pointOf(7, 70.0));
  EXPECT_EQ(stale, (std::unordered_set<std::int32_t>{3, 9}));
  EXPECT_THROW(mergeRetriangulationLifecycle({}, {pointOf(1, 0.0), pointOf(1, 0.0)}, {}, &stale), RuntimeAssertError);
  EXPECT_THROW(mergeRetriangulationLifecycle({}, {}, {}, nullptr), RuntimeAssertError);
}

TEST(IncrementalFinalBaSupport, IdLists) {
  std::vector<std::int32_t> ids{5, 3, 5, 9};
  retainCanonicalTrackIds(&ids, {3, 5});
  EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 5}));
  EXPECT_THROW(retainCanonicalTrackIds(nullptr, {}), RuntimeAssertError);
  EXPECT_EQ(sortedIdsOfSet({4, 1, 3}), (std::vector<std::int32_t>{1, 3, 4}));
  RegisteredCamera a;
  a.image_id = 7;
  RegisteredCamera b;
  b.image_id = 2;
  b.pose = {1.0, 0.0, 0.0, 0.0, 3.0, 4.0, 0.0};
  EXPECT_EQ(registeredImageIds({a, b}), (std::vector<std::int32_t>{7, 2}));
  EXPECT_EQ(seedCameraBaseline({a, b}, 7, 2), 5.0);
  EXPECT_EQ(seedCameraBaseline({a, b}, 7, 3), -1.0);
}

TEST(IncrementalFinalBaSupport, Movement) {
  RegisteredCamera before;
  before.image_id = 1;
  RegisteredCamera after = before;
  after.pose = {-1.0, 0.0, 0.0, 0.0, 0.0, 3.0, 4.0};  // same rotation, opposite sign
  RegisteredCamera only_after;
  only_after.image_id = 2;
  only_after.pose[4] = 100.0;
  IncrementalFinalBaReport report;
  measureFinalBaMovement({before}, {pointOf(1, 0.0), pointOf(1, 50.0)}, {after, only_after},
                         {pointOf(1, 2.0), pointOf(3, 9.0)}, &report);
  EXPECT_EQ(report.camera_center_p95_movement, 5.0);
  EXPECT_EQ(report.camera_rotation_p95_movement_deg, 0.0);
  EXPECT_EQ(report.point_p95_movement, 2.0);  // the first point of track 1 is the one compared
  measureFinalBaMovement({}, {}, {after}, {}, &report);
  EXPECT_EQ(report.camera_center_p95_movement, 0.0);
  EXPECT_EQ(report.point_p95_movement, 0.0);
  EXPECT_THROW(measureFinalBaMovement({}, {}, {}, {}, nullptr), RuntimeAssertError);
}

TEST(IncrementalFinalBaGates, FirstFailingGateNamesTheRollBack) {
  FinalBaGates all;
  all.proposal_success = all.camera_ids_preserved = all.point_ids_preserved = all.calibration_group_ids_preserved =
      all.finite_state = all.finite_nonnegative_cost = all.stage_local_nonincreasing_cost = all.baseline_preserved =
          all.fixed_calibration_preserved = all.active_factor_graph = true;
  EXPECT_EQ(finalBaRollbackReason(all, "x"), "");
  struct Case {
    bool FinalBaGates::*gate;
    const char* reason;
  };
  const Case cases[] = {
      {&FinalBaGates::active_factor_graph, "NO_ACTIVE_FACTORS"},
      {&FinalBaGates::proposal_success, "SOLVER_FAILED:STAGE0_SOLVER_SOLUTION_UNUSABLE"},
      {&FinalBaGates::camera_ids_preserved, "CAMERA_IDS_CHANGED"},
      {&FinalBaGates::point_ids_preserved, "POINT_IDS_CHANGED"},
      {&FinalBaGates::calibration_group_ids_preserved, "CALIBRATION_GROUP_IDS_CHANGED"},
      {&FinalBaGates::finite_state, "NONFINITE_STATE"},
      {&FinalBaGates::finite_nonnegative_cost, "INVALID_COST"},
      {&FinalBaGates::stage_local_nonincreasing_cost, "STAGE_COST_INCREASED"},
      {&FinalBaGates::baseline_preserved, "GAUGE_BASELINE_CHANGED"},
      {&FinalBaGates::fixed_calibration_preserved, "FIXED_CALIBRATION_CHANGED"},
  };
  // Each gate alone names itself; failing it together with every later gate still names it first.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FinalBaGates one = all;
    one.*(cases[i].gate) = false;
    EXPECT_EQ(finalBaRollbackReason(one, "STAGE0_SOLVER_SOLUTION_UNUSABLE"), cases[i].reason);
    FinalBaGates tail = all;
    for (std::size_t j = i; j < std::size(cases); ++j) {
      tail.*(cases[j].gate) = false;
    }
    EXPECT_EQ(finalBaRollbackReason(tail, "STAGE0_SOLVER_SOLUTION_UNUSABLE"), cases[i].reason);
  }
}

ba::StagedBaStageResult stageWith(double initial, double final_cost, bool usable, bool rejected) {
  ba::StagedBaStageResult stage;
  stage.initial_cost = initial;
  stage.final_cost = final_cost;
  stage.solution_usable = usable;
  stage.rejected = rejected;
  return stage;
}

TEST(IncrementalFinalBaGates, StageWhoseOwnCostRoseFailsTheStageGate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(stageLocalCostNotIncreased({stageWith(10.0, 5.0, true, false), stageWith(5.0, 5.0, true, false)}));
  EXPECT_FALSE(stageLocalCostNotIncreased({stageWith(10.0, 5.0, true, false), stageWith(5.0, 6.0, true, false)}));
  // Rejected and unusable stages were rolled back inside the staged solve and do not count.
  EXPECT_TRUE(stageLocalCostNotIncreased({stageWith(10.0, 5.0, true, false), stageWith(5.0, 60.0, true, true),
                                          stageWith(5.0, 70.0, false, false)}));
  EXPECT_FALSE(stageLocalCostNotIncreased({stageWith(10.0, nan, true, false)}));
  EXPECT_FALSE(stageLocalCostNotIncreased({stageWith(1.0, 0.5, false, false)}));  // no usable stage
  EXPECT_FALSE(stageLocalCostNotIncreased({}));
}

// --- The stage ----------------------------------------------------------------------------------------

class IncrementalFinalBaStage : public ::testing::Test {
 protected:
  // A wide lens whose images the points fill out to the corners by default: the core8 stage frees a
  // group's calibration only with observations far out in every quadrant. A narrow lens looking at a
  // small ball of points gives no such evidence.
  static SyntheticReconstruction perturbed(double noise, double focal_scale, int cameras = 12, bool wide = true) {
    testing::SyntheticSceneConfig config = testing::orbitScene(cameras, 300, noise, 41);
    config.nominal_focal_scale = focal_scale;
    if (wide) {
      config.field_of_view_degrees = 100.0;
      config.scene_radius = 8.0;
    }
    const testing::SyntheticScene scene = testing::makeSyntheticScene(config);
    testing::SyntheticPerturbation perturbation;
    perturbation.rotation_degrees = 1.0;
    perturbation.centre_sigma = 0.05;
    perturbation.point_sigma = 0.05;
    perturbation.focal_scale = focal_scale;
    perturbation.exact_cameras = {0, 1};
    focal_ = scene.lens_calibrations[0].f;
    return testing::makeSyntheticReconstruction(scene, testing::perturbScene(scene, perturbation));
  }

  static IncrementalFinalBaConfig config() {
    IncrementalFinalBaConfig config;
    config.geometry_iterations = 50;
    config.intrinsics_iterations = 50;
    return config;
  }

  IncrementalFinalBaReport run(SyntheticReconstruction& state, const IncrementalFinalBaConfig& options,
                               const std::unordered_set<std::int32_t>& stale = {}) {
    ConsoleCapture capture;
    IncrementalFinalBaReport report;
    runIncrementalFinalBa(report, &state.cameras, &state.points, &state.calibrations, state.data->tracks,
                          state.data->keypoints, 0, 1, options, stale, false, IncrementalBaTrigger::Final, 12, 60);
    log_ = capture.text();
    staged_log_ = capture.errors();
    return report;
  }

  static void expectUnchanged(const SyntheticReconstruction& before, const SyntheticReconstruction& after) {
    EXPECT_EQ(before.cameras, after.cameras);
    EXPECT_EQ(before.points, after.points);
    EXPECT_EQ(before.calibrations.groups, after.calibrations.groups);
    EXPECT_EQ(before.calibrations.group_by_image, after.calibrations.group_by_image);
  }

  static SyntheticReconstruction copyOf(const SyntheticReconstruction& state) {
    SyntheticReconstruction copy;
    copy.cameras = state.cameras;
    copy.points = state.points;
    copy.calibrations = state.calibrations;
    return copy;
  }

  static inline double focal_ = 0.0;
  std::string log_;         // the stage's own lines (standard output)
  std::string staged_log_;  // the staged adjustment's lines (standard error)
};

TEST_F(IncrementalFinalBaStage, PerturbedReconstructionIsApplied) {
  SyntheticReconstruction state = perturbed(0.5, 1.05);
  const IncrementalFinalBaReport report = run(state, config());
  EXPECT_EQ(report.state, "APPLIED") << report.reason;
  EXPECT_TRUE(report.applied);
  EXPECT_TRUE(report.solver_success);
  EXPECT_TRUE(report.intrinsics_stage_applied);
  EXPECT_EQ(report.reason, "ALL_INTERNAL_GATES_PASSED");
  EXPECT_LT(report.final_median_reprojection_px, 0.6);
  ASSERT_EQ(state.calibrations.groups.size(), 1U);
  EXPECT_LT(std::abs(state.calibrations.groups[0].calibration.f / focal_ - 1.0), 0.005)
      << state.calibrations.groups[0].calibration.f << " vs " << focal_;
  EXPECT_EQ(report.cameras, 12);
  EXPECT_EQ(report.points, 300);
  EXPECT_EQ(report.tracks, 300);
  EXPECT_EQ(report.calibration_groups, 1);
  EXPECT_GT(report.camera_rotation_p95_movement_deg, 0.1);
  EXPECT_EQ(report.requested_free_dimensions, "f,cx,cy,k1,k2,k3,p1,p2");
  EXPECT_EQ(report.direct_ba_variable_points.size(), 300U);
  EXPECT_EQ(report.final_ba_verified_points.size(), 300U);
  EXPECT_FALSE(lineStartingWith(log_, "[incremental-final-ba] START trigger=final").empty());
  EXPECT_FALSE(lineStartingWith(log_, "[incremental-final-ba] GATES").empty());
  EXPECT_FALSE(lineStartingWith(log_, "[incremental-final-ba] RESULT trigger=final").empty());
}

TEST_F(IncrementalFinalBaStage, ForcedFailuresRollBackBitIdentical) {
  struct Case {
    const char* name;
    void (*spoil)(SyntheticReconstruction&, IncrementalFinalBaConfig&);
    const char* reason_prefix;
  };
  const Case cases[] = {
      {"duplicate group",
       [](SyntheticReconstruction& state, IncrementalFinalBaConfig&) {
         state.calibrations.groups.push_back(state.calibrations.groups.front());
       },
       "DUPLICATE_CALIBRATION_GROUP"},
      {"camera without group",
       [](SyntheticReconstruction& state, IncrementalFinalBaConfig&) { state.calibrations.group_by_image.erase(5); },
       "INCOMPLETE_CALIBRATION_OWNERSHIP"},
      {"failing solve",  // seed A off the identity pose: the staged solve refuses its gauge, no stage is usable
       [](SyntheticReconstruction& state, IncrementalFinalBaConfig&) { state.cameras[0].pose[4] = 0.5; },
       "NO_ACTIVE_FACTORS"},
      {"failing control selection",
       [](SyntheticReconstruction& state, IncrementalFinalBaConfig&) {
         state.calibrations.groups[0].calibration.width = 0;
       },
       "CONTROL_SELECTION_FAILED:"},
  };
  for (const Case& c : cases) {
    SyntheticReconstruction state = perturbed(0.5, 1.05);
    IncrementalFinalBaConfig options = config();
    c.spoil(state, options);
    const SyntheticReconstruction before = copyOf(state);
    const IncrementalFinalBaReport report = run(state, options);
    EXPECT_EQ(report.state, "ROLLED_BACK") << c.name;
    EXPECT_TRUE(report.rolled_back) << c.name;
    EXPECT_FALSE(report.applied) << c.name;
    EXPECT_EQ(report.reason.rfind(c.reason_prefix, 0), 0U) << c.name << ": " << report.reason;
    expectUnchanged(before, state);
    EXPECT_FALSE(lineStartingWith(log_, "[incremental-final-ba] RESULT").empty()) << c.name;
  }
}

// The native back end reports its solve like Ceres does, so a small scene reaches the same verdict with
// the same poses whichever back end solves it.
TEST_F(IncrementalFinalBaStage, NativeBackEndReachesTheCeresVerdict) {
  SyntheticReconstruction by_ceres = perturbed(0.5, 1.05, 6);
  SyntheticReconstruction by_native = perturbed(0.5, 1.05, 6);
  IncrementalFinalBaConfig options = config();
  options.requested_linear_solver = ba::BaLinearSolverKind::DenseSchur;  // the engine's default request
  options.ba_backend = ba::BaBackendKind::Ceres;
  const IncrementalFinalBaReport ceres = run(by_ceres, options);
  options.ba_backend = ba::BaBackendKind::Native;
  const IncrementalFinalBaReport native = run(by_native, options);
  ASSERT_EQ(ceres.state, "APPLIED") << ceres.reason;
  EXPECT_EQ(native.state, ceres.state) << native.reason << "\n" << log_;
  EXPECT_EQ(native.reason, ceres.reason);
  EXPECT_TRUE(native.solver_success);
  EXPECT_GT(native.final_active_observations, 0);
  EXPECT_EQ(native.final_active_observations, ceres.final_active_observations);
  ASSERT_EQ(by_native.cameras.size(), by_ceres.cameras.size());
  for (std::size_t i = 0; i < by_ceres.cameras.size(); ++i) {
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_NEAR(by_native.cameras[i].pose[k], by_ceres.cameras[i].pose[k], 1e-4) << "camera " << i << " value " << k;
    }
  }
}

TEST_F(IncrementalFinalBaStage, DisabledStageSkips) {
  SyntheticReconstruction state = perturbed(0.0, 1.0);
  const SyntheticReconstruction before = copyOf(state);
  IncrementalFinalBaConfig options = config();
  options.enabled = false;
  const IncrementalFinalBaReport report = run(state, options);
  EXPECT_EQ(report.state, "SKIPPED_DISABLED");
  EXPECT_EQ(report.reason, "CONFIG_DISABLED");
  EXPECT_FALSE(report.attempted);
  EXPECT_EQ(report.elapsed_ms, 0.0);
  EXPECT_TRUE(lineStartingWith(log_, "[incremental-final-ba] START").empty());
  expectUnchanged(before, state);
}

TEST_F(IncrementalFinalBaStage, Core8WithoutCalibrationEvidenceKeepsTheCalibration) {
  // Default options: the staged pass-through only lets soft calibration bounds warn; it does not lift
  // the evidence rule, so a narrow view of a small ball of points cannot move the calibration.
  SyntheticReconstruction state = perturbed(0.5, 1.0, 12, false);
  const auto groups_before = state.calibrations.groups;
  const IncrementalFinalBaReport report = run(state, config());
  EXPECT_EQ(report.state, "APPLIED") << report.reason;
  EXPECT_EQ(report.requested_free_dimensions, "f,cx,cy,k1,k2,k3,p1,p2");
  EXPECT_EQ(state.calibrations.groups, groups_before);
  EXPECT_NE(staged_log_.find("g0:frozen_insufficient_evidence"), std::string::npos);
  EXPECT_EQ(staged_log_.find("PROOF_ONLY_EXPLICIT_MASK_BYPASSED_GROUP_EVIDENCE"), std::string::npos);
  EXPECT_NE(lineStartingWith(staged_log_, "[staged-ba:active-config]").find(" accept_unbounded_calibration=1 "),
            std::string::npos);

  // With the wide lens the same options refine the calibration.
  SyntheticReconstruction wide = perturbed(0.5, 1.0);
  const auto wide_before = wide.calibrations.groups;
  EXPECT_EQ(run(wide, config()).state, "APPLIED");
  EXPECT_NE(wide.calibrations.groups, wide_before);
  EXPECT_EQ(staged_log_.find("g0:frozen_insufficient_evidence"), std::string::npos);

  IncrementalFinalBaConfig strict = config();
  strict.staged_ba_pass_through = false;
  SyntheticReconstruction again = perturbed(0.5, 1.0);
  run(again, strict);
  EXPECT_NE(lineStartingWith(staged_log_, "[staged-ba:active-config]").find(" accept_unbounded_calibration=0 "),
            std::string::npos);
}

TEST_F(IncrementalFinalBaStage, FixedPolicyKeepsCalibrationBits) {
  SyntheticReconstruction state = perturbed(0.5, 1.0);
  const auto groups_before = state.calibrations.groups;
  IncrementalFinalBaConfig options = config();
  options.final_ba_intrinsics_policy = FinalBaIntrinsicsPolicy::Fixed;
  const IncrementalFinalBaReport report = run(state, options);
  EXPECT_EQ(report.state, "APPLIED") << report.reason;
  EXPECT_EQ(report.requested_free_dimensions, "none");
  EXPECT_FALSE(report.intrinsics_stage_attempted);
  EXPECT_EQ(state.calibrations.groups, groups_before);
}

TEST_F(IncrementalFinalBaStage, DenseSchurBoundAndLinearSolverLine) {
  SyntheticReconstruction state = perturbed(0.5, 1.0);
  IncrementalFinalBaConfig options = config();
  options.dense_schur_maximum_independent_cameras = 12;
  const IncrementalFinalBaReport report = run(state, options);
  EXPECT_TRUE(report.bounded_dense_schur_selected);
  EXPECT_EQ(report.effective_linear_solver, ba::BaLinearSolverKind::DenseSchur);
  EXPECT_NE(lineStartingWith(log_, "[incremental-final-ba] START")
                .find(" linear_solver_policy=bounded_small_independent_complete_ba "),
            std::string::npos);
}

TEST_F(IncrementalFinalBaStage, UnselectedTracksAreRetriangulatedPassively) {
  SyntheticReconstruction state = perturbed(0.5, 1.0);
  IncrementalFinalBaConfig options = config();
  options.target_projections_per_camera = 40;
  options.bounded_track_lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa;
  const IncrementalFinalBaReport report = run(state, options);
  ASSERT_EQ(report.state, "APPLIED") << report.reason;
  EXPECT_TRUE(report.control_selection_applied);
  EXPECT_LT(report.control_selection_tracks_after, report.control_selection_tracks_before);
  EXPECT_EQ(report.passive_retriangulation_tracks, 300 - report.control_selection_tracks_after);
  EXPECT_EQ(report.passive_retriangulation_replaced_points + report.passive_retriangulation_retained_points,
            report.passive_retriangulation_tracks);
  EXPECT_GT(report.passive_retriangulation_replaced_points, report.passive_retriangulation_tracks * 9 / 10);
  EXPECT_TRUE(report.control_selection_selected_track_ids.empty());  // not a bounding lifecycle
  EXPECT_EQ(report.final_ba_verified_points.size(),
            static_cast<std::size_t>(report.control_selection_tracks_after +
                                     report.passive_retriangulation_replaced_points));
  EXPECT_FALSE(lineStartingWith(log_, "[incremental-final-ba] CONTROL_SELECTION trigger=final domain=full").empty());
}

TEST_F(IncrementalFinalBaStage, BoundingLifecycleDefersPassiveTracks) {
  SyntheticReconstruction state = perturbed(0.5, 1.0);
  const std::vector<TriangulatedPoint> points_before = state.points;
  IncrementalFinalBaConfig options = config();
  options.target_projections_per_camera = 40;
  options.bounded_track_lifecycle = BoundedTrackLifecycle::RestoreAfterFinalAlignment;
  const IncrementalFinalBaReport report = run(state, options);
  ASSERT_EQ(report.state, "APPLIED") << report.reason;
  EXPECT_EQ(report.passive_retriangulation_tracks, 0);
  EXPECT_EQ(report.control_selection_selected_track_ids.size(),
            static_cast<std::size_t>(report.control_selection_tracks_after));
  EXPECT_NE(lineStartingWith(log_, "[incremental-final-ba] PASSIVE_RETRIANGULATION")
                .find(" action=defer_or_discard_until_terminal_policy"),
            std::string::npos);
  // The passive points are the ones the solve returned: it leaves points without factors alone.
  const std::unordered_set<std::int32_t> selected(report.control_selection_selected_track_ids.begin(),
                                                  report.control_selection_selected_track_ids.end());
  for (std::size_t i = 0; i < state.points.size(); ++i) {
    if (selected.count(state.points[i].track_id) == 0U) {
      EXPECT_EQ(state.points[i].x, points_before[i].x);
    }
  }
}

// --- Held-out gates and selectors ------------------------------------------------------------------------

TEST(IncrementalFinalBaHeldOut, StrongP95ParetoRule) {
  IncrementalFinalBaConfig config;  // strong p95 ratio 0.95, median allowance 1.02
  HeldOutProposalEvaluation evaluation;
  evaluation.reason = "HELD_OUT_MEDIAN_NOT_IMPROVED";
  evaluation.baseline_median = 1.0;
  evaluation.baseline_p95 = 2.0;
  evaluation.candidate_median = 1.01;
  evaluation.candidate_p95 = 1.8;
  EXPECT_TRUE(heldOutStrongP95ParetoPass(evaluation, config));
  struct Case {
    const char* name;
    void (*change)(HeldOutProposalEvaluation*);
  };
  const Case failing[] = {
      {"another reason", [](HeldOutProposalEvaluation* e) { e->reason = "HELD_OUT_P95_NOT_IMPROVED"; }},
      {"accepted", [](HeldOutProposalEvaluation* e) { e->accepted = true; }},
      {"zero baseline median", [](HeldOutProposalEvaluation* e) { e->baseline_median = 0.0; }},
      {"zero baseline p95", [](HeldOutProposalEvaluation* e) { e->baseline_p95 = 0.0; }},
      {"median at the allowance", [](HeldOutProposalEvaluation* e) { e->candidate_median = 1.02; }},
      {"p95 at the ratio", [](HeldOutProposalEvaluation* e) { e->candidate_p95 = 1.9; }},
  };
  for (const Case& c : failing) {
    HeldOutProposalEvaluation changed = evaluation;
    c.change(&changed);
    EXPECT_FALSE(heldOutStrongP95ParetoPass(changed, config)) << c.name;
  }
  const HeldOutAcceptanceThresholds thresholds = finalBaHeldOutThresholds(config);
  EXPECT_EQ(thresholds.maximum_median_reprojection_ratio, config.held_out_max_median_ratio);
  EXPECT_EQ(thresholds.maximum_numerical_failures_ratio, config.held_out_max_numerical_failure_ratio);
  EXPECT_TRUE(heldOutTriangulationConfig().locate_first_camera_by_image);
}

HeldOutProposalEvaluation evaluationWith(bool accepted, const char* reason, double median_ratio, double p95_ratio) {
  HeldOutProposalEvaluation evaluation;
  evaluation.accepted = accepted;
  evaluation.reason = reason;
  evaluation.baseline_median = 1.0;
  evaluation.baseline_p95 = 2.0;
  evaluation.candidate_median = median_ratio;
  evaluation.candidate_p95 = 2.0 * p95_ratio;
  evaluation.median_ratio = median_ratio;
  evaluation.p95_ratio = p95_ratio;
  return evaluation;
}

TEST(IncrementalFinalBaHeldOut, SelectorVerdicts) {
  const IncrementalFinalBaConfig config;
  struct Case {
    const char* name;
    HeldOutProposalEvaluation evaluation;
    HeldOutSelectorVerdict (*judge)(const HeldOutProposalEvaluation&, const IncrementalFinalBaConfig&);
    bool selected;
    const char* reason;
  };
  const Case cases[] = {
      {"shadow accepted", evaluationWith(true, "", 0.5, 0.5), heldOutShadowVerdict, true, "ALL_HELD_OUT_GATES_PASSED"},
      {"shadow pareto", evaluationWith(false, "HELD_OUT_MEDIAN_NOT_IMPROVED", 1.01, 0.9), heldOutShadowVerdict, true,
       "STRONG_P95_PARETO_PASS"},
      {"shadow rejected", evaluationWith(false, "HELD_OUT_P95_NOT_IMPROVED", 0.5, 1.5), heldOutShadowVerdict, false,
       "HELD_OUT_P95_NOT_IMPROVED"},
      {"refit with gain", evaluationWith(true, "", 0.97, 0.99), refitSelectorVerdict, true,
       "THREE_SIGMA_REFIT_SELECTED"},
      {"refit gain on p95 only", evaluationWith(true, "", 0.99, 0.98), refitSelectorVerdict, true,
       "THREE_SIGMA_REFIT_SELECTED"},
      {"refit below two percent", evaluationWith(true, "", 0.985, 0.99), refitSelectorVerdict, false,
       "ONE_PASS_BASELINE_SELECTED:INSUFFICIENT_HELD_OUT_GAIN"},
      {"refit pareto", evaluationWith(false, "HELD_OUT_MEDIAN_NOT_IMPROVED", 1.01, 0.9), refitSelectorVerdict, true,
       "THREE_SIGMA_REFIT_SELECTED_STRONG_P95_PARETO"},
      {"refit rejected", evaluationWith(false, "FEWER_HELD_OUT_VALID_TRACKS", 0.5, 0.5), refitSelectorVerdict, false,
       "ONE_PASS_BASELINE_SELECTED:FEWER_HELD_OUT_VALID_TRACKS"},
      {"core8 accepted", evaluationWith(true, "", 0.8, 1.04), core8SelectorVerdict, true, "CORE8_SELECTED_OVER_FIXED"},
      {"core8 pareto", evaluationWith(false, "HELD_OUT_MEDIAN_NOT_IMPROVED", 0.95, 0.9), core8SelectorVerdict, true,
       "CORE8_SELECTED_OVER_FIXED_STRONG_P95_PARETO"},
      {"fixed wins", evaluationWith(false, "HELD_OUT_MEDIAN_NOT_IMPROVED", 1.5, 0.9), core8SelectorVerdict, false,
       "FIXED_SELECTED_OVER_CORE8:HELD_OUT_MEDIAN_NOT_IMPROVED"},
  };
  for (const Case& c : cases) {
    const HeldOutSelectorVerdict verdict = c.judge(c.evaluation, config);
    EXPECT_EQ(verdict.selected, c.selected) << c.name;
    EXPECT_EQ(verdict.reason, c.reason) << c.name;
  }
  // With a zero baseline median the Pareto rule never passes.
  HeldOutProposalEvaluation zero = evaluationWith(false, "HELD_OUT_MEDIAN_NOT_IMPROVED", 0.0, 0.5);
  zero.baseline_median = 0.0;
  EXPECT_FALSE(refitSelectorVerdict(zero, config).pareto);
}

IncrementalFinalBaConfig heldOutConfig() {
  IncrementalFinalBaConfig config;
  config.geometry_iterations = 50;
  config.intrinsics_iterations = 50;
  config.held_out_enabled = true;
  return config;
}

class IncrementalFinalBaHeldOutStage : public IncrementalFinalBaStage {
 protected:
  IncrementalFinalBaReport runWith(SyntheticReconstruction& state, const IncrementalFinalBaConfig& options,
                                   IncrementalBaTrigger trigger) {
    ConsoleCapture capture;
    IncrementalFinalBaReport report;
    runIncrementalFinalBa(report, &state.cameras, &state.points, &state.calibrations, state.data->tracks,
                          state.data->keypoints, 0, 1, options, {}, false, trigger, 12, 60);
    log_ = capture.text();
    return report;
  }
};

TEST_F(IncrementalFinalBaHeldOutStage, ShadowGatePassesOnCleanDataAndTheFullSolveIsApplied) {
  SyntheticReconstruction state = perturbed(0.5, 1.05);
  const IncrementalFinalBaReport report = runWith(state, heldOutConfig(), IncrementalBaTrigger::Periodic);
  EXPECT_EQ(report.state, "APPLIED") << report.reason << " " << report.held_out_reason;
  EXPECT_EQ(report.reason, "ALL_INTERNAL_AND_HELD_OUT_GATES_PASSED");
  EXPECT_TRUE(report.held_out_enabled);
  EXPECT_TRUE(report.held_out_attempted);
  EXPECT_TRUE(report.held_out_accepted);
  EXPECT_EQ(report.held_out_reason, "ALL_HELD_OUT_GATES_PASSED");
  EXPECT_TRUE(report.held_out_full_refit_applied);
  EXPECT_EQ(report.training_tracks + report.held_out_tracks, report.tracks);
  EXPECT_GE(report.held_out_tracks, 12);
  EXPECT_NE(report.held_out_canonical_hash, 0U);
  EXPECT_LT(report.held_out_median_px_candidate, report.held_out_median_px_baseline);
  EXPECT_GT(report.held_out_common_valid_observations, 0);
  EXPECT_EQ(report.held_out_retriangulated_points, 0U);
  // The applied state is the full-data solve: every track, held-out ones included, was refined.
  EXPECT_EQ(report.direct_ba_variable_points.size(), 300U);
  EXPECT_LT(report.final_median_reprojection_px, 0.6);
  for (const char* line : {"[incremental-final-ba] HELD_OUT_PARTITION trigger=periodic seed=2391 stride=4 ",
                           "[incremental-final-ba] HELD_OUT_SHADOW_START trigger=periodic",
                           "[incremental-final-ba] HELD_OUT_GATE trigger=periodic accepted=1 ordinary_accepted=1",
                           "[incremental-final-ba] HELD_OUT_FULL_REFIT trigger=periodic tracks=300 "}) {
    EXPECT_FALSE(lineStartingWith(log_, line).empty()) << line;
  }
  EXPECT_TRUE(lineStartingWith(log_, "[incremental-final-ba] REFIT_SELECTOR_START").empty());
}

TEST_F(IncrementalFinalBaHeldOutStage, ShadowGateRejectionRollsBackUntouched) {
  SyntheticReconstruction state = perturbed(0.5, 1.05);
  const SyntheticReconstruction before = copyOf(state);
  IncrementalFinalBaConfig options = heldOutConfig();
  options.held_out_max_median_ratio = 1e-6;  // no proposal can lower the median that far
  options.held_out_strong_p95_ratio = 1e-6;
  const IncrementalFinalBaReport report = runWith(state, options, IncrementalBaTrigger::Periodic);
  EXPECT_EQ(report.state, "ROLLED_BACK");
  EXPECT_EQ(report.reason, "HELD_OUT_MEDIAN_NOT_IMPROVED");
  EXPECT_EQ(report.held_out_reason, "HELD_OUT_MEDIAN_NOT_IMPROVED");
  EXPECT_TRUE(report.held_out_attempted);
  EXPECT_FALSE(report.held_out_accepted);
  EXPECT_TRUE(report.solver_success);  // the shadow's
  EXPECT_FALSE(report.held_out_full_refit_applied);
  expectUnchanged(before, state);
  EXPECT_TRUE(lineStartingWith(log_, "[incremental-final-ba] HELD_OUT_FULL_REFIT").empty());
  EXPECT_TRUE(lineStartingWith(log_, "[incremental-final-ba] GATES").empty());
}

TEST_F(IncrementalFinalBaHeldOutStage, TooFewHeldOutTracksRollBack) {
  SyntheticReconstruction state = perturbed(0.5, 1.0);
  const SyntheticReconstruction before = copyOf(state);
  IncrementalFinalBaConfig options = heldOutConfig();
  options.minimum_held_out_tracks = 1000;
  const IncrementalFinalBaReport report = runWith(state, options, IncrementalBaTrigger::Final);
  EXPECT_EQ(report.state, "ROLLED_BACK");
  EXPECT_EQ(report.reason, "HELD_OUT_INSUFFICIENT_TRACKS");
  EXPECT_EQ(report.held_out_reason, "INSUFFICIENT_HELD_OUT_TRACKS");
  expectUnchanged(before, state);
  // A small point set that holds no track out ends the same way instead of failing the partition.
  SyntheticReconstruction small = perturbed(0.5, 1.0);
  std::erase_if(small.points, [](const TriangulatedPoint& point) {
    return ba::heldOutTrackHash(2391, static_cast<std::uint64_t>(point.track_id)) % 4U == 3U;
  });
  small.points.resize(12);
  const IncrementalFinalBaReport none_held_out = runWith(small, heldOutConfig(), IncrementalBaTrigger::Periodic);
  EXPECT_EQ(none_held_out.reason, "HELD_OUT_INSUFFICIENT_TRACKS");
  EXPECT_EQ(none_held_out.held_out_tracks, 0);
  EXPECT_EQ(none_held_out.training_tracks, 12);
}

TEST_F(IncrementalFinalBaHeldOutStage, FinalCore8WithoutSelectorsSkipsTrainingSolves) {
  SyntheticReconstruction state = perturbed(0.5, 1.05);
  const IncrementalFinalBaReport report = runWith(state, heldOutConfig(), IncrementalBaTrigger::Final);
  EXPECT_EQ(report.state, "APPLIED") << report.reason;
  EXPECT_EQ(report.held_out_reason, "REQUIRED_CORE8_DIRECT_FULL_SOLVE");
  EXPECT_TRUE(report.held_out_accepted);
  EXPECT_FALSE(report.held_out_attempted);
  EXPECT_NE(lineStartingWith(log_, "[incremental-final-ba] CORE8_SELECTOR_GATE trigger=final")
                .find(" selected=required_core8 core8_refit=0 training_shadow=skipped_discarded_state"),
            std::string::npos);
  EXPECT_TRUE(lineStartingWith(log_, "[incremental-final-ba] HELD_OUT_SHADOW_START").empty());
}

TEST_F(IncrementalFinalBaHeldOutStage, SelectorsChooseTheFullSolveConfiguration) {
  for (const bool against_fixed : {false, true}) {
    SyntheticReconstruction state = perturbed(0.5, 1.05);
    IncrementalFinalBaConfig options = heldOutConfig();
    options.post_ba_three_sigma_refit_requested = true;
    options.select_core8_against_fixed = against_fixed;
    const IncrementalFinalBaReport report = runWith(state, options, IncrementalBaTrigger::Final);
    EXPECT_EQ(report.state, "APPLIED") << report.reason;
    EXPECT_TRUE(report.held_out_accepted);
    EXPECT_FALSE(lineStartingWith(log_, "[incremental-final-ba] REFIT_SELECTOR_START trigger=final").empty());
    const std::string refit_gate = lineStartingWith(log_, "[incremental-final-ba] REFIT_SELECTOR_GATE trigger=final");
    ASSERT_FALSE(refit_gate.empty());
    const bool refit = refit_gate.find(" selected=three_sigma_refit ") != std::string::npos;
    EXPECT_EQ(report.post_ba_three_sigma_refit_selected, refit);
    const std::string core8_gate = lineStartingWith(log_, "[incremental-final-ba] CORE8_SELECTOR_GATE trigger=final");
    const std::string full_solve =
        lineStartingWith(log_, "[incremental-final-ba] REFIT_SELECTOR_FULL_SOLVE trigger=final");
    ASSERT_FALSE(full_solve.empty());
    if (against_fixed) {
      // The focal length starts 5 % off: freeing the intrinsics must win on the held-out tracks.
      EXPECT_NE(core8_gate.find(" selected=core8 "), std::string::npos) << core8_gate;
      EXPECT_EQ(report.held_out_reason.rfind("CORE8_SELECTED_OVER_FIXED", 0), 0U) << report.held_out_reason;
      EXPECT_TRUE(report.held_out_attempted);
      EXPECT_TRUE(report.intrinsics_stage_applied);
    } else {
      EXPECT_NE(core8_gate.find(" selected=required_core8 "), std::string::npos) << core8_gate;
      EXPECT_EQ(report.held_out_reason,
                refit ? "REQUIRED_CORE8_THREE_SIGMA_REFIT_SELECTED" : "REQUIRED_CORE8_ONE_PASS_SELECTED");
    }
    EXPECT_NE(full_solve.find(refit ? " selected=core8_three_sigma_refit " : " selected=core8_one_pass "),
              std::string::npos)
        << full_solve;
  }
}

TEST_F(IncrementalFinalBaStage, BrokenPreconditionsRaise) {
  SyntheticReconstruction state = perturbed(0.0, 1.0);
  IncrementalFinalBaReport report;
  const std::unordered_set<std::int32_t> stale;
  IncrementalFinalBaConfig options = config();
  ConsoleCapture capture;
  EXPECT_THROW(runIncrementalFinalBa(report, nullptr, &state.points, &state.calibrations, state.data->tracks,
                                     state.data->keypoints, 0, 1, options, stale, false, IncrementalBaTrigger::Final,
                                     0, 0),
               RuntimeAssertError);
  options.target_projections_per_camera = -1;
  EXPECT_THROW(runIncrementalFinalBa(report, &state.cameras, &state.points, &state.calibrations, state.data->tracks,
                                     state.data->keypoints, 0, 1, options, stale, false, IncrementalBaTrigger::Final,
                                     0, 0),
               RuntimeAssertError);
  options = config();
  options.bounded_track_lifecycle = static_cast<BoundedTrackLifecycle>(9);
  EXPECT_THROW(runIncrementalFinalBa(report, &state.cameras, &state.points, &state.calibrations, state.data->tracks,
                                     state.data->keypoints, 0, 1, options, stale, false, IncrementalBaTrigger::Final,
                                     0, 0),
               RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

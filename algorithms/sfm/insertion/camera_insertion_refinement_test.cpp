#include "algorithms/sfm/insertion/camera_insertion_refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "algorithms/sfm/insertion/first_owner_focal_insertion_policy.h"
#include "algorithms/sfm/insertion/testing/insertion_test_scene.h"
#include "algorithms/sfm/registration/incremental_camera_registration.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

double rotationErrorDegrees(const InsertionPose& pose, const testing::Pose& truth) {
  return testing::rotationAngleDegrees({pose[0], pose[1], pose[2], pose[3]}, {truth[0], truth[1], truth[2], truth[3]});
}

double centerError(const InsertionPose& pose, const testing::Pose& truth) {
  return std::hypot(pose[4] - truth[4], pose[5] - truth[5], pose[6] - truth[6]);
}

// Twelve orbit cameras: 0 to 9 registered at their true poses with every track's true point; candidates 10
// and 11.
class RefinementScene : public ::testing::Test {
 protected:
  void build(double noise, double outliers = 0.0, std::uint64_t seed = 17) {
    testing::SyntheticSceneConfig config;
    config.camera_count = 12;
    config.point_count = 500;
    config.noise_sigma_pixels = noise;
    config.outlier_fraction = outliers;
    config.seed = seed;
    s_ = testing::makeInsertionTestScene(config, 10);
  }

  CameraInsertionEvidence evidence(std::int32_t candidate) const { return s_.evidence(candidate); }

  std::vector<CameraInsertionInitializer> initializers(const CameraInsertionEvidence& candidate) const {
    return generateCameraInsertionInitializers(candidate, s_.cameras, s_.calibrations, CameraInsertionInitializerConfig{});
  }

  testing::InsertionTestScene s_;
};

TEST_F(RefinementScene, BothInitializersRefineToTheTruePose) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(10);
  ASSERT_TRUE(candidate.valid) << candidate.reason;
  const std::vector<CameraInsertionInitializer> starts = initializers(candidate);
  ASSERT_TRUE(starts[0].available && starts[1].available) << starts[0].reason << " " << starts[1].reason;
  const CameraInsertionRefinement refinement =
      refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_EQ(refinement.proposals.size(), 2U);
  EXPECT_EQ(refinement.bundle_proposal_jobs, 2);
  EXPECT_EQ(refinement.bundle_proposal_workers, 1);
  EXPECT_EQ(refinement.bundle_reason, "SHADOW_LOWEST_COMMON_ROBUST_COST");
  ASSERT_GE(refinement.bundle_selected, 0);
  const std::int32_t tracks = static_cast<std::int32_t>(candidate.tracks.size());
  for (std::size_t i = 0; i < 2; ++i) {
    const CameraInsertionBundleProposal& proposal = refinement.proposals[i];
    EXPECT_EQ(proposal.initializer, static_cast<std::int32_t>(i));
    ASSERT_TRUE(proposal.success) << proposal.reason;
    EXPECT_LT(rotationErrorDegrees(proposal.optimized_pose, s_.scene.poses[10]), 0.1);
    EXPECT_LT(centerError(proposal.optimized_pose, s_.scene.poses[10]), 0.02);
    EXPECT_EQ(proposal.rank, 6);
    EXPECT_GT(proposal.weakest_information, 0.0);
    EXPECT_EQ(proposal.information_tracks, tracks);
    EXPECT_EQ(proposal.full_evidence_tracks, tracks);
    EXPECT_EQ(proposal.solver_tracks, tracks);
    EXPECT_EQ(proposal.variable_new_points, tracks);
    EXPECT_EQ(proposal.fixed_existing_points, 0);
    EXPECT_EQ(proposal.factor_observations, proposal.solver_factor_observations);
    EXPECT_EQ(proposal.valid, proposal.factor_observations);
    EXPECT_EQ(proposal.behind + proposal.numerical, 0);
    EXPECT_EQ(proposal.fixed_existing_cameras, static_cast<std::int32_t>(candidate.anchor_images));
    EXPECT_EQ(proposal.fixed_calibration_groups, 1);
    EXPECT_LT(proposal.median_px, 1.0);
    EXPECT_GT(proposal.robust_cost_per_valid, 0.0);
    EXPECT_EQ(proposal.committable_points.size(), candidate.tracks.size());
    EXPECT_EQ(proposal.optimized_points.size(), candidate.tracks.size());
    EXPECT_EQ(proposal.accepted_network_tracks, candidate.existing_points);
    EXPECT_GT(proposal.accepted_network_inlier_ratio, 0.95);
    EXPECT_GT(proposal.candidate_baseline_median, 1.0);
    EXPECT_EQ(proposal.existing_point_max_movement, -1.0);
    EXPECT_LE(proposal.solver_final_cost, proposal.solver_initial_cost);
  }
  EXPECT_GE(refinement.refined_hypothesis_rotation_difference_deg, 0.0);
  EXPECT_LT(refinement.refined_hypothesis_rotation_difference_deg, 0.01);
  EXPECT_GE(refinement.refined_hypothesis_center_scene_ratio, 0.0);
  EXPECT_LT(refinement.refined_hypothesis_center_scene_ratio, 1e-3);
}

// One observation in ten replaced by a gross outlier: the Huber loss keeps the pose.
TEST_F(RefinementScene, OutliersDoNotMoveTheSelectedPose) {
  build(0.5, 0.1);
  const CameraInsertionEvidence candidate = evidence(11);
  ASSERT_TRUE(candidate.valid) << candidate.reason;
  const CameraInsertionRefinement refinement = refineCameraInsertionInitializers(
      candidate, initializers(candidate), s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_GE(refinement.bundle_selected, 0) << refinement.bundle_reason;
  const CameraInsertionBundleProposal& best = refinement.proposals[static_cast<std::size_t>(refinement.bundle_selected)];
  EXPECT_LT(rotationErrorDegrees(best.optimized_pose, s_.scene.poses[11]), 0.2);
  EXPECT_LT(centerError(best.optimized_pose, s_.scene.poses[11]), 0.05);
  EXPECT_LT(best.median_px, 2.0);
  EXPECT_GT(best.p95_px, 5.0);                            // the outliers stay visible in the statistics
  EXPECT_LT(best.committable_points.size(), candidate.tracks.size() + 1U);
}

// A candidate whose calibration group's focal length is 1.21 times off fits its evidence much worse.
TEST_F(RefinementScene, AWrongFocalCostsMore) {
  build(0.3);
  const auto best_cost = [this]() {
    const CameraInsertionEvidence candidate = evidence(10);
    const CameraInsertionRefinement refinement = refineCameraInsertionInitializers(
        candidate, initializers(candidate), s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
    double cost = std::numeric_limits<double>::infinity();
    for (const CameraInsertionBundleProposal& proposal : refinement.proposals) {
      if (proposal.success) cost = std::min(cost, proposal.robust_cost_per_valid);
    }
    return cost;
  };
  const double right = best_cost();
  CameraInsertionCalibrationGroup wrong = s_.calibrations.groups.front();
  wrong.group_id = 77;
  wrong.calibration.f *= 1.21;
  s_.calibrations.groups.push_back(wrong);
  s_.calibrations.group_by_image[10] = 77;
  const double off = best_cost();
  EXPECT_GT(off, 10.0 * right) << right << " " << off;
}

// The proposals and the choice do not depend on the proposal workers, nor on the bundle job's budget.
TEST_F(RefinementScene, SameResultForAnyWorkerCount) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(10);
  CameraInsertionInitializerConfig with_strict;
  with_strict.anchor_retriangulated_pnp_enabled = true;
  const std::vector<CameraInsertionInitializer> starts =
      generateCameraInsertionInitializers(candidate, s_.cameras, s_.calibrations, with_strict);
  CameraInsertionRefineConfig serial;
  const CameraInsertionRefinement one = refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, serial);
  ASSERT_EQ(one.proposals.size(), 3U);
  EXPECT_EQ(one.refined_hypothesis_rotation_difference_deg, -1.0);  // three proposals: no comparison
  EXPECT_EQ(one.refined_hypothesis_center_scene_ratio, -1.0);
  for (const std::int32_t workers : {2, 3}) {
    CameraInsertionRefineConfig parallel;
    parallel.maximum_proposal_workers = workers;
    const CameraInsertionRefinement many =
        refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, parallel);
    ASSERT_EQ(many.proposals.size(), one.proposals.size());
    EXPECT_EQ(many.bundle_selected, one.bundle_selected);
    EXPECT_GE(many.bundle_proposal_workers, 1);
    for (std::size_t i = 0; i < one.proposals.size(); ++i) {
      EXPECT_EQ(many.proposals[i].optimized_pose, one.proposals[i].optimized_pose) << workers << " " << i;
      EXPECT_EQ(many.proposals[i].robust_cost_per_valid, one.proposals[i].robust_cost_per_valid);
      EXPECT_EQ(many.proposals[i].information_eigenvalues, one.proposals[i].information_eigenvalues);
      EXPECT_EQ(many.proposals[i].committable_points, one.proposals[i].committable_points);
    }
  }

  // Through the bundle job with the real refinement: budgets 1, 4 and 8 give the same bundle.
  std::vector<CameraInsertionCandidate> reference;
  for (const std::uint64_t budget : {1U, 4U, 8U}) {
    std::vector<CameraInsertionCandidate> candidates(2);
    candidates[0].image_id = 10;
    candidates[0].evidence = candidate;
    candidates[0].initializers = starts;
    candidates[1].image_id = 11;
    candidates[1].evidence = evidence(11);
    candidates[1].initializers = initializers(candidates[1].evidence);
    const std::vector<std::size_t> order{1, 0};
    const BundlePhaseBudget phase = bundlePhaseBudget(order.size(), budget, budget, 4);
    for (std::uint64_t job = 0; job < order.size(); ++job) {
      runBundleJob(job, order, phase, budget, budget, s_.cameras, s_.calibrations, CameraInsertionRefineConfig{},
                   candidates);
    }
    for (const CameraInsertionCandidate& c : candidates) {
      ASSERT_GE(c.bundle.bundle_selected, 0) << c.image_id << " " << c.bundle.bundle_reason;
      EXPECT_EQ(c.bundle.bundle_proposal_jobs, static_cast<std::int32_t>(c.initializers.size()));
    }
    if (reference.empty()) {
      reference = candidates;
      continue;
    }
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const CameraInsertionRefinement& a = reference[c].bundle;
      const CameraInsertionRefinement& b = candidates[c].bundle;
      EXPECT_EQ(a.bundle_selected, b.bundle_selected) << budget;
      const auto& pa = a.proposals[static_cast<std::size_t>(a.bundle_selected)];
      const auto& pb = b.proposals[static_cast<std::size_t>(b.bundle_selected)];
      EXPECT_EQ(pa.optimized_pose, pb.optimized_pose) << budget;
      EXPECT_EQ(pa.committable_points, pb.committable_points) << budget;
    }
  }
}

// The native back end refines to the same pose; a back end value that names none fails every proposal with
// the dispatcher's message.
TEST_F(RefinementScene, BackEndChoice) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(10);
  const std::vector<CameraInsertionInitializer> starts = initializers(candidate);
  CameraInsertionRefineConfig native;
  native.bundle_backend = 1;
  const CameraInsertionRefinement refinement =
      refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, native);
  ASSERT_GE(refinement.bundle_selected, 0) << refinement.bundle_reason;
  for (const CameraInsertionBundleProposal& proposal : refinement.proposals) {
    ASSERT_TRUE(proposal.success) << proposal.reason;
    EXPECT_LT(rotationErrorDegrees(proposal.optimized_pose, s_.scene.poses[10]), 0.1);
  }
  CameraInsertionRefineConfig unknown;
  unknown.bundle_backend = 7;
  const CameraInsertionRefinement refused =
      refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, unknown);
  ASSERT_EQ(refused.proposals.size(), 2U);
  for (const CameraInsertionBundleProposal& proposal : refused.proposals) {
    EXPECT_FALSE(proposal.success);
    EXPECT_FALSE(proposal.reason.empty());
    EXPECT_EQ(proposal.optimized_pose, proposal.initial_pose);
  }
  EXPECT_EQ(refused.bundle_reason, "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL");
}

TEST_F(RefinementScene, OnlyAvailableInitializersBecomeProposals) {
  build(0.5);
  CameraInsertionEvidence candidate = evidence(10);
  std::vector<CameraInsertionInitializer> starts = initializers(candidate);
  starts[0].available = false;
  CameraInsertionRefinement refinement =
      refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_EQ(refinement.proposals.size(), 1U);
  EXPECT_EQ(refinement.proposals[0].initializer, 1);
  EXPECT_EQ(refinement.bundle_proposal_jobs, 1);
  EXPECT_EQ(refinement.bundle_selected, 0);
  EXPECT_EQ(refinement.refined_hypothesis_rotation_difference_deg, -1.0);

  starts[1].available = false;
  refinement =
      refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  EXPECT_TRUE(refinement.proposals.empty());
  EXPECT_EQ(refinement.bundle_proposal_workers, 1);
  EXPECT_EQ(refinement.bundle_selected, -1);
  EXPECT_EQ(refinement.bundle_reason, "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL");

  // Invalid evidence: its reason, nothing else (not even the configuration is checked).
  CameraInsertionEvidence invalid;
  invalid.reason = "NO_CANONICAL_TRACK_EVIDENCE";
  CameraInsertionRefineConfig broken;
  broken.max_iterations = 0;
  refinement = refineCameraInsertionInitializers(invalid, starts, s_.cameras, s_.calibrations, broken);
  EXPECT_EQ(refinement.bundle_reason, "NO_CANONICAL_TRACK_EVIDENCE");
  EXPECT_EQ(refinement.bundle_proposal_jobs, 0);
}

// Two proposals of equal cost: the earlier is kept.
TEST_F(RefinementScene, TiesKeepTheEarlierProposal) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(10);
  std::vector<CameraInsertionInitializer> starts = initializers(candidate);
  starts[0] = starts[1];  // the same hypothesis twice
  const CameraInsertionRefinement refinement =
      refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_EQ(refinement.proposals.size(), 2U);
  EXPECT_EQ(refinement.proposals[0].robust_cost_per_valid, refinement.proposals[1].robust_cost_per_valid);
  EXPECT_EQ(refinement.bundle_selected, 0);
  EXPECT_EQ(refinement.proposals[0].optimized_pose, refinement.proposals[1].optimized_pose);
  EXPECT_NEAR(refinement.refined_hypothesis_rotation_difference_deg, 0.0, 1e-5);  // acos near 1
  EXPECT_EQ(refinement.refined_hypothesis_center_scene_ratio, 0.0);
}

TEST_F(RefinementScene, FrozenExistingPointsAndTheLargeGraphHint) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(10);
  CameraInsertionRefineConfig config;
  config.freeze_existing_points_for_metric_pnp = true;
  CameraInsertionRefinement refinement =
      refineCameraInsertionInitializers(candidate, initializers(candidate), s_.cameras, s_.calibrations, config);
  ASSERT_EQ(refinement.proposals.size(), 2U);
  const CameraInsertionBundleProposal& metric = refinement.proposals[0];
  ASSERT_TRUE(metric.success) << metric.reason;
  EXPECT_TRUE(metric.existing_points_frozen);
  EXPECT_EQ(metric.existing_point_max_movement, 0.0);
  EXPECT_EQ(metric.fixed_existing_points, candidate.existing_points);
  for (std::size_t i = 0; i < candidate.tracks.size(); ++i) {
    const TriangulatedPoint& point = metric.optimized_points[i];
    EXPECT_EQ(point.track_id, candidate.tracks[i].track_id);
    EXPECT_EQ((InsertionVector3{point.x, point.y, point.z}), candidate.tracks[i].point);
  }
  EXPECT_FALSE(refinement.proposals[1].existing_points_frozen);
  EXPECT_EQ(refinement.proposals[1].existing_point_max_movement, -1.0);

  config = CameraInsertionRefineConfig{};
  config.large_graph_hint_minimum_tracks = 10;
  config.optimization_track_limit = 40;
  config.pose_information_track_limit = 30;
  config.large_graph_hint_freeze_existing_points = true;
  refinement = refineCameraInsertionInitializers(candidate, initializers(candidate), s_.cameras, s_.calibrations, config);
  ASSERT_GE(refinement.bundle_selected, 0) << refinement.bundle_reason;
  for (const CameraInsertionBundleProposal& proposal : refinement.proposals) {
    EXPECT_EQ(proposal.solver_tracks, 40);
    EXPECT_EQ(proposal.full_evidence_tracks, static_cast<std::int32_t>(candidate.tracks.size()));
    EXPECT_EQ(proposal.information_tracks, 30);
    EXPECT_TRUE(proposal.existing_points_frozen);
    EXPECT_EQ(proposal.fixed_existing_points + proposal.variable_new_points, 40);
    EXPECT_EQ(proposal.optimized_points.size(), candidate.tracks.size());
    EXPECT_LT(rotationErrorDegrees(proposal.optimized_pose, s_.scene.poses[10]), 0.1);
  }
}

TEST_F(RefinementScene, ATrackThatCannotBeInitializedFailsTheProposal) {
  build(0.5);
  CameraInsertionEvidence candidate = evidence(10);
  CameraInsertionEvidenceTrack orphan = candidate.tracks.back();
  orphan.track_id = 900000;
  orphan.has_point = false;
  orphan.anchors.clear();  // nothing to triangulate against
  candidate.tracks.push_back(orphan);
  const CameraInsertionRefinement refinement = refineCameraInsertionInitializers(
      candidate, initializers(evidence(10)), s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_EQ(refinement.proposals.size(), 2U);
  for (const CameraInsertionBundleProposal& proposal : refinement.proposals) {
    EXPECT_FALSE(proposal.success);
    EXPECT_EQ(proposal.reason, "POINT_INITIALIZATION_FAILED_TRACK=900000");
    EXPECT_GE(proposal.elapsed_seconds, 0.0);
  }
  EXPECT_EQ(refinement.bundle_reason, "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL");
}

TEST_F(RefinementScene, BrokenPreconditionsRaise) {
  build(0.0);
  const CameraInsertionEvidence candidate = evidence(10);
  const std::vector<CameraInsertionInitializer> starts = initializers(candidate);
  const auto refine = [&](const CameraInsertionRefineConfig& config) {
    return refineCameraInsertionInitializers(candidate, starts, s_.cameras, s_.calibrations, config);
  };
  std::vector<CameraInsertionRefineConfig> bad(8);
  bad[0].max_iterations = 0;
  bad[1].solver_num_threads = 0;
  bad[2].maximum_proposal_workers = 0;
  bad[3].huber_delta_px = std::numeric_limits<double>::quiet_NaN();
  bad[4].minimum_valid_observation_ratio = 1.5;
  bad[5].maximum_behind_observation_ratio = -0.1;
  bad[6].accepted_network_inlier_threshold_px = 0.0;
  bad[7].maximum_residual_median_px = std::numeric_limits<double>::infinity();
  for (const CameraInsertionRefineConfig& config : bad) EXPECT_THROW(refine(config), RuntimeAssertError);

  CameraInsertionEvidence repeated = candidate;
  repeated.tracks.push_back(repeated.tracks.front());
  EXPECT_THROW(refineCameraInsertionInitializers(repeated, starts, s_.cameras, s_.calibrations, {}), RuntimeAssertError);
  std::vector<RegisteredCamera> twice = s_.cameras;
  twice.push_back(s_.cameras.front());
  EXPECT_THROW(refineCameraInsertionInitializers(candidate, starts, twice, s_.calibrations, {}), RuntimeAssertError);
  CameraInsertionCalibrationState orphaned = s_.calibrations;
  orphaned.group_by_image.erase(candidate.tracks.front().anchors.front().image_id);
  EXPECT_THROW(refineCameraInsertionInitializers(candidate, starts, s_.cameras, orphaned, {}), RuntimeAssertError);
}

TEST_F(RefinementScene, DiagnosticsWriteProvenanceAndAuditLines) {
  build(0.5);
  const CameraInsertionEvidence candidate = evidence(10);
  CameraInsertionRefineConfig config;
  config.diagnostic_anchor_provenance = true;
  config.diagnostic_geometry_audit = true;
  std::vector<std::string> lines;
  CameraInsertionRefinement with;
  {
    ScopedSfmLogSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    with = refineCameraInsertionInitializers(candidate, initializers(candidate), s_.cameras, s_.calibrations, config);
  }
  const auto count = [&lines](const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1U : 0U;
    return n;
  };
  EXPECT_EQ(count("[camera-insertion-xyz-provenance] stage=before_bundle image_id=10 initializer=metric_pnp "), 1U);
  EXPECT_EQ(count("[camera-insertion-xyz-provenance] stage=same_track_after_bundle image_id=10 "
                  "initializer=multi_edge_bearing "),
            1U);
  EXPECT_EQ(count("[camera-insertion-population-end] stage=bundle_dlt_metric_pnp candidate=10 "), 1U);
  EXPECT_EQ(count("[camera-insertion-population-end] stage=bundle_optimized_multi_edge_bearing candidate=10 "), 1U);
  // The diagnostics change nothing.
  const CameraInsertionRefinement without = refineCameraInsertionInitializers(
      candidate, initializers(candidate), s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_EQ(with.proposals.size(), without.proposals.size());
  for (std::size_t i = 0; i < with.proposals.size(); ++i) {
    EXPECT_EQ(with.proposals[i].optimized_pose, without.proposals[i].optimized_pose);
  }
}

// The bundle proposals carry a whole ring: from a seed pair at its true poses, every round takes the
// unregistered image that sees the most points, refines its initializers and commits the chosen pose and the
// new points committable with it. Every camera is registered, without any global adjustment, within a
// fraction of a degree.
void insertWholeRing(std::int32_t camera_count, std::int32_t point_count, bool freeze = false) {
  // Holding the existing points: every proposal through the large-graph hint without a track limit.
  CameraInsertionRefineConfig refine_config;
  refine_config.large_graph_hint_minimum_tracks = freeze ? 1U : 0U;
  refine_config.large_graph_hint_freeze_existing_points = freeze;
  testing::SyntheticSceneConfig config;
  config.camera_count = camera_count;
  config.point_count = point_count;
  config.noise_sigma_pixels = 0.5;
  config.seed = 5;
  testing::InsertionTestScene s = testing::makeInsertionTestScene(config, 2);
  std::vector<TriangulatedPoint> seeded;
  std::set<std::int32_t> with_point;
  for (const Track& track : s.data->tracks) {
    bool in_a = false;
    bool in_b = false;
    for (const Observation& observation : track.observations) {
      in_a = in_a || observation.image_index == 0U;
      in_b = in_b || observation.image_index == 1U;
    }
    if (in_a && in_b) {
      seeded.push_back(s.points[track.track_id]);
      with_point.insert(static_cast<std::int32_t>(track.track_id));
    }
  }
  s.points = seeded;
  std::set<std::int32_t> unregistered;
  for (std::int32_t image = 2; image < config.camera_count; ++image) unregistered.insert(image);
  double worst_rotation = 0.0;
  double worst_center = 0.0;
  // The legacy PnP registration of the same image against the same points, for comparison.
  const RegistrationKeypointMap keypoints = makeRegistrationKeypointMap(s.data->keypoints);
  std::vector<double> bundle_rotation;
  std::vector<double> pnp_rotation;
  while (!unregistered.empty()) {
    std::int32_t best = -1;
    CameraInsertionEvidence best_evidence;
    for (const std::int32_t image : unregistered) {
      CameraInsertionEvidence candidate = s.evidence(image);
      if (candidate.valid && (best < 0 || candidate.existing_points > best_evidence.existing_points)) {
        best = image;
        best_evidence = std::move(candidate);
      }
    }
    ASSERT_GE(best, 0) << unregistered.size() << " images left without evidence";
    const std::vector<CameraInsertionInitializer> starts = generateCameraInsertionInitializers(
        best_evidence, s.cameras, s.calibrations, CameraInsertionInitializerConfig{});
    const CameraInsertionRefinement refinement =
        refineCameraInsertionInitializers(best_evidence, starts, s.cameras, s.calibrations, refine_config);
    ASSERT_GE(refinement.bundle_selected, 0) << "image " << best << " " << refinement.bundle_reason;
    const CameraInsertionBundleProposal& chosen =
        refinement.proposals[static_cast<std::size_t>(refinement.bundle_selected)];
    std::vector<TrackPoint> track_points;
    for (const TriangulatedPoint& point : s.points) track_points.push_back({point.track_id, point.x, point.y, point.z});
    std::sort(track_points.begin(), track_points.end(),
              [](const TrackPoint& a, const TrackPoint& b) { return a.track_id < b.track_id; });
    const CameraRegistrationResult pnp = registerNextCameraWithKeypointsMetashape(
        s.cameras, track_points, s.data->tracks, {best}, s.data->adapters.compatibility_intrinsics, keypoints,
        s.data->adapters.frame_by_image, CameraRegistrationConfig{});
    const testing::Pose& truth_pose = s.scene.poses[static_cast<std::size_t>(best)];
    if (pnp.success) pnp_rotation.push_back(rotationErrorDegrees(pnp.pose, truth_pose));
    bundle_rotation.push_back(rotationErrorDegrees(chosen.optimized_pose, truth_pose));
    s.cameras.push_back(RegisteredCamera{best, chosen.optimized_pose});
    for (const TriangulatedPoint& point : chosen.committable_points) {
      if (with_point.insert(point.track_id).second) s.points.push_back(point);
    }
    unregistered.erase(best);
    const testing::Pose& truth = s.scene.poses[static_cast<std::size_t>(best)];
    worst_rotation = std::max(worst_rotation, rotationErrorDegrees(chosen.optimized_pose, truth));
    worst_center = std::max(worst_center, centerError(chosen.optimized_pose, truth));
  }
  EXPECT_EQ(s.cameras.size(), static_cast<std::size_t>(camera_count));
  EXPECT_LT(worst_rotation, 0.3);
  EXPECT_LT(worst_center, 0.1);  // the orbit's radius is 10
  // Against the legacy PnP on the same images and points: with the existing points held, no worse; with
  // them free (the default), the candidate's own observations pull on points that are exact here, which
  // costs up to a factor of about two.
  ASSERT_EQ(pnp_rotation.size(), bundle_rotation.size());
  const double bundle_median = percentile(bundle_rotation, 0.5);
  const double pnp_median = percentile(pnp_rotation, 0.5);
  EXPECT_LE(bundle_median, pnp_median * (freeze ? 1.01 : 3.0));
  std::cout << "ring insertion of " << camera_count << " cameras: worst rotation " << worst_rotation
            << " deg, worst centre " << worst_center << "; median rotation error " << bundle_median
            << " deg against legacy PnP " << pnp_median << " deg, worst " << percentile(bundle_rotation, 1.0)
            << " against " << percentile(pnp_rotation, 1.0) << "\n";
}

TEST(RingInsertionByBundleProposals, RegistersEveryCamera) { insertWholeRing(16, 600); }
TEST(RingInsertionByBundleProposals, RegistersEveryCameraWithExistingPointsHeld) { insertWholeRing(16, 600, true); }

// The 40-camera ring (about 30 s on a loaded machine).
TEST(RingInsertionByBundleProposalsSlow, RegistersEveryCameraOfTheFortyRing) { insertWholeRing(40, 1500); }

// A first owner whose group's focal length is 1.21 times too short: one trial per rung, ranked by the
// accepted network, puts the rung that restores the focal length (1.1^2) first.
class FocalSweepScene : public RefinementScene {
 protected:
  void sweep(std::span<const std::int32_t> exponents) {
    build(0.5);
    CameraInsertionCalibrationGroup nominal = s_.calibrations.groups.front();
    nominal.group_id = 77;
    nominal.calibration.f /= 1.21;
    std::vector<FirstOwnerFocalSweepJob> jobs;
    for (const std::int32_t exponent : exponents) {
      FirstOwnerFocalSweepJob job;
      job.image_id = 10;
      job.group_id = 77;
      job.exponent = exponent;
      job.scale = std::pow(1.1, exponent);
      job.calibration_state = s_.calibrations;
      CameraInsertionCalibrationGroup trial = nominal;
      trial.calibration.f *= job.scale;
      job.calibration_state.groups.push_back(trial);
      job.calibration_state.group_by_image[10] = 77;
      const CameraInsertionEvidence candidate = buildCameraInsertionEvidence(
          10, s_.cameras, s_.points, s_.data->tracks, s_.data->keypoints, job.calibration_state, nullptr, {});
      const std::vector<CameraInsertionInitializer> starts = generateCameraInsertionInitializers(
          candidate, s_.cameras, job.calibration_state, CameraInsertionInitializerConfig{});
      CameraInsertionCandidate entry;
      entry.image_id = 10;
      entry.bundle = refineCameraInsertionInitializers(candidate, starts, s_.cameras, job.calibration_state, {});
      job.result.success = entry.bundle.bundle_selected >= 0;
      job.result.image_id = job.result.success ? 10 : -1;
      job.result.candidates.push_back(std::move(entry));
      jobs.push_back(std::move(job));
    }
    std::sort(jobs.begin(), jobs.end(), focalSweepJobPrecedes);
    EXPECT_EQ(jobs.front().exponent, 2);
    const CameraInsertionBundleProposal* best = selectedInsertionProposal(jobs.front().result);
    ASSERT_NE(best, nullptr);
    EXPECT_LT(rotationErrorDegrees(best->optimized_pose, s_.scene.poses[10]), 0.1);
  }
};

TEST_F(FocalSweepScene, TheRightRungAmongItsNeighbours) {
  const std::int32_t exponents[] = {4, 3, 2, 1, 0};
  sweep(exponents);
}

// The whole frame ladder of 13 rungs (about 10 s).
using FocalSweepSceneSlow = FocalSweepScene;
TEST_F(FocalSweepSceneSlow, TheRightRungOfTheWholeLadder) {
  sweep(focalSweepExponentsForProjection(CentralCameraProjection::Frame));
}

// --- Degenerate geometry, built by hand ------------------------------------------------------------------

CameraInsertionInitializer truthInitializer(const InsertionPose& pose) {
  CameraInsertionInitializer initializer;
  initializer.available = true;
  initializer.reason = "AVAILABLE";
  initializer.rotation = {pose[0], pose[1], pose[2], pose[3]};
  initializer.center = {pose[4], pose[5], pose[6]};
  return initializer;
}

// Every point on one line through the scene: the candidate may turn about that line without changing any
// observation, so no proposal has full rank and none is admissible.
TEST_F(RefinementScene, PointsOnALineAreNotAdmissible) {
  build(0.0);
  std::vector<InsertionVector3> line;
  for (int i = 0; i < 40; ++i) {
    const double t = -2.0 + 4.0 * i / 39.0;
    line.push_back({t, 0.5 * t, 0.2 * t});
  }
  const InsertionPose truth = s_.scene.poses[10];
  const CameraInsertionEvidence candidate = testing::exactInsertionEvidence(10, truth, line, s_.cameras, s_.calibrations, true);
  ASSERT_GT(candidate.tracks.size(), 20U);
  const CameraInsertionRefinement refinement = refineCameraInsertionInitializers(
      candidate, {truthInitializer(truth)}, s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_EQ(refinement.proposals.size(), 1U);
  EXPECT_TRUE(refinement.proposals[0].success) << refinement.proposals[0].reason;
  EXPECT_LT(refinement.proposals[0].rank, 6);
  EXPECT_EQ(refinement.bundle_reason, "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL");

  // The same cameras with points spread in the ball are admissible.
  std::vector<InsertionVector3> ball;
  for (const auto& p : s_.scene.points) ball.push_back({p[0], p[1], p[2]});
  const CameraInsertionEvidence spread = testing::exactInsertionEvidence(10, truth, ball, s_.cameras, s_.calibrations, true);
  const CameraInsertionRefinement good = refineCameraInsertionInitializers(
      spread, {truthInitializer(truth)}, s_.cameras, s_.calibrations, CameraInsertionRefineConfig{});
  EXPECT_EQ(good.bundle_selected, 0) << good.bundle_reason;
}

// The candidate and its anchors a tenth of a millimetre apart, every track new: the depths, and with them the
// candidate's centre, are unobservable; no proposal is admissible.
TEST_F(RefinementScene, ATinyBaselineIsNotAdmissible) {
  build(0.0);
  const InsertionPose base = s_.scene.poses[0];
  std::vector<RegisteredCamera> close;
  for (std::int32_t i = 0; i < 3; ++i) {
    InsertionPose pose = base;
    pose[4] += 1e-4 * i;
    pose[5] -= 0.5e-4 * i;
    close.push_back(RegisteredCamera{i, pose});
  }
  InsertionPose candidate_pose = base;
  candidate_pose[6] += 1e-4;
  std::vector<InsertionVector3> ball;
  for (const auto& p : s_.scene.points) ball.push_back({p[0], p[1], p[2]});
  const CameraInsertionEvidence candidate = testing::exactInsertionEvidence(10, candidate_pose, ball, close, s_.calibrations, false);
  ASSERT_GT(candidate.tracks.size(), 50U);
  const CameraInsertionRefinement refinement = refineCameraInsertionInitializers(
      candidate, {truthInitializer(candidate_pose)}, close, s_.calibrations, CameraInsertionRefineConfig{});
  ASSERT_EQ(refinement.proposals.size(), 1U);
  EXPECT_LT(refinement.proposals[0].rank, 6) << refinement.proposals[0].reason;
  EXPECT_EQ(refinement.bundle_selected, -1);
}

// The pre-bundle anchor provenance line: written for image 39 with exactly three registered cameras; the
// re-triangulated anchor points of exact observations sit on the stored points.
TEST_F(RefinementScene, PreBundleAnchorProvenanceOfImage39) {
  build(0.0);
  const std::vector<RegisteredCamera> three(s_.cameras.begin(), s_.cameras.begin() + 3);
  s_.calibrations.group_by_image[39] = s_.calibrations.group_by_image.at(10);
  std::vector<InsertionVector3> ball;
  for (const auto& p : s_.scene.points) ball.push_back({p[0], p[1], p[2]});
  const InsertionPose truth = s_.scene.poses[10];
  const CameraInsertionEvidence candidate = testing::exactInsertionEvidence(39, truth, ball, three, s_.calibrations, true);
  CameraInsertionInitializer bearing = truthInitializer(truth);
  bearing.kind = 1;
  CameraInsertionRefineConfig config;
  config.diagnostic_anchor_provenance = true;
  const auto provenanceLines = [&](const std::vector<RegisteredCamera>& registered) {
    std::vector<std::string> lines;
    ScopedSfmLogSink sink([&lines](std::string_view line) {
      if (line.rfind("[camera-insertion-anchor-provenance] stage=pre_bundle ", 0) == 0) lines.emplace_back(line);
    });
    refineCameraInsertionInitializers(candidate, {truthInitializer(truth), bearing}, registered, s_.calibrations,
                                      config);
    return lines;
  };
  const std::vector<std::string> lines = provenanceLines(three);
  ASSERT_EQ(lines.size(), 1U);
  const std::string& line = lines.front();
  const auto value = [&line](const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    return std::stod(line.substr(at + key.size() + 2));
  };
  std::int32_t two_or_more = 0;
  std::int32_t two = 0;
  for (const CameraInsertionEvidenceTrack& track : candidate.tracks) {
    two_or_more += track.anchors.size() >= 2U ? 1 : 0;
    two += track.anchors.size() == 2U ? 1 : 0;
  }
  EXPECT_EQ(value("image_id"), 39.0);
  EXPECT_EQ(value("old_tracks"), static_cast<double>(candidate.tracks.size()));
  EXPECT_EQ(value("two_anchor_tracks"), static_cast<double>(two));
  EXPECT_EQ(value("triangulated"), static_cast<double>(two_or_more));
  EXPECT_EQ(value("triangulation_failed"), static_cast<double>(candidate.tracks.size() - two_or_more));
  EXPECT_LT(value("xyz_motion_max"), 1e-6);
  EXPECT_EQ(value("old_candidate_valid"), static_cast<double>(two_or_more));
  EXPECT_EQ(value("triangulated_candidate_4px"), static_cast<double>(two_or_more));
  EXPECT_NE(line.find(" candidate_pose=unrefined_multi_edge gate_px=4 seed=2391 mode=observational_only\n"),
            std::string::npos);
  // Four registered cameras: no line.
  const std::vector<RegisteredCamera> four(s_.cameras.begin(), s_.cameras.begin() + 4);
  EXPECT_TRUE(provenanceLines(four).empty());
}

// A candidate whose tracks are all new: no accepted network (ratio and cost -1), an old track count of 0 and a
// median of -1 in the provenance line; the new points still give a full-rank, admissible proposal.
TEST_F(RefinementScene, OnlyNewTracks) {
  build(0.0);
  std::vector<InsertionVector3> ball;
  for (const auto& p : s_.scene.points) ball.push_back({p[0], p[1], p[2]});
  const InsertionPose truth = s_.scene.poses[10];
  const CameraInsertionEvidence candidate =
      testing::exactInsertionEvidence(10, truth, ball, s_.cameras, s_.calibrations, false);
  CameraInsertionRefineConfig config;
  config.diagnostic_anchor_provenance = true;
  std::vector<std::string> lines;
  CameraInsertionRefinement refinement;
  {
    ScopedSfmLogSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    refinement = refineCameraInsertionInitializers(candidate, {truthInitializer(truth)}, s_.cameras, s_.calibrations,
                                                   config);
  }
  ASSERT_EQ(refinement.proposals.size(), 1U);
  const CameraInsertionBundleProposal& proposal = refinement.proposals[0];
  ASSERT_TRUE(proposal.success) << proposal.reason;
  EXPECT_EQ(proposal.accepted_network_tracks, 0);
  EXPECT_EQ(proposal.accepted_network_inlier_ratio, -1.0);
  EXPECT_EQ(proposal.accepted_network_truncated_cost, -1.0);
  EXPECT_EQ(proposal.accepted_network_median_px, -1.0);
  EXPECT_EQ(refinement.bundle_selected, 0) << refinement.bundle_reason;
  EXPECT_LT(rotationErrorDegrees(proposal.optimized_pose, truth), 1e-3);
  std::size_t before = 0;
  for (const std::string& line : lines) {
    if (line.rfind("[camera-insertion-xyz-provenance] stage=before_bundle ", 0) == 0) {
      ++before;
      EXPECT_NE(line.find(" old_track_count=0 "), std::string::npos) << line;
      EXPECT_NE(line.find(" initial_old_candidate_median_px=-1 "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(before, 1U);
}

// --- Admissibility ---------------------------------------------------------------------------------------

TEST(AdmissibleBundleProposalTest, EveryGate) {
  CameraInsertionBundleProposal good;
  good.success = true;
  good.factor_observations = 100;
  good.valid = 95;
  good.behind = 3;
  good.numerical = 2;
  good.rank = 6;
  good.median_px = 1.0;
  const CameraInsertionRefineConfig config;
  EXPECT_TRUE(admissibleBundleProposal(good, config));
  const auto with = [&good](auto change) {
    CameraInsertionBundleProposal proposal = good;
    change(proposal);
    return proposal;
  };
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) { p.success = false; }), config));
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) { p.rank = 5; }), config));
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) { p.valid = 79; }), config));  // 0.79 < 0.8
  EXPECT_TRUE(admissibleBundleProposal(with([](auto& p) { p.valid = 80; }), config));
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) { p.numerical = 3; }), config));  // 0.03 > 0.02
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) { p.behind = 21; }), config));
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) { p.median_px = std::nan(""); }), config));
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) { p.median_px = 16.5; }), config));
  EXPECT_FALSE(admissibleBundleProposal(with([](auto& p) {
                                          p.factor_observations = 0;
                                          p.behind = 0;
                                          p.numerical = 0;
                                        }),
                                        config));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

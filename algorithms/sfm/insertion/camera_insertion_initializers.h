#pragma once

// Pose hypotheses of one camera-insertion candidate, from its insertion evidence:
//
//   metric_pnp                 PnP of the candidate's observations against the existing points of its
//                              tracks;
//   multi_edge_bearing         one relative pose per registered anchor image sharing enough
//                              correspondences with the candidate: the rotation is the medoid of the
//                              per-anchor rotations, the centre the robust intersection of the anchors'
//                              centre lines;
//   anchor_retriangulated_pnp  (when enabled) PnP against points re-triangulated strictly from the
//                              anchor observations of each track, accepted only when a held-out anchor,
//                              the mean and the largest residual agree.
//
//   const std::vector<CameraInsertionInitializer> initializers =
//       generateCameraInsertionInitializers(evidence, registered, calibrations, CameraInsertionInitializerConfig{});
//   if (initializers[0].available) { use(initializerPose(initializers[0])); }
//
// Expected failures come back as a reason with available false; broken preconditions (a bad
// configuration, a missing calibration group or registered camera) raise RuntimeAssertError. Every
// random choice is seeded; the bearing edges run as indexed OpenMP jobs whose results are merged in job
// order, so the result does not depend on the number of workers.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "algorithms/sfm/registration/incremental_camera_registration.h"

namespace halvestra::algorithms::sfm {

// kMaximumPnpRansacIterations (incremental_camera_registration.h) is the highest PnP iteration cap an
// initializer accepts.

// Called before the metric PnP of a frame-projection candidate with the image id, the points, the
// normalized rays, the PnP options (which it may change) and the focal length in pixels.
using CameraInsertionPnpCandidateObserver =
    std::function<void(std::int32_t, std::span<const geometry::Point3>, std::span<const geometry::Point2>,
                       geometry::PnpRansacConfig&, double)>;

struct CameraInsertionInitializerConfig {
  std::uint64_t deterministic_seed = 2391;            // must be 2391: relative poses, anchor PnP, held-out anchor
  geometry::PnpSolver metric_pnp_solver = geometry::PnpSolver::OpenCvCurrent;  // solver of metric_pnp
  std::uint64_t pnp_seed = 2391;                      // RANSAC seed of metric_pnp
  geometry::PnpSolver anchor_pnp_solver = geometry::PnpSolver::OpenCvCurrent;  // solver of the anchor PnP
  std::int32_t min_corr = 6;                          // least evidence weight of a PnP input; natural-evidence threshold
  std::int32_t pnp_min_inliers = 6;                   // PnP min_inliers of both PnP kinds
  std::int32_t pnp_max_iterations = 100;              // PnP iteration cap, 1 .. kMaximumPnpRansacIterations
  std::int32_t maximum_metric_pnp_workers = 1;        // PnP workers of metric_pnp, >= 1
  bool pnp_owned_epnp_use_opencv_symmetric_mtm = false;  // copied into the metric PnP options
  CameraInsertionPnpCandidateObserver pnp_candidate_observer;  // empty: not called
  double pnp_reprojection_error_px = 4.0;             // PnP inlier gate of both PnP kinds, pixels
  bool diagnostic_provenance = false;                 // write the provenance and bearing-audit lines
  std::int32_t min_pair_correspondences = 8;          // least evidence weight and support of a bearing edge
  std::int32_t maximum_bearing_anchors = 4;           // most bearing edges solved, >= 2
  std::int32_t maximum_pair_correspondences = 1000;   // most pairs per natural bearing edge, >= min_pair_correspondences
  std::int32_t maximum_bearing_edge_workers = 1;      // workers of the bearing jobs, >= 1
  double bearing_ransac_threshold_normalized = 0.001;  // relative-pose inlier threshold
  std::int32_t bearing_ransac_max_iterations = 1000;  // relative-pose iteration cap
  double rotation_cluster_gate_deg = 5.0;             // largest deviation from the medoid inside the cluster
  double minimum_anchor_line_angle_deg = 1.0;         // the widest angle between two centre lines must reach this
  double minimum_cross_initializer_pnp_inlier_ratio = 0.25;  // in [0, 1]: below it the PnP counts as weak
  double maximum_cross_initializer_line_median_scene_scale_ratio = 0.25;  // > 0: above it the centre is loose
  bool anchor_retriangulated_pnp_enabled = false;     // produce the third kind
  std::int32_t anchor_retriangulated_minimum_observations = 3;  // least anchors of a re-triangulated track, >= 2
  double anchor_retriangulated_minimum_angle_deg = 2.0;  // least triangulation angle, > 0
  double anchor_retriangulated_maximum_mean_px = 3.0;    // largest mean anchor residual, > 0
  double anchor_retriangulated_maximum_held_out_px = 4.0;  // largest held-out residual, > 0
  double anchor_retriangulated_maximum_max_px = 8.0;     // largest anchor residual, >= the mean limit
};

// One pose hypothesis. Fields that a kind never reaches keep their defaults.
struct CameraInsertionInitializer {
  std::int32_t kind = 0;           // CameraInsertionInitializerKind
  bool available = false;          // a hypothesis exists and can be refined
  bool cross_ambiguous = false;    // flagged by the cross-initializer test
  std::string reason;              // "AVAILABLE", the ambiguity code, or why not
  InsertionQuaternion rotation{1.0, 0.0, 0.0, 0.0};  // camera to world, w x y z
  InsertionVector3 center{0.0, 0.0, 0.0};            // camera centre, world

  std::int32_t input_tracks = 0;          // PnP: correspondences; bearing: evidence tracks
  double input_weighted_support = 0.0;    // their evidence weight
  std::int32_t support = 0;               // PnP support, or the anchors' summed support

  std::int32_t pnp_solver_used = 0;       // PnP method that ran (geometry::PnpSolver)
  std::int32_t pnp_iterations = 0;
  std::int32_t pnp_hypotheses = 0;
  bool pnp_returned_pose_checked = false;
  std::uint64_t pnp_ransac_mask_count = 0;
  std::uint64_t pnp_verified_count = 0;
  std::uint64_t pnp_retained_mask_count = 0;
  std::uint64_t pnp_nonpositive_depth = 0;
  std::uint64_t pnp_nonfinite = 0;
  std::uint64_t pnp_reprojection_outliers = 0;
  double pnp_gate_solver_units = 0.0;
  double pnp_validation_seconds = 0.0;
  bool pnp_refinement_attempted = false;
  bool pnp_refinement_applied = false;
  bool pnp_backend_serialized = false;
  bool pnp_refinement_deferred_to_bundle = false;
  bool pnp_rng_owned = false;
  std::uint64_t pnp_rng_seed = 0;
  std::uint64_t pnp_rng_final_state = 0;
  std::uint64_t pnp_sample_ordered_hash = 0;
  std::int32_t pnp_workers = 1;
  std::int32_t pnp_batch_size = 0;
  std::int32_t pnp_batches = 0;
  std::int32_t pnp_serial_prefix_iterations = 0;
  std::int32_t pnp_parallel_activation_remaining_iterations = 0;
  std::int32_t pnp_minimum_parallel_remaining_iterations = 0;
  bool pnp_parallel_execution_used = false;
  bool pnp_owned_epnp_opencv_eigen_mtm = false;
  std::int32_t pnp_owned_epnp_source_rechecks = 0;
  std::int32_t pnp_speculative_iterations_executed = 0;
  std::int32_t pnp_speculative_iterations_discarded = 0;
  double pnp_hypothesis_cumulative_seconds = 0.0;
  double pnp_hypothesis_wall_seconds = 0.0;
  double pnp_solver_seconds = 0.0;

  std::int32_t anchors = 0;               // bearing anchors used (anchor PnP: the evidence's anchor images)
  std::int32_t rotation_cluster = 0;      // anchors within the rotation gate of the medoid
  double rotation_max_deg = -1.0;         // largest deviation inside the cluster; -1 not computed
  double line_median = -1.0;              // median distance of the centre from the anchor lines
  double line_p95 = -1.0;                 // its 95th percentile
  double line_scene_scale = -1.0;         // median anchor baseline (at least 1e-6)
  double line_median_scene_ratio = -1.0;  // line_median / line_scene_scale
  double line_p95_scene_ratio = -1.0;     // line_p95 / line_scene_scale

  std::int32_t anchor_retriangulated_two_anchor_input = 0;
  std::int32_t anchor_retriangulated_two_anchor_accepted = 0;
  std::int32_t anchor_retriangulated_insufficient = 0;
  std::int32_t anchor_retriangulated_triangulation_failed = 0;
  std::int32_t anchor_retriangulated_low_angle = 0;
  std::int32_t anchor_retriangulated_nonpositive_or_nonfinite = 0;
  std::int32_t anchor_retriangulated_held_out_rejected = 0;
  std::int32_t anchor_retriangulated_mean_rejected = 0;
  std::int32_t anchor_retriangulated_max_rejected = 0;

  std::int32_t bearing_edge_jobs = 0;     // bearing jobs run
  std::int32_t bearing_edge_workers = 1;  // workers the job runner used
  double bearing_edge_cumulative_seconds = 0.0;
  double bearing_edge_wall_seconds = 0.0;

  double elapsed_seconds = 0.0;           // wall time of this kind
};

// The 7-value pose (qw, qx, qy, qz, Cx, Cy, Cz) of an initializer.
InsertionPose initializerPose(const CameraInsertionInitializer& initializer);

// count default initializers with kinds 0, 1, ... in order.
std::vector<CameraInsertionInitializer> makeDefaultInitializers(std::size_t count);

// The counters of one strict anchor triangulation run, shared by the tracks of one candidate.
struct StrictAnchorTriangulationStats {
  std::int32_t considered = 0;                // tracks looked at
  std::int32_t two_anchor_input = 0;          // tracks with exactly two anchors (nothing held out)
  std::int32_t two_anchor_accepted = 0;       // of those, accepted
  std::int32_t insufficient = 0;              // fewer anchors than the minimum
  std::int32_t triangulation_failed = 0;      // the DLT gave no point
  std::int32_t low_angle = 0;                 // widest ray angle below the minimum
  std::int32_t nonpositive_or_nonfinite = 0;  // a non-finite point or a failed reprojection
  std::int32_t held_out_rejected = 0;         // held-out residual too large
  std::int32_t mean_rejected = 0;             // mean residual too large
  std::int32_t max_rejected = 0;              // largest residual too large
  std::int32_t accepted = 0;                  // tracks accepted
};

// Registered cameras by image id.
using RegisteredCameraIndex = std::unordered_map<std::int32_t, RegisteredCamera>;

// Re-triangulates the track from its anchor observations only: with more than two anchors the one at
// mixIndexIntoSeed(deterministic_seed, track_id) mod k is held out of the DLT. The point is accepted when
// the widest ray angle, the held-out residual, the mean and the largest residual over all anchors pass the
// configured limits; a rejected track counts its reason in stats. Null outputs, an anchor without a
// registered camera or without a calibration group raise RuntimeAssertError.
bool triangulateStrictAnchorPoint(const CameraInsertionEvidenceTrack& track, const RegisteredCameraIndex& registered,
                                  const CameraInsertionCalibrationState& calibrations,
                                  const CameraInsertionInitializerConfig& config, InsertionVector3* point,
                                  StrictAnchorTriangulationStats* stats);

// One anchor of the bearing initializer: the candidate rotation the edge implies and the line from the
// anchor's centre towards the candidate's.
struct BearingAnchor {
  std::int32_t image_id = -1;                 // the anchor image
  std::int32_t support = 0;                   // support of the edge's relative pose
  InsertionMatrix3 rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};  // candidate camera to world, row-major
  InsertionVector3 center{0.0, 0.0, 0.0};     // anchor camera centre
  InsertionVector3 direction{0.0, 0.0, 0.0};  // unit direction towards the candidate; zero when undefined
};

// The correspondences of one selected anchor edge.
struct BearingJob {
  std::int32_t image_id = -1;                         // the anchor image
  bool uses_full_sphere = false;                      // bearings (true) or normalized points (false)
  std::vector<CorrespondenceEvidence> evidence;       // one per pair
  std::vector<BearingCorrespondence> bearings;        // anchor -> candidate, when uses_full_sphere
  std::vector<NormalizedCorrespondence> normalized;   // anchor -> candidate, otherwise
};

// Solves one edge: its relative pose; when that succeeds with support (the inlier weight when positive,
// else the inlier count) of at least minimum_support, fills the anchor and returns true. The anchor image
// must be registered (RuntimeAssertError).
bool solveBearingEdge(const BearingJob& job, const RelativePoseConfig& options, double minimum_support,
                      const RegisteredCameraIndex& registered, BearingAnchor* anchor);

// The least-squares point nearest to the anchor lines, weighted by max(1, support) and reweighted five
// times (weight t / r above t = 2.5 max(median residual, 1e-9)); one residual per line. False for fewer
// than two lines, a zero direction or a singular system. Null outputs raise RuntimeAssertError.
bool intersectLinesRobust(const std::vector<BearingAnchor>& lines, InsertionVector3* center,
                          std::vector<double>* residuals);

// The pair indices a bearing job keeps of an edge with pair_count pairs when at most maximum are kept:
// all of them when pair_count <= maximum, else the evenly spaced i (pair_count - 1) / (maximum - 1) for
// i = 0 .. maximum - 1 (first and last included; a maximum of 1 keeps the first).
std::vector<std::size_t> evenlySpacedPairIndices(std::size_t pair_count, std::size_t maximum);

// The cross-initializer test: when the metric PnP is available with support / input_weighted_support
// (0 without weighted support) below minimum_cross_initializer_pnp_inlier_ratio and the bearing centre's
// line_median_scene_ratio is above maximum_cross_initializer_line_median_scene_scale_ratio, both become
// cross_ambiguous with the reason "AVAILABLE_CROSS_INITIALIZER_AMBIGUOUS_WEAK_PNP_AND_CENTER" and stay
// available. Called only when the bearing initializer is available.
void applyCrossInitializerTest(CameraInsertionInitializer& metric_pnp, CameraInsertionInitializer& bearing,
                               const CameraInsertionInitializerConfig& config);

// The initializers of one candidate: kinds 0 and 1, and 2 when anchor_retriangulated_pnp_enabled.
// Invalid evidence gives unavailable records carrying the evidence's reason (the configuration is not
// checked then). Safe to call for several candidates at once over shared inputs.
std::vector<CameraInsertionInitializer> generateCameraInsertionInitializers(
    const CameraInsertionEvidence& evidence, const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibrations, const CameraInsertionInitializerConfig& config);

}  // namespace halvestra::algorithms::sfm

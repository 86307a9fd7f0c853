#pragma once

// Bundle proposals of one camera-insertion candidate. Every available initializer (pose hypothesis) is
// refined by the same small bundle adjustment: the candidate pose free, the registered cameras that
// observe the candidate's evidence tracks and their calibration groups fixed, the evidence tracks'
// points seeded from the hypothesis. Each proposal is then measured against the accepted network (the
// tracks that already had points) and against the candidate's full evidence, and its pose information is
// computed. The proposal with the lowest robust cost per valid observation among the admissible ones is
// the shadow choice; the next-camera selection decides what to do with it.
//
//   CameraInsertionRefineConfig config;
//   config.solver_num_threads = 2;
//   const CameraInsertionRefinement refinement =
//       refineCameraInsertionInitializers(evidence, initializers, registered, calibrations, config);
//   if (refinement.bundle_selected >= 0) { use(refinement.proposals[refinement.bundle_selected]); }
//
// Proposals run as indexed OpenMP jobs, each writing only its own slot; they are merged in initializer
// order, so the result does not depend on the number of workers. Broken preconditions raise
// RuntimeAssertError; failed bundles are proposals with success false and a reason.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/insertion/camera_insertion.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"
#include "algorithms/sfm/insertion/camera_insertion_initializers.h"

namespace halvestra::algorithms::sfm {

struct CameraInsertionRefineConfig {
  std::int32_t bundle_backend = 0;                    // BA back end of the proposal bundles: 0 Ceres, 1 native
  std::int32_t max_iterations = 30;                   // > 0; iteration cap of each proposal bundle
  std::int32_t solver_num_threads = 1;                // > 0; threads of each proposal bundle
  std::int32_t maximum_proposal_workers = 1;          // > 0; most proposals solved at once
  double huber_delta_px = 3.0;                        // finite, > 0; Huber scale of the bundle loss and full-evidence cost
  double bundle_tolerance = 1e-8;                     // first convergence tolerance; the other two are 1e-10
  double minimum_valid_observation_ratio = 0.8;       // in [0, 1]; admissible proposals reach it
  double maximum_behind_observation_ratio = 0.2;      // in [0, 1]; admissible proposals stay within it
  double maximum_numerical_failure_ratio = 0.02;      // in [0, 1]; admissible proposals stay within it
  double accepted_network_inlier_threshold_px = 4.0;  // > 0; pixel gate of the inlier counts
  double maximum_residual_median_px = 16.0;           // > 0; admissible proposals have a median within it
  std::uint64_t large_graph_hint_minimum_tracks = 0;  // the track limits apply from this many evidence tracks; 0 never
  std::uint64_t optimization_track_limit = 0;         // with the hint: most evidence tracks optimized (spatial pick)
  std::uint64_t pose_information_track_limit = 0;     // with the hint: most tracks of the pose information
  bool large_graph_hint_freeze_existing_points = false;  // with the hint: existing points held fixed
  bool freeze_existing_points_for_metric_pnp = false;    // existing points held fixed for metric_pnp proposals
  bool diagnostic_anchor_provenance = false;          // write the anchor and xyz provenance lines
  bool diagnostic_geometry_audit = false;             // write the geometry audit before and after each bundle
};

// The inputs every proposal job of one candidate shares (read only).
struct CameraInsertionBundleProposalInputs {
  const std::vector<CameraInsertionInitializer>* initializers = nullptr;  // indexed by slot
  std::vector<std::int32_t> active_image_ids;          // pose blocks in this order: the anchor images and the candidate
  std::vector<CameraInsertionCalibrationGroup> fixed_groups;  // their groups with every intrinsic fixed
  std::unordered_map<std::int32_t, std::int32_t> group_by_image;  // active image id -> group id
  const CameraInsertionRefineConfig* config = nullptr;
  const CameraInsertionCalibrationState* calibrations = nullptr;
  const CameraInsertionEvidence* evidence = nullptr;
  const RegisteredCameraIndex* registered = nullptr;   // registered cameras by image id
  const std::vector<RegisteredCamera>* registered_cameras = nullptr;  // the list (for the geometry audit)
};

// The job of one initializer slot: nothing when the initializer is not available; otherwise the slot
// always receives a proposal, with success false and a reason ("CALIBRATION_ROUTING_FAILED:",
// "POINT_INITIALIZATION_FAILED_TRACK=", "NONFINITE_POINT_INITIALIZER_TRACK=", "INVALID_BUNDLE_GRAPH:" or the
// solver's message) when the bundle cannot be built or solved.
void solveInitializerBundleProposal(std::uint64_t initializer_slot, const CameraInsertionBundleProposalInputs& inputs,
                                    std::vector<std::optional<CameraInsertionBundleProposal>>& proposal_slots);

// The bundle proposals of one candidate and the shadow choice among them ("SHADOW_LOWEST_COMMON_ROBUST_COST"
// or "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL"; invalid evidence returns its own reason and nothing else).
CameraInsertionRefinement refineCameraInsertionInitializers(const CameraInsertionEvidence& evidence,
                                                            const std::vector<CameraInsertionInitializer>& initializers,
                                                            const std::vector<RegisteredCamera>& registered,
                                                            const CameraInsertionCalibrationState& calibrations,
                                                            const CameraInsertionRefineConfig& config);

// True when the proposal may be chosen: success, valid > 0, rank >= 6, and its valid, behind and numerical
// shares of factor_observations (0, 1, 1 without any) and its finite median within the configuration.
bool admissibleBundleProposal(const CameraInsertionBundleProposal& proposal, const CameraInsertionRefineConfig& config);

// The refinement a bundle job runs (runBundleJob): refineCameraInsertionInitializers over the registered
// cameras and calibrations with the configuration's solver_num_threads and maximum_proposal_workers
// replaced by the job's grant. The references must outlive the callable.
CameraInsertionRefineCall makeCameraInsertionRefineCall(const std::vector<RegisteredCamera>& registered,
                                                        const CameraInsertionCalibrationState& calibrations,
                                                        const CameraInsertionRefineConfig& config);

// The bundle job of the selection with the real refinement: runBundleJob with
// makeCameraInsertionRefineCall(registered, calibrations, config).
void runBundleJob(std::uint64_t job, const std::vector<std::size_t>& bundle_order, const BundlePhaseBudget& budget,
                  std::uint64_t total_thread_budget, std::uint64_t ba_total_thread_budget,
                  const std::vector<RegisteredCamera>& registered, const CameraInsertionCalibrationState& calibrations,
                  const CameraInsertionRefineConfig& config, std::vector<CameraInsertionCandidate>& candidates);

}  // namespace halvestra::algorithms::sfm

// The complete and final bundle-adjustment stage of the engine (runIncrementalFinalBa).

#include "algorithms/sfm/engine/incremental_final_ba.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "algorithms/sfm/ba/staged_ba.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/bounded_track_working_set.h"
#include "algorithms/sfm/engine/complete_ba_inputs.h"
#include "algorithms/sfm/engine/held_out_validator.h"
#include "algorithms/sfm/engine/incremental_sfm_engine.h"
#include "algorithms/sfm/tracks/ba_control_track_selector.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

using Clock = std::chrono::steady_clock;

int flag(bool value) { return value ? 1 : 0; }

bool sameIntrinsicsBits(const CentralCameraCalibration& a, const CentralCameraCalibration& b) {
  const FrameCalibrationParameters x = makeFrameCalibrationParameters(a);
  const FrameCalibrationParameters y = makeFrameCalibrationParameters(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A NaN never equals anything, itself included.
    if (!(x[i] == y[i])) {
      return false;
    }
  }
  return a.width == b.width && a.height == b.height;
}

void copyKeypointAttribute(const SfmPerKeypointMap<double>& from, std::uint64_t image, std::uint64_t keypoint,
                           SfmPerKeypointMap<double>& to) {
  const auto image_entry = from.find(image);
  if (image_entry == from.end()) {
    return;
  }
  const auto value = image_entry->second.find(keypoint);
  if (value != image_entry->second.end()) {
    to[image][keypoint] = value->second;
  }
}

// One run of the stage; the caller's state is touched only by apply().
class FinalBaRun {
 public:
  FinalBaRun(IncrementalFinalBaReport& report, std::vector<RegisteredCamera>* cameras,
             std::vector<TriangulatedPoint>* points, CameraInsertionCalibrationState* calibration_state,
             const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, std::int32_t seed_image_a,
             std::int32_t seed_image_b, const IncrementalFinalBaConfig& config,
             const std::unordered_set<std::int32_t>& stale_retained_track_ids, bool use_retained_points,
             IncrementalBaTrigger trigger)
      : report_(report),
        cameras_(cameras),
        points_(points),
        calibration_state_(calibration_state),
        tracks_(tracks),
        keypoints_(keypoints),
        seed_a_(seed_image_a),
        seed_b_(seed_image_b),
        config_(config),
        stale_(stale_retained_track_ids),
        use_retained_points_(use_retained_points),
        trigger_(trigger),
        trigger_name_(completeBaTriggerName(trigger)) {}

  void run();

 private:
  void finish();
  void rollBack(std::string reason);
  void logStart(bool three_sigma_effective);
  bool buildCameras();
  void buildTracks();
  void visitGroups();
  bool selectControlTracks();
  void applyStalePolicy();
  ba::StagedBaConfig stagedConfig(bool three_sigma_effective) const;
  void readStages();
  void retriangulatePassive();
  void gateAndApply();
  bool buildHeldOutPartition();
  bool selectTrainingControlTracks(const BaControlTrackSelectionOptions& options,
                                   const std::vector<BaControlImage>& images);
  bool selectBeforeFullSolve(ba::StagedBaConfig* staged, bool three_sigma_effective);
  bool heldOutShadowGate(const ba::StagedBaConfig& base);
  void refitAndCore8Selectors(ba::StagedBaConfig* staged);
  ba::StagedBaResult trainingSolve(const ba::StagedBaConfig& config) const;
  bool structurallyValid(const ba::StagedBaResult& result) const;
  HeldOutProposalEvaluation evaluateProposal(const std::vector<RegisteredCamera>& baseline_cameras,
                                             const std::vector<CameraInsertionCalibrationGroup>& baseline_groups,
                                             const std::vector<RegisteredCamera>& candidate_cameras,
                                             const std::vector<CameraInsertionCalibrationGroup>& candidate_groups,
                                             const HeldOutAcceptanceThresholds& thresholds);
  HeldOutProposalEvaluation compareTrainingResults(const ba::StagedBaResult& baseline,
                                                   const ba::StagedBaResult& candidate, double maximum_median_ratio,
                                                   double maximum_p95_ratio);
  void takeHeldOutCounters(const HeldOutProposalEvaluation& evaluation);

  IncrementalFinalBaReport& report_;
  std::vector<RegisteredCamera>* cameras_;
  std::vector<TriangulatedPoint>* points_;
  CameraInsertionCalibrationState* calibration_state_;
  const std::vector<Track>& tracks_;
  const SfmKeypointMap& keypoints_;
  std::int32_t seed_a_;
  std::int32_t seed_b_;
  const IncrementalFinalBaConfig& config_;
  const std::unordered_set<std::int32_t>& stale_;
  bool use_retained_points_;
  IncrementalBaTrigger trigger_;
  const char* trigger_name_;
  BoundedTrackLifecyclePolicy policy_;
  Clock::time_point start_;
  bool started_ = false;

  CameraInsertionCalibrationState working_;  // the working copy of the calibration state
  std::unordered_map<std::int32_t, std::size_t> group_index_;  // group id -> position in working_.groups
  std::map<std::int32_t, std::int32_t> cameras_by_group_;      // visited group -> cameras owned
  std::vector<std::int32_t> visited_group_ids_;                // ascending
  ba::StagedBaInput input_;
  std::unordered_set<std::int32_t> passive_;  // input tracks without factors
  std::set<std::int32_t> direct_ba_;          // tracks active in a usable stage
  ba::StagedBaResult solved_;
  BaObservationPartition partition_;                     // held-out validation only
  std::unordered_set<std::int32_t> training_exclusion_;  // tracks without factors in the training solves
  bool cross_stage_cost_preserved_ = true;
  bool stage_local_cost_preserved_ = false;
};

void FinalBaRun::finish() {
  if (started_) {
    report_.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }
  logIncrementalFinalBaResult(report_);
}

void FinalBaRun::rollBack(std::string reason) {
  report_.state = "ROLLED_BACK";
  report_.rolled_back = true;
  report_.applied = false;
  report_.reason = std::move(reason);
  finish();
}

void FinalBaRun::logStart(bool three_sigma_effective) {
  const std::int32_t focal_continuation =
      config_.focal_continuation_iterations < 1 ? config_.intrinsics_iterations : config_.focal_continuation_iterations;
  sfmLogLine(std::cout)
      << "[incremental-final-ba] START" << " trigger=" << trigger_name_
      << " accepted_camera_additions=" << report_.accepted_camera_additions
      << " configured_camera_interval=" << report_.configured_camera_interval << " required=1"
      << " cameras=" << cameras_->size() << " points=" << points_->size() << " retained_stale_points=" << stale_.size()
      << " use_retained_points_after_failed_retriangulation=" << flag(use_retained_points_)
      << " requested_policy=" << report_.requested_policy
      << " requested_free_dimensions=" << report_.requested_free_dimensions
      << " geometry_iterations=" << config_.geometry_iterations
      << " intrinsics_iterations=" << config_.intrinsics_iterations
      << " focal_continuation_iterations=" << focal_continuation << " solver_threads=" << config_.solver_threads
      << " requested_linear_solver=" << ba::baLinearSolverKindName(report_.requested_linear_solver)
      << " effective_linear_solver=" << ba::baLinearSolverKindName(report_.effective_linear_solver)
      << " dense_schur_maximum_independent_cameras=" << config_.dense_schur_maximum_independent_cameras
      << " dense_schur_selected=" << flag(report_.bounded_dense_schur_selected) << " linear_solver_policy="
      << (report_.bounded_dense_schur_selected ? "bounded_small_independent_complete_ba" : "requested_solver")
      << " target_projections_per_camera=" << config_.target_projections_per_camera
      << " observation_budget_mode=" << (config_.target_projections_per_camera != 0 ? "spatial_whole_track" : "all")
      << " control_track_ranking=" << baControlTrackRankingName(config_.control_track_ranking)
      << " bounded_track_lifecycle=" << boundedTrackLifecycleName(config_.bounded_track_lifecycle)
      << " selection_seed=2391" << " initial_gate_px=" << config_.initial_gate_px
      << " huber_delta_px=" << config_.huber_delta_px
      << " post_ba_three_sigma_refit_requested=" << flag(config_.post_ba_three_sigma_refit_requested)
      << " post_ba_three_sigma_refit_effective=" << flag(three_sigma_effective)
      << " select_core8_against_fixed=" << flag(config_.select_core8_against_fixed)
      << " focal_only_before_required_intrinsics=" << flag(config_.focal_only_before_required_intrinsics)
      << " focal_only_group_count=" << config_.focal_only_group_ids.size()
      << " focal_only_fixed_camera_count=" << config_.focal_only_fixed_camera_ids.size() << " seed_a=" << seed_a_
      << " seed_b=" << seed_b_ << " held_out_enabled=" << flag(config_.held_out_enabled)
      << " held_out_seed=" << config_.held_out_seed << " held_out_stride=" << config_.held_out_partition_stride
      << " held_out_minimum_tracks=" << config_.minimum_held_out_tracks
      << " held_out_min_valid_tracks_ratio=" << config_.held_out_min_valid_tracks_ratio
      << " held_out_min_valid_observations_ratio=" << config_.held_out_min_valid_observations_ratio
      << " held_out_max_median_ratio=" << config_.held_out_max_median_ratio
      << " held_out_max_p95_ratio=" << config_.held_out_max_p95_ratio
      << " held_out_strong_p95_ratio=" << config_.held_out_strong_p95_ratio
      << " held_out_strong_p95_max_median_ratio=" << config_.held_out_strong_p95_max_median_ratio << '\n';
}

// Cameras and their groups; false (after rolling back) on a repeated group or a camera without one group.
bool FinalBaRun::buildCameras() {
  working_ = *calibration_state_;
  RASSERT(!working_.groups.empty(), 0x5f2c8e0b7a1d3946ULL);
  for (std::size_t i = 0; i < working_.groups.size(); ++i) {
    if (!group_index_.emplace(working_.groups[i].group_id, i).second) {
      rollBack("DUPLICATE_CALIBRATION_GROUP");
      return false;
    }
  }
  input_.cameras = *cameras_;
  for (const RegisteredCamera& camera : *cameras_) {
    const auto owner = working_.group_by_image.find(camera.image_id);
    if (owner == working_.group_by_image.end() || group_index_.count(owner->second) != 1U) {
      rollBack("INCOMPLETE_CALIBRATION_OWNERSHIP");
      return false;
    }
    input_.calibration_group_by_image[camera.image_id] = owner->second;
    ++cameras_by_group_[owner->second];
    CentralCameraCalibration centred = working_.groups[group_index_.at(owner->second)].calibration;
    centred.cx -= 0.5 * static_cast<double>(centred.width);
    centred.cy -= 0.5 * static_cast<double>(centred.height);
    input_.frame_calibration_by_image[camera.image_id] = centred;
  }
  return true;
}

void FinalBaRun::buildTracks() {
  std::unordered_set<std::int32_t> point_ids;
  point_ids.reserve(points_->size());
  for (const TriangulatedPoint& point : *points_) {
    point_ids.insert(point.track_id);
  }
  input_.points = *points_;
  for (const Track& track : tracks_) {
    if (track.track_id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
        point_ids.count(static_cast<std::int32_t>(track.track_id)) == 0U) {
      continue;
    }
    Track copy = track;
    copy.observations.clear();
    for (const Observation& observation : track.observations) {
      if (observation.image_index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
          input_.calibration_group_by_image.count(static_cast<std::int32_t>(observation.image_index)) == 0U) {
        continue;
      }
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(keypoints_, observation.image_index, observation.keypoint_index);
      if (pixel == nullptr) {
        continue;
      }
      copy.observations.push_back(observation);
      ++report_.observations;
      input_.keypoint_table.map[observation.image_index][observation.keypoint_index] = *pixel;
      copyKeypointAttribute(keypoints_.scales, observation.image_index, observation.keypoint_index,
                            input_.keypoint_table.scales);
      copyKeypointAttribute(keypoints_.responses, observation.image_index, observation.keypoint_index,
                            input_.keypoint_table.responses);
      copyKeypointAttribute(keypoints_.weights, observation.image_index, observation.keypoint_index,
                            input_.keypoint_table.weights);
    }
    if (copy.observations.size() >= 2U) {
      input_.tracks.push_back(std::move(copy));
    }
  }
  report_.tracks = static_cast<std::int32_t>(input_.tracks.size());
}

void FinalBaRun::visitGroups() {
  for (const auto& [group_id, owned] : cameras_by_group_) {
    const auto canonical = group_index_.find(group_id);
    RASSERT(canonical != group_index_.end(), 0x0d94b7e2a6c3f158ULL, group_id);
    const CameraInsertionCalibrationGroup& group = working_.groups[canonical->second];
    input_.frame_calibration_groups.push_back(group);
    // The grouped stages keep the pinhole part (f, cx, cy, k1, k2) of every group beside its frame block.
    const CentralCameraCalibration& c = group.calibration;
    const ba::PinholeIntrinsics pinhole{c.f, c.cx, c.cy, c.k1, c.k2};
    input_.calibration_groups.push_back(ba::PinholeCalibrationGroup{group_id, pinhole, pinhole});
    if (visited_group_ids_.empty()) {
      input_.initial_intrinsics = pinhole;
    }
    visited_group_ids_.push_back(group_id);
    sfmLogLine(std::cout) << "[incremental-final-ba] GROUP" << " trigger=" << trigger_name_ << " group_id=" << group_id
                          << " cameras=" << owned << " calibration_source=canonical_input_required"
                          << " dimensions=" << group.calibration.width << "x" << group.calibration.height
                          << " f=" << group.calibration.f << " principal_x=" << group.calibration.cx
                          << " principal_y=" << group.calibration.cy
                          << " requested_free_dimensions=" << report_.requested_free_dimensions << '\n';
  }
  report_.calibration_groups = static_cast<std::int32_t>(visited_group_ids_.size());
}

// false (after rolling back) when the selection failed.
bool FinalBaRun::selectControlTracks() {
  std::unordered_set<std::int32_t> track_ids;
  track_ids.reserve(input_.tracks.size());
  for (const Track& track : input_.tracks) {
    RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x72ae0c5d9f14b863ULL,
            track.track_id);
    const auto inserted = track_ids.insert(static_cast<std::int32_t>(track.track_id));
    RASSERT(inserted.second, 0xb1f6d3a80e27c594ULL, track.track_id);
  }
  report_.control_selection_tracks_before = static_cast<std::int32_t>(track_ids.size());
  report_.control_selection_tracks_after = report_.tracks;
  report_.control_selection_projections_before = report_.observations;
  report_.control_selection_projections_after = report_.observations;

  if (config_.target_projections_per_camera < 1) {
    if (policy_.bounds_complete_ba_mutable_point_state) {
      report_.control_selection_selected_track_ids = sortedIdsOfSet(track_ids);
    }
    sfmLogLine(std::cout) << "[incremental-final-ba] CONTROL_SELECTION" << " trigger=" << trigger_name_
                          << " domain=full" << " enabled=0" << " target_projections_per_camera=0"
                          << " input_tracks=" << report_.tracks << " selected_tracks=" << report_.tracks
                          << " selected_projections=" << report_.observations
                          << " policy=all_eligible_observations" << '\n';
    return true;
  }
  BaControlTrackSelectionOptions options;
  options.target_projections_per_camera = config_.target_projections_per_camera;
  options.target_grid_cells = 100;
  options.first_pass_fraction = 0.5;
  options.seed = 2391;
  options.ranking = config_.control_track_ranking;
  const std::vector<BaControlImage> images = buildCompleteBaControlImages(working_, keypoints_, *cameras_);
  const BaControlTrackSelection selection = selectBaControlTracks(input_.tracks, track_ids, images, options);
  if (!selection.ok) {
    rollBack("CONTROL_SELECTION_FAILED:" + selection.reason);
    return false;
  }
  logFinalBaControlSelection(trigger_, "full", options, selection, input_.tracks.size());
  report_.control_selection_applied = selection.selected_track_ids.size() < track_ids.size();
  report_.control_selection_camera_order_hash = selection.camera_order_hash;
  report_.control_selection_tracks_before = static_cast<std::int32_t>(selection.eligible_tracks);
  report_.control_selection_tracks_after = static_cast<std::int32_t>(selection.selected_tracks);
  report_.control_selection_projections_before = static_cast<std::int64_t>(selection.eligible_projections);
  report_.control_selection_projections_after = static_cast<std::int64_t>(selection.selected_projections);
  report_.control_selection_over_budget_cameras = selection.over_budget_cameras;
  report_.control_selection_over_budget_cells = selection.over_budget_cells;
  if (policy_.bounds_complete_ba_mutable_point_state) {
    report_.control_selection_selected_track_ids = sortedIdsOfSet(selection.selected_track_ids);
  }
  for (const std::int32_t track_id : track_ids) {
    if (selection.selected_track_ids.count(track_id) == 0U) {
      passive_.insert(track_id);
    }
  }
  if (config_.held_out_enabled) {
    return selectTrainingControlTracks(options, images);
  }
  return true;
}

// The control selection over the training tracks only; the training tracks it leaves out get no factors
// in the training solves. false (after rolling back) when it failed.
bool FinalBaRun::selectTrainingControlTracks(const BaControlTrackSelectionOptions& options,
                                             const std::vector<BaControlImage>& images) {
  std::vector<Track> training_tracks;
  std::size_t training_count = 0;
  for (const Track& track : input_.tracks) {
    if (partition_.training_track_ids.count(static_cast<std::int32_t>(track.track_id)) != 0U) {
      training_tracks.push_back(track);
      ++training_count;
    }
  }
  const BaControlTrackSelection selection =
      selectBaControlTracks(training_tracks, partition_.training_track_ids, images, options);
  if (!selection.ok) {
    rollBack("TRAINING_CONTROL_SELECTION_FAILED:" + selection.reason);
    return false;
  }
  logFinalBaControlSelection(trigger_, "training", options, selection, training_count);
  for (const Track& track : training_tracks) {
    const auto track_id = static_cast<std::int32_t>(track.track_id);
    if (selection.selected_track_ids.count(track_id) == 0U) {
      training_exclusion_.insert(track_id);
    }
  }
  return true;
}

// The partition of the input tracks; false (after rolling back) when too few tracks are held out.
bool FinalBaRun::buildHeldOutPartition() {
  // Too few held-out tracks end the stage below; an empty held-out set is one more such case, not a fault.
  partition_ = buildBaObservationPartition(input_.tracks, config_.held_out_seed, config_.held_out_partition_stride,
                                           false);
  report_.held_out_ordered_hash = partition_.ordered_hash;
  report_.held_out_canonical_hash = partition_.canonical_hash;
  report_.training_tracks = static_cast<std::int32_t>(partition_.training_track_ids.size());
  report_.held_out_tracks = static_cast<std::int32_t>(partition_.held_out_track_ids.size());
  sfmLogLine(std::cout) << "[incremental-final-ba] HELD_OUT_PARTITION" << " trigger=" << trigger_name_
                        << " seed=" << partition_.seed << " stride=" << partition_.stride
                        << " training_tracks=" << report_.training_tracks
                        << " held_out_tracks=" << report_.held_out_tracks
                        << " ordered_hash=" << partition_.ordered_hash
                        << " canonical_hash=" << partition_.canonical_hash
                        << " minimum_held_out_tracks=" << config_.minimum_held_out_tracks << '\n';
  if (report_.held_out_tracks < config_.minimum_held_out_tracks) {
    report_.held_out_reason = "INSUFFICIENT_HELD_OUT_TRACKS";
    rollBack("HELD_OUT_INSUFFICIENT_TRACKS");
    return false;
  }
  training_exclusion_ = partition_.held_out_track_ids;
  return true;
}

ba::StagedBaResult FinalBaRun::trainingSolve(const ba::StagedBaConfig& config) const {
  ba::StagedBaInput training = input_;
  training.excluded_track_ids = training_exclusion_;
  return ba::runStagedBA(training, config);
}

// Same cameras, points and visited groups as the input, all finite (the training input has the same).
bool FinalBaRun::structurallyValid(const ba::StagedBaResult& result) const {
  CameraInsertionCalibrationState visited;
  visited.groups = input_.frame_calibration_groups;
  return isStructurallyValidBaCandidate(visited, input_.cameras, input_.points, result);
}

HeldOutProposalEvaluation FinalBaRun::evaluateProposal(
    const std::vector<RegisteredCamera>& baseline_cameras,
    const std::vector<CameraInsertionCalibrationGroup>& baseline_groups,
    const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<CameraInsertionCalibrationGroup>& candidate_groups,
    const HeldOutAcceptanceThresholds& thresholds) {
  const std::unordered_map<std::int32_t, std::int32_t>& group_by_image = input_.calibration_group_by_image;
  return evaluateHeldOutProposalFrameByGroup(
      baseline_cameras, candidate_cameras, tracks_, keypoints_, partition_,
      frameCalibrationsByImage(baseline_cameras, group_by_image, baseline_groups),
      frameCalibrationsByImage(candidate_cameras, group_by_image, candidate_groups), group_by_image,
      heldOutTriangulationConfig(), thresholds);
}

// Two training results on the held-out tracks: the configuration's first four ratios with the given
// median and p95 limits.
HeldOutProposalEvaluation FinalBaRun::compareTrainingResults(const ba::StagedBaResult& baseline,
                                                             const ba::StagedBaResult& candidate,
                                                             double maximum_median_ratio, double maximum_p95_ratio) {
  HeldOutAcceptanceThresholds thresholds = finalBaHeldOutThresholds(config_);
  thresholds.maximum_median_reprojection_ratio = maximum_median_ratio;
  thresholds.maximum_p95_reprojection_ratio = maximum_p95_ratio;
  return evaluateProposal(baseline.optimized_cameras, baseline.optimized_frame_calibration_groups,
                          candidate.optimized_cameras, candidate.optimized_frame_calibration_groups, thresholds);
}

void FinalBaRun::takeHeldOutCounters(const HeldOutProposalEvaluation& evaluation) {
  report_.training_observations = static_cast<std::int32_t>(evaluation.training_observations);
  report_.held_out_observations = static_cast<std::int32_t>(evaluation.held_out_observations);
  report_.held_out_valid_tracks_baseline = evaluation.baseline_valid_tracks;
  report_.held_out_valid_tracks_candidate = evaluation.candidate_valid_tracks;
  report_.held_out_common_valid_observations = evaluation.common_valid_observations;
  report_.held_out_behind_baseline = evaluation.baseline_behind_observations;
  report_.held_out_behind_candidate = evaluation.candidate_behind_observations;
  report_.held_out_numerical_baseline = evaluation.baseline_numerical_failures;
  report_.held_out_numerical_candidate = evaluation.candidate_numerical_failures;
  report_.held_out_median_px_baseline = evaluation.baseline_median;
  report_.held_out_median_px_candidate = evaluation.candidate_median;
  report_.held_out_p95_px_baseline = evaluation.baseline_p95;
  report_.held_out_p95_px_candidate = evaluation.candidate_p95;
}

// Chooses the staged configuration of the full solve (or ends the stage). false after rolling back.
bool FinalBaRun::selectBeforeFullSolve(ba::StagedBaConfig* staged, bool three_sigma_effective) {
  if (!config_.held_out_enabled) {
    return true;
  }
  const bool required_core8_direct = trigger_ == IncrementalBaTrigger::Final &&
                                     config_.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8 &&
                                     !config_.select_core8_against_fixed && !three_sigma_effective;
  if (required_core8_direct) {
    report_.held_out_accepted = true;
    report_.held_out_reason = "REQUIRED_CORE8_DIRECT_FULL_SOLVE";
    sfmLogLine(std::cout) << "[incremental-final-ba] CORE8_SELECTOR_GATE" << " trigger=" << trigger_name_
                          << " selected=required_core8" << " core8_refit=0"
                          << " training_shadow=skipped_discarded_state" << " full_state_transaction=required"
                          << " reason=" << report_.held_out_reason << '\n';
    return true;
  }
  if (three_sigma_effective) {
    refitAndCore8Selectors(staged);
    return true;
  }
  return heldOutShadowGate(*staged);
}

// One training solve judged on the held-out tracks against the before-state. false after rolling back.
bool FinalBaRun::heldOutShadowGate(const ba::StagedBaConfig& base) {
  sfmLogLine(std::cout) << "[incremental-final-ba] HELD_OUT_SHADOW_START" << " trigger=" << trigger_name_
                        << " training_tracks=" << report_.training_tracks
                        << " held_out_tracks=" << report_.held_out_tracks << " full_refit_after_pass=1" << '\n';
  const ba::StagedBaResult shadow = trainingSolve(base);
  if (structurallyValid(shadow)) {
    report_.held_out_attempted = true;
    const HeldOutProposalEvaluation evaluation =
        evaluateProposal(*cameras_, input_.frame_calibration_groups, shadow.optimized_cameras,
                         shadow.optimized_frame_calibration_groups, finalBaHeldOutThresholds(config_));
    const HeldOutSelectorVerdict verdict = heldOutShadowVerdict(evaluation, config_);
    report_.held_out_accepted = verdict.selected;
    report_.held_out_reason = verdict.reason;
    takeHeldOutCounters(evaluation);
    sfmLogLine(std::cout) << "[incremental-final-ba] HELD_OUT_GATE" << " trigger=" << trigger_name_
                          << " accepted=" << flag(verdict.selected) << " ordinary_accepted=" << flag(verdict.ordinary)
                          << " strong_p95_pareto_pass=" << flag(verdict.pareto) << " reason=" << verdict.reason
                          << " training_tracks=" << evaluation.training_tracks
                          << " held_out_tracks=" << evaluation.held_out_tracks
                          << " training_observations=" << evaluation.training_observations
                          << " held_out_observations=" << evaluation.held_out_observations
                          << " valid_tracks=" << evaluation.baseline_valid_tracks << "->"
                          << evaluation.candidate_valid_tracks
                          << " valid_observations=" << evaluation.baseline_valid_observations << "->"
                          << evaluation.candidate_valid_observations
                          << " common_valid_observations=" << evaluation.common_valid_observations
                          << " behind=" << evaluation.baseline_behind_observations << "->"
                          << evaluation.candidate_behind_observations
                          << " numerical=" << evaluation.baseline_numerical_failures << "->"
                          << evaluation.candidate_numerical_failures << " median_px=" << evaluation.baseline_median
                          << "->" << evaluation.candidate_median << " median_ratio=" << evaluation.median_ratio
                          << " p95_px=" << evaluation.baseline_p95 << "->" << evaluation.candidate_p95
                          << " p95_ratio=" << evaluation.p95_ratio
                          << " elapsed_seconds=" << evaluation.elapsed_seconds << '\n';
  } else {
    report_.held_out_attempted = false;
    report_.held_out_reason = "SHADOW_STRUCTURAL_CANDIDATE_INVALID";
  }
  if (!report_.held_out_accepted) {
    report_.solver_success = shadow.success;
    rollBack(report_.held_out_reason);
    return false;
  }
  sfmLogLine(std::cout) << "[incremental-final-ba] HELD_OUT_FULL_REFIT" << " trigger=" << trigger_name_
                        << " tracks=" << report_.tracks << " observations=" << report_.observations
                        << " shadow_pass=1 action=run_full_data_ba_from_before_state" << '\n';
  return true;
}

// The one-pass against three-sigma-refit selector, then core8 against fixed intrinsics (or the required
// core8 verdict). Never rolls back: the full solve runs with the chosen configuration.
void FinalBaRun::refitAndCore8Selectors(ba::StagedBaConfig* staged) {
  ba::StagedBaConfig one_pass = *staged;
  one_pass.post_ba_three_sigma_refit = false;
  ba::StagedBaConfig refit = *staged;
  refit.post_ba_three_sigma_refit = true;
  sfmLogLine(std::cout) << "[incremental-final-ba] REFIT_SELECTOR_START" << " trigger=" << trigger_name_
                        << " training_tracks=" << report_.training_tracks
                        << " held_out_tracks=" << report_.held_out_tracks
                        << " candidates=one_pass,three_sigma_refit" << '\n';
  ba::StagedBaResult one_pass_result = trainingSolve(one_pass);
  ba::StagedBaResult refit_result = trainingSolve(refit);
  const bool one_pass_valid = structurallyValid(one_pass_result);
  const bool refit_valid = structurallyValid(refit_result);
  bool refit_selected = false;
  const auto statistics = [](SfmLogLine& line, const HeldOutProposalEvaluation& e) {
    line << " valid_tracks=" << e.baseline_valid_tracks << "->" << e.candidate_valid_tracks
         << " valid_observations=" << e.baseline_valid_observations << "->" << e.candidate_valid_observations
         << " behind=" << e.baseline_behind_observations << "->" << e.candidate_behind_observations
         << " numerical=" << e.baseline_numerical_failures << "->" << e.candidate_numerical_failures
         << " median_px=" << e.baseline_median << "->" << e.candidate_median << " p95_px=" << e.baseline_p95 << "->"
         << e.candidate_p95 << " elapsed_seconds=" << e.elapsed_seconds << '\n';
  };
  if (one_pass_valid && refit_valid) {
    report_.held_out_attempted = true;
    const HeldOutProposalEvaluation evaluation = compareTrainingResults(one_pass_result, refit_result, 1.0, 1.0);
    const HeldOutSelectorVerdict verdict = refitSelectorVerdict(evaluation, config_);
    refit_selected = verdict.selected;
    report_.held_out_reason = verdict.reason;
    takeHeldOutCounters(evaluation);
    SfmLogLine line = sfmLogLine(std::cout);
    line << "[incremental-final-ba] REFIT_SELECTOR_GATE" << " trigger=" << trigger_name_
         << " selected=" << (refit_selected ? "three_sigma_refit" : "one_pass")
         << " ordinary_refit_accepted=" << flag(verdict.ordinary)
         << " meaningful_refit_gain=" << flag(verdict.meaningful_gain)
         << " strong_p95_pareto_pass=" << flag(verdict.pareto) << " reason=" << verdict.reason;
    statistics(line, evaluation);
  } else {
    report_.held_out_attempted = false;
    report_.held_out_reason = "ONE_PASS_BASELINE_SELECTED:SHADOW_STRUCTURAL_INVALID";
    sfmLogLine(std::cout) << "[incremental-final-ba] REFIT_SELECTOR_GATE" << " trigger=" << trigger_name_
                          << " selected=one_pass" << " one_pass_valid=" << flag(one_pass_valid)
                          << " refit_valid=" << flag(refit_valid) << " reason=" << report_.held_out_reason << '\n';
  }
  const ba::StagedBaConfig& core8_config = refit_selected ? refit : one_pass;
  const ba::StagedBaResult& core8_result = refit_selected ? refit_result : one_pass_result;
  const char* core8_choice = refit_selected ? "core8_three_sigma_refit" : "core8_one_pass";

  const char* full_solve_choice = core8_choice;
  if (config_.select_core8_against_fixed) {
    ba::StagedBaConfig fixed = one_pass;
    fixed.skip_intrinsics_stages = true;
    fixed.explicit_group_free_masks.clear();
    fixed.accept_unbounded_calibration = false;
    const ba::StagedBaResult fixed_result = trainingSolve(fixed);
    const bool fixed_valid = structurallyValid(fixed_result);
    const bool core8_valid = structurallyValid(core8_result);
    bool core8_selected = false;
    if (fixed_valid && core8_valid) {
      report_.held_out_attempted = true;
      const HeldOutProposalEvaluation evaluation = compareTrainingResults(fixed_result, core8_result, 0.9, 1.05);
      const HeldOutSelectorVerdict verdict = core8SelectorVerdict(evaluation, config_);
      core8_selected = verdict.selected;
      report_.held_out_reason = verdict.reason;
      takeHeldOutCounters(evaluation);
      SfmLogLine line = sfmLogLine(std::cout);
      line << "[incremental-final-ba] CORE8_SELECTOR_GATE" << " trigger=" << trigger_name_
           << " selected=" << (core8_selected ? "core8" : "fixed") << " core8_refit=" << flag(refit_selected)
           << " ordinary_core8_accepted=" << flag(verdict.ordinary)
           << " strong_p95_pareto_pass=" << flag(verdict.pareto) << " reason=" << verdict.reason;
      statistics(line, evaluation);
    } else {
      report_.held_out_attempted = false;
      report_.held_out_reason = "FIXED_SELECTED_OVER_CORE8:SHADOW_STRUCTURAL_INVALID";
      sfmLogLine(std::cout) << "[incremental-final-ba] CORE8_SELECTOR_GATE" << " trigger=" << trigger_name_
                            << " selected=fixed" << " fixed_valid=" << flag(fixed_valid)
                            << " core8_valid=" << flag(core8_valid) << " reason=" << report_.held_out_reason << '\n';
    }
    report_.held_out_accepted = true;
    *staged = core8_selected ? core8_config : fixed;
    if (!core8_selected) {
      full_solve_choice = "fixed_one_pass";
    }
  } else {
    report_.held_out_accepted = true;
    report_.held_out_reason =
        refit_selected ? "REQUIRED_CORE8_THREE_SIGMA_REFIT_SELECTED" : "REQUIRED_CORE8_ONE_PASS_SELECTED";
    sfmLogLine(std::cout) << "[incremental-final-ba] CORE8_SELECTOR_GATE" << " trigger=" << trigger_name_
                          << " selected=required_core8" << " core8_refit=" << flag(refit_selected)
                          << " fixed_comparison=disabled_whole_scene_contract"
                          << " reason=" << report_.held_out_reason << '\n';
    *staged = core8_config;
  }
  sfmLogLine(std::cout) << "[incremental-final-ba] REFIT_SELECTOR_FULL_SOLVE" << " trigger=" << trigger_name_
                        << " selected=" << full_solve_choice << " tracks=" << report_.tracks
                        << " observations=" << report_.observations
                        << " action=run_selected_full_data_ba_from_before_state" << '\n';
}

void FinalBaRun::applyStalePolicy() {
  std::unordered_map<std::int32_t, std::size_t> observations_by_track;
  for (const Track& track : input_.tracks) {
    observations_by_track.emplace(static_cast<std::int32_t>(track.track_id), track.observations.size());
  }
  std::int64_t stale_tracks = 0;
  std::int64_t stale_observations = 0;
  for (const std::int32_t track_id : stale_) {
    const auto track = observations_by_track.find(track_id);
    if (track == observations_by_track.end()) {
      continue;
    }
    ++stale_tracks;
    stale_observations += static_cast<std::int64_t>(track->second);
    if (!use_retained_points_) {
      passive_.insert(track_id);
      training_exclusion_.insert(track_id);
    }
  }
  sfmLogLine(std::cout) << "[incremental-final-ba] RETAINED_POINT_POLICY" << " trigger=" << trigger_name_
                        << " stale_input_tracks=" << stale_.size() << " stale_complete_ba_tracks=" << stale_tracks
                        << " stale_complete_ba_observations=" << stale_observations << " information_use="
                        << (use_retained_points_ ? "enabled_compatibility" : "disabled_until_retriangulated")
                        << " retriangulation_retry=enabled" << '\n';
}

ba::StagedBaConfig FinalBaRun::stagedConfig(bool three_sigma_effective) const {
  ba::StagedBaConfig staged;
  staged.backend = config_.ba_backend;
  staged.linear_solver = report_.effective_linear_solver;
  staged.max_iterations_stage0 = config_.geometry_iterations;
  staged.max_iterations_focal = config_.intrinsics_iterations;
  staged.max_iterations_focal_k1 = config_.intrinsics_iterations;
  staged.max_iterations_distortion = config_.intrinsics_iterations;
  staged.max_iterations_final = config_.intrinsics_iterations;
  staged.focal_continuation_max_iterations = config_.focal_continuation_iterations;
  staged.num_threads = config_.solver_threads;
  staged.initial_reprojection_gate_px = config_.initial_gate_px;
  staged.huber_delta_px = config_.huber_delta_px;
  staged.post_ba_three_sigma_refit = three_sigma_effective;
  staged.canonical_mask_runner_target = ba::kGroupedModelCore8;
  staged.seed_a = seed_a_;
  staged.seed_b = seed_b_;
  const bool fixed = config_.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Fixed;
  staged.skip_intrinsics_stages = fixed;
  if (config_.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8) {
    RASSERT(!isEmptyIntrinsicsMask(config_.required_intrinsics), 0x9e6d1c3b08f2a475ULL);
    for (const std::int32_t group_id : visited_group_ids_) {
      IntrinsicsMask mask = config_.required_intrinsics;
      if (!config_.explicit_group_free_masks.empty()) {
        const auto explicit_mask = config_.explicit_group_free_masks.find(group_id);
        RASSERT(explicit_mask != config_.explicit_group_free_masks.end(), 0x2b7f0e9a5c3d1864ULL, group_id);
        mask = explicit_mask->second;
      }
      const auto inserted = staged.explicit_group_free_masks.emplace(group_id, mask);
      RASSERT(inserted.second, 0xc83a5f1e6d0b2947ULL, group_id);
    }
    staged.accept_unbounded_calibration = config_.staged_ba_pass_through;
    staged.focal_only_before_explicit_masks = config_.focal_only_before_required_intrinsics;
    if (config_.focal_only_before_required_intrinsics && !config_.focal_only_group_ids.empty()) {
      for (const std::int32_t group_id : visited_group_ids_) {
        const IntrinsicsMask mask =
            config_.focal_only_group_ids.count(group_id) != 0U ? focalOnlyIntrinsicsMask() : emptyIntrinsicsMask();
        const auto inserted = staged.explicit_focal_only_group_free_masks.emplace(group_id, mask);
        RASSERT(inserted.second, 0x41d9b2c7e0a6f358ULL, group_id);
      }
    }
    staged.focal_continuation_fixed_camera_ids = config_.focal_only_fixed_camera_ids;
    staged.focal_continuation_fixed_point_track_ids = config_.focal_only_fixed_point_track_ids;
  }
  return staged;
}

void FinalBaRun::readStages() {
  report_.solver_success = solved_.success;
  report_.stages = static_cast<std::int32_t>(solved_.stages.size());
  report_.post_ba_three_sigma_refit_enabled = solved_.three_sigma.requested;
  report_.post_ba_three_sigma_refit_attempted = solved_.three_sigma.applied;
  report_.post_ba_three_sigma_refit_success = solved_.three_sigma.result_valid;
  report_.post_ba_three_sigma_removed_observations = solved_.three_sigma.removed;
  report_.post_ba_three_sigma_reason = solved_.three_sigma.status;
  if (!solved_.stages.empty()) {
    report_.cost_before = solved_.stages.front().initial_cost;
    report_.cost_after = solved_.stages.front().final_cost;
  }
  for (const ba::StagedBaStageResult& stage : solved_.stages) {
    const bool usable = stage.solution_usable && !stage.rejected;
    if (stage.stage_index > 0) {
      report_.intrinsics_stage_attempted = true;
      if (usable) {
        report_.intrinsics_stage_applied = true;
      }
    }
    const auto sizes = [](const std::vector<int>& ordering) { return ordering.size(); };
    sfmLogLine(std::cout) << "[incremental-final-ba] STAGE" << " trigger=" << trigger_name_
                          << " index=" << stage.stage_index << " name=" << stage.name
                          << " usable=" << flag(stage.solution_usable) << " rejected=" << flag(stage.rejected)
                          << " cost=" << stage.initial_cost << "->" << stage.final_cost
                          << " median_px=" << stage.median_reprojection_px << " p95_px=" << stage.p95_reprojection_px
                          << " active_observations=" << stage.active_observations
                          << " solver_threads=" << stage.num_threads_given << "->" << stage.num_threads_used
                          << " linear_solver=" << stage.linear_solver_given << "->" << stage.linear_solver_used
                          << " dense_linear_algebra=" << stage.dense_linear_algebra_library
                          << " ordering_given=" << sizes(stage.linear_solver_ordering_given)
                          << " ordering_used=" << sizes(stage.linear_solver_ordering_used)
                          << " schur_structure=" << stage.schur_structure_used
                          << " terminal_gradient_inf=" << stage.final_gradient_max_norm
                          << " terminal_step_norm=" << stage.final_step_norm
                          << " solver_total_seconds=" << stage.total_time_seconds
                          << " solver_linear_seconds=" << stage.linear_solver_time_seconds
                          << " solver_residual_seconds=" << stage.residual_evaluation_time_seconds
                          << " solver_jacobian_seconds=" << stage.jacobian_evaluation_time_seconds
                          << " termination=" << stage.message << '\n';
    if (!stage.rejected && std::isfinite(stage.final_cost)) {
      report_.cost_after = stage.final_cost;
    }
    if (!usable) {
      continue;
    }
    direct_ba_.insert(stage.free_point_track_ids.begin(), stage.free_point_track_ids.end());
    report_.final_median_reprojection_px = stage.median_reprojection_px;
    report_.final_p95_reprojection_px = stage.p95_reprojection_px;
    report_.final_active_observations = stage.active_observations;
    report_.initial_gate_rejected_observations = stage.initial_gate_rejected;
    report_.calibration_near_null_dimensions = 0;
    report_.calibration_max_abs_correlation = 0.0;
    report_.calibration_max_condition_proxy = 1.0;
    for (const ba::StagedBaCalibrationGroupReport& group : stage.calibration_groups) {
      report_.calibration_near_null_dimensions += group.jacobian.near_null;
      report_.calibration_max_abs_correlation =
          std::max(report_.calibration_max_abs_correlation, group.jacobian.max_abs_correlation);
      report_.calibration_max_condition_proxy =
          std::max(report_.calibration_max_condition_proxy, group.jacobian.normalized_gram_condition_proxy);
    }
  }
  stage_local_cost_preserved_ = stageLocalCostNotIncreased(solved_.stages);
  report_.direct_ba_variable_points.assign(direct_ba_.begin(), direct_ba_.end());
}

void FinalBaRun::retriangulatePassive() {
  std::unordered_set<std::int32_t> passive = passive_;
  std::unordered_set<std::int32_t> input_track_ids;
  for (const Track& track : input_.tracks) {
    input_track_ids.insert(static_cast<std::int32_t>(track.track_id));
  }
  for (const std::int32_t track_id : stale_) {
    if (input_track_ids.count(track_id) != 0U) {
      passive.insert(track_id);
    }
  }
  if (!solved_.success || passive.empty()) {
    return;
  }
  if (policy_.bounds_complete_ba_mutable_point_state) {
    sfmLogLine(std::cout) << "[incremental-final-ba] PASSIVE_RETRIANGULATION" << " trigger=" << trigger_name_
                          << " attempted_tracks=0 accepted_tracks=0 replaced_points=0"
                          << " retained_before_state_points=0 deferred_tracks=" << passive.size()
                          << " bounded_track_lifecycle=" << boundedTrackLifecycleName(config_.bounded_track_lifecycle)
                          << " action=defer_or_discard_until_terminal_policy" << '\n';
    return;
  }
  std::unordered_map<std::int32_t, const CentralCameraCalibration*> refined_by_group;
  for (const ba::FrameCalibrationGroup& group : solved_.optimized_frame_calibration_groups) {
    if (!refined_by_group.emplace(group.group_id, &group.calibration).second) {
      return;  // a repeated refined group: no retriangulation
    }
  }
  std::unordered_map<std::int32_t, CentralCameraCalibration> calibration_by_image;
  for (const RegisteredCamera& camera : solved_.optimized_cameras) {
    const auto owner = input_.calibration_group_by_image.find(camera.image_id);
    if (owner == input_.calibration_group_by_image.end()) {
      return;
    }
    const auto group = refined_by_group.find(owner->second);
    if (group == refined_by_group.end()) {
      return;
    }
    calibration_by_image[camera.image_id] = *group->second;
  }
  std::vector<Track> passive_tracks;
  for (const Track& track : input_.tracks) {
    if (passive.count(static_cast<std::int32_t>(track.track_id)) != 0U) {
      passive_tracks.push_back(track);
    }
  }
  report_.passive_retriangulation_tracks = static_cast<std::int32_t>(passive_tracks.size());
  TrackTriangulationConfig triangulation = strictFrameRetriangulationConfig();
  triangulation.maximum_workers = config_.solver_threads < 2 ? 1 : config_.solver_threads;
  const Clock::time_point started = Clock::now();
  const TrackTriangulationResult retriangulated =
      retriangulateTracksFrame(solved_.optimized_cameras, passive_tracks, input_.keypoint_table, calibration_by_image,
                               triangulation);
  const PassiveRetriangulationMerge merge =
      mergeRetriangulatedPassivePointsRetainingRejected(&solved_.optimized_points, passive, retriangulated);
  report_.passive_retriangulation_replaced_points = static_cast<std::int32_t>(merge.replaced_points);
  report_.passive_retriangulation_retained_points = static_cast<std::int32_t>(merge.retained_points);
  report_.passive_retriangulation_replaced_track_ids = merge.replaced_track_ids;
  report_.passive_retriangulation_retained_track_ids = merge.retained_track_ids;
  if (merge.retained_points > 0U && !solved_.stages.empty()) {
    solved_.stages.back().warnings.push_back("PASSIVE_RETRIANGULATION_REJECTED_RETAINED_BEFORE_STATE=" +
                                             std::to_string(merge.retained_points));
  }
  sfmLogLine(std::cout) << "[incremental-final-ba] PASSIVE_RETRIANGULATION" << " trigger=" << trigger_name_
                        << " attempted_tracks=" << passive_tracks.size()
                        << " accepted_tracks=" << retriangulated.accepted << " replaced_points=" << merge.replaced_points
                        << " retained_before_state_points=" << merge.retained_points
                        << " rejected_insufficient=" << retriangulated.insufficient
                        << " rejected_conflicted=" << retriangulated.conflicted
                        << " rejected_low_angle=" << retriangulated.low_angle
                        << " rejected_behind=" << retriangulated.behind
                        << " rejected_numerical=" << retriangulated.numerical
                        << " rejected_reprojection=" << retriangulated.reprojection
                        << " triangulation_policy=observing_track_strict_all_pairs" << " max_reprojection_px=8"
                        << " rejected_point_policy=retain_before_state_xyz"
                        << " target_projections_per_camera=" << config_.target_projections_per_camera
                        << " elapsed_seconds=" << std::chrono::duration<double>(Clock::now() - started).count()
                        << '\n';
}

std::vector<std::int32_t> sortedImageIds(const std::vector<RegisteredCamera>& cameras) {
  std::vector<std::int32_t> ids = registeredImageIds(cameras);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::int32_t> sortedTrackIds(const std::vector<TriangulatedPoint>& points) {
  std::vector<std::int32_t> ids;
  ids.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    ids.push_back(point.track_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void FinalBaRun::gateAndApply() {
  report_.seed_baseline_after = seedCameraBaseline(solved_.optimized_cameras, seed_a_, seed_b_);
  measureFinalBaMovement(*cameras_, *points_, solved_.optimized_cameras, solved_.optimized_points, &report_);

  const std::vector<ba::FrameCalibrationGroup>& refined_groups = solved_.optimized_frame_calibration_groups;
  std::vector<std::int32_t> refined_group_ids;
  for (const ba::FrameCalibrationGroup& group : refined_groups) {
    refined_group_ids.push_back(group.group_id);
  }
  std::sort(refined_group_ids.begin(), refined_group_ids.end());
  std::vector<CameraInsertionCalibrationGroup> refined_as_groups(refined_groups.begin(), refined_groups.end());

  FinalBaGates gates;
  gates.proposal_success = solved_.success;
  gates.camera_ids_preserved = sortedImageIds(solved_.optimized_cameras) == sortedImageIds(*cameras_);
  gates.point_ids_preserved = sortedTrackIds(solved_.optimized_points) == sortedTrackIds(*points_);
  gates.calibration_group_ids_preserved = refined_group_ids == visited_group_ids_;
  gates.finite_state = allCameraPosesFinite(solved_.optimized_cameras) && allPointsFinite(solved_.optimized_points) &&
                       allCalibrationGroupsFinite(refined_as_groups);
  const double before = report_.cost_before;
  const double after = report_.cost_after;
  gates.finite_nonnegative_cost = std::isfinite(before) && std::isfinite(after) && before >= 0.0 && after >= 0.0;
  const bool finite_nonincreasing_cost = costNotIncreased(before, after);
  cross_stage_cost_preserved_ = finite_nonincreasing_cost;
  gates.stage_local_nonincreasing_cost = stage_local_cost_preserved_;
  const double baseline_before = report_.seed_baseline_before;
  const double baseline_after = report_.seed_baseline_after;
  gates.baseline_preserved = baseline_before > 0.0 && baseline_after > 0.0 &&
                             std::abs(baseline_after - baseline_before) <= std::max(baseline_before, 1.0) * 1e-6;
  gates.fixed_calibration_preserved = true;
  if (config_.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Fixed) {
    for (const ba::FrameCalibrationGroup& group : refined_groups) {
      const auto visited = std::find(visited_group_ids_.begin(), visited_group_ids_.end(), group.group_id);
      const auto index = group_index_.find(group.group_id);
      if (visited == visited_group_ids_.end() || index == group_index_.end() ||
          !sameIntrinsicsBits(group.calibration, working_.groups[index->second].calibration)) {
        gates.fixed_calibration_preserved = false;
      }
    }
  }
  gates.active_factor_graph = points_->empty() || report_.final_active_observations > 0;

  if (!finite_nonincreasing_cost) {
    const double ratio = before == 0.0 ? std::numeric_limits<double>::infinity() : after / before;
    sfmLogLine(std::cout) << "[incremental-final-ba] CROSS_STAGE_COST_NOT_PRESERVED" << " trigger=" << trigger_name_
                          << " cost_before=" << before << " cost_after=" << after << " cost_delta=" << after - before
                          << " cost_ratio=" << ratio << " stages=" << report_.stages
                          << " stage_local_nonincreasing_cost=" << flag(stage_local_cost_preserved_)
                          << " action=accept_if_remaining_gates_pass"
                          << " cost_gate_policy=diagnostic_only_trust_successful_ba" << '\n';
  }
  sfmLogLine(std::cout) << "[incremental-final-ba] GATES" << " trigger=" << trigger_name_
                        << " accepted_camera_additions=" << report_.accepted_camera_additions
                        << " proposal_success=" << flag(gates.proposal_success)
                        << " camera_ids_preserved=" << flag(gates.camera_ids_preserved)
                        << " point_ids_preserved=" << flag(gates.point_ids_preserved)
                        << " calibration_group_ids_preserved=" << flag(gates.calibration_group_ids_preserved)
                        << " finite_state=" << flag(gates.finite_state)
                        << " finite_nonnegative_cost=" << flag(gates.finite_nonnegative_cost)
                        << " finite_nonincreasing_cost=" << flag(finite_nonincreasing_cost)
                        << " cross_stage_nonincreasing_cost=" << flag(finite_nonincreasing_cost)
                        << " stage_local_nonincreasing_cost=" << flag(stage_local_cost_preserved_)
                        << " cost_gate_policy=diagnostic_only_trust_successful_ba"
                        << " baseline_preserved=" << flag(gates.baseline_preserved)
                        << " fixed_calibration_preserved=" << flag(gates.fixed_calibration_preserved)
                        << " active_factor_graph=" << flag(gates.active_factor_graph)
                        << " final_active_observations=" << report_.final_active_observations
                        << " held_out_enabled=" << flag(report_.held_out_enabled)
                        << " held_out_attempted=" << flag(report_.held_out_attempted)
                        << " held_out_accepted=" << flag(report_.held_out_accepted)
                        << " held_out_reason=" << report_.held_out_reason << '\n';

  // A stage whose own cost rose is not trusted: the whole transaction is rolled back. Only the
  // comparison across stages stays diagnostic.
  std::string reason = finalBaRollbackReason(gates, solved_.reason);
  if (!reason.empty()) {
    rollBack(std::move(reason));
    return;
  }

  report_.held_out_full_refit_applied = report_.held_out_enabled;
  std::set<std::int32_t> verified;
  for (const std::int32_t track_id : direct_ba_) {
    if (passive_.count(track_id) == 0U) {
      verified.insert(track_id);
    }
  }
  verified.insert(report_.passive_retriangulation_replaced_track_ids.begin(),
                  report_.passive_retriangulation_replaced_track_ids.end());
  report_.final_ba_verified_points.assign(verified.begin(), verified.end());

  for (const ba::FrameCalibrationGroup& refined : refined_groups) {
    const auto index = group_index_.find(refined.group_id);
    if (index != group_index_.end()) {
      working_.groups[index->second].calibration = refined.calibration;
    } else {
      working_.groups.push_back(refined);
    }
  }
  *cameras_ = std::move(solved_.optimized_cameras);
  *points_ = std::move(solved_.optimized_points);
  *calibration_state_ = std::move(working_);
  report_.state = "APPLIED";
  report_.applied = true;
  const bool core8 = config_.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8;
  if (report_.held_out_enabled) {
    report_.reason = cross_stage_cost_preserved_
                         ? "ALL_INTERNAL_AND_HELD_OUT_GATES_PASSED"
                         : "ALL_INTERNAL_AND_HELD_OUT_GATES_PASSED_CROSS_STAGE_COST_NOT_PRESERVED_ACCEPTED";
  } else if (!cross_stage_cost_preserved_) {
    report_.reason = "ALL_INTERNAL_GATES_PASSED_CROSS_STAGE_COST_NOT_PRESERVED_ACCEPTED";
  } else if (core8 && !report_.intrinsics_stage_applied) {
    report_.reason = "GEOMETRY_APPLIED_CORE8_ROLLED_BACK";
  } else {
    report_.reason = "ALL_INTERNAL_GATES_PASSED";
  }
  finish();
}

void FinalBaRun::run() {
  RASSERT(cameras_ != nullptr && points_ != nullptr && calibration_state_ != nullptr, 0x6a0f3e9d2c7b1548ULL);
  policy_ = expandBaModeFlags(config_.bounded_track_lifecycle);
  RASSERT(policy_.valid, 0xe3c71b5a09d4f286ULL, static_cast<std::int32_t>(config_.bounded_track_lifecycle));

  const bool core8 = config_.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8;
  report_.enabled = config_.enabled;
  report_.requested_policy = finalBaIntrinsicsPolicyName(config_.final_ba_intrinsics_policy);
  report_.requested_free_dimensions = core8 ? intrinsicsMaskText(config_.required_intrinsics) : "none";
  report_.held_out_enabled = config_.held_out_enabled;
  report_.held_out_seed = config_.held_out_seed;
  report_.held_out_stride = config_.held_out_partition_stride;
  report_.target_projections_per_camera = config_.target_projections_per_camera;
  report_.bounded_track_lifecycle = config_.bounded_track_lifecycle;
  report_.control_selection_enabled = config_.target_projections_per_camera > 0;
  report_.cameras = static_cast<std::int32_t>(cameras_->size());
  report_.points = static_cast<std::int32_t>(points_->size());
  report_.requested_linear_solver = config_.requested_linear_solver;
  report_.effective_linear_solver = config_.requested_linear_solver;
  report_.dense_schur_maximum_independent_cameras = config_.dense_schur_maximum_independent_cameras;
  RASSERT(config_.target_projections_per_camera >= 0, 0x1b8e4d6f3a0c9275ULL, config_.target_projections_per_camera);
  if (config_.held_out_enabled) {
    RASSERT(config_.held_out_seed == 2391U && config_.held_out_partition_stride >= 2 &&
                config_.minimum_held_out_tracks >= 3 && config_.held_out_strong_p95_ratio > 0.0 &&
                config_.held_out_strong_p95_ratio <= 1.0 && config_.held_out_strong_p95_max_median_ratio >= 1.0,
            0x97c5a0e2d1f36b84ULL);
  }
  if (!config_.enabled) {
    report_.state = "SKIPPED_DISABLED";
    report_.reason = "CONFIG_DISABLED";
    finish();
    return;
  }

  start_ = Clock::now();
  started_ = true;
  report_.attempted = true;
  RASSERT(config_.dense_schur_maximum_independent_cameras >= 0, 0x08d3b6f2e5a1c947ULL,
          config_.dense_schur_maximum_independent_cameras);
  const DenseSchurSelection solver =
      denseSchurSelection(config_.ba_backend, config_.requested_linear_solver,
                          static_cast<std::int32_t>(cameras_->size()), config_.dense_schur_maximum_independent_cameras);
  report_.effective_linear_solver = solver.effective;
  report_.bounded_dense_schur_selected = solver.bounded_dense_schur_selected;
  const bool three_sigma_effective =
      config_.post_ba_three_sigma_refit_requested && trigger_ == IncrementalBaTrigger::Final;
  logStart(three_sigma_effective);

  if (!buildCameras()) {
    return;
  }
  buildTracks();
  if (config_.held_out_enabled && !buildHeldOutPartition()) {
    return;
  }
  visitGroups();
  if (!selectControlTracks()) {
    return;
  }
  applyStalePolicy();
  ba::StagedBaConfig staged = stagedConfig(three_sigma_effective);
  input_.excluded_track_ids = passive_;
  input_.seed_image_a = seed_a_;
  input_.seed_image_b = seed_b_;
  if (!selectBeforeFullSolve(&staged, three_sigma_effective)) {
    return;
  }
  report_.post_ba_three_sigma_refit_selected = staged.post_ba_three_sigma_refit;

  report_.seed_baseline_before = seedCameraBaseline(*cameras_, seed_a_, seed_b_);
  solved_ = ba::runStagedBA(input_, staged);
  readStages();
  retriangulatePassive();
  gateAndApply();
}

}  // namespace

IncrementalFinalBaReport runIncrementalFinalBa(IncrementalFinalBaReport& report, std::vector<RegisteredCamera>* cameras,
                                               std::vector<TriangulatedPoint>* points,
                                               CameraInsertionCalibrationState* calibration_state,
                                               const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                                               std::int32_t seed_image_a, std::int32_t seed_image_b,
                                               const IncrementalFinalBaConfig& config,
                                               const std::unordered_set<std::int32_t>& stale_retained_track_ids,
                                               bool use_retained_points_after_failed_retriangulation,
                                               IncrementalBaTrigger trigger, std::int32_t accepted_camera_additions,
                                               std::int32_t configured_camera_interval) {
  report = IncrementalFinalBaReport{};
  report.trigger = trigger;
  report.accepted_camera_additions = accepted_camera_additions;
  report.configured_camera_interval = configured_camera_interval;
  FinalBaRun run(report, cameras, points, calibration_state, tracks, keypoints, seed_image_a, seed_image_b, config,
                 stale_retained_track_ids, use_retained_points_after_failed_retriangulation, trigger);
  run.run();
  return report;
}

IncrementalFinalBaReport runIncrementalFinalBaForScout(
    IncrementalFinalBaReport& report, std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>* points,
    CameraInsertionCalibrationState* calibration_state, const std::vector<Track>& tracks,
    const SfmKeypointMap& keypoints, std::int32_t seed_image_a, std::int32_t seed_image_b,
    const IncrementalFinalBaConfig& config, const std::unordered_set<std::int32_t>& stale_retained_track_ids,
    bool use_retained_points_after_failed_retriangulation, IncrementalBaTrigger trigger,
    std::int32_t accepted_camera_additions, std::int32_t configured_camera_interval) {
  return runIncrementalFinalBa(report, cameras, points, calibration_state, tracks, keypoints, seed_image_a,
                               seed_image_b, config, stale_retained_track_ids,
                               use_retained_points_after_failed_retriangulation, trigger, accepted_camera_additions,
                               configured_camera_interval);
}

}  // namespace halvestra::algorithms::sfm

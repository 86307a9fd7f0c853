#include "algorithms/sfm/engine/incremental_rig_lifecycle.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

// Frame calibrations (principal point from the top-left corner) of every owned image.
std::unordered_map<std::int32_t, CentralCameraCalibration> cornerCalibrationsByImage(
    const CameraInsertionCalibrationState& calibrations) {
  std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> group_by_id;
  for (const CameraInsertionCalibrationGroup& group : calibrations.groups) {
    group_by_id.emplace(group.group_id, &group);
  }
  std::unordered_map<std::int32_t, CentralCameraCalibration> by_image;
  for (const auto& [image_id, group_id] : calibrations.group_by_image) {
    const auto group = group_by_id.find(group_id);
    if (group != group_by_id.end()) {
      by_image.emplace(image_id, group->second->calibration);
    }
  }
  return by_image;
}

std::unordered_map<std::int32_t, CentralCameraCalibration> centred(
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& corner) {
  std::unordered_map<std::int32_t, CentralCameraCalibration> by_image;
  for (const auto& [image_id, calibration] : corner) {
    by_image.emplace(image_id, centredFrameCalibration(calibration));
  }
  return by_image;
}

// The retriangulation of stale points inside the rig adjustment: the strict frame triangulation.
std::vector<TriangulatedPoint> retriangulateFrame(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& calibration_by_image) {
  TrackTriangulationConfig config;
  config.minimum_angle_deg = 2.0;
  config.max_reprojection_error_px = 8.0;
  config.require_positive_depth = true;
  config.reject_conflicted_tracks = true;
  config.locate_first_camera_by_image = true;
  config.minimum_registered_observations = 2;
  config.maximum_workers = 1;
  config.validation = TrackTriangulationValidation::observing_track_strict;
  return triangulateNewTracksWithKeypointsMetashape(cameras, tracks, {}, keypoints, centred(calibration_by_image), config)
      .points;
}

}  // namespace

IncrementalRigLifecycle::IncrementalRigLifecycle(const IncrementalSfmEngineConfig& config,
                                                 const IncrementalRigInputs& inputs,
                                                 const IncrementalRigWorkingState& state)
    : config_(config), inputs_(inputs), state_(state) {
  RASSERT(inputs_.active_tracks != nullptr && inputs_.keypoints != nullptr && inputs_.pinhole_calibrations != nullptr &&
              state_.cameras != nullptr && state_.points != nullptr && state_.calibrations != nullptr &&
              state_.triangulated_track_ids != nullptr && state_.stale_track_ids != nullptr &&
              state_.verified_track_ids != nullptr && state_.rig_states != nullptr && state_.rig_ba_reports != nullptr &&
              state_.capture_records != nullptr && state_.step_diagnostics != nullptr && state_.warnings != nullptr &&
              state_.applied_rig_transactions != nullptr && state_.step_index != nullptr &&
              state_.accepted_camera_additions != nullptr && state_.round != nullptr &&
              state_.loop_registered_cameras != nullptr,
          0x2e91c7a5d03f6b48ULL);
  if (hasRigImages()) {
    track_index_ = buildTrackObservationIndex(*inputs_.active_tracks, static_cast<std::size_t>(inputs_.image_count));
  }
}

bool IncrementalRigLifecycle::hasRigImages() const {
  return config_.rig_model != nullptr && config_.rig_model->rigImageCount() != 0U;
}

bool IncrementalRigLifecycle::anyActiveRigWithCompleteCaptures() const {
  return std::any_of(state_.rig_states->begin(), state_.rig_states->end(), [](const RigCalibrationState& state) {
    return state.activated && state.complete_captures > 0;
  });
}

std::vector<RigCalibrationState> IncrementalRigLifecycle::refreshedStates(RigActivationEvaluation evaluation) const {
  return updateRigCalibrationState(*config_.rig_model, *state_.cameras, *state_.rig_states, evaluation);
}

void IncrementalRigLifecycle::rebuildTriangulatedIds() {
  state_.triangulated_track_ids->clear();
  for (const TriangulatedPoint& point : *state_.points) {
    const bool inserted = state_.triangulated_track_ids->insert(point.track_id).second;
    RASSERT(inserted, 0x6b0e3d9a2f7c1548ULL, point.track_id);
  }
}

bool IncrementalRigLifecycle::runRigTransaction(const std::string& trigger, bool force, std::int32_t solver_threads,
                                                RigBaCalibrationPolicy calibration_policy,
                                                const IncrementalFinalBaConfig* joint_complete_config,
                                                const std::vector<std::int32_t>* local_variable_image_ids) {
  RASSERT(joint_complete_config == nullptr || local_variable_image_ids == nullptr, 0x0f6d2b8e4a1c7953ULL, trigger);
  if (!hasRigImages()) {
    return false;
  }
  const std::vector<RigCalibrationState> previous = *state_.rig_states;
  std::vector<RigCalibrationState> refreshed = refreshedStates(RigActivationEvaluation::OrdinaryGrowth);
  bool any_supported_active = false;
  bool any_newly_active = false;
  for (const RigCalibrationState& state : refreshed) {
    std::int32_t before = 0;
    for (const RigCalibrationState& old : previous) {
      if (old.rig_id == state.rig_id) {
        before = old.complete_captures;
        break;
      }
    }
    const bool newly_supported = before < state.complete_captures;
    any_supported_active = any_supported_active || (state.activated && state.complete_captures > 0);
    any_newly_active = any_newly_active || (state.activated && newly_supported);
    sfmLogLine(std::cout) << "[incremental-rig] lifecycle trigger=" << trigger << " rig_id=" << state.rig_id
                          << " activated=" << state.activated
                          << " activation_source=" << rigActivationSourceName(state.activation_source)
                          << " complete_captures=" << state.complete_captures
                          << " available_complete_captures=" << state.available_complete_captures
                          << " required_captures=" << state.required_complete_captures
                          << " evidence_hash=" << state.evidence_hash << " newly_supported=" << newly_supported
                          << " seed=2391\n";
  }
  *state_.rig_states = std::move(refreshed);
  if (!(any_supported_active && (force || any_newly_active))) {
    return false;
  }

  const IncrementalRigBaConfig& defaults = config_.rig_ba;
  RigBundleAdjustmentConfig rig_config;
  rig_config.solver_backend = defaults.ba_backend;
  rig_config.linear_solver = backendLinearSolver(defaults.ba_backend, defaults.requested_linear_solver);
  rig_config.max_iterations = defaults.max_iterations;
  rig_config.solver_threads = std::max(1, solver_threads);
  rig_config.huber_delta_px = defaults.huber_delta_px;
  rig_config.initial_gate_px = defaults.initial_gate_px;
  rig_config.target_projections_per_camera = config_.final_ba.target_projections_per_camera;
  rig_config.control_track_ranking = config_.final_ba.control_track_ranking;
  rig_config.bounded_track_lifecycle = defaults.bounded_track_lifecycle;
  if (local_variable_image_ids != nullptr) {
    rig_config.variable_image_ids = *local_variable_image_ids;
    rig_config.optimize_role_extrinsics = false;
  } else if (!defaults.all_images_variable) {
    rig_config.variable_image_ids = defaults.variable_image_ids;
  }
  rig_config.retain_unretriangulated_stale_points = config_.use_retained_points_after_failed_retriangulation;
  rig_config.calibration_policy = calibration_policy;
  const CameraInsertionCalibrationState* calibrations = state_.calibrations;
  CameraInsertionCalibrationState joint_calibrations;
  if (joint_complete_config != nullptr) {
    rig_config.solver_backend = joint_complete_config->ba_backend;
    rig_config.linear_solver =
        backendLinearSolver(joint_complete_config->ba_backend, joint_complete_config->requested_linear_solver);
    rig_config.huber_delta_px = joint_complete_config->huber_delta_px;
    rig_config.initial_gate_px = joint_complete_config->initial_gate_px;
    rig_config.target_projections_per_camera = joint_complete_config->target_projections_per_camera;
    rig_config.control_track_ranking = joint_complete_config->control_track_ranking;
    rig_config.bounded_track_lifecycle = joint_complete_config->bounded_track_lifecycle;
    // The groups free what the complete adjustment would free.
    std::unordered_set<std::int32_t> active_groups;
    for (const RegisteredCamera& camera : *state_.cameras) {
      const auto owner = state_.calibrations->group_by_image.find(camera.image_id);
      if (owner != state_.calibrations->group_by_image.end()) {
        active_groups.insert(owner->second);
      }
    }
    joint_calibrations = *state_.calibrations;
    for (CameraInsertionCalibrationGroup& group : joint_calibrations.groups) {
      if (calibration_policy == RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks) {
        group.free_mask = emptyIntrinsicsMask();
      } else if (joint_complete_config->explicit_group_free_masks.empty()) {
        group.free_mask = joint_complete_config->required_intrinsics;
      } else {
        const auto mask = joint_complete_config->explicit_group_free_masks.find(group.group_id);
        const bool active_group = active_groups.contains(group.group_id);
        RASSERT(!active_group || mask != joint_complete_config->explicit_group_free_masks.end(), 0x52e8b0c4d7a1f396ULL,
                group.group_id);
        group.free_mask = mask != joint_complete_config->explicit_group_free_masks.end() ? mask->second
                                                                                          : emptyIntrinsicsMask();
      }
    }
    calibrations = &joint_calibrations;
  }

  RigBundleAdjustmentResult run = runRigBundleAdjustment(
      *config_.rig_model, *state_.rig_states, *state_.cameras, *state_.points, *inputs_.active_tracks,
      *inputs_.keypoints, *calibrations, config_.seed_image_a, config_.seed_image_b, rig_config, retriangulateFrame);
  run.report.trigger = trigger;
  const bool applied = run.success && run.report.applied;
  const RigBundleAdjustmentReport& report = run.report;
  sfmLogLine(std::cout) << "[incremental-rig] transaction trigger=" << trigger
                        << " joint_complete_state=" << (joint_complete_config != nullptr)
                        << " local_recovery=" << (local_variable_image_ids != nullptr) << " local_variable_images="
                        << (local_variable_image_ids == nullptr ? 0U : local_variable_image_ids->size())
                        << " attempted=" << report.attempted << " applied=" << applied << " reason=" << report.reason
                        << " active_rigs=" << report.active_rigs << " active_captures=" << report.active_captures
                        << " constrained_cameras=" << report.constrained_cameras
                        << " independent_cameras=" << report.independent_cameras
                        << " variable_role_extrinsics=" << report.variable_role_extrinsics
                        << " observations=" << report.observations
                        << " target_projections_per_camera=" << report.target_projections_per_camera
                        << " control_selection_applied=" << report.control_selection_applied
                        << " control_selection_tracks=" << report.control_selection_tracks_before << "->"
                        << report.control_selection_tracks_after
                        << " control_selection_projections=" << report.control_selection_projections_before << "->"
                        << report.control_selection_projections_after
                        << " calibration_groups=" << report.calibration_groups
                        << " calibration_policy=" << report.calibration_policy
                        << " variable_calibration_groups=" << report.variable_calibration_groups
                        << " calibration_max_abs_change=" << report.calibration_max_abs_change
                        << " moved_cameras=" << report.moved_cameras
                        << " stale_points_detected=" << report.stale_points_detected
                        << " stale_points_retriangulated=" << report.stale_points_retriangulated
                        << " stale_points_retained=" << report.stale_points_retained
                        << " stale_points_removed=" << report.stale_points_removed
                        << " gauge_baseline=" << report.gauge_baseline_before << "->" << report.gauge_baseline_after
                        << " seed_gauge_canonicalized=" << report.seed_gauge_canonicalized
                        << " cost=" << report.cost_before << "->" << report.cost_after
                        << " solver_threads=" << solver_threads << " elapsed_ms=" << report.elapsed_ms << " seed=2391\n";

  if (applied) {
    const std::size_t points_before = state_.points->size();
    const std::size_t stale_before = state_.stale_track_ids->size();
    const std::size_t verified_before = state_.verified_track_ids->size();
    *state_.cameras = std::move(run.cameras);
    *state_.points = std::move(run.points);
    *state_.calibrations = std::move(run.calibrations);
    *state_.rig_states = std::move(run.rig_states);
    rebuildTriangulatedIds();
    std::unordered_set<std::int32_t>& stale = *state_.stale_track_ids;
    for (const std::int32_t id : report.stale_retriangulated_track_ids) {
      stale.erase(id);
    }
    for (const std::int32_t id : report.stale_retained_track_ids) {
      stale.insert(id);
    }
    for (const std::int32_t id : report.stale_removed_track_ids) {
      stale.erase(id);
    }
    const std::size_t absent_removed =
        std::erase_if(stale, [this](std::int32_t id) { return !state_.triangulated_track_ids->contains(id); });
    std::vector<std::int32_t>& verified = *state_.verified_track_ids;
    std::erase_if(verified, [this](std::int32_t id) { return !state_.triangulated_track_ids->contains(id); });
    std::sort(verified.begin(), verified.end());
    verified.erase(std::unique(verified.begin(), verified.end()), verified.end());
    std::erase_if(verified, [&stale](std::int32_t id) { return stale.contains(id); });
    RASSERT(std::all_of(verified.begin(), verified.end(),
                        [this](std::int32_t id) { return state_.triangulated_track_ids->contains(id); }) &&
                std::all_of(stale.begin(), stale.end(),
                            [this](std::int32_t id) { return state_.triangulated_track_ids->contains(id); }),
            0x1c58e2b7a04d9f36ULL, verified.size(), stale.size());
    sfmLogLine(std::cout) << "[incremental-rig] point_lifecycle_reconciliation trigger=" << trigger
                          << " points=" << points_before << "->" << state_.points->size()
                          << " strict_retriangulated=" << report.stale_retriangulated_track_ids.size()
                          << " retained_stale=" << report.stale_retained_track_ids.size()
                          << " removed=" << report.stale_removed_track_ids.size()
                          << " absent_preexisting_stale_removed=" << absent_removed << " stale=" << stale_before << "->"
                          << stale.size() << " final_verified=" << verified_before << "->" << verified.size()
                          << " seed=2391\n";
    *state_.applied_rig_transactions += 1;
  } else if (report.attempted) {
    state_.warnings->push_back("WARN_INCREMENTAL_RIG_BA_NOT_APPLIED_TRIGGER=" + trigger + "_REASON=" + report.reason);
  }
  state_.rig_ba_reports->push_back(run.report);
  return applied;
}

std::int32_t IncrementalRigLifecycle::runRigCaptureCompletion(std::int32_t source_image_id, bool explicit_initial_sweep) {
  if (!config_.rig_capture_completion || !hasRigImages()) {
    return 0;
  }
  const RigModel& model = *config_.rig_model;
  const std::vector<RigCalibrationState> previous = *state_.rig_states;
  const std::vector<RigCalibrationState> refreshed = refreshedStates(RigActivationEvaluation::OrdinaryGrowth);

  std::unordered_set<std::int32_t> swept_rigs;
  for (const RigCalibrationState& state : refreshed) {
    if (!state.activated) {
      continue;
    }
    const bool was_active = std::any_of(previous.begin(), previous.end(), [&](const RigCalibrationState& old) {
      return old.rig_id == state.rig_id && old.activated;
    });
    if (explicit_initial_sweep || !was_active) {
      swept_rigs.insert(state.rig_id);
    }
  }
  std::unordered_set<std::int32_t> registered;
  for (const RegisteredCamera& camera : *state_.cameras) {
    registered.insert(camera.image_id);
  }
  std::vector<std::int32_t> sources;
  if (!swept_rigs.empty()) {
    std::vector<const RigCapture*> captures;
    for (const RigCapture& capture : model.captures) {
      if (swept_rigs.contains(capture.rig_id)) {
        captures.push_back(&capture);
      }
    }
    std::stable_sort(captures.begin(), captures.end(), [](const RigCapture* a, const RigCapture* b) {
      return a->rig_id != b->rig_id ? a->rig_id < b->rig_id : a->capture_id < b->capture_id;
    });
    for (const RigCapture* capture : captures) {
      std::vector<RigImageAssignment> assignments = capture->images;
      std::sort(assignments.begin(), assignments.end(), [](const RigImageAssignment& a, const RigImageAssignment& b) {
        return a.role_id != b.role_id ? a.role_id < b.role_id : a.image_id < b.image_id;
      });
      for (const RigImageAssignment& assignment : assignments) {
        if (registered.contains(assignment.image_id)) {
          sources.push_back(assignment.image_id);
          break;
        }
      }
    }
  } else if (source_image_id >= 0) {
    sources.push_back(source_image_id);
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());

  std::vector<RigCaptureCompletionProposal> proposals;
  for (const std::int32_t source : sources) {
    RigCaptureCompletionProposal proposal =
        proposeRigCaptureCompletion(model, refreshed, source, *state_.cameras, config_.allowed_image_ids);
    sfmLogLine(std::cout) << "[incremental-rig] capture_completion_proposal source_image_id=" << source
                          << " rig_id=" << proposal.rig_id << " capture_id=" << proposal.capture_id
                          << " source_role_id=" << proposal.source_role_id << " valid=" << proposal.valid
                          << " existing=" << proposal.existing << " missing=" << proposal.missing
                          << " synthesized=" << proposal.synthesized
                          << " deferred=" << proposal.deferred_image_ids.size() << " reason=" << proposal.reason
                          << " swept_active_rigs=" << swept_rigs.size()
                          << " explicit_initial_sweep=" << explicit_initial_sweep << " seed=2391\n";
    if (proposal.valid) {
      proposals.push_back(std::move(proposal));
    }
  }
  if (proposals.empty()) {
    *state_.rig_states = refreshed;
    return 0;
  }

  const std::vector<RegisteredCamera> snapshot_cameras = *state_.cameras;
  const std::vector<TriangulatedPoint> snapshot_points = *state_.points;
  const CameraInsertionCalibrationState snapshot_calibrations = *state_.calibrations;
  const std::unordered_set<std::int32_t> snapshot_ids = *state_.triangulated_track_ids;
  const std::size_t first_record = state_.capture_records->size();
  state_.capture_records->insert(state_.capture_records->end(), proposals.begin(), proposals.end());

  std::map<std::int32_t, RegisteredCamera> synthesized;
  for (const RigCaptureCompletionProposal& proposal : proposals) {
    for (const SynthesizedRigCamera& camera : proposal.cameras) {
      const bool inserted = synthesized.emplace(camera.image_id, RegisteredCamera{camera.image_id, camera.pose}).second;
      RASSERT(inserted, 0x4f8a2c6e1b3d9075ULL, camera.image_id);
      const bool already_registered = registered.contains(camera.image_id);
      RASSERT(!already_registered, 0x7e1d5b3a9c0f2864ULL, camera.image_id);
    }
  }
  if (synthesized.empty()) {
    return 0;
  }
  std::vector<std::int32_t> synthesized_ids;
  for (const auto& [image_id, camera] : synthesized) {
    state_.cameras->push_back(camera);
    synthesized_ids.push_back(image_id);
  }

  const std::vector<FeatureTrack>& tracks = *inputs_.active_tracks;
  const std::vector<std::size_t> affected =
      selectTrackIndicesObservedInImages(tracks.size(), track_index_, synthesized_ids);
  base::Fnv1a64 ordered_hash;
  for (const std::size_t track_index : affected) {
    RASSERT(track_index < tracks.size(), 0x3a7c0e5d2b9f4618ULL, track_index, tracks.size());
    ordered_hash.addUint64LittleEndian(tracks[track_index].track_id);
  }
  sfmLogLine(std::cout) << "[incremental-rig] affected_track_selection mode=indexed_multi_image_canonical_order"
                        << " synthesized_images=" << synthesized_ids.size() << " selected_tracks=" << affected.size()
                        << " ordered_hash=" << ordered_hash.value() << " seed=2391\n";

  const bool ladder_like = config_.admission_profile == AdmissionProfile::LadderLike;
  TrackTriangulationConfig triangulation;
  triangulation.minimum_angle_deg = ladder_like ? 0.0 : 2.0;
  triangulation.max_reprojection_error_px = 8.0;
  triangulation.require_positive_depth = !ladder_like;
  triangulation.reject_conflicted_tracks = true;
  triangulation.locate_first_camera_by_image = false;
  triangulation.minimum_registered_observations = 2;
  triangulation.maximum_workers = static_cast<std::int32_t>(
      std::clamp<std::uint64_t>(config_.total_thread_budget, 1U, static_cast<std::uint64_t>(INT32_MAX)));
  triangulation.validation = TrackTriangulationValidation::adjacent_pair_angle;
  const auto frames = centred(cornerCalibrationsByImage(*state_.calibrations));
  const bool every_camera_framed = std::all_of(state_.cameras->begin(), state_.cameras->end(),
                                               [&frames](const RegisteredCamera& c) { return frames.contains(c.image_id); });
  const std::unordered_set<std::int32_t> no_existing;
  const std::unordered_set<std::int32_t>& existing = ladder_like ? no_existing : *state_.triangulated_track_ids;
  const TrackTriangulationResult grown =
      every_camera_framed
          ? triangulateNewTracksWithKeypointsMetashape(*state_.cameras, tracks, existing, *inputs_.keypoints, frames,
                                                       triangulation, &affected)
          : triangulateNewTracksWithKeypointsPerImage(*state_.cameras, tracks, existing, *inputs_.pinhole_calibrations,
                                                      *inputs_.keypoints, triangulation, &affected);
  if (ladder_like) {
    *state_.points = mergeRetriangulatedTrackIndexSubset(tracks, snapshot_points, affected, grown.points);
  } else {
    state_.points->insert(state_.points->end(), grown.points.begin(), grown.points.end());
    std::sort(state_.points->begin(), state_.points->end(),
              [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
  }
  rebuildTriangulatedIds();
  sfmLogLine(std::cout) << "[incremental-rig] capture_completion_triangulation synthesized_cameras="
                        << synthesized_ids.size() << " affected_tracks=" << affected.size()
                        << " accepted_tracks=" << grown.accepted << " rejected_angle=" << grown.low_angle
                        << " rejected_behind=" << grown.behind << " rejected_conflict=" << grown.conflicted
                        << " points_before=" << snapshot_points.size() << " points_after=" << state_.points->size()
                        << '\n';

  const bool deferred = config_.rig_capture_completion_ba_deferred;
  if (deferred) {
    *state_.rig_states = updateRigCalibrationState(model, *state_.cameras, refreshed, RigActivationEvaluation::OrdinaryGrowth);
    sfmLogLine(std::cout) << "[incremental-rig] capture_completion_ba_deferred synthesized_cameras="
                          << synthesized_ids.size() << " registered_cameras=" << state_.cameras->size()
                          << " affected_tracks=" << affected.size()
                          << " next_rig_ba=periodic_or_final production_policy=periodic_complete_state_batch seed=2391\n";
  } else {
    *state_.rig_states = refreshed;
    const bool applied = runRigTransaction("capture_completion", false, config_.rig_ba.solver_threads,
                                           RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks, nullptr, nullptr);
    if (!applied) {
      *state_.cameras = snapshot_cameras;
      *state_.points = snapshot_points;
      *state_.calibrations = snapshot_calibrations;
      *state_.triangulated_track_ids = snapshot_ids;
      *state_.rig_states = refreshed;
      for (std::size_t i = first_record; i < state_.capture_records->size(); ++i) {
        (*state_.capture_records)[i].reason += ":RIG_BA_NOT_APPLIED";
      }
      state_.warnings->emplace_back("WARN_INCREMENTAL_RIG_CAPTURE_COMPLETION_NOT_APPLIED");
      return -1;
    }
  }

  std::int32_t committed = 0;
  std::vector<std::int32_t> registered_ids;
  registered_ids.reserve(state_.cameras->size());
  for (const RegisteredCamera& camera : *state_.cameras) {
    registered_ids.push_back(camera.image_id);
  }
  for (std::size_t i = first_record; i < state_.capture_records->size(); ++i) {
    RigCaptureCompletionProposal& record = (*state_.capture_records)[i];
    record.applied = true;
    record.reason = deferred ? "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION_BA_DEFERRED" : "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION";
    committed += record.synthesized;
    for (const SynthesizedRigCamera& synthesized_camera : record.cameras) {
      const auto committed_camera =
          std::find_if(state_.cameras->begin(), state_.cameras->end(),
                       [&](const RegisteredCamera& camera) { return camera.image_id == synthesized_camera.image_id; });
      RASSERT(committed_camera != state_.cameras->end(), 0x58d3f1a7c2e06b94ULL, synthesized_camera.image_id);
      IncrementalSfmStepDiagnostic step;
      step.step_index = *state_.step_index;
      *state_.step_index += 1;
      step.round = *state_.loop_registered_cameras;
      step.registration_phase = 3;
      step.action = "rig_capture_propagated";
      step.image_id = synthesized_camera.image_id;
      step.registered_cameras = static_cast<std::int32_t>(state_.cameras->size());
      step.points_before = static_cast<std::int32_t>(snapshot_points.size());
      step.points_after = static_cast<std::int32_t>(state_.points->size());
      step.triangulated_tracks = grown.accepted;
      step.pnp_correspondences = 0;
      step.pnp_inliers = 0;
      step.pnp_inlier_ratio = 0.0;
      step.pose = committed_camera->pose;
      step.registration_source = "rig_capture_propagated";
      step.rig_id = record.rig_id;
      step.rig_capture_id = record.capture_id;
      step.rig_source_image_id = record.source_image_id;
      step.rig_source_role_id = record.source_role_id;
      step.registered_image_ids = registered_ids;
      if (config_.step_callback) {
        step.annotation = config_.step_callback(step, *state_.cameras, *state_.points, *state_.calibrations);
      }
      state_.step_diagnostics->push_back(std::move(step));
    }
  }
  sfmLogLine(std::cout) << "[incremental-rig] capture_completion_commit synthesized_cameras=" << committed
                        << " registered_cameras=" << state_.cameras->size() << " points=" << state_.points->size()
                        << " rig_ba_applied=" << !deferred << " rig_ba_deferred=" << deferred << '\n';
  return committed;
}

bool IncrementalRigLifecycle::activateRigsAtProgressFixedPoint() {
  if (!config_.rig_capture_completion || !hasRigImages()) {
    return false;
  }
  const std::vector<RigCalibrationState> previous = *state_.rig_states;
  std::vector<RigCalibrationState> refreshed = refreshedStates(RigActivationEvaluation::ProgressFixedPointFallback);
  std::int32_t newly_by_fallback = 0;
  for (const RigCalibrationState& state : refreshed) {
    const bool was_active = std::any_of(previous.begin(), previous.end(), [&](const RigCalibrationState& old) {
      return old.rig_id == state.rig_id && old.activated;
    });
    const bool newly_activated = state.activated && !was_active;
    if (newly_activated && state.activation_source == RigActivationSource::ProgressFixedPointFallback) {
      ++newly_by_fallback;
    }
    sfmLogLine(std::cout) << "[incremental-rig] progress_fixed_point_activation rig_id=" << state.rig_id
                          << " was_active=" << was_active << " activated=" << state.activated
                          << " activation_source=" << rigActivationSourceName(state.activation_source)
                          << " complete_captures=" << state.complete_captures
                          << " ordinary_required_captures=" << state.required_complete_captures
                          << " fallback_minimum_complete_captures=1 zero_complete_capture_activation=0"
                          << " newly_activated=" << newly_activated << " seed=2391\n";
  }
  *state_.rig_states = std::move(refreshed);
  if (newly_by_fallback == 0) {
    return false;
  }
  const std::int32_t materialized = runRigCaptureCompletion(-1, true);
  if (materialized > 0) {
    *state_.accepted_camera_additions += materialized;
  }
  sfmLogLine(std::cout) << "[incremental-rig] progress_fixed_point_recovery newly_activated_rigs=" << newly_by_fallback
                        << " materialized_cameras=" << materialized
                        << " accepted_camera_additions=" << *state_.accepted_camera_additions
                        << " registered_cameras=" << state_.cameras->size()
                        << " next_action=joint_complete_state_ba_then_insertion_retry completion_transaction="
                        << (materialized < 0 ? "rolled_back" : "applied_or_not_needed") << " seed=2391\n";
  return true;
}

}  // namespace halvestra::algorithms::sfm

// One registration attempt of the main loop: the PnP registration of the next camera or the unified
// insertion through the candidate funnel, with its selection configuration, track admission and
// candidate lines.

#include "algorithms/sfm/engine/incremental_sfm_engine_run.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvestra::algorithms::sfm::engine_loop {

// Current calibrations of every owned image (registered cameras and candidates), principal point
// centred.
std::unordered_map<std::int32_t, CentralCameraCalibration> EngineRun::currentFrameCalibrationMap() const {
  std::vector<RegisteredCamera> owned;
  owned.reserve(insertion_calibrations_.group_by_image.size());
  for (const auto& [image_id, group_id] : insertion_calibrations_.group_by_image) {
    owned.push_back(RegisteredCamera{image_id, {}});
  }
  return buildCurrentMetashapeCalibrationMap(insertion_calibrations_, owned);
}

std::vector<TrackPoint> EngineRun::informationPoints() const {
  const bool with_archive = lifecycle_policy_.retains_wide_camera_insertion_point_evidence &&
                            !archived_wide_insertion_points_.empty();
  const std::vector<TriangulatedPoint> merged =
      with_archive ? mergeBaselineWithCurrentPoints(archived_wide_insertion_points_, points_3d_reg_)
                   : std::vector<TriangulatedPoint>{};
  const std::vector<TriangulatedPoint>& source = with_archive ? merged : points_3d_reg_;
  std::vector<TrackPoint> information;
  information.reserve(source.size());
  for (const TriangulatedPoint& point : source) {
    if (!config_.use_retained_points_after_failed_retriangulation && stale_track_ids_.contains(point.track_id)) {
      continue;
    }
    information.push_back(TrackPoint{point.track_id, point.x, point.y, point.z});
  }
  SfmLogLine(std::cout) << "[incremental-sfm-engine] RETAINED_POINT_INFORMATION_VIEW round=" << round_
                        << " total_points=" << points_3d_reg_.size()
                        << " archived_wide_insertion_points=" << archived_wide_insertion_points_.size()
                        << " stale_points=" << stale_track_ids_.size()
                        << " information_points=" << information.size() << " policy="
                        << (config_.use_retained_points_after_failed_retriangulation ? "use_retained_compatibility"
                                                                                     : "disable_until_retriangulated")
                        << '\n';
  return information;
}

std::vector<TriangulatedPoint> EngineRun::asTriangulated(const std::vector<TrackPoint>& points) const {
  std::vector<TriangulatedPoint> out;
  out.reserve(points.size());
  for (const TrackPoint& point : points) {
    TriangulatedPoint triangulated;
    triangulated.track_id = point.track_id;
    triangulated.x = point.x;
    triangulated.y = point.y;
    triangulated.z = point.z;
    out.push_back(triangulated);
  }
  return out;
}

RoundOutcome EngineRun::registrationAttempts(std::vector<std::int32_t> pool) {
  CameraRegistrationConfig registration;
  registration.min_corr = ladder_like_ ? 6 : 12;
  registration.min_inliers = ladder_like_ ? 6 : 12;
  registration.pnp_reprojection_error_px = 4.0;
  registration.pnp_max_iterations = 100;
  registration.pnp_seed = 2391;
  registration.pnp_solver = config_.pnp_solver;
  registration.pnp_good_point_filter = config_.pnp_point_validation;
  registration.pnp_opencv_epnp = ladder_like_;
  registration.pnp_refine_inliers = ladder_like_;

  const std::unordered_map<std::int32_t, CentralCameraCalibration> frame_map = currentFrameCalibrationMap();
  const bool frame_model_pnp = std::all_of(
      registered_cams_.begin(), registered_cams_.end(),
      [&frame_map](const RegisteredCamera& camera) { return frame_map.contains(camera.image_id); });
  if (frame_model_pnp) {
    SfmLogLine(std::cout) << "[reconstruct-dataset] using Metashape PnP path for registration\n";
  } else if (!registration_track_index_.has_value()) {
    const Clock::time_point start = Clock::now();
    registration_track_index_ = buildRegistrationTrackIndex(*active_tracks_);
    std::size_t observation_count = 0;
    for (const auto& [image_id, entries] : *registration_track_index_) {
      observation_count += entries.size();
    }
    SfmLogLine(std::cout) << "[reconstruct-dataset] registration_track_index image_count="
                          << registration_track_index_->size() << " observation_count=" << observation_count
                          << " construction_policy=lazy_once_before_first_pinhole_pnp elapsed_seconds="
                          << secondsSince(start) << '\n';
  }
  SfmLogLine(std::cout) << "[reconstruct-dataset] registration_config ladder_like=" << ladder_like_
                        << " use_metashape_pnp=" << frame_model_pnp
                        << " pnp_solver=" << geometry::pnpMethodName(config_.pnp_solver)
                        << " pnp_solver_available=" << geometry::pnpSolverAvailable(config_.pnp_solver)
                        << " pnp_seed=" << registration.pnp_seed
                        << " pnp_reprojection_error_px=" << registration.pnp_reprojection_error_px
                        << " pnp_max_iterations=" << registration.pnp_max_iterations
                        << " min_corr=" << registration.min_corr << " min_inliers=" << registration.min_inliers
                        << '\n';
  RASSERT(frame_model_pnp || registration_track_index_.has_value(), 0x5b9e2d7f0c4a1368ULL);

  while (true) {
    if (pool.empty()) {
      return RoundOutcome::NoAcceptance;
    }
    std::vector<std::int32_t> attempt_candidates = pool;
    const auto forced = std::find_if(config_.proof_forced_camera_ids.begin(), config_.proof_forced_camera_ids.end(),
                                     [this](std::int32_t image_id) { return !isRegistered(image_id); });
    if (forced != config_.proof_forced_camera_ids.end()) {
      if (std::find(pool.begin(), pool.end(), *forced) != pool.end()) {
        attempt_candidates = {*forced};
        SfmLogLine(std::cerr) << "[incremental-sfm-engine] proof_forced_camera_candidate image_id=" << *forced
                              << " round=" << round_ << " normal_candidate_count=" << pool.size()
                              << " proof_only=1 production_acceptance_allowed=0\n";
      } else {
        SfmLogLine(std::cerr) << "[incremental-sfm-engine] proof_forced_camera_unavailable image_id=" << *forced
                              << " round=" << round_ << " candidates=" << pool.size() << '\n';
        result_.warnings.push_back("WARN_PROOF_FORCED_CAMERA_UNAVAILABLE=" + std::to_string(*forced));
        return RoundOutcome::ForcedCameraUnavailable;
      }
    }

    const std::vector<TrackPoint> information = informationPoints();
    std::vector<TrackPoint> pnp_points = information;
    if (ladder_like_ && config_.ladder_pnp_good_point_filter) {
      const Clock::time_point start = Clock::now();
      std::int32_t workers = 0;
      pnp_points = buildGoodTrackPointsForIncrementalPnpImpl(
          asTriangulated(information), registered_cams_, *active_tracks_, keypoints_, pinhole_calibrations_,
          frame_map, static_cast<std::int32_t>(std::max<std::uint64_t>(1U, config_.total_thread_budget)), &workers,
          active_tracks_ == &dataset_tracks_ ? &*track_lookup_ : nullptr);
      SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP good_point_filter input=" << information.size()
                            << " stale_excluded=" << points_3d_reg_.size() - information.size()
                            << " output=" << pnp_points.size() << " workers=" << workers
                            << " elapsed_seconds=" << secondsSince(start) << '\n';
    } else if (ladder_like_) {
      SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP good_point_filter proof_disabled=1 "
                            << "production=0 input=" << information.size() << '\n';
    }

    CameraRegistrationResult registered;
    pending_insertion_focal_group_.reset();
    pending_insertion_points_.clear();
    pending_insertion_evidence_.reset();
    if (config_.camera_insertion_mode == CameraInsertionMode::UnifiedBundle) {
      registered = unifiedInsertion(attempt_candidates, registration, information, pnp_points);
    } else if (frame_model_pnp) {
      registered = registerNextCameraWithKeypointsMetashape(registered_cams_, pnp_points, *active_tracks_,
                                                            attempt_candidates, compatibility_,
                                                            registration_keypoints_, frame_map, registration);
    } else {
      registered = registerNextCameraWithKeypointsPerImage(registered_cams_, pnp_points, *active_tracks_,
                                                           attempt_candidates, pinhole_calibrations_,
                                                           registration_keypoints_, registration,
                                                           &*registration_track_index_);
      if (!registered.success && ladder_like_) {
        SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP rescue_unfiltered input="
                              << information.size() << " candidates=" << attempt_candidates.size()
                              << " previous_failure=" << registered.failure_reason << '\n';
        CameraRegistrationResult rescue = registerNextCameraWithKeypointsPerImage(
            registered_cams_, information, *active_tracks_, attempt_candidates, pinhole_calibrations_,
            registration_keypoints_, registration, &*registration_track_index_);
        if (rescue.success) {
          const CameraRegistrationCandidate* accepted = acceptedCandidate(rescue);
          SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP rescue_unfiltered accepted img="
                                << rescue.image_id << " inliers=" << (accepted ? accepted->inliers : -1)
                                << " corr=" << (accepted ? accepted->corr : -1) << '\n';
          registered = std::move(rescue);
        } else {
          SfmLogLine(std::cerr) << "[reconstruct-dataset] ladder_like PnP rescue_unfiltered failed reason="
                                << rescue.failure_reason << '\n';
        }
      }
    }
    CameraInsertionShadowEvaluation shadow;
    if (config_.camera_insertion_shadow && registered.image_id >= 0 &&
        (config_.camera_insertion_shadow_image < 0 || config_.camera_insertion_shadow_image == registered.image_id)) {
      const std::vector<TriangulatedPoint> information_points = asTriangulated(information);
      CameraInsertionShadowInputs shadow_inputs;
      shadow_inputs.image_id = registered.image_id;
      shadow_inputs.registered_cameras = &registered_cams_;
      shadow_inputs.information_points = &information_points;
      shadow_inputs.tracks = active_tracks_;
      shadow_inputs.keypoint_store = &keypoints_;
      shadow_inputs.calibration_state = &insertion_calibrations_;
      shadow_inputs.bundle = config_.camera_insertion_shadow_bundle;
      shadow_inputs.solver_num_threads = baSolverThreads();
      shadow = runCameraInsertionShadowEvaluation(shadow_inputs);
    }
    registration_attempts_ += 1;
    if (config_.registration_attempt_observer) {
      config_.registration_attempt_observer(RegistrationAttemptRecord{
          registration_attempts_, round_, registration_phase_, static_cast<std::int32_t>(registered_cams_.size()),
          static_cast<std::int32_t>(attempt_candidates.size()), frame_model_pnp, registration, registered,
          std::move(shadow.evidence), std::move(shadow.initializers)});
    }

    if (!registered.success) {
      SfmLogLine(std::cout) << "[reconstruct-dataset] registration round " << round_ << " PnP failed for all "
                            << attempt_candidates.size() << " candidates (last img=" << registered.image_id
                            << "): " << registered.failure_reason << '\n';
      result_.warnings.push_back("WARN_REGISTRATION_FAILED: round=" + std::to_string(round_) +
                                 " reason=" + registered.failure_reason);
      if (registration_phase_ == 2) {
        return RoundOutcome::NoAcceptance;
      }
      registration_phase_ = 2;
      SfmLogLine(std::cout) << "[reconstruct-dataset] Phase 1 PnP exhausted, switching to retry Phase 2\n";
      pool = covisibleImages(unresolvedImages());
      continue;
    }
    if (insertionTransaction(registered, frame_model_pnp)) {
      return RoundOutcome::Accepted;
    }
    pool.erase(std::remove(pool.begin(), pool.end(), registered.image_id), pool.end());
    SfmLogLine(std::cerr) << "[reconstruct-dataset] removed rejected img=" << registered.image_id << " from pool, "
                          << pool.size() << " remaining\n";
  }
}

// The selection settings of the unified-bundle insertion for this round's registration settings.
CameraInsertionSelectionConfig EngineRun::unifiedSelectionConfig(const CameraRegistrationConfig& registration) const {
  CameraInsertionSelectionConfig selection;
  selection.dense_cheap_evidence_image_lookup = config_.camera_insertion_dense_cheap_evidence_image_lookup;
  selection.verify_dense_cheap_evidence_image_lookup =
      config_.camera_insertion_verify_dense_cheap_evidence_image_lookup;
  selection.bitset_cheap_evidence_connectivity = config_.camera_insertion_bitset_cheap_evidence_connectivity;
  selection.verify_bitset_cheap_evidence_connectivity =
      config_.camera_insertion_verify_bitset_cheap_evidence_connectivity;
  selection.cheap_evidence_workers = std::max<std::uint64_t>(1U, config_.camera_insertion_cheap_evidence_workers);
  selection.total_thread_budget = config_.total_thread_budget;
  selection.ba_total_thread_budget = config_.ba_total_thread_budget;
  selection.maximum_ba_solver_threads = config_.maximum_ba_solver_threads;
  selection.maximum_initializer_candidates = config_.camera_insertion_maximum_initializer_candidates;
  selection.maximum_shortlisted_candidates = config_.camera_insertion_maximum_bundle_candidates;
  selection.adaptive_bundle = config_.camera_insertion_adaptive_bundle;
  CameraInsertionInitializerConfig& initializer = selection.initializer;
  initializer.metric_pnp_solver = config_.camera_insertion_metric_pnp_solver;
  initializer.maximum_metric_pnp_workers = config_.camera_insertion_maximum_metric_pnp_workers;
  initializer.anchor_pnp_solver = config_.pnp_solver;
  initializer.pnp_seed = config_.camera_insertion_seed;
  initializer.pnp_reprojection_error_px = registration.pnp_reprojection_error_px;
  initializer.pnp_min_inliers = registration.min_inliers;
  initializer.min_corr = registration.min_corr;
  initializer.pnp_max_iterations = registration.pnp_max_iterations;
  initializer.anchor_retriangulated_minimum_observations = 3;
  initializer.anchor_retriangulated_pnp_enabled = config_.anchor_retriangulated_pnp_always;
  CameraInsertionRefineConfig& bundle = selection.bundle;
  bundle.max_iterations = config_.camera_insertion_bundle_max_iterations;
  bundle.accepted_network_inlier_threshold_px = registration.pnp_reprojection_error_px;
  bundle.maximum_residual_median_px = 4.0 * registration.pnp_reprojection_error_px;
  bundle.large_graph_hint_minimum_tracks = config_.large_graph_hint_minimum_tracks;
  bundle.optimization_track_limit = config_.large_graph_hint_optimization_tracks;
  bundle.pose_information_track_limit = config_.large_graph_hint_pose_information_tracks;
  bundle.large_graph_hint_freeze_existing_points = config_.large_graph_hint_freeze_existing_points;
  selection.temporal_evidence = config_.camera_insertion_temporal_evidence;
  return selection;
}

// The existing-point track admission of this round: the storage behind the exclusion view lives in
// the run until the next round replaces it.
CameraInsertionTrackExclusion EngineRun::insertionTrackAdmission(const std::vector<TrackPoint>& information,
                                                                 const std::vector<TrackPoint>& pnp_points) {
  const Clock::time_point start = Clock::now();
  std::optional<FeatureTrackLookup> own_lookup;
  if (active_tracks_ != &dataset_tracks_) {
    own_lookup.emplace(*active_tracks_, online_track_reactivation_ ? FeatureTrackIdLayout::DenseCanonical
                                                                    : FeatureTrackIdLayout::OrderedOriginalIds);
  }
  const FeatureTrackLookup& lookup = own_lookup.has_value() ? *own_lookup : *track_lookup_;
  const std::vector<TriangulatedPoint> current = asTriangulated(information);
  const std::vector<TriangulatedPoint> good = asTriangulated(pnp_points);
  const InsertionTrackExclusion exclusion = collectInsertionExcludedTrackIds(
      current, good, stale_track_ids_, lookup, config_.exclude_pnp_rejected_existing_tracks_from_insertion,
      !config_.use_retained_points_after_failed_retriangulation);
  std::uint64_t extent = 0;
  for (const FeatureTrack& track : *active_tracks_) {
    extent = std::max<std::uint64_t>(extent, track.track_id + 1U);
  }
  for (const std::int32_t id : exclusion.excluded_track_ids) {
    extent = std::max<std::uint64_t>(extent, static_cast<std::uint64_t>(id) + 1U);
  }
  insertion_excluded_ids_ = exclusion.excluded_track_ids;
  insertion_exclusion_bytes_.clear();
  CameraInsertionTrackExclusion view;
  if (config_.dense_track_exclusion_mask) {
    insertion_exclusion_bytes_.assign(static_cast<std::size_t>(extent), 0U);
    for (const std::int32_t id : insertion_excluded_ids_) {
      insertion_exclusion_bytes_[static_cast<std::size_t>(id)] = 1U;
    }
    view = denseTrackExclusion(insertion_exclusion_bytes_);
  } else {
    view = sortedOriginalIds(insertion_excluded_ids_, extent);
  }
  const std::size_t excluded = insertion_excluded_ids_.size();
  SfmLogLine(std::cout) << "[camera-insertion] stage=existing_point_track_admission round=" << round_
                        << " policy="
                        << (config_.exclude_pnp_rejected_existing_tracks_from_insertion
                                ? "exclude_pnp_rejected_existing_tracks"
                                : "v4_raw_track_compatibility")
                        << " active_tracks=" << active_tracks_->size() << " current_xyz=" << points_3d_reg_.size()
                        << " pnp_quality_input_xyz=" << information.size() << " pnp_good_xyz=" << pnp_points.size()
                        << " pnp_rejected_existing_tracks=" << exclusion.pnp_rejected_existing_tracks
                        << " dormant_stale_tracks=" << exclusion.dormant_stale_tracks
                        << " original_id_mask_rows=" << insertion_exclusion_bytes_.size()
                        << " original_id_mask_capacity_bytes=" << insertion_exclusion_bytes_.capacity()
                        << " exclusion_storage="
                        << (config_.dense_track_exclusion_mask ? "dense_original_id_bytes" : "sorted_original_ids")
                        << " excluded_id_rows=" << insertion_excluded_ids_.size()
                        << " excluded_id_capacity_bytes="
                        << insertion_excluded_ids_.capacity() * sizeof(std::int32_t)
                        << " quality_id_scratch_capacity_bytes=" << exclusion.quality_id_scratch_capacity_bytes
                        << " original_id_domain_rows=" << extent
                        << " exclusion_build_seconds=" << secondsSince(start)
                        << " excluded_existing_xyz_tracks=" << excluded << " tracks_without_current_xyz="
                        << (active_tracks_->size() > points_3d_reg_.size() ? active_tracks_->size() - points_3d_reg_.size()
                                                                           : 0U)
                        << " candidate_track_upper_bound="
                        << (active_tracks_->size() > excluded ? active_tracks_->size() - excluded : 0U)
                        << " stale_tracks=" << stale_track_ids_.size() << " stale_information_policy="
                        << (config_.use_retained_points_after_failed_retriangulation ? "compatibility" : "dormant")
                        << " ordinary_retriangulation_graph=complete"
                        << " reentry_gate=all_registered_observations_valid_mean_le_3px seed=2391\n";
  return view;
}

// The candidate, initializer and proposal lines of every candidate that passed the initializer screen.
void EngineRun::writeUnifiedCandidateLines(const CameraInsertionSelectionResult& selection,
                                           const CameraInsertionSelectionConfig& selection_config,
                                           const CameraRegistrationConfig& registration) const {
  const std::int32_t mini_group = config_.camera_insertion_mini_group;
  for (const CameraInsertionCandidate& candidate : selection.candidates) {
    if (!candidate.initializer_screened) {
      continue;
    }
    const CameraInsertionEvidence& evidence = candidate.evidence;
    const CameraInsertionRefinement& bundle = candidate.bundle;
    SfmLogLine(std::cerr) << "[camera-insertion] candidate=" << candidate.image_id << " mini_group=" << mini_group
                          << " evidence_moment_id=" << candidate.evidence_moment_id
                          << " tracks=" << evidence.tracks.size() << " existing_points=" << evidence.existing_points
                          << " admission_excluded_tracks=" << evidence.admission_excluded_tracks
                          << " future_cameras=" << candidate.future_cameras
                          << " future_tracks=" << candidate.future_tracks
                          << " future_observations=" << candidate.future_observations
                          << " anchors=" << evidence.anchor_images << " grid_cells=" << evidence.grid_cells
                          << " initializer_screened=1 initializer_screen_rank=" << candidate.initializer_screen_rank
                          << " bundle_shortlisted=" << candidate.bundle_shortlisted
                          << " bundle_shortlist_rank=" << candidate.bundle_shortlist_rank
                          << " bundle_selected=" << bundle.bundle_selected
                          << " gross_unsupported_rejected=" << candidate.gross_unsupported_rejected
                          << " refined_hypothesis_rotation_difference_deg="
                          << bundle.refined_hypothesis_rotation_difference_deg
                          << " refined_hypothesis_center_scene_ratio=" << bundle.refined_hypothesis_center_scene_ratio
                          << " bundle_proposal_jobs=" << bundle.bundle_proposal_jobs
                          << " bundle_proposal_workers=" << bundle.bundle_proposal_workers
                          << " bundle_proposal_cumulative_seconds=" << bundle.bundle_proposal_cumulative_seconds
                          << " bundle_proposal_wall_seconds=" << bundle.bundle_proposal_wall_seconds
                          << " bundle_reason=" << bundle.bundle_reason << '\n';
    for (const CameraInsertionInitializer& i : candidate.initializers) {
      const bool metric = i.kind == static_cast<std::int32_t>(CameraInsertionInitializerKind::MetricPnp);
      const bool bearing = i.kind == static_cast<std::int32_t>(CameraInsertionInitializerKind::MultiEdgeBearing);
      SfmLogLine(std::cerr)
          << "[camera-insertion] candidate_initializer=" << candidate.image_id << " mini_group=" << mini_group
          << " initializer=" << cameraInsertionInitializerKindName(i.kind)
          << " metric_pnp_solver=" << geometry::pnpMethodName(config_.camera_insertion_metric_pnp_solver)
          << " anchor_pnp_solver=" << geometry::pnpMethodName(config_.pnp_solver)
          << " anchor_retriangulated_minimum_observations="
          << selection_config.initializer.anchor_retriangulated_minimum_observations
          << " two_anchor_requires_prior_complete_ba=1 pnp_solver_used="
          << (bearing ? "central_relative_pose"
                      : geometry::pnpMethodName(static_cast<geometry::PnpSolver>(i.pnp_solver_used)))
          << " pnp_seed="
          << (metric ? selection_config.initializer.pnp_seed : selection_config.initializer.deterministic_seed)
          << " available=" << i.available << " cross_ambiguous=" << i.cross_ambiguous
          << " input_tracks=" << i.input_tracks << " input_weighted_support=" << i.input_weighted_support
          << " support=" << i.support << " pnp_returned_pose_checked=" << i.pnp_returned_pose_checked
          << " pnp_ransac_mask_count=" << i.pnp_ransac_mask_count << " pnp_verified_count=" << i.pnp_verified_count
          << " pnp_retained_mask_count=" << i.pnp_retained_mask_count
          << " pnp_nonpositive_depth=" << i.pnp_nonpositive_depth << " pnp_nonfinite=" << i.pnp_nonfinite
          << " pnp_reprojection_outliers=" << i.pnp_reprojection_outliers
          << " pnp_gate_px=" << registration.pnp_reprojection_error_px
          << " pnp_min_inliers=" << registration.min_inliers << " pnp_gate_solver_units=" << i.pnp_gate_solver_units
          << " pnp_validation_seconds=" << i.pnp_validation_seconds << " pnp_iterations=" << i.pnp_iterations
          << " pnp_hypotheses=" << i.pnp_hypotheses << " pnp_refinement_attempted=" << i.pnp_refinement_attempted
          << " pnp_refinement_applied=" << i.pnp_refinement_applied
          << " pnp_backend_serialized=" << i.pnp_backend_serialized
          << " pnp_refinement_deferred_to_bundle=" << i.pnp_refinement_deferred_to_bundle
          << " pnp_rng_owned=" << i.pnp_rng_owned << " pnp_rng_seed=" << i.pnp_rng_seed
          << " pnp_rng_final_state=" << i.pnp_rng_final_state
          << " pnp_sample_ordered_hash=" << i.pnp_sample_ordered_hash << " pnp_workers=" << i.pnp_workers
          << " pnp_batch_size=" << i.pnp_batch_size << " pnp_batches=" << i.pnp_batches
          << " pnp_serial_prefix_iterations=" << i.pnp_serial_prefix_iterations
          << " pnp_parallel_activation_remaining_iterations=" << i.pnp_parallel_activation_remaining_iterations
          << " pnp_minimum_parallel_remaining_iterations=" << i.pnp_minimum_parallel_remaining_iterations
          << " pnp_parallel_execution_used=" << i.pnp_parallel_execution_used
          << " pnp_owned_epnp_opencv_eigen_mtm=" << i.pnp_owned_epnp_opencv_eigen_mtm
          << " pnp_owned_epnp_source_rechecks=" << i.pnp_owned_epnp_source_rechecks
          << " pnp_speculative_iterations_executed=" << i.pnp_speculative_iterations_executed
          << " pnp_speculative_iterations_discarded=" << i.pnp_speculative_iterations_discarded
          << " pnp_hypothesis_cumulative_seconds=" << i.pnp_hypothesis_cumulative_seconds
          << " pnp_hypothesis_wall_seconds=" << i.pnp_hypothesis_wall_seconds
          << " pnp_solver_seconds=" << i.pnp_solver_seconds << " anchors=" << i.anchors
          << " rotation_cluster=" << i.rotation_cluster << " rotation_max_deg=" << i.rotation_max_deg
          << " line_median=" << i.line_median << " line_p95=" << i.line_p95
          << " line_scene_scale=" << i.line_scene_scale << " line_median_scene_ratio=" << i.line_median_scene_ratio
          << " line_p95_scene_ratio=" << i.line_p95_scene_ratio << " bearing_edge_jobs=" << i.bearing_edge_jobs
          << " bearing_edge_workers=" << i.bearing_edge_workers
          << " bearing_edge_cumulative_seconds=" << i.bearing_edge_cumulative_seconds
          << " bearing_edge_wall_seconds=" << i.bearing_edge_wall_seconds
          << " anchor_retriangulated_two_anchor_input=" << i.anchor_retriangulated_two_anchor_input
          << " anchor_retriangulated_two_anchor_accepted=" << i.anchor_retriangulated_two_anchor_accepted
          << " anchor_retriangulated_insufficient=" << i.anchor_retriangulated_insufficient
          << " anchor_retriangulated_triangulation_failed=" << i.anchor_retriangulated_triangulation_failed
          << " anchor_retriangulated_low_angle=" << i.anchor_retriangulated_low_angle
          << " anchor_retriangulated_nonpositive_or_nonfinite=" << i.anchor_retriangulated_nonpositive_or_nonfinite
          << " anchor_retriangulated_held_out_rejected=" << i.anchor_retriangulated_held_out_rejected
          << " anchor_retriangulated_mean_rejected=" << i.anchor_retriangulated_mean_rejected
          << " anchor_retriangulated_max_rejected=" << i.anchor_retriangulated_max_rejected
          << " elapsed_seconds=" << i.elapsed_seconds << " reason=" << i.reason << '\n';
    }
    for (std::size_t index = 0; index < bundle.proposals.size(); ++index) {
      const CameraInsertionBundleProposal& p = bundle.proposals[index];
      const bool selected = bundle.bundle_selected >= 0 && static_cast<std::size_t>(bundle.bundle_selected) == index;
      SfmLogLine(std::cerr)
          << "[camera-insertion] candidate_proposal=" << candidate.image_id << " mini_group=" << mini_group
          << " proposal_index=" << index << " selected=" << selected
          << " initializer=" << cameraInsertionInitializerKindName(p.initializer)
          << " robust_cost_per_valid=" << p.robust_cost_per_valid
          << " solver_initial_cost=" << p.solver_initial_cost << " solver_final_cost=" << p.solver_final_cost
          << " factor_observations=" << p.factor_observations
          << " solver_factor_observations=" << p.solver_factor_observations << " solver_tracks=" << p.solver_tracks
          << " full_evidence_tracks=" << p.full_evidence_tracks << " solver_initial_cost_per_factor="
          << (p.solver_factor_observations >= 1 ? p.solver_initial_cost / p.solver_factor_observations : -1.0)
          << " valid=" << p.valid << " behind=" << p.behind << " numerical=" << p.numerical
          << " points_at_infinity=" << p.points_at_infinity
          << " post_solve_retriangulation_failures=" << p.post_solve_retriangulation_failures
          << " existing_points_frozen=" << p.existing_points_frozen
          << " fixed_existing_cameras=" << p.fixed_existing_cameras
          << " fixed_calibration_groups=" << p.fixed_calibration_groups
          << " fixed_existing_points=" << p.fixed_existing_points << " variable_new_points=" << p.variable_new_points
          << " existing_point_max_movement=" << p.existing_point_max_movement
          << " solver_iterations=" << p.solver_iterations << " solver_threads=" << p.solver_threads_requested
          << "->" << p.solver_threads_used << " linear_solver=" << p.linear_solver_requested << "->"
          << p.linear_solver_used << " ordering_used=" << p.ordering_used.size()
          << " schur_structure=" << p.schur_structure << " terminal_gradient_inf=" << p.terminal_gradient_inf
          << " terminal_step_norm=" << p.terminal_step_norm << " graph_build_seconds=" << p.graph_build_seconds
          << " solver_wall_seconds=" << p.solver_wall_seconds << " post_solve_seconds=" << p.post_solve_seconds
          << " ba_diagnostics_seconds=" << p.ba_diagnostics_seconds
          << " point_unpack_seconds=" << p.point_unpack_seconds
          << " accepted_network_evaluation_seconds=" << p.accepted_network_evaluation_seconds
          << " full_evidence_evaluation_seconds=" << p.full_evidence_evaluation_seconds
          << " pose_information_seconds=" << p.pose_information_seconds
          << " solver_total_seconds=" << p.solver_total_seconds
          << " solver_linear_seconds=" << p.solver_linear_seconds
          << " solver_residual_seconds=" << p.solver_residual_seconds
          << " solver_jacobian_seconds=" << p.solver_jacobian_seconds << " solver_pre_seconds=" << p.solver_pre_seconds
          << " solver_post_seconds=" << p.solver_post_seconds << " median_px=" << p.median_px
          << " p95_px=" << p.p95_px << " accepted_network_tracks=" << p.accepted_network_tracks
          << " accepted_network_valid=" << p.accepted_network_valid
          << " accepted_network_inliers=" << p.accepted_network_inliers
          << " accepted_network_inlier_ratio=" << p.accepted_network_inlier_ratio
          << " accepted_network_truncated_cost=" << p.accepted_network_truncated_cost
          << " accepted_network_median_px=" << p.accepted_network_median_px
          << " accepted_network_p95_px=" << p.accepted_network_p95_px
          << " candidate_baseline_median=" << p.candidate_baseline_median << " elapsed_seconds=" << p.elapsed_seconds
          << " rank=" << p.rank << " weakest_information=" << p.weakest_information << '\n';
    }
  }
}

// One registration by the unified-bundle insertion: the focal policy over the candidates, with one
// retry that adds the anchor-retriangulated PnP initializer when configured. The selected camera's
// committable points and any winning focal trial wait for the insertion transaction.
CameraRegistrationResult EngineRun::unifiedInsertion(const std::vector<std::int32_t>& candidates,
                                                     const CameraRegistrationConfig& registration,
                                                     const std::vector<TrackPoint>& information,
                                                     const std::vector<TrackPoint>& pnp_points) {
  const Clock::time_point start = Clock::now();
  const CameraInsertionTrackExclusion exclusion = insertionTrackAdmission(information, pnp_points);
  const std::vector<TriangulatedPoint> existing = asTriangulated(pnp_points);
  CameraInsertionPolicyContext context;
  context.total_thread_budget = config_.total_thread_budget;
  context.ba_total_thread_budget = config_.ba_total_thread_budget;
  context.first_owner_insertion_focal = config_.camera_insertion_focal_policy;
  context.initial_state_declared_established = config_.camera_insertion_initial_focal_established;
  context.first_complete_focal_stage = config_.first_complete_ba_focal_only_then_core8;
  context.scout_or_locked_manual_group_ids = config_.camera_insertion_focal_sweep_excluded_group_ids;
  context.accepted_complete_ba = latest_complete_ba_report_.has_value();
  context.round = round_;
  context.candidate_image_ids = candidates;
  context.registered_cameras = &registered_cams_;
  context.existing_points = &existing;
  context.tracks = active_tracks_;
  context.keypoint_store = &keypoints_;
  context.calibration_state = &insertion_calibrations_;
  context.track_observation_index =
      track_observation_index_.track_indices_by_image.empty() ? nullptr : &track_observation_index_;
  context.track_exclusion_mask = exclusion;
  CameraInsertionSelectionConfig selection_config = unifiedSelectionConfig(registration);
  CameraInsertionPolicyResult policy = runCameraInsertionFocalPolicy(context, selection_config);
  if (!policy.selection.success && config_.anchor_retriangulated_pnp && !config_.anchor_retriangulated_pnp_always) {
    const Clock::time_point fallback_start = Clock::now();
    const std::string normal_reason = policy.selection.reason;
    selection_config.initializer.anchor_retriangulated_pnp_enabled = true;
    policy = runCameraInsertionFocalPolicy(context, selection_config);
    SfmLogLine(std::cout) << "[camera-insertion-anchor-retriangulated-fallback] round=" << round_
                          << " registered_cameras=" << registered_cams_.size()
                          << " candidate_count=" << candidates.size() << " normal_reason=" << normal_reason
                          << " fallback_success=" << policy.selection.success
                          << " fallback_selected=" << policy.selection.image_id
                          << " fallback_reason=" << policy.selection.reason
                          << " elapsed_seconds=" << secondsSince(fallback_start)
                          << " proof_only=1 production_acceptance_allowed=0\n";
  }
  const CameraInsertionSelectionResult& selection = policy.selection;
  SfmLogLine(std::cout) << "[camera-insertion-adaptive] enabled=" << selection.adaptive_bundle.enabled
                        << " round=" << round_ << " applied=" << selection.adaptive_applied
                        << " configured_bundle_candidates=" << selection_config.maximum_shortlisted_candidates
                        << " candidates_before_adaptive=" << selection.candidates_before_adaptive
                        << " evaluated_bundle_candidates=" << selection.bundle_candidates
                        << " primary_factor_observations=" << selection.adaptive_primary_factor_observations
                        << " primary_existing_points=" << selection.primary_existing_points
                        << " minimum_factor_observations=" << selection.adaptive_bundle.minimum_factor_observations
                        << " minimum_existing_points=" << selection.adaptive_bundle.minimum_existing_points
                        << " decision="
                        << (selection.adaptive_applied ? "PRIMARY_ONLY_HIGH_SUPPORT_LARGE_GRAPH" : "FULL_SHORTLIST")
                        << " success=" << selection.success << " seed=2391\n";
  writeUnifiedCandidateLines(selection, selection_config, registration);

  CameraRegistrationResult registered;
  registered.success = selection.success;
  registered.image_id = selection.image_id;
  registered.pose = selection.pose;
  registered.failure_reason = selection.success ? std::string{} : selection.reason;
  registered.result_code = selection.success ? 0 : 9;
  for (const CameraInsertionCandidate& candidate : selection.candidates) {
    CameraRegistrationCandidate report;
    report.image_id = candidate.image_id;
    report.corr = candidate.evidence.existing_points;
    report.eligible = static_cast<std::int32_t>(candidate.evidence.tracks.size());
    report.pnp_in = candidate.evidence.existing_points;
    for (const CameraInsertionInitializer& initializer : candidate.initializers) {
      if (initializer.kind == static_cast<std::int32_t>(CameraInsertionInitializerKind::MetricPnp)) {
        report.inliers = initializer.support;
        report.pose = initializerPose(initializer);
        break;
      }
    }
    if (selection.success && candidate.image_id == selection.image_id) {
      report.selected = true;
      report.pose = selection.pose;
    } else if (candidate.bundle_shortlisted) {
      report.reject_reason = candidate.bundle.bundle_reason;
    } else {
      report.reject_reason = candidate.initializer_screened ? "NOT_BUNDLE_SHORTLISTED" : "NOT_INITIALIZER_SCREENED";
    }
    registered.candidates.push_back(std::move(report));
  }
  if (selection.success) {
    const auto selected =
        std::find_if(selection.candidates.begin(), selection.candidates.end(),
                     [&selection](const CameraInsertionCandidate& c) { return c.image_id == selection.image_id; });
    RASSERT(selected != selection.candidates.end(), 0x2b7e0d4a9c3f1586ULL, selection.image_id);
    pending_insertion_points_ = selection.points;
    pending_insertion_focal_group_ = policy.focal_trial_group;
    pending_insertion_evidence_ = selected->evidence;
  }
  registered.elapsed_seconds = secondsSince(start);
  const CameraInsertionInitializerConfig& initializer = selection_config.initializer;
  const CameraInsertionRefineConfig& bundle = selection_config.bundle;
  SfmLogLine(std::cerr) << "[camera-insertion] mode=unified_bundle mini_group=" << config_.camera_insertion_mini_group
                        << " candidates=" << selection.candidates.size()
                        << " evidence_screened_candidates=" << selection.evidence_screened_candidates
                        << " valid_evidence_candidates=" << selection.valid_evidence_candidates
                        << " initializer_candidates=" << selection.initializer_candidates
                        << " bundle_candidates=" << selection.bundle_candidates
                        << " maximum_initializer_candidates=" << selection_config.maximum_initializer_candidates
                        << " maximum_bundle_candidates=" << selection_config.maximum_shortlisted_candidates
                        << " primary_initializer_candidates=" << selection_config.primary_initializer_candidate_count
                        << " candidate_cost_ratio_max=" << selection_config.maximum_shortlisted_candidate_cost_ratio
                        << " baseline_expansion_ratio_min=" << selection_config.minimum_primary_baseline_expansion_ratio
                        << " terminal_gross_cost_limit=" << terminalGrossCostLimit(selection_config)
                        << " cross_initializer_pnp_ratio_min=" << initializer.minimum_cross_initializer_pnp_inlier_ratio
                        << " cross_initializer_line_median_scene_ratio_max="
                        << initializer.maximum_cross_initializer_line_median_scene_scale_ratio
                        << " total_thread_budget=" << selection.total_thread_budget
                        << " ba_total_thread_budget=" << selection.ba_total_thread_budget
                        << " maximum_ba_solver_threads=" << selection.maximum_ba_solver_threads
                        << " evidence_workers=" << selection.evidence_workers
                        << " initializer_workers=" << selection.initializer_workers
                        << " bundle_workers=" << selection.bundle_worker_count
                        << " bundle_solver_threads_per_job=" << selection.bundle_solver_threads_per_job
                        << " persistent_track_incidence_index=" << (context.track_observation_index != nullptr)
                        << " shared_existing_point_index=1 pnp_existing_point_policy=accepted_network_good_tracks"
                        << " existing_point_track_admission="
                        << (config_.exclude_pnp_rejected_existing_tracks_from_insertion
                                ? "exclude_pnp_rejected_from_common_bundle"
                                : "v4_raw_track_compatibility")
                        << " large_graph_hint_minimum_tracks=" << bundle.large_graph_hint_minimum_tracks
                        << " large_graph_hint_freeze_existing_points=" << bundle.large_graph_hint_freeze_existing_points
                        << " optimization_track_limit=" << bundle.optimization_track_limit
                        << " optimization_sampling=spatial_grid_round_robin full_evidence_post_gate=1"
                        << " pose_information_track_limit=" << bundle.pose_information_track_limit
                        << " pose_information_sampling=spatial_grid_round_robin"
                        << " pnp_existing_points_input=" << information.size()
                        << " pnp_existing_points_stale_excluded="
                        << (points_3d_reg_.size() > information.size() ? points_3d_reg_.size() - information.size()
                                                                       : 0U)
                        << " pnp_existing_points_validated=" << pnp_points.size()
                        << " selected=" << selection.image_id << " committable_points=" << selection.points.size()
                        << " valid_ratio_min=" << bundle.minimum_valid_observation_ratio
                        << " behind_ratio_max=" << bundle.maximum_behind_observation_ratio
                        << " numerical_ratio_max=" << bundle.maximum_numerical_failure_ratio
                        << " median_gate_px=" << bundle.maximum_residual_median_px
                        << " evidence_seconds=" << selection.evidence_seconds
                        << " evidence_index_seconds=" << selection.evidence_index_seconds
                        << " evidence_cheap_score_seconds=" << selection.evidence_cheap_score_seconds
                        << " evidence_full_build_seconds=" << selection.evidence_full_build_seconds
                        << " evidence_timing=contiguous_wall_partition cheap_image_lookup="
                        << (selection_config.dense_cheap_evidence_image_lookup ? "dense_prefix_sparse_fallback"
                                                                               : "hash_reference")
                        << " cheap_image_lookup_slots=" << selection.cheap_image_lookup_slots
                        << " cheap_image_lookup_verify=" << selection_config.verify_dense_cheap_evidence_image_lookup
                        << " cheap_connectivity="
                        << (selection.bitset_connectivity ? "candidate_slot_bitset" : "hash_reference")
                        << " cheap_connectivity_verify=" << selection_config.verify_bitset_cheap_evidence_connectivity
                        << " cheap_evidence_workers=" << selection.cheap_evidence_workers
                        << " cheap_min_worker_seconds=" << selection.cheap_min_worker_seconds
                        << " cheap_max_worker_seconds=" << selection.cheap_max_worker_seconds
                        << " initializer_seconds=" << selection.initializer_seconds
                        << " bundle_seconds=" << selection.bundle_seconds << " reason=" << selection.reason
                        << " elapsed_seconds=" << registered.elapsed_seconds << '\n';
  return registered;
}

// Threads of one bundle solve: the smaller of the bundle-adjustment budget and the per-solver cap.
std::int32_t EngineRun::baSolverThreads() const {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(config_.ba_total_thread_budget,
                              static_cast<std::uint64_t>(config_.maximum_ba_solver_threads)));
}

}  // namespace halvestra::algorithms::sfm::engine_loop

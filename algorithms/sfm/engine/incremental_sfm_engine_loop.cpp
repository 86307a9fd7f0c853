// The main loop of the incremental SfM engine: validation and set-up, then the registration rounds with
// the no-covisibility and stall rules and the acceptance steps, then the end phase (run() below reads
// the whole run in four calls). The steps of a round are in the other incremental_sfm_engine_*.cpp files
// (incremental_sfm_engine_run.h lists them).

#include "algorithms/sfm/engine/incremental_sfm_engine_run.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvestra::algorithms::sfm::engine_loop {

void EngineRun::run() {
  validate();
  setUp();
  rounds();
  endPhase();
}

void EngineRun::validate() {
  RASSERT(image_count_ > 0, 0x5a0c3e7d91b24f68ULL, image_count_);
  RASSERT(covis_.image_count == static_cast<std::size_t>(image_count_), 0x1e7b9d3a5c20f486ULL, covis_.image_count,
          image_count_);
  RASSERT(covis_.raw_support.size() ==
              static_cast<std::size_t>(image_count_) * static_cast<std::size_t>(image_count_),
          0x6c2f8a0e4d19b735ULL, covis_.raw_support.size(), image_count_);
  RASSERT(registered_cams_.size() >= 2U, 0x2d94b6e1f07a3c58ULL, registered_cams_.size());
  RASSERT(config_.seed_image_a >= 0 && config_.seed_image_a < image_count_ && config_.seed_image_b >= 0 &&
              config_.seed_image_b < image_count_ && config_.seed_image_a != config_.seed_image_b,
          0x7f15c3a9e2d06b84ULL, config_.seed_image_a, config_.seed_image_b, image_count_);
  RASSERT(config_.total_thread_budget >= 1U && config_.ba_total_thread_budget >= 1U &&
              config_.ba_total_thread_budget <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
              config_.maximum_ba_solver_threads >= 1 && config_.intermediate_ba_solver_num_threads >= 1 &&
              config_.camera_insertion_maximum_metric_pnp_workers >= 1 &&
              config_.camera_insertion_bundle_max_iterations > 0,
          0x0b8e4f2c6a3d9175ULL, config_.total_thread_budget, config_.ba_total_thread_budget,
          config_.maximum_ba_solver_threads, config_.intermediate_ba_solver_num_threads);
  RASSERT(geometry::pnpSolverAvailable(config_.pnp_solver), 0x4e3a1d7b9c05f268ULL,
          static_cast<std::int32_t>(config_.pnp_solver));
  RASSERT(config_.periodic_full_ba_camera_interval >= 0 && config_.periodic_full_ba_minimum_additions >= 0 &&
              config_.periodic_full_ba_max_remaining_images >= 0,
          0x93d0b7a2e6f14c58ULL, config_.periodic_full_ba_camera_interval,
          config_.periodic_full_ba_minimum_additions, config_.periodic_full_ba_max_remaining_images);
  RASSERT(config_.stall_recovery_full_ba_cycles >= 0 && config_.stall_full_ba_minimum_camera_additions >= 0,
          0x58b2e0c7a4f91d36ULL, config_.stall_recovery_full_ba_cycles,
          config_.stall_full_ba_minimum_camera_additions);
  // Every group whose focal a scout or a locked manual calibration fixed must exist.
  const IncrementalSfmEngineConfig& config = config_;
  const std::vector<std::int32_t>& trusted = config.camera_insertion_focal_sweep_excluded_group_ids;
  RASSERT(std::is_sorted(trusted.begin(), trusted.end()) &&
              std::adjacent_find(trusted.begin(), trusted.end()) == trusted.end(),
          0x1e6c3a9f0d5b7248ULL, trusted.size());
  for (const std::int32_t group_id : trusted) {
    const auto group = std::find_if(
        config.camera_insertion_calibrations.groups.cbegin(), config.camera_insertion_calibrations.groups.cend(),
        [group_id](const CameraInsertionCalibrationGroup& candidate) { return candidate.group_id == group_id; });
    RASSERT(group != config.camera_insertion_calibrations.groups.cend(), 0x8b4d0f2e6a1c3957ULL, group_id);
  }
  const std::string calibration_state_error = validateSfmCalibrationState(
      calibrationSetFromCameraInsertionState(config_.camera_insertion_calibrations), image_count_);
  RASSERT(calibration_state_error.empty(), 0x2a7f6c1e8d3b0945ULL, calibration_state_error);
  RASSERT(config_.proof_online_track_reactivation_candidates.empty() ||
              config_.proof_online_track_reactivation_minimum_registered_observations >= 3,
          0x6f3e9b2d0c8a4517ULL, config_.proof_online_track_reactivation_minimum_registered_observations);
  for (const RegisteredCamera& camera : registered_cams_) {
    RASSERT(camera.image_id >= 0 && camera.image_id < image_count_, 0x3b8d1f6a2e9c0574ULL, camera.image_id);
  }
  std::unordered_set<std::int32_t> forced;
  for (const std::int32_t image_id : config_.proof_forced_camera_ids) {
    RASSERT(image_id >= 0 && image_id < image_count_, 0x7c0a5e3f1b2d9846ULL, image_id);
    const bool inserted = forced.insert(image_id).second;
    RASSERT(inserted, 0x1f6b8d4c3a0e7259ULL, image_id);
  }
  const std::vector<std::int32_t>& allowed = config_.allowed_image_ids;
  RASSERT(std::is_sorted(allowed.begin(), allowed.end()), 0x0e2c7b5a9d4f3168ULL);
  RASSERT(std::adjacent_find(allowed.begin(), allowed.end()) == allowed.end(), 0x8d5f2a1c7e0b3946ULL);
  image_allowed_.assign(static_cast<std::size_t>(image_count_), allowed.empty());
  for (const std::int32_t image_id : allowed) {
    RASSERT(image_id >= 0 && image_id < image_count_, 0x4a9e3c0b6d7f1285ULL, image_id);
    image_allowed_[static_cast<std::size_t>(image_id)] = true;
  }
  for (const RegisteredCamera& camera : registered_cams_) {
    RASSERT(image_allowed_[static_cast<std::size_t>(camera.image_id)], 0x5d1b7e9a3c2f0846ULL, camera.image_id);
  }
  RASSERT(image_allowed_[static_cast<std::size_t>(config_.seed_image_a)] &&
              image_allowed_[static_cast<std::size_t>(config_.seed_image_b)],
          0x2f8c4a6e0b9d3157ULL, config_.seed_image_a, config_.seed_image_b);
  allowed_image_count_ = allowed.empty() ? image_count_ : static_cast<std::int32_t>(allowed.size());
}

void EngineRun::setUp() {
  result_ = IncrementalSfmEngineResult{};
  insertion_calibrations_ = config_.camera_insertion_calibrations;
  ladder_like_ = config_.admission_profile == AdmissionProfile::LadderLike;
  affected_tracks_retriangulation_ = ladder_like_ && config_.ladder_affected_tracks_retriangulation;
  online_track_reactivation_ = !config_.proof_online_track_reactivation_candidates.empty();
  track_lookup_.emplace(dataset_tracks_, config_.track_id_layout);
  // Promoted tracks take the next dense ids, so the ids must already be the track indices.
  RASSERT(!online_track_reactivation_ || config_.track_id_layout == FeatureTrackIdLayout::DenseCanonical,
          0x4c8e2a6f1d3b9057ULL, static_cast<std::int32_t>(config_.track_id_layout));
  buildTrackView();

  for (const TriangulatedPoint& point : points_3d_reg_) {
    triangulated_track_ids_.insert(point.track_id);
  }
  const std::vector<std::int32_t>& initial_stale = config_.initial_stale_retained_point_track_ids;
  RASSERT(std::is_sorted(initial_stale.begin(), initial_stale.end()), 0x6e0d3b9f2a5c7148ULL);
  RASSERT(std::adjacent_find(initial_stale.begin(), initial_stale.end()) == initial_stale.end(),
          0x3c7a1f5e8b0d2964ULL);
  for (const std::int32_t track_id : initial_stale) {
    RASSERT(triangulated_track_ids_.contains(track_id), 0x9b2e6d0a4f7c1358ULL, track_id);
    stale_track_ids_.insert(track_id);
  }
  std::sort(points_3d_reg_.begin(), points_3d_reg_.end(),
            [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });

  lifecycle_policy_ = expandBaModeFlags(config_.final_ba.bounded_track_lifecycle);
  {
    // The lifecycle must be known, and a lifecycle that bounds the complete BAs' point state may neither
    // run with online reactivation (the bounded working set would swap the track list the promotions
    // grow) nor with a typed rig unless insertion keeps its wide point evidence.
    const BoundedTrackLifecyclePolicy& lifecycle_policy = lifecycle_policy_;
    const bool online_track_reactivation = online_track_reactivation_;
    const IncrementalSfmEngineConfig& config = config_;
    // clang-format off
    RASSERT(lifecycle_policy.valid && (!lifecycle_policy.bounds_complete_ba_mutable_point_state || (!online_track_reactivation && (config.rig_model == nullptr || config.rig_model->rigImageCount() == 0U || lifecycle_policy
            .retains_wide_camera_insertion_point_evidence))),
            0x1d8f4b2c6e0a9375ULL, static_cast<std::int32_t>(config.final_ba.bounded_track_lifecycle),
            online_track_reactivation, config.rig_model != nullptr ? config.rig_model->rigImageCount() : 0U);
    // clang-format on
  }

  registration_attempts_ = config_.initial_registration_attempts;
  step_index_ = config_.initial_step_index;
  independent_complete_ba_count_ = config_.initial_independent_complete_ba_count;
  reference_cost_per_observation_ = config_.initial_reference_cost_per_observation;
  seed_camera_count_ = static_cast<std::int32_t>(registered_cams_.size());

  rigs_.emplace(config_, IncrementalRigInputs{image_count_, active_tracks_, &keypoints_, &pinhole_calibrations_},
                rigWorkingState());
  if (config_.pre_growth_complete_ba) {
    const bool applied = runPeriodicCompleteBaIfDue(0, true);
    SfmLogLine(std::cout) << "[incremental-sfm-engine] pre_growth_complete_ba requested=1 applied=" << applied
                          << " registered_physical_cameras=" << registered_cams_.size()
                          << " points=" << points_3d_reg_.size() << " cadence_reset_after_restart=1 seed=2391\n";
    if (!applied) {
      result_.warnings.emplace_back("WARN_PRE_GROWTH_COMPLETE_BA_NOT_APPLIED");
    }
  }
  rigs_->runRigTransaction("initial", false, config_.intermediate_ba_solver_num_threads,
                           RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks, nullptr, nullptr);
  const std::int32_t additions_before_initial = accepted_camera_additions_;
  const std::int32_t propagated = rigs_->runRigCaptureCompletion(-1, true);
  if (propagated > 0) {
    accepted_camera_additions_ += propagated;
    SfmLogLine(std::cout) << "[incremental-rig] initial_capture_completion propagated=" << propagated
                          << " accepted_camera_additions=" << accepted_camera_additions_
                          << " registered_cameras=" << registered_cams_.size() << '\n';
  }
  if (runPeriodicCompleteBaIfDue(additions_before_initial, false) && !latest_complete_ba_report_->joint_rig_transaction) {
    rigs_->runRigTransaction("post_initial_periodic", true, config_.intermediate_ba_solver_num_threads,
                             RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks, nullptr, nullptr);
  }

  max_rounds_ = 2 * allowed_image_count_ + 10;
  const std::int32_t minimum = config_.stall_full_ba_minimum_camera_additions;
  SfmLogLine(std::cout) << "[incremental-sfm-engine] periodic_complete_ba camera_interval="
                        << config_.periodic_full_ba_camera_interval
                        << " interval_domain=successful_camera_additions"
                        << " minimum_additions=" << config_.periodic_full_ba_minimum_additions
                        << " maximum_remaining_images=" << config_.periodic_full_ba_max_remaining_images
                        << " seed_camera_count=" << seed_camera_count_
                        << " intrinsics_policy=" << finalBaIntrinsicsPolicyName(config_.final_ba.final_ba_intrinsics_policy)
                        << " zero_disables=1 configured_stall_recovery_cycle_cap="
                        << config_.stall_recovery_full_ba_cycles
                        << " stall_recovery_cap_mode=" << capMode(config_.stall_recovery_full_ba_cycles)
                        << " complete_ba_epoch_progress_requirement=at_least_one_accepted_camera"
                        << " stall_full_ba_minimum_camera_additions=" << minimum << " small_stall_recovery="
                        << (minimum > 0 ? "local_new_capture_rig_ba" : "disabled_full_ba_every_progress_stall")
                        << " total_thread_budget=" << config_.total_thread_budget
                        << " ba_total_thread_budget=" << config_.ba_total_thread_budget
                        << " maximum_ba_solver_threads=" << config_.maximum_ba_solver_threads
                        << " intermediate_ba_solver_threads=" << config_.intermediate_ba_solver_num_threads
                        << " final_ba_solver_threads=" << config_.final_ba.solver_threads
                        << " candidate_bundle_max_iterations=" << config_.camera_insertion_bundle_max_iterations
                        << " target_projections_per_camera=" << config_.final_ba.target_projections_per_camera
                        << " observation_budget_mode="
                        << (config_.final_ba.target_projections_per_camera != 0 ? "spatial_whole_track" : "all")
                        << " use_retained_points_after_failed_retriangulation="
                        << config_.use_retained_points_after_failed_retriangulation
                        << " exclude_pnp_rejected_existing_tracks_from_insertion="
                        << config_.exclude_pnp_rejected_existing_tracks_from_insertion
                        << " bounded_track_lifecycle="
                        << boundedTrackLifecycleName(config_.final_ba.bounded_track_lifecycle)
                        << " stable_consensus_after_each_accepted_complete_ba="
                        << config_.stable_consensus_after_each_accepted_complete_ba
                        << " diagnostic_skip_final_tie_point_filter="
                        << config_.diagnostic_skip_final_tie_point_filter
                        << " intermediate_consensus_scope=accepted_complete_state_only"
                        << " initial_stale_points=" << stale_track_ids_.size()
                        << " stale_point_retry_policy=every_retriangulation final_ba_remains_required=1\n";

  if (config_.camera_insertion_mode != CameraInsertionMode::UnifiedBundle) {
    const Clock::time_point start = Clock::now();
    registration_keypoints_ = makeRegistrationKeypointMap(keypoints_);
    std::size_t keypoint_count = 0;
    for (const auto& [image_id, by_keypoint] : registration_keypoints_) {
      keypoint_count += by_keypoint.size();
    }
    SfmLogLine(std::cout) << "[reconstruct-dataset] registration_keypoint_adapter image_count="
                          << registration_keypoints_.size() << " keypoint_count=" << keypoint_count
                          << " construction_policy=once_before_incremental_loop elapsed_seconds="
                          << secondsSince(start) << '\n';
  } else {
    SfmLogLine(std::cout) << "[reconstruct-dataset] registration_keypoint_adapter image_count=0 keypoint_count=0"
                          << " construction_policy=not_required_for_unified_bundle elapsed_seconds=0\n";
  }
}

// The track list the rounds work on: the dataset's, an owned growing copy for online reactivation, or
// a copy without single-observation tracks.
void EngineRun::buildTrackView() {
  std::uint64_t source_observations = 0;
  std::uint64_t singleton_tracks = 0;
  std::uint64_t source_hash = 1469598103934665603ULL;
  for (const FeatureTrack& track : dataset_tracks_) {
    source_observations += track.observations.size();
    singleton_tracks += track.observations.size() < 2U ? 1U : 0U;
    source_hash = (source_hash ^ track.track_id) * 1099511628211ULL;
  }
  std::uint64_t working_observations = source_observations;
  std::uint64_t working_hash = source_hash;
  active_tracks_ = &dataset_tracks_;
  active_covisibility_ = &covis_;
  if (online_track_reactivation_) {
    active_tracks_storage_ = dataset_tracks_;
    active_covisibility_storage_ = covis_;
    active_tracks_ = &active_tracks_storage_;
    active_covisibility_ = &active_covisibility_storage_;
    pending_reactivation_tracks_ = config_.proof_online_track_reactivation_candidates;
  } else if (config_.singleton_track_filter && singleton_tracks > 0U) {
    working_observations = 0;
    working_hash = 1469598103934665603ULL;
    for (const FeatureTrack& track : dataset_tracks_) {
      if (track.observations.size() >= 2U) {
        active_tracks_storage_.push_back(track);
        working_observations += track.observations.size();
        working_hash = (working_hash ^ track.track_id) * 1099511628211ULL;
      }
    }
    active_tracks_ = &active_tracks_storage_;
  }
  std::int32_t extent = 0;
  if (!dataset_tracks_.empty()) {
    extent = static_cast<std::int32_t>(dataset_tracks_.back().track_id) + 1;
  }
  SfmLogLine(std::cout) << "[incremental-sfm-engine] geometry_track_view source_tracks=" << dataset_tracks_.size()
                        << " source_observations=" << source_observations
                        << " singleton_tracks=" << singleton_tracks << " working_tracks=" << active_tracks_->size()
                        << " working_observations=" << working_observations
                        << " ordered_track_id_hash=" << working_hash
                        << " singleton_filter_requested=" << config_.singleton_track_filter
                        << " singleton_filter_applied="
                        << (config_.singleton_track_filter && !online_track_reactivation_)
                        << " online_reactivation=" << online_track_reactivation_
                        << " identity_policy=preserve_canonical_track_id lookup_layout="
                        << (config_.track_id_layout == FeatureTrackIdLayout::DenseCanonical ? "dense_canonical"
                                                                                            : "ordered_original_ids")
                        << " lookup_pointer_table_bytes=0 original_id_mask_extent=" << extent
                        << " geometry_graph_copied=" << !active_tracks_storage_.empty() << '\n';
  if (affected_tracks_retriangulation_) {
    track_observation_index_ =
        buildTrackObservationIndex(*active_tracks_, static_cast<std::size_t>(image_count_));
  }
  SfmLogLine(std::cout) << "[incremental-sfm-engine] ladder_retriangulation mode="
                        << (affected_tracks_retriangulation_ ? "affected_tracks" : "full")
                        << " indexed_images=" << track_observation_index_.track_indices_by_image.size()
                        << " pose_update_policy=registered_poses_fixed_in_ladder_loop\n";
}

bool EngineRun::isRegistered(std::int32_t image_id) const {
  return std::any_of(registered_cams_.begin(), registered_cams_.end(),
                     [image_id](const RegisteredCamera& camera) { return camera.image_id == image_id; });
}

std::vector<std::int32_t> EngineRun::unresolvedImages() const {
  std::vector<bool> registered(static_cast<std::size_t>(image_count_), false);
  for (const RegisteredCamera& camera : registered_cams_) {
    registered[static_cast<std::size_t>(camera.image_id)] = true;
  }
  std::vector<std::int32_t> unresolved;
  for (std::int32_t image = 0; image < image_count_; ++image) {
    if (image_allowed_[static_cast<std::size_t>(image)] && !registered[static_cast<std::size_t>(image)]) {
      unresolved.push_back(image);
    }
  }
  return unresolved;
}

// Every unresolved image that shares a track with a registered camera, ascending.
std::vector<std::int32_t> EngineRun::covisibleImages(const std::vector<std::int32_t>& unresolved) const {
  std::vector<std::int32_t> covisible;
  const auto n = static_cast<std::uint64_t>(image_count_);
  for (const std::int32_t image : unresolved) {
    for (const RegisteredCamera& camera : registered_cams_) {
      if (active_covisibility_->raw_support.at(static_cast<std::uint64_t>(image) * n +
                                        static_cast<std::uint64_t>(camera.image_id)) != 0U) {
        covisible.push_back(image);
        break;
      }
    }
  }
  return covisible;
}

bool EngineRun::cameraAddedSinceLatestCompleteBa() const {
  return accepted_additions_at_latest_complete_ba_ < 0 ||
         accepted_additions_at_latest_complete_ba_ < accepted_camera_additions_;
}

std::int32_t EngineRun::additionsSinceComplete() const {
  return accepted_additions_at_latest_complete_ba_ < 0
             ? accepted_camera_additions_
             : accepted_camera_additions_ - accepted_additions_at_latest_complete_ba_;
}

void EngineRun::rounds() {
  while (true) {
    if (online_track_reactivation_ && registered_cams_.size() >= 3U && !pending_reactivation_tracks_.empty()) {
      reactivateTracks();
    }
    const std::vector<std::int32_t> unresolved = unresolvedImages();
    std::vector<std::int32_t> candidates = covisibleImages(unresolved);
    bool next_round = false;
    if (candidates.empty()) {
      if (unresolved.empty()) {
        SfmLogLine(std::cout) << "[reconstruct-dataset] all allowed images registered; stopping\n";
        return;
      }
      if (local_stall_retry_pending_) {
        candidates = unresolved;
        local_stall_retry_pending_ = false;
        SfmLogLine(std::cout) << "[incremental-sfm-engine] local_stall_retry unresolved=" << unresolved.size()
                              << " accepted_camera_additions=" << accepted_camera_additions_
                              << " additions_since_complete=" << additionsSinceComplete()
                              << " cached_covisibility_override=all_unresolved_once seed=2391\n";
      } else if (!cameraAddedSinceLatestCompleteBa()) {
        if (zero_covisibility_retry_used_) {
          if (rigs_->activateRigsAtProgressFixedPoint()) {
            SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_fixed_point_rig_retry"
                                  << " source=no_covisibility_after_complete_ba unresolved=" << unresolved.size()
                                  << " accepted_camera_additions=" << accepted_camera_additions_
                                  << " action=joint_complete_state_ba_then_insertion_retry seed=2391\n";
            if (!runStallRecovery(true)) {
              return;
            }
            round_ += 1;
            if (round_ >= max_rounds_) {
              return;
            }
            continue;
          }
          SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                                << " reason=no_camera_added_after_latest_complete_ba"
                                << " unresolved=" << unresolved.size()
                                << " accepted_camera_additions=" << accepted_camera_additions_
                                << " latest_complete_ba_additions=" << accepted_additions_at_latest_complete_ba_
                                << " latest_complete_ba_reused_as_final=1\n";
          reuse_latest_complete_ba_ = true;
          return;
        }
        candidates = unresolved;
        zero_covisibility_retry_used_ = true;
        SfmLogLine(std::cout) << "[reconstruct-dataset] retrying unresolved images after"
                              << " complete BA despite zero cached covisibility unresolved=" << unresolved.size()
                              << " complete_ba_epoch_additions=" << accepted_additions_at_latest_complete_ba_
                              << '\n';
      }
      if (candidates.empty()) {
        if (config_.stall_recovery_full_ba_cycles > 0 &&
            stall_recovery_cycles_ >= config_.stall_recovery_full_ba_cycles) {
          SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                                << " reason=explicit_diagnostic_stall_ba_cap unresolved=" << unresolved.size()
                                << " configured_cycle_cap=" << config_.stall_recovery_full_ba_cycles
                                << " cycles_used=" << stall_recovery_cycles_ << '\n';
          return;
        }
        SfmLogLine(std::cout) << "[reconstruct-dataset] complete BA required before no-covisibility retry"
                              << " unresolved=" << unresolved.size()
                              << " recovery_cycle=" << stall_recovery_cycles_ + 1
                              << " additions_since_latest_complete_ba=" << additionsSinceComplete()
                              << " cycle_cap=" << config_.stall_recovery_full_ba_cycles << '\n';
        if (!runStallRecovery(false)) {
          return;
        }
        next_round = true;
      }
    } else if (local_stall_retry_pending_) {
      local_stall_retry_pending_ = false;
      SfmLogLine(std::cout) << "[incremental-sfm-engine] local_stall_retry candidates=" << candidates.size()
                            << " source=normal_covisibility cached_covisibility_override=not_needed seed=2391\n";
    }

    if (!next_round) {
      if (accepted_additions_at_latest_complete_ba_ >= 0) {
        zero_covisibility_retry_used_ = true;
      }
      const RoundOutcome outcome = registrationAttempts(std::move(candidates));
      if (outcome == RoundOutcome::Accepted) {
        acceptanceSteps();
        if (static_cast<std::int32_t>(registered_cams_.size()) >= allowed_image_count_) {
          return;
        }
      } else if (!stallRules()) {
        return;
      }
    }
    round_ += 1;
    if (round_ >= max_rounds_) {
      return;
    }
  }
}

// Promotes the pending deferred tracks that the registered cameras now explain: each gets the next dense
// track id and its point, and its covisibility joins the active matrix.
void EngineRun::reactivateTracks() {
  RASSERT(active_tracks_ == &active_tracks_storage_ && active_covisibility_ == &active_covisibility_storage_,
          0x3e9a7c1f5b2d0864ULL);
  const std::size_t input_pending = pending_reactivation_tracks_.size();
  DeferredTrackValidationConfig validation;
  validation.minimum_registered_observations =
      config_.proof_online_track_reactivation_minimum_registered_observations;
  DeferredTrackValidationResult promotion;
  validateDeferredTracks(promotion, pending_reactivation_tracks_, registered_cams_, keypoints_,
                         insertion_calibrations_, static_cast<std::int32_t>(active_tracks_storage_.size()),
                         validation);
  if (!promotion.accepted_tracks.empty()) {
    RASSERT(promotion.accepted_tracks.size() == promotion.accepted_points.size(), 0x5f0b3d8e2a7c1946ULL,
            promotion.accepted_tracks.size(), promotion.accepted_points.size());
    for (std::size_t i = 0; i < promotion.accepted_tracks.size(); ++i) {
      const FeatureTrack& promoted_track = promotion.accepted_tracks[i];
      const TriangulatedPoint& promoted_point = promotion.accepted_points[i];
      RASSERT(promoted_track.track_id == active_tracks_storage_.size(), 0x1b6d9f3a7e0c2458ULL,
              promoted_track.track_id, active_tracks_storage_.size());
      active_tracks_storage_.push_back(promoted_track);
      result_.reactivated_tracks.push_back(promoted_track);
      RASSERT(promoted_point.track_id == static_cast<int>(promoted_track.track_id), 0x6a2e8c0f4d1b3975ULL,
              promoted_point.track_id, promoted_track.track_id);
      const auto inserted = triangulated_track_ids_.insert(promoted_point.track_id);
      RASSERT(inserted.second, 0x2d7f1b5a9c3e0846ULL, promoted_point.track_id);
      // The new ids exceed every existing one, so the points stay ascending by track id.
      points_3d_reg_.push_back(promoted_point);
    }
    addPromotedCovisibility(promotion.accepted_tracks);
    if (!track_observation_index_.track_indices_by_image.empty()) {
      track_observation_index_ =
          buildTrackObservationIndex(active_tracks_storage_, static_cast<std::size_t>(image_count_));
    }
    registration_track_index_.reset();  // the next pinhole PnP rebuilds it over the grown list
    const std::unordered_set<std::uint64_t> promoted_sources(promotion.source_track_ids.begin(),
                                                             promotion.source_track_ids.end());
    std::erase_if(pending_reactivation_tracks_, [&promoted_sources](const FeatureTrack& track) {
      return promoted_sources.contains(track.track_id);
    });
  }
  SfmLogLine(std::cout) << "[online-track-reactivation] round=" << round_
                        << " registered_cameras=" << registered_cams_.size() << " input_pending=" << input_pending
                        << " minimum_registered_observations=" << validation.minimum_registered_observations
                        << " eligible=" << promotion.eligible << " promoted=" << promotion.accepted_tracks.size()
                        << " pending_after=" << pending_reactivation_tracks_.size()
                        << " active_tracks=" << active_tracks_storage_.size()
                        << " active_points=" << points_3d_reg_.size() << " elapsed_ms=" << promotion.elapsed_ms
                        << " proof_only=1 production_acceptance_allowed=0\n";
}

// Adds the promoted tracks' covisibility to the active matrices, touching only the cells of the images
// those tracks see.
void EngineRun::addPromotedCovisibility(const std::vector<FeatureTrack>& promoted) {
  const CovisibilityReport promoted_covisibility = computeCovisibilityReport(
      promoted, static_cast<std::uint64_t>(image_count_), active_covisibility_storage_.raw_support.storage());
  RASSERT(promoted_covisibility.raw_support.size() == active_covisibility_storage_.raw_support.size() &&
              promoted_covisibility.weighted_support.size() ==
                  active_covisibility_storage_.weighted_support.size(),
          0x0c4a8e2f6b1d3759ULL, promoted_covisibility.raw_support.size(),
          active_covisibility_storage_.raw_support.size());
  std::vector<std::uint64_t> images;
  for (const FeatureTrack& track : promoted) {
    for (const auto& observation : track.observations) {
      images.push_back(observation.image_index);
    }
  }
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  const auto n = static_cast<std::uint64_t>(image_count_);
  for (const std::uint64_t row : images) {
    for (const std::uint64_t column : images) {
      const std::uint64_t cell = row * n + column;
      if (const std::uint64_t raw = promoted_covisibility.raw_support.at(cell); raw != 0U) {
        active_covisibility_storage_.raw_support.at(cell) += raw;
      }
      if (const std::uint64_t weighted = promoted_covisibility.weighted_support.at(cell); weighted != 0U) {
        active_covisibility_storage_.weighted_support.at(cell) += weighted;
      }
    }
  }
}

// Returns false when the run stops.
bool EngineRun::stallRules() {
  if (cameraAddedSinceLatestCompleteBa()) {
    if (config_.stall_recovery_full_ba_cycles > 0 &&
        stall_recovery_cycles_ >= config_.stall_recovery_full_ba_cycles) {
      SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                            << " reason=explicit_diagnostic_stall_ba_cap"
                            << " accepted_camera_additions=" << accepted_camera_additions_
                            << " configured_cycle_cap=" << config_.stall_recovery_full_ba_cycles
                            << " cycles_used=" << stall_recovery_cycles_ << '\n';
      return false;
    }
    return runStallRecovery(false);
  }
  RASSERT(latest_complete_ba_report_.has_value(), 0x0d4c9e7b2f5a1836ULL, accepted_camera_additions_);
  if (rigs_->activateRigsAtProgressFixedPoint()) {
    SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_fixed_point_rig_retry"
                          << " source=no_admissible_camera_after_complete_ba"
                          << " accepted_camera_additions=" << accepted_camera_additions_
                          << " action=joint_complete_state_ba_then_insertion_retry seed=2391\n";
    return runStallRecovery(true);
  }
  SfmLogLine(std::cout) << "[incremental-sfm-engine] progress_bounded_stop"
                        << " reason=no_camera_added_after_latest_complete_ba"
                        << " accepted_camera_additions=" << accepted_camera_additions_
                        << " latest_complete_ba_additions=" << accepted_additions_at_latest_complete_ba_
                        << " latest_complete_ba_reused_as_final=1\n";
  reuse_latest_complete_ba_ = true;
  return false;
}

void EngineRun::acceptanceSteps() {
  IncrementalSfmStepDiagnostic& step = accepted_step_;
  if (config_.step_callback) {
    step.annotation = config_.step_callback(step, registered_cams_, points_3d_reg_, insertion_calibrations_);
  }
  result_.step_diagnostics.push_back(step);
  step_index_ += 1;
  result_.rounds += 1;
  if (registration_phase_ == 1 && registered_cams_.size() >= 4U) {
    registration_phase_ = 2;
    SfmLogLine(std::cout) << "[reconstruct-dataset] baseline threshold (" << registered_cams_.size()
                          << " cameras) reached, switching to retry Phase 2\n";
  }
  const std::int32_t additions_before = accepted_camera_additions_;
  accepted_camera_additions_ += 1;
  const std::int32_t propagated = rigs_->runRigCaptureCompletion(step.image_id, false);
  if (propagated > 0) {
    accepted_camera_additions_ += propagated;
    SfmLogLine(std::cout) << "[incremental-rig] accepted_camera_additions_increment propagated=" << propagated
                          << " total=" << accepted_camera_additions_ << '\n';
  }
  RASSERT(registered_cams_.size() <= static_cast<std::size_t>(allowed_image_count_), 0x7a3e0c5b9d2f1648ULL,
          registered_cams_.size(), allowed_image_count_);
  const bool periodic = runPeriodicCompleteBaIfDue(additions_before, false);
  const std::int32_t threads = config_.intermediate_ba_solver_num_threads;
  if (propagated > 0 || config_.rig_capture_completion_ba_deferred) {
    if (periodic && !latest_complete_ba_report_->joint_rig_transaction) {
      rigs_->runRigTransaction("post_periodic_capture_completion", true, threads,
                               RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks, nullptr, nullptr);
    }
  } else {
    rigs_->runRigTransaction("complete_capture", false, threads, commitPolicy(periodic), nullptr, nullptr);
  }
}

// A rig adjustment after a committed complete adjustment keeps the calibration values it produced.
RigBaCalibrationPolicy EngineRun::commitPolicy(bool commit) {
  return commit ? RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks
                : RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks;
}

IncrementalRigWorkingState EngineRun::rigWorkingState() {
  IncrementalRigWorkingState state;
  state.cameras = &registered_cams_;
  state.points = &points_3d_reg_;
  state.calibrations = &insertion_calibrations_;
  state.triangulated_track_ids = &triangulated_track_ids_;
  state.stale_track_ids = &stale_track_ids_;
  state.verified_track_ids = &result_.final_ba_verified_points;
  state.rig_states = &result_.rig_activations;
  state.rig_ba_reports = &result_.rig_ba_reports;
  state.capture_records = &result_.rig_capture_transactions;
  state.step_diagnostics = &result_.step_diagnostics;
  state.warnings = &result_.warnings;
  state.applied_rig_transactions = &result_.applied_rig_transactions;
  state.step_index = &step_index_;
  state.accepted_camera_additions = &accepted_camera_additions_;
  state.round = &round_;
  state.loop_registered_cameras = &result_.rounds;
  return state;
}

}  // namespace halvestra::algorithms::sfm::engine_loop

namespace halvestra::algorithms::sfm {

IncrementalSfmEngineResult& runIncrementalSfmEngine(
    IncrementalSfmEngineResult& result, std::int32_t image_count, std::vector<RegisteredCamera> initial_cameras,
    std::vector<TriangulatedPoint> initial_points, const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covis, const SfmKeypointMap& keypoints,
    const PinholeCompatibilityByImage& pinhole_calibrations, const SfmFrameCalibrationByImage& frame_calibrations,
    const PinholeCompatibility& compatibility_intrinsics, const IncrementalSfmEngineConfig& config) {
  engine_loop::EngineRun run(result, image_count, std::move(initial_cameras), std::move(initial_points), tracks,
                             covis, keypoints, pinhole_calibrations, frame_calibrations, compatibility_intrinsics,
                             config);
  run.run();
  return result;
}

}  // namespace halvestra::algorithms::sfm

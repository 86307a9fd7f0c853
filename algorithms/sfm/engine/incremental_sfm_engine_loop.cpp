// The main loop of the incremental SfM engine: set-up, registration rounds with the no-covisibility and
// stall rules, registration attempts with their insertion transactions, periodic complete bundle
// adjustments, stall recovery and the end phase with the final bundle adjustment.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/bounded_track_working_set.h"
#include "algorithms/sfm/engine/camera_insertion_neighborhood.h"
#include "algorithms/sfm/engine/complete_ba_inputs.h"
#include "algorithms/sfm/engine/complete_state_dispatch.h"
#include "algorithms/sfm/engine/final_tie_point_filter.h"
#include "algorithms/sfm/engine/held_out_validator.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "algorithms/sfm/engine/incremental_rig_lifecycle.h"
#include "algorithms/sfm/engine/incremental_sfm_engine.h"
#include "algorithms/sfm/engine/incremental_sfm_engine_insertion.h"
#include "algorithms/sfm/engine/local_bundle_adjustment.h"
#include "algorithms/sfm/engine/track_reactivation.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/registration/incremental_camera_registration.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/registration/pnp_point_quality_filter.h"
#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"
#include "algorithms/sfm/tracks/feature_track_lookup.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fixedSix(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

const char* capMode(std::int32_t cap) { return cap != 0 ? "explicit_diagnostic_cap" : "progress_bounded_no_count_cap"; }

// How a round ended.
enum class RoundOutcome { Accepted, NoAcceptance, ForcedCameraUnavailable };

// The pre-trial snapshot of an insertion transaction.
struct RollbackState {
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  std::unordered_set<std::int32_t> stale_track_ids;
  CameraInsertionCalibrationState calibrations;
};

// One reconstruction's working state and the operations on it; lives for one call.
class EngineRun {
 public:
  EngineRun(IncrementalSfmEngineResult& result, std::int32_t image_count, std::vector<RegisteredCamera> cameras,
            std::vector<TriangulatedPoint> points, const std::vector<FeatureTrack>& tracks,
            const CovisibilityReport& covis, const SfmKeypointMap& keypoints,
            const PinholeCompatibilityByImage& pinhole_calibrations,
            const SfmFrameCalibrationByImage& frame_calibrations, const PinholeCompatibility& compatibility,
            const IncrementalSfmEngineConfig& config)
      : result_(result),
        image_count_(image_count),
        dataset_tracks_(tracks),
        covis_(covis),
        keypoints_(keypoints),
        pinhole_calibrations_(pinhole_calibrations),
        frame_calibrations_(frame_calibrations),
        compatibility_(compatibility),
        config_(config),
        registered_cams_(std::move(cameras)),
        points_3d_reg_(std::move(points)) {}

  void run() {
    validate();
    setUp();
    rounds();
    endPhase();
  }

 private:
  // --- Validation and set-up ------------------------------------------------------------------------

  void validate() {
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

  void setUp() {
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
  void buildTrackView() {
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

  // --- Rounds ---------------------------------------------------------------------------------------

  bool isRegistered(std::int32_t image_id) const {
    return std::any_of(registered_cams_.begin(), registered_cams_.end(),
                       [image_id](const RegisteredCamera& camera) { return camera.image_id == image_id; });
  }

  std::vector<std::int32_t> unresolvedImages() const {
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
  std::vector<std::int32_t> covisibleImages(const std::vector<std::int32_t>& unresolved) const {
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

  bool cameraAddedSinceLatestCompleteBa() const {
    return accepted_additions_at_latest_complete_ba_ < 0 ||
           accepted_additions_at_latest_complete_ba_ < accepted_camera_additions_;
  }

  std::int32_t additionsSinceComplete() const {
    return accepted_additions_at_latest_complete_ba_ < 0
               ? accepted_camera_additions_
               : accepted_camera_additions_ - accepted_additions_at_latest_complete_ba_;
  }

  void rounds() {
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
  void reactivateTracks() {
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
  void addPromotedCovisibility(const std::vector<FeatureTrack>& promoted) {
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
  bool stallRules() {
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

  void acceptanceSteps() {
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
  static RigBaCalibrationPolicy commitPolicy(bool commit) {
    return commit ? RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks
                  : RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks;
  }

  IncrementalRigWorkingState rigWorkingState() {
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

  // --- Registration attempt and insertion transaction ------------------------------------------------

  // Current calibrations of every owned image (registered cameras and candidates), principal point
  // centred.
  std::unordered_map<std::int32_t, CentralCameraCalibration> currentFrameCalibrationMap() const {
    std::vector<RegisteredCamera> owned;
    owned.reserve(insertion_calibrations_.group_by_image.size());
    for (const auto& [image_id, group_id] : insertion_calibrations_.group_by_image) {
      owned.push_back(RegisteredCamera{image_id, {}});
    }
    return buildCurrentMetashapeCalibrationMap(insertion_calibrations_, owned);
  }

  std::vector<TrackPoint> informationPoints() const {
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

  std::vector<TriangulatedPoint> asTriangulated(const std::vector<TrackPoint>& points) const {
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

  RoundOutcome registrationAttempts(std::vector<std::int32_t> pool) {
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
  CameraInsertionSelectionConfig unifiedSelectionConfig(const CameraRegistrationConfig& registration) const {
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
  CameraInsertionTrackExclusion insertionTrackAdmission(const std::vector<TrackPoint>& information,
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
  void writeUnifiedCandidateLines(const CameraInsertionSelectionResult& selection,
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
  CameraRegistrationResult unifiedInsertion(const std::vector<std::int32_t>& candidates,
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
  std::int32_t baSolverThreads() const {
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(config_.ba_total_thread_budget,
                                static_cast<std::uint64_t>(config_.maximum_ba_solver_threads)));
  }

  static const CameraRegistrationCandidate* acceptedCandidate(const CameraRegistrationResult& registered) {
    for (const CameraRegistrationCandidate& candidate : registered.candidates) {
      if (candidate.selected || candidate.image_id == registered.image_id) {
        return &candidate;
      }
    }
    return nullptr;
  }

  void rollbackToTrialSnapshot() {
    RASSERT(rollback_state_.has_value(), 0x8e1c5a3f7d0b2946ULL);
    registered_cams_ = rollback_state_->cameras;
    points_3d_reg_ = rollback_state_->points;
    stale_track_ids_ = rollback_state_->stale_track_ids;
    insertion_calibrations_ = rollback_state_->calibrations;
    triangulated_track_ids_.clear();
    for (const TriangulatedPoint& point : points_3d_reg_) {
      const bool inserted = triangulated_track_ids_.insert(point.track_id).second;
      RASSERT(inserted, 0x2c6f9b1e4a7d0358ULL, point.track_id);
    }
  }

  // Returns true when the camera is accepted.
  bool insertionTransaction(const CameraRegistrationResult& registered, bool frame_model_pnp) {
    const std::int32_t new_img = registered.image_id;
    RegisteredCamera new_camera{new_img, registered.pose};
    if (config_.proof_camera_pose_override) {
      if (const std::optional<RegisteredCamera> override_camera =
              config_.proof_camera_pose_override(new_img, registered_cams_)) {
        RASSERT(override_camera->image_id == new_img, 0x4f0a7c2e9b5d1863ULL, override_camera->image_id, new_img);
        new_camera.pose = override_camera->pose;
        SfmLogLine(std::cout) << "[incremental-sfm-engine] proof_camera_pose_override image_id=" << new_img
                              << " registered_anchors=" << registered_cams_.size()
                              << " proof_only=1 production_acceptance_allowed=0\n";
      }
    }
    // Without a neighbourhood adjustment the ladder-like unified insertion accepts every registered camera,
    // so nothing could roll back and no snapshot is taken.
    const bool snapshot = !(config_.camera_insertion_mode == CameraInsertionMode::UnifiedBundle &&
                            !config_.camera_insertion_neighborhood_ba && ladder_like_);
    rollback_state_.reset();
    if (snapshot) {
      rollback_state_ = RollbackState{registered_cams_, points_3d_reg_, stale_track_ids_, insertion_calibrations_};
    }
    const std::size_t points_before = points_3d_reg_.size();
    if (pending_insertion_focal_group_.has_value()) {
      applyFocalTrial(new_img, *pending_insertion_focal_group_, snapshot);
    }

    registered_cams_.push_back(new_camera);
    SfmLogLine(std::cout) << "[reconstruct-dataset] trial img=" << new_img << " total=" << registered_cams_.size()
                          << "/" << image_count_ << '\n';

    // Trial triangulation and the lifecycle merge.
    const std::unordered_map<std::int32_t, CentralCameraCalibration> frame_map = currentFrameCalibrationMap();
    TrackTriangulationConfig growth;
    growth.minimum_angle_deg = ladder_like_ ? 0.0 : 2.0;
    growth.require_positive_depth = !ladder_like_;
    growth.reject_conflicted_tracks = true;
    growth.maximum_workers = static_cast<std::int32_t>(std::max<std::uint64_t>(1U, config_.total_thread_budget));
    std::unordered_set<std::int32_t> excluded;
    if (!ladder_like_) {
      for (const std::int32_t track_id : triangulated_track_ids_) {
        if (!stale_track_ids_.contains(track_id)) {
          excluded.insert(track_id);
        }
      }
    }
    const std::vector<std::size_t>* offered = nullptr;
    std::size_t offered_count = active_tracks_->size();
    if (affected_tracks_retriangulation_) {
      RASSERT(new_img >= 0 && static_cast<std::size_t>(new_img) < track_observation_index_.track_indices_by_image.size(),
              0x6a2d8f0c3e9b5174ULL, new_img);
      offered = &track_observation_index_.track_indices_by_image[static_cast<std::size_t>(new_img)];
      offered_count = offered->size();
    }
    const TrackTriangulationResult grown = triangulateNewTracksWithKeypointsMetashape(
        registered_cams_, *active_tracks_, excluded, keypoints_, frame_map, growth, offered);
    SfmLogLine(std::cout) << "[reconstruct-dataset] using Metashape triangulation path\n";
    const std::size_t stale_before = stale_track_ids_.size();
    // The points are unchanged since the snapshot point; the merge returns a new list.
    const std::vector<TriangulatedPoint>& points_before_trial = snapshot ? rollback_state_->points : points_3d_reg_;
    points_3d_reg_ = mergeRetriangulationLifecycle(points_before_trial, grown.points, grown.attempted_track_ids,
                                                   &stale_track_ids_);
    std::int32_t new_tracks = 0;
    for (const TriangulatedPoint& point : grown.points) {
      new_tracks += triangulated_track_ids_.insert(point.track_id).second ? 1 : 0;
    }
    SfmLogLine(std::cout) << "[reconstruct-dataset] triangulation_update accepted_tracks=" << grown.accepted
                          << " total_points=" << points_3d_reg_.size() << " input_tracks=" << offered_count
                          << " retriangulation_mode=" << (affected_tracks_retriangulation_ ? "affected_tracks" : "full")
                          << " rejected: angle=" << grown.low_angle << " behind=" << grown.behind
                          << " conflict=" << grown.conflicted << " stale_points=" << stale_before << "->"
                          << stale_track_ids_.size() << " retained_failure_policy=keep_xyz_retry_later\n";
    if (config_.camera_insertion_mode == CameraInsertionMode::UnifiedBundle && !pending_insertion_points_.empty()) {
      mergeTransactionLocalPoints(new_img);
    }
    const auto non_increasing_point =
        std::adjacent_find(points_3d_reg_.begin(), points_3d_reg_.end(),
                           [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id >= b.track_id; });
    RASSERT(non_increasing_point == points_3d_reg_.end(), 0x1b7e3d9a5c0f2468ULL);

    if (config_.camera_insertion_mode == CameraInsertionMode::UnifiedBundle &&
        config_.camera_insertion_neighborhood_ba) {
      std::string neighborhood_failure;
      if (!neighborhoodAdjustment(new_img, &neighborhood_failure)) {
        rollbackToTrialSnapshot();
        rejectCamera(new_img, "UNIFIED_NEIGHBORHOOD_BA:" + neighborhood_failure);
        return false;
      }
    }

    IncrementalSfmStepDiagnostic step;
    step.step_index = step_index_;
    step.round = round_;
    step.registration_phase = registration_phase_;
    step.action = "add_camera";
    step.image_id = new_img;
    step.points_before = static_cast<std::int32_t>(points_before);
    step.triangulated_tracks = grown.accepted;
    step.frame_model_pnp = frame_model_pnp;
    if (const CameraRegistrationCandidate* accepted = acceptedCandidate(registered)) {
      step.setPnpCounts(accepted->pnp_in, accepted->inliers);
    }

    // Local bundle adjustment and admission checks (not in the ladder-like profile).
    std::string reject_reason;
    double cost_per_observation = -1.0;
    if (!ladder_like_ && registered_cams_.size() >= 3U) {
      LocalBaInput local_input;
      local_input.new_image_id = new_img;
      local_input.cameras = registered_cams_;
      for (const TriangulatedPoint& point : points_3d_reg_) {
        if (config_.use_retained_points_after_failed_retriangulation || !stale_track_ids_.contains(point.track_id)) {
          local_input.points.push_back(point);
        }
      }
      local_input.tracks = *active_tracks_;
      local_input.keypoints = keypoints_;
      local_input.intrinsics = compatibility_;
      local_input.frame_calibrations = frame_map;
      LocalBaConfig local_config;
      local_config.admission = registration_phase_ == 2;
      local_config.camera_model = frame_map.empty() ? 0 : 1;
      const LocalBaResult local = runLocalBundleAdjustment(local_input, local_config);
      if (local.success) {
        adoptLocalResult(local);
      }
      result_.stage_notes.push_back("local_ba_r" + std::to_string(round_) + ": cost " +
                                    fixedSix(local.initial_cost).substr(0, 8) + "->" +
                                    fixedSix(local.final_cost).substr(0, 8) + " " + (local.success ? "OK" : "FAIL"));
      cost_per_observation = local.initial_cost / std::max(1, local.observations);
      if (registration_phase_ == 2 && local.new_camera_fixed) {
        step.would_reject_gauge = true;
        reject_reason = "ADMISSION_GAUGE_FIXED_NEW_CAMERA (camera=" + std::to_string(new_img) +
                        ", fixed=" + std::to_string(local.fixed_image_ids.size()) + ")";
      }
      if (reference_cost_per_observation_ > 0.0) {
        const double ratio = cost_per_observation / reference_cost_per_observation_;
        if (ratio > config_.maximum_post_registration_cost_ratio) {
          step.would_reject_cost = true;
          if (reject_reason.empty()) {
            reject_reason = "post-registration BA cost spike (" + fixedSix(ratio) + "× > " +
                            fixedSix(config_.maximum_post_registration_cost_ratio) + "×)";
          }
        }
      }
      if (registration_phase_ == 2 && reject_reason.empty()) {
        const std::int32_t n = local.new_camera.new_cam_obs + local.new_camera.behind;
        if (n >= 11 && static_cast<double>(local.new_camera.behind) / n > 0.8) {
          step.would_reject_behind = true;
          step.behind_ratio = static_cast<double>(local.new_camera.behind) / n;
          reject_reason = "new camera behind-camera ratio too high (" + fixedSix(step.behind_ratio) + " > " +
                          fixedSix(0.8) + ")";
        }
      }
      if (local.success && local.new_camera.pose_delta_R > 45.0) {
        step.would_reject_pose_delta = true;
        if (reject_reason.empty()) {
          reject_reason = "new camera pose delta rotation too large (" + fixedSix(local.new_camera.pose_delta_R) +
                          "deg > " + fixedSix(45.0) + "deg)";
        }
      }
      if (reject_reason.empty() && registered_cams_.size() >= 3U) {
        const RegisteredCamera& admitted = cameraById(new_img);
        const PairwiseConsistencySupport pairwise = checkAdmissionPairwiseConsistency(
            new_img, {admitted.pose[0], admitted.pose[1], admitted.pose[2], admitted.pose[3]}, registered_cams_,
            *active_tracks_, keypoints_, compatibility_, AdmissionPairwiseOptions{});
        writeAdmissionPairwiseLines(pairwise, static_cast<std::int32_t>(registered_cams_.size()) - 1);
        step.pairwise_reason = pairwise.reason;
        step.pairwise_strong_edges = pairwise.strong_edges;
        step.pairwise_contradictions = pairwise.contradictions;
        step.pairwise_median_disagreement = pairwise.median_disagree;
        step.pairwise_max_disagreement = pairwise.max_disagree;
        step.pairwise_dispersion = pairwise.dispersion;
        if (!pairwise.accepted) {
          step.would_reject_pairwise = true;
          reject_reason = "pairwise_pose_consistency: " + pairwise.reason;
        }
      }
    }

    if (!reject_reason.empty()) {
      const bool bypass = config_.diagnostic_bypass_until_registered > 0 &&
                          static_cast<std::int32_t>(registered_cams_.size()) < config_.diagnostic_bypass_until_registered;
      if (config_.diagnostic_force_accept && !bypass) {
        SfmLogLine(std::cerr) << "[admission-debug] diagnostic_force_accept=1 image_id=" << new_img
                              << " overriding rejection: " << reject_reason << '\n';
      } else if (bypass) {
        SfmLogLine(std::cerr) << "[admission-debug] diagnostic_bypass_until_registered="
                              << config_.diagnostic_bypass_until_registered << " bypass=1 original_admission_pass=0"
                              << " registered_count=" << registered_cams_.size()
                              << " original_reject_reason=" << reject_reason << '\n';
      } else {
        rollbackToTrialSnapshot();
        SfmLogLine(std::cerr) << "[reconstruct-dataset] rollback to pre-trial state: " << registered_cams_.size()
                              << " cameras, " << points_3d_reg_.size() << " points\n";
        rejectCamera(new_img, reject_reason);
        return false;
      }
    }

    if (cost_per_observation >= 0.0) {
      reference_cost_per_observation_ = cost_per_observation;
    }
    step.registered_cameras = static_cast<std::int32_t>(registered_cams_.size());
    step.points_after = static_cast<std::int32_t>(points_3d_reg_.size());
    step.pose = cameraById(new_img).pose;
    for (const RegisteredCamera& camera : registered_cams_) {
      step.registered_image_ids.push_back(camera.image_id);
    }
    accepted_step_ = std::move(step);
    return true;
  }

  void rejectCamera(std::int32_t new_img, const std::string& reason) {
    SfmLogLine(std::cerr) << "[reconstruct-dataset] REJECT camera " << new_img << ": " << reason << '\n';
    result_.warnings.push_back("WARN_REJECT_ADMISSION=" + reason + "_camera=" + std::to_string(new_img));
  }

  // The neighbourhood bundle adjustment of the trial state around the new camera (with the anchor guard
  // fallback). On success the refined cameras, points and calibration groups replace the trial's and true
  // is returned; otherwise the state is untouched and *failure holds the adjustment's reason.
  bool neighborhoodAdjustment(std::int32_t new_img, std::string* failure) {
    RASSERT(pending_insertion_evidence_.has_value() && pending_insertion_evidence_->candidate_image_id == new_img,
            0x3d8a1f6c0e5b7294ULL, new_img);
    std::vector<TriangulatedPoint> points;
    points.reserve(points_3d_reg_.size());
    for (const TriangulatedPoint& point : points_3d_reg_) {
      if (config_.use_retained_points_after_failed_retriangulation || !stale_track_ids_.contains(point.track_id)) {
        points.push_back(point);
      }
    }
    const CameraInsertionNeighborhoodOutcome outcome = refineCameraInsertionNeighborhoodWithAnchorGuard(
        new_img, *pending_insertion_evidence_, registered_cams_, points, insertion_calibrations_,
        engineNeighborhoodConfig(config_, config_.seed_image_a, config_.seed_image_b));
    const CameraInsertionNeighborhoodResult& refined = outcome.result;
    if (!refined.success) {
      *failure = refined.reason;
      return false;
    }
    std::unordered_map<std::int32_t, const RegisteredCamera*> cameras;
    for (const RegisteredCamera& camera : refined.refined_cameras) {
      const bool inserted = cameras.emplace(camera.image_id, &camera).second;
      RASSERT(inserted, 0x71c4e9a2b0d35f86ULL, camera.image_id);
    }
    std::unordered_map<std::int32_t, const TriangulatedPoint*> refined_points;
    for (const TriangulatedPoint& point : refined.refined_points) {
      const bool inserted = refined_points.emplace(point.track_id, &point).second;
      RASSERT(inserted, 0x9e0b5d27c4a1f368ULL, point.track_id);
    }
    for (const CameraInsertionCalibrationGroup& group : refined.refined_calibration_groups) {
      const auto current =
          std::find_if(insertion_calibrations_.groups.begin(), insertion_calibrations_.groups.end(),
                       [&group](const CameraInsertionCalibrationGroup& g) { return g.group_id == group.group_id; });
      RASSERT(current != insertion_calibrations_.groups.end(), 0x4b2f8e61d9c0a375ULL, group.group_id);
    }
    for (RegisteredCamera& camera : registered_cams_) {
      if (const auto found = cameras.find(camera.image_id); found != cameras.end()) {
        camera.pose = found->second->pose;
      }
    }
    for (TriangulatedPoint& point : points_3d_reg_) {
      if (const auto found = refined_points.find(point.track_id); found != refined_points.end()) {
        point = *found->second;
      }
    }
    for (const CameraInsertionCalibrationGroup& group : refined.refined_calibration_groups) {
      for (CameraInsertionCalibrationGroup& current : insertion_calibrations_.groups) {
        if (current.group_id == group.group_id) {
          current = group;
        }
      }
    }
    result_.stage_notes.push_back("unified_neighborhood_ba_r" + std::to_string(round_) + ": anchors " +
                                  std::to_string(refined.gauge_anchor_image_id) + "-" +
                                  std::to_string(refined.scale_anchor_image_id) +
                                  " stages=" + std::to_string(refined.stages) + " OK");
    return true;
  }

  // Replaces the calibration of the new image's group by the winning focal trial's.
  void applyFocalTrial(std::int32_t new_img, const CameraInsertionCalibrationGroup& trial, bool snapshot) {
    const auto owner = insertion_calibrations_.group_by_image.find(new_img);
    RASSERT(owner != insertion_calibrations_.group_by_image.end() && owner->second == trial.group_id,
            0x5e2c9a0f7b3d1468ULL, new_img, trial.group_id);
    CameraInsertionCalibrationGroup* target = nullptr;
    for (CameraInsertionCalibrationGroup& group : insertion_calibrations_.groups) {
      if (group.group_id == trial.group_id) {
        target = &group;
        break;
      }
    }
    RASSERT(target != nullptr, 0x0a7d3f5c1e9b2846ULL, trial.group_id);
    const double old_focal = target->calibration.f;
    target->calibration = trial.calibration;
    SfmLogLine(std::cout) << "[camera-insertion-focal-sweep] TRIAL_APPLY round=" << round_ << " image_id=" << new_img
                          << " group_id=" << trial.group_id << " focal=" << old_focal << "->" << trial.calibration.f
                          << " rollback_authority=" << (snapshot ? "pre_trial_snapshot" : "not_required")
                          << " seed=2391\n";
  }

  // The committable points of the selected proposal: a track without a point gets it, a stale point is
  // overwritten and leaves the stale set, a current point stays as it is.
  void mergeTransactionLocalPoints(std::int32_t new_img) {
    std::unordered_map<std::int32_t, const TriangulatedPoint*> local;
    for (const TriangulatedPoint& point : pending_insertion_points_) {
      const bool inserted = local.emplace(point.track_id, &point).second;
      RASSERT(inserted, 0x6c1f8b3e0d9a2754ULL, point.track_id);
    }
    std::int32_t reactivated = 0;
    for (TriangulatedPoint& point : points_3d_reg_) {
      const auto found = local.find(point.track_id);
      if (found == local.end()) {
        continue;
      }
      if (stale_track_ids_.erase(point.track_id) != 0U) {
        point = *found->second;
        reactivated += 1;
      }
      local.erase(found);
    }
    std::vector<TriangulatedPoint> inserted;
    inserted.reserve(local.size());
    for (const auto& [track_id, point] : local) {
      inserted.push_back(*point);
      stale_track_ids_.erase(track_id);
      triangulated_track_ids_.insert(track_id);
    }
    std::sort(inserted.begin(), inserted.end(),
              [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
    std::vector<TriangulatedPoint> merged;
    merged.reserve(points_3d_reg_.size() + inserted.size());
    std::merge(points_3d_reg_.begin(), points_3d_reg_.end(), inserted.begin(), inserted.end(),
               std::back_inserter(merged),
               [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
    points_3d_reg_ = std::move(merged);
    SfmLogLine(std::cerr) << "[camera-insertion] transaction_local_points candidate=" << new_img
                          << " existing_points_preserved=1 inserted=" << inserted.size()
                          << " reactivated_stale=" << reactivated << " stale_remaining=" << stale_track_ids_.size()
                          << " total=" << points_3d_reg_.size() << " rollback_scope=existing_trial_snapshot\n";
  }

  const RegisteredCamera& cameraById(std::int32_t image_id) const {
    const auto found = std::find_if(registered_cams_.begin(), registered_cams_.end(),
                                    [image_id](const RegisteredCamera& camera) { return camera.image_id == image_id; });
    RASSERT(found != registered_cams_.end(), 0x0f9a4c2e7b1d3586ULL, image_id);
    return *found;
  }

  void adoptLocalResult(const LocalBaResult& local) {
    std::unordered_map<std::int32_t, const RegisteredCamera*> refined_cameras;
    for (const RegisteredCamera& camera : local.cameras) {
      refined_cameras.emplace(camera.image_id, &camera);
    }
    for (RegisteredCamera& camera : registered_cams_) {
      if (const auto found = refined_cameras.find(camera.image_id); found != refined_cameras.end()) {
        camera.pose = found->second->pose;
      }
    }
    std::unordered_map<std::int32_t, const TriangulatedPoint*> refined_points;
    for (const TriangulatedPoint& point : local.points) {
      refined_points.emplace(point.track_id, &point);
    }
    for (TriangulatedPoint& point : points_3d_reg_) {
      if (const auto found = refined_points.find(point.track_id); found != refined_points.end()) {
        point = *found->second;
      }
    }
  }

  // --- Complete bundle adjustments -------------------------------------------------------------------

  IncrementalFinalBaReport runCompleteStateBa(IncrementalBaTrigger trigger, IncrementalFinalBaConfig final_ba,
                                              std::int32_t solver_threads, std::int32_t camera_interval) {
    final_ba.solver_threads = solver_threads;
    CompleteStateDispatchContext context;
    context.config = &config_;
    context.dispatch_sequence = &complete_state_ba_invocations_;
    context.accepted_camera_additions = accepted_camera_additions_;
    context.prior_complete_ba = latest_complete_ba_report_.has_value();
    context.complete_state_camera_ids = &images_at_latest_complete_ba_;
    context.complete_state_point_track_ids = &points_at_latest_complete_ba_;
    context.cameras = &registered_cams_;
    context.points = &points_3d_reg_;
    context.calibrations = &insertion_calibrations_;
    context.tracks = active_tracks_;
    context.keypoints = &keypoints_;
    context.stale_track_ids = &stale_track_ids_;
    context.rig_ba_reports = &result_.rig_ba_reports;
    context.rig_transaction = [this](const char* trigger_name, std::int32_t threads,
                                     const IncrementalFinalBaConfig& request) {
      return rigs_->runRigTransaction(trigger_name, true, threads, RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks,
                                      &request, nullptr);
    };
    IncrementalFinalBaReport report;
    dispatchCompleteStateBa(report, trigger, final_ba, solver_threads, camera_interval, context);
    if (final_ba.complete_ba_callback) {
      final_ba.complete_ba_callback(report);
    }
    return report;
  }

  // The bounded working set of an applied complete bundle adjustment.
  void applyWorkingSet(std::string_view trigger, const IncrementalFinalBaReport& report) {
    BoundedTrackWorkingState state;
    state.mode = config_.final_ba.bounded_track_lifecycle;
    state.points = &points_3d_reg_;
    state.point_archive = &archived_wide_insertion_points_;
    state.triangulated_track_ids = &triangulated_track_ids_;
    state.stale_track_ids = &stale_track_ids_;
    state.current_tracks = &active_tracks_;
    state.bounded_tracks = &bounded_tracks_;
    state.current_covisibility = &active_covisibility_;
    state.bounded_covisibility = &bounded_covisibility_;
    state.track_observation_index =
        track_observation_index_.track_indices_by_image.empty() ? nullptr : &track_observation_index_;
    state.image_count = static_cast<std::uint64_t>(image_count_);
    state.bounded_working_set_applied = &bounded_working_set_applied_;
    const std::vector<FeatureTrack>* tracks_before = active_tracks_;
    applyBoundedTrackWorkingSet(trigger, report, state);
    if (active_tracks_ != tracks_before) {
      registration_track_index_.reset();  // it pointed into the previous track list
    }
  }

  // Folds an applied complete bundle adjustment into the working state.
  void foldAppliedReport(std::string_view trigger, const IncrementalFinalBaReport& report, bool consensus) {
    applyWorkingSet(trigger, report);
    for (const std::int32_t track_id : report.passive_retriangulation_replaced_track_ids) {
      stale_track_ids_.erase(track_id);
    }
    for (const std::int32_t track_id : report.passive_retriangulation_retained_track_ids) {
      stale_track_ids_.insert(track_id);
    }
    if (consensus && config_.stable_consensus_after_each_accepted_complete_ba) {
      applyIntermediateStableConsensus(trigger, registered_cams_, &points_3d_reg_, *active_tracks_, keypoints_,
                                       insertion_calibrations_, &stale_track_ids_);
    }
  }

  void startCompleteBaEpoch(const IncrementalFinalBaReport& report) {
    accepted_additions_at_latest_complete_ba_ = accepted_camera_additions_;
    additions_at_latest_local_recovery_ = -1;
    images_at_latest_complete_ba_.clear();
    for (const RegisteredCamera& camera : registered_cams_) {
      images_at_latest_complete_ba_.insert(camera.image_id);
    }
    points_at_latest_complete_ba_.clear();
    for (const TriangulatedPoint& point : points_3d_reg_) {
      const bool inserted = points_at_latest_complete_ba_.insert(point.track_id).second;
      RASSERT(inserted, 0x7d3b0e9c5a2f1846ULL, point.track_id);
    }
    latest_complete_ba_report_ = report;
    zero_covisibility_retry_used_ = false;
  }

  std::string summary(const IncrementalFinalBaReport& report) const {
    return ": state=" + report.state + " applied=" + (report.applied ? "1" : "0") + " reason=" + report.reason +
           " cost=" + fixedSix(report.cost_before) + "->" + fixedSix(report.cost_after);
  }

  bool runPeriodicCompleteBaIfDue(std::int32_t additions_before, bool force) {
    const std::int32_t interval = config_.periodic_full_ba_camera_interval;
    bool due = force;
    if (!force && interval >= 1) {
      RASSERT(additions_before >= 0 && accepted_camera_additions_ >= additions_before, 0x3e8a1c6f0d9b2475ULL,
              additions_before, accepted_camera_additions_);
      std::int32_t threshold = interval;
      std::int32_t count = accepted_camera_additions_;
      if (accepted_additions_at_latest_complete_ba_ < 0) {
        threshold = std::max(interval, config_.periodic_full_ba_minimum_additions);
      } else {
        RASSERT(accepted_camera_additions_ >= accepted_additions_at_latest_complete_ba_, 0x5c0f7e2a9b3d1648ULL,
                accepted_camera_additions_, accepted_additions_at_latest_complete_ba_);
        count = accepted_camera_additions_ - accepted_additions_at_latest_complete_ba_;
      }
      due = count >= threshold;
    }
    const std::int32_t remaining_allowed_images = allowed_image_count_ - static_cast<std::int32_t>(registered_cams_.size());
    RASSERT(remaining_allowed_images >= 0, 0x1a6d3f9e0c7b2584ULL, remaining_allowed_images);
    if (!due) {
      return false;
    }
    if (!force && config_.final_ba.enabled && config_.periodic_full_ba_max_remaining_images > 0 &&
        remaining_allowed_images <= config_.periodic_full_ba_max_remaining_images) {
      SfmLogLine(std::cout) << "[incremental-sfm-engine] near_final_periodic_ba_deferred accepted_camera_additions="
                            << accepted_camera_additions_ << " additions_before_batch=" << additions_before
                            << " registered_cameras=" << registered_cams_.size()
                            << " remaining_allowed_images=" << remaining_allowed_images
                            << " maximum_remaining_images=" << config_.periodic_full_ba_max_remaining_images
                            << " camera_interval=" << interval << " final_ba_remains_required=1 production_policy=1\n";
      return false;
    }
    SfmLogLine(std::cout) << "[incremental-sfm-engine] periodic_complete_ba_due additions_before_batch="
                          << additions_before << " force_before_growth=" << force
                          << " accepted_camera_additions=" << accepted_camera_additions_
                          << " camera_interval=" << interval
                          << " minimum_additions=" << config_.periodic_full_ba_minimum_additions
                          << " batch_boundary_policy=latest_complete_ba_epoch_relative"
                          << " registered_cameras=" << registered_cams_.size()
                          << " remaining_allowed_images=" << remaining_allowed_images << " seed=2391\n";
    const IncrementalFinalBaReport report = runCompleteStateBa(
        IncrementalBaTrigger::Periodic, config_.final_ba, config_.intermediate_ba_solver_num_threads, interval);
    if (report.attempted && !report.joint_rig_transaction) {
      independent_complete_ba_count_ += 1;
    }
    const std::string additions = std::to_string(accepted_camera_additions_);
    result_.stage_notes.push_back("incremental_periodic_full_ba_additions=" + additions + summary(report));
    if (config_.final_ba.enabled && !report.applied) {
      result_.warnings.push_back("WARN_INCREMENTAL_PERIODIC_FULL_BA_NOT_APPLIED_ADDITIONS=" + additions +
                                 "_REASON=" + report.reason);
    }
    if (config_.final_ba.enabled && config_.final_ba.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8 &&
        !report.intrinsics_stage_applied) {
      result_.warnings.push_back("WARN_INCREMENTAL_PERIODIC_FULL_BA_CORE8_NOT_APPLIED_ADDITIONS=" + additions);
    }
    if (report.applied) {
      foldAppliedReport("periodic", report, true);
    }
    startCompleteBaEpoch(report);
    result_.periodic_complete_ba_reports.push_back(report);
    return report.applied;
  }

  bool runStallRecovery(bool force_full_rig_recovery) {
    const std::int32_t additions_since_complete = additionsSinceComplete();
    RASSERT(additions_since_complete >= 0, 0x6b1e8d3a0f5c2947ULL, additions_since_complete);
    const bool has_rig_images = config_.rig_model != nullptr && config_.rig_model->rigImageCount() != 0U;
    const std::int32_t minimum = config_.stall_full_ba_minimum_camera_additions;
    if (!force_full_rig_recovery && accepted_additions_at_latest_complete_ba_ >= 0 && additions_since_complete > 0 &&
        minimum > 0 && additions_since_complete < minimum && has_rig_images) {
      if (additions_at_latest_local_recovery_ == accepted_camera_additions_) {
        SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_recovery_deferred_to_final"
                              << " reason=no_camera_growth_after_local_recovery"
                              << " accepted_camera_additions=" << accepted_camera_additions_
                              << " additions_since_complete=" << additions_since_complete
                              << " full_ba_minimum_additions=" << minimum
                              << " local_recovery_already_attempted=1 final_complete_state_required=1 seed=2391\n";
        return false;
      }
      std::vector<std::int32_t> local_variable_image_ids;
      for (const RegisteredCamera& camera : registered_cams_) {
        if (!images_at_latest_complete_ba_.contains(camera.image_id)) {
          local_variable_image_ids.push_back(camera.image_id);
        }
      }
      std::sort(local_variable_image_ids.begin(), local_variable_image_ids.end());
      RASSERT(!local_variable_image_ids.empty(), 0x2f7c0a5e9d3b1864ULL, accepted_camera_additions_);
      const std::size_t reports_before = result_.rig_ba_reports.size();
      const bool applied = rigs_->runRigTransaction("stall_local_recovery", true,
                                                    config_.intermediate_ba_solver_num_threads,
                                                    RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks, nullptr,
                                                    &local_variable_image_ids);
      additions_at_latest_local_recovery_ = accepted_camera_additions_;
      const bool report_emitted = result_.rig_ba_reports.size() > reports_before;
      const RigBundleAdjustmentReport* rig = report_emitted ? &result_.rig_ba_reports.back() : nullptr;
      SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_local_recovery"
                            << " selected_path=bounded_new_capture_rig_ba"
                            << " accepted_camera_additions=" << accepted_camera_additions_
                            << " additions_since_complete=" << additions_since_complete
                            << " full_ba_minimum_additions=" << minimum
                            << " variable_images=" << local_variable_image_ids.size()
                            << " report_emitted=" << report_emitted << " applied=" << applied
                            << " solver_points=" << (rig != nullptr ? rig->solver_points : 0)
                            << " observations=" << (rig != nullptr ? rig->observations : 0)
                            << " control_selection_projections="
                            << (rig != nullptr ? rig->control_selection_projections_after : 0)
                            << " reason=" << (rig != nullptr ? rig->reason : std::string("NO_ACTIVE_RIG_GRAPH"))
                            << " full_complete_ba_deferred=" << report_emitted
                            << " fallback_to_full_complete_ba=" << !report_emitted
                            << " final_complete_state_required=1 seed=2391\n";
      if (applied) {
        local_stall_retry_pending_ = true;
        return true;
      }
      if (report_emitted) {
        return false;
      }
    }
    const IncrementalFinalBaReport report = runCompleteStateBa(
        IncrementalBaTrigger::StallRecovery, config_.final_ba, config_.intermediate_ba_solver_num_threads, 0);
    if (report.attempted && !report.joint_rig_transaction) {
      independent_complete_ba_count_ += 1;
    }
    stall_recovery_cycles_ += 1;
    if (report.applied) {
      foldAppliedReport("stall_recovery", report, true);
    }
    result_.stage_notes.push_back("incremental_stall_recovery_full_ba_cycle=" + std::to_string(stall_recovery_cycles_) +
                                  summary(report));
    startCompleteBaEpoch(report);
    result_.stall_recovery_complete_ba_reports.push_back(report);
    SfmLogLine(std::cout) << "[incremental-sfm-engine] stall_recovery cycle=" << stall_recovery_cycles_
                          << " configured_cycle_cap=" << config_.stall_recovery_full_ba_cycles
                          << " cap_mode=" << capMode(config_.stall_recovery_full_ba_cycles)
                          << " accepted_additions_at_epoch=" << accepted_additions_at_latest_complete_ba_
                          << " additions_since_previous_complete=" << additions_since_complete
                          << " full_ba_minimum_additions=" << minimum
                          << " force_full_rig_recovery=" << force_full_rig_recovery << " applied=" << report.applied
                          << " registered_cameras=" << registered_cams_.size() << " points=" << points_3d_reg_.size()
                          << " stale_points=" << stale_track_ids_.size()
                          << " requested_intrinsics_policy=" << report.requested_policy
                          << " action=retry_camera_insertion next_ba_requires_new_camera=1"
                          << " unchanged_complete_state_reused_as_final=1\n";
    if (report.applied && !report.joint_rig_transaction) {
      rigs_->runRigTransaction("stall_recovery", true, config_.intermediate_ba_solver_num_threads,
                               RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks, nullptr, nullptr);
    }
    return true;
  }

  // --- End phase ------------------------------------------------------------------------------------

  void endPhase() {
    IncrementalFinalBaReport final_ba;
    bool reused = false;
    if (reuse_latest_complete_ba_) {
      RASSERT(latest_complete_ba_report_.has_value() &&
                  accepted_camera_additions_ == accepted_additions_at_latest_complete_ba_,
              0x4c9e2b7f1a0d3586ULL, accepted_camera_additions_, accepted_additions_at_latest_complete_ba_);
      final_ba = *latest_complete_ba_report_;
      const IncrementalBaTrigger source = final_ba.trigger;
      final_ba.trigger = IncrementalBaTrigger::Final;
      final_ba.configured_camera_interval = config_.periodic_full_ba_camera_interval;
      reused = true;
      result_.final_ba_reused_complete_state = true;
      result_.stage_notes.push_back(std::string("incremental_final_ba_reused_complete_state: source_trigger=") +
                                    completeBaTriggerName(source) + " applied=" + (final_ba.applied ? "1" : "0") +
                                    " reason=" + final_ba.reason);
      SfmLogLine(std::cout) << "[incremental-final-ba] REUSE source_trigger=" << completeBaTriggerName(source)
                            << " accepted_camera_additions=" << accepted_camera_additions_
                            << " cameras=" << registered_cams_.size() << " points=" << points_3d_reg_.size()
                            << " applied=" << final_ba.applied << " reason=" << final_ba.reason
                            << " duplicate_solver_run=0 final_lifecycle_filter_pending=1\n";
    } else {
      final_ba = runCompleteStateBa(IncrementalBaTrigger::Final, config_.final_ba, config_.final_ba.solver_threads,
                                    config_.periodic_full_ba_camera_interval);
    }
    if (final_ba.applied) {
      if (!reused) {
        applyWorkingSet("final", final_ba);
      } else {
        RASSERT(!lifecycle_policy_.bounds_complete_ba_mutable_point_state || bounded_working_set_applied_,
                0x7e2a5c0d9f3b1648ULL);
      }
      for (const std::int32_t track_id : final_ba.passive_retriangulation_replaced_track_ids) {
        stale_track_ids_.erase(track_id);
      }
      for (const std::int32_t track_id : final_ba.passive_retriangulation_retained_track_ids) {
        stale_track_ids_.insert(track_id);
      }
      if (config_.diagnostic_skip_final_tie_point_filter) {
        SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=diagnostic_skip_requested"
                              << " production_default=stable_observation_consensus upstream_final_ba_applied=1\n";
      } else {
        finalTiePointFilter(final_ba);
      }
      if (lifecycle_policy_.restores_after_final_alignment) {
        terminalTrackRestore(final_ba);
      } else if (lifecycle_policy_.skips_terminal_track_restore) {
        SfmLogLine(std::cout) << "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode="
                              << boundedTrackLifecycleName(config_.final_ba.bounded_track_lifecycle)
                              << " attempted_tracks=0 accepted_tracks=0 output_points=" << points_3d_reg_.size()
                              << " action=disabled_by_selected_only_policy\n";
      }
    } else {
      SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=final_ba_not_applied final_ba_state="
                            << final_ba.state << " final_ba_reason=" << final_ba.reason << '\n';
    }
    result_.stage_notes.push_back("incremental_final_ba" + summary(final_ba));
    if (config_.final_ba.enabled && !final_ba.applied) {
      result_.warnings.push_back("WARN_INCREMENTAL_FINAL_BA_NOT_APPLIED_REASON=" + final_ba.reason);
    }
    if (config_.final_ba.enabled && config_.final_ba.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8 &&
        !final_ba.intrinsics_stage_applied) {
      result_.warnings.emplace_back("WARN_INCREMENTAL_FINAL_BA_CORE8_NOT_APPLIED");
    }
    result_.final_ba_verified_points = final_ba.final_ba_verified_points;
    finalRigContract(final_ba);

    result_.final_ba = final_ba;
    result_.cameras = registered_cams_;
    result_.points = points_3d_reg_;
    result_.stale_retained_points.assign(stale_track_ids_.begin(), stale_track_ids_.end());
    std::sort(result_.stale_retained_points.begin(), result_.stale_retained_points.end());
    result_.independent_complete_ba_count = independent_complete_ba_count_;
    result_.next_step_index = step_index_;
    result_.registration_attempts = registration_attempts_;
    result_.reference_cost_per_observation = reference_cost_per_observation_;
    result_.calibrations = insertion_calibrations_;
  }

  // The terminal rig adjustment and the contract the run wrapper checks.
  void finalRigContract(const IncrementalFinalBaReport& final_ba) {
    const bool joint = final_ba.joint_rig_transaction;
    const std::size_t reports_before = result_.rig_ba_reports.size();
    if (!joint) {
      result_.final_rig_ba_applied = rigs_->runRigTransaction("final", true, config_.final_ba.solver_threads,
                                                              commitPolicy(final_ba.applied), nullptr, nullptr);
    } else {
      result_.final_rig_ba_applied = final_ba.applied;
    }
    if (config_.rig_capture_completion && rigs_->anyActiveRigWithCompleteCaptures()) {
      result_.final_rig_ba_required = true;
      if (!joint) {
        result_.final_rig_ba_reason = result_.rig_ba_reports.size() > reports_before
                                          ? result_.rig_ba_reports.back().reason
                                          : "REQUIRED_FINAL_RIG_BA_NOT_ATTEMPTED";
      } else {
        result_.final_rig_ba_reason = final_ba.applied ? "JOINT_RIG_COMPLETE_STATE_APPLIED" : final_ba.reason;
      }
      if (!result_.final_rig_ba_applied) {
        result_.warnings.push_back("WARN_REQUIRED_FINAL_RIG_BA_NOT_APPLIED_REASON=" + result_.final_rig_ba_reason);
      }
    } else {
      result_.final_rig_ba_required = false;
      result_.final_rig_ba_reason = "NOT_REQUIRED";
    }
    SfmLogLine(std::cout) << "[incremental-rig] final_contract required=" << result_.final_rig_ba_required
                          << " applied=" << result_.final_rig_ba_applied << " joint_complete_state=" << joint
                          << " duplicate_terminal_solve=" << !joint << " reason=" << result_.final_rig_ba_reason
                          << " seed=2391\n";
  }

  // Verifies the final points by their stable observation consensus: stale points that found one take
  // its position and leave the stale set, points without one become stale; the verified ids are the
  // kept, non-stale points. The point list itself is not shortened.
  void finalTiePointFilter(IncrementalFinalBaReport& final_ba) {
    const Clock::time_point start = Clock::now();
    const std::vector<Track> view = finalFilterTrackView(registered_cams_, points_3d_reg_, *active_tracks_);
    std::vector<TriangulatedPoint> checkable;
    std::vector<Track> checkable_tracks;
    for (std::size_t i = 0; i < points_3d_reg_.size(); ++i) {
      if (view[i].observations.size() >= 2U) {
        checkable.push_back(points_3d_reg_[i]);
        checkable_tracks.push_back(view[i]);
      }
    }
    final_ba.final_ba_verified_points.clear();
    if (registered_cams_.size() < 2U || checkable.empty()) {
      SfmLogLine(std::cerr) << "[final-tie-point-filter] skipped=1 reason=no_checkable_points"
                            << " upstream_final_ba_applied=1\n";
      return;
    }
    FinalTiePointFilterConfig filter_config;
    filter_config.maximum_workers =
        static_cast<std::int32_t>(std::max<std::uint64_t>(1U, config_.total_thread_budget));
    FinalTiePointFilterReport filter =
        filterFinalTiePoints(registered_cams_, checkable, checkable_tracks, keypoints_,
                             frameCalibrationsByImage(registered_cams_, insertion_calibrations_.group_by_image,
                                                      insertion_calibrations_.groups),
                             filter_config);
    SfmLogLine(std::cerr) << "[final-tie-point-filter] stable observation consensus: points=" << filter.input_points
                          << "->" << filter.retained_points << " removed_points=" << filter.removed_points
                          << " input_observations=" << filter.input_observations
                          << " retained_support_observations=" << filter.retained_support_observations
                          << " excluded_observations=" << filter.excluded_observations
                          << " removed_point_observations=" << filter.removed_point_observations
                          << " points_with_excluded_observations=" << filter.points_with_excluded_observations
                          << " candidate_seeds=" << filter.candidate_seeds
                          << " eligible_pair_seeds=" << filter.eligible_pair_seeds
                          << " selected_pair_seeds=" << filter.selected_pair_seeds
                          << " points_with_sampled_pair_seeds=" << filter.points_with_sampled_pair_seeds
                          << " stable_candidate_seeds=" << filter.stable_candidate_seeds
                          << " min_support_cameras=2 min_angle_deg=2 max_support_reprojection_px=8"
                          << " consensus_elapsed_ms=" << 1e3 * secondsSince(start) << '\n';
    SfmLogLine(std::cerr) << "[final-tie-point-filter] restored_points=" << filter.restored_points
                          << " restored_definition=consensus_retained_previous_full_track_policy_removed"
                          << " lost_vs_previous_policy_points=" << filter.lost_vs_previous_policy_points
                          << " removed_no_stable_support_points=" << filter.removed_no_stable_support_points
                          << " removed_low_angle_support_points=" << filter.removed_low_angle_support_points << '\n';
    // Rescue: stale points the filter kept take its position.
    std::unordered_map<std::int32_t, const TriangulatedPoint*> filtered_by_track;
    for (const TriangulatedPoint& point : filter.points) {
      const bool inserted = filtered_by_track.emplace(point.track_id, &point).second;
      RASSERT(inserted, 0x3f1d8b6e0a2c9574ULL, point.track_id);
    }
    for (TriangulatedPoint& point : points_3d_reg_) {
      if (!stale_track_ids_.contains(point.track_id)) {
        continue;
      }
      if (const auto rescued = filtered_by_track.find(point.track_id); rescued != filtered_by_track.end()) {
        point = *rescued->second;
        stale_track_ids_.erase(point.track_id);
      }
    }
    for (const std::int32_t track_id : filter.removed_track_ids) {
      stale_track_ids_.insert(track_id);
    }
    final_ba.final_ba_verified_points = filter.retained_track_ids;
    std::unordered_set<std::int32_t> keep;
    for (const std::int32_t track_id : filter.retained_track_ids) {
      if (!stale_track_ids_.contains(track_id)) {
        keep.insert(track_id);
      }
    }
    retainCanonicalTrackIds(&final_ba.final_ba_verified_points, keep);
    filter.points.clear();
    result_.tie_point_filter = std::move(filter);
    SfmLogLine(std::cerr) << "[final-tie-point-filter] stage_complete=1 elapsed_ms=" << 1e3 * secondsSince(start)
                          << " retained_track_ids=" << final_ba.final_ba_verified_points.size() << '\n';
  }

  // Tracks of the dataset without a point get one more strict triangulation against the final state.
  void terminalTrackRestore(IncrementalFinalBaReport& final_ba) {
    const Clock::time_point start = Clock::now();
    RASSERT(bounded_working_set_applied_, 0x5a0e7c3d1b9f2486ULL);
    std::unordered_set<std::int32_t> with_point;
    for (const TriangulatedPoint& point : points_3d_reg_) {
      const bool inserted = with_point.insert(point.track_id).second;
      RASSERT(inserted, 0x0c6b2e9f4d7a3158ULL, point.track_id);
    }
    std::vector<Track> candidates;
    for (const FeatureTrack& track : dataset_tracks_) {
      RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x9d4a1f7c2e0b5863ULL,
              track.track_id);
      if (track.observations.size() >= 2U && !with_point.contains(static_cast<std::int32_t>(track.track_id))) {
        candidates.push_back(track);
      }
    }
    TrackTriangulationConfig restore = strictFrameRetriangulationConfig();
    restore.maximum_workers = static_cast<std::int32_t>(std::max<std::uint64_t>(1U, config_.total_thread_budget));
    const TrackTriangulationResult restored = retriangulateTracksFrame(
        registered_cams_, candidates, keypoints_,
        frameCalibrationsByImage(registered_cams_, insertion_calibrations_.group_by_image,
                                 insertion_calibrations_.groups),
        restore);
    const std::size_t bounded_points = points_3d_reg_.size();
    result_.terminal_restore_candidate_tracks = static_cast<std::int32_t>(candidates.size());
    result_.terminal_restore_points = static_cast<std::int32_t>(restored.points.size());
    for (const TriangulatedPoint& point : restored.points) {
      points_3d_reg_.push_back(point);
      triangulated_track_ids_.insert(point.track_id);
      final_ba.final_ba_verified_points.push_back(point.track_id);
    }
    std::sort(points_3d_reg_.begin(), points_3d_reg_.end(),
              [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id < b.track_id; });
    const auto duplicate =
        std::adjacent_find(points_3d_reg_.begin(), points_3d_reg_.end(),
                           [](const TriangulatedPoint& a, const TriangulatedPoint& b) { return a.track_id == b.track_id; });
    RASSERT(duplicate == points_3d_reg_.end(), 0x2b8f5d1a7c3e0946ULL);
    std::vector<std::int32_t>& verified = final_ba.final_ba_verified_points;
    std::sort(verified.begin(), verified.end());
    verified.erase(std::unique(verified.begin(), verified.end()), verified.end());
    SfmLogLine(std::cout) << "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode="
                          << boundedTrackLifecycleName(config_.final_ba.bounded_track_lifecycle)
                          << " bounded_points=" << bounded_points << " attempted_tracks=" << candidates.size()
                          << " accepted_tracks=" << restored.accepted
                          << " rejected_insufficient=" << restored.insufficient
                          << " rejected_conflicted=" << restored.conflicted
                          << " rejected_low_angle=" << restored.low_angle << " rejected_behind=" << restored.behind
                          << " rejected_numerical=" << restored.numerical
                          << " rejected_reprojection=" << restored.reprojection
                          << " output_points=" << points_3d_reg_.size() << " elapsed_seconds=" << secondsSince(start)
                          << " action=strict_all_observation_terminal_only\n";
  }

  // --- State ----------------------------------------------------------------------------------------

  IncrementalSfmEngineResult& result_;
  const std::int32_t image_count_;
  const std::vector<FeatureTrack>& dataset_tracks_;
  const CovisibilityReport& covis_;
  const SfmKeypointMap& keypoints_;
  const PinholeCompatibilityByImage& pinhole_calibrations_;
  const SfmFrameCalibrationByImage& frame_calibrations_;
  const PinholeCompatibility& compatibility_;
  const IncrementalSfmEngineConfig& config_;

  std::vector<RegisteredCamera> registered_cams_;
  std::vector<TriangulatedPoint> points_3d_reg_;
  std::unordered_set<std::int32_t> triangulated_track_ids_;
  std::unordered_set<std::int32_t> stale_track_ids_;
  std::optional<IncrementalRigLifecycle> rigs_;  // the rig steps over this run's state
  const std::vector<FeatureTrack>* active_tracks_ = nullptr;
  const CovisibilityReport* active_covisibility_ = nullptr;
  std::vector<FeatureTrack> bounded_tracks_;
  CovisibilityReport bounded_covisibility_;
  std::vector<TriangulatedPoint> archived_wide_insertion_points_;
  bool bounded_working_set_applied_ = false;
  std::vector<FeatureTrack> active_tracks_storage_;
  CovisibilityReport active_covisibility_storage_;       // owned copy, grown by online reactivation
  std::vector<FeatureTrack> pending_reactivation_tracks_;  // reactivation candidates not yet promoted
  bool online_track_reactivation_ = false;
  TrackObservationIndex track_observation_index_;
  std::optional<FeatureTrackLookup> track_lookup_;
  std::optional<RegistrationTrackIndex> registration_track_index_;
  RegistrationKeypointMap registration_keypoints_;
  CameraInsertionCalibrationState insertion_calibrations_;
  std::vector<bool> image_allowed_;
  std::int32_t allowed_image_count_ = 0;
  std::int32_t seed_camera_count_ = 0;
  bool ladder_like_ = false;
  bool affected_tracks_retriangulation_ = false;
  BoundedTrackLifecyclePolicy lifecycle_policy_;

  std::int32_t round_ = 0;
  std::int32_t max_rounds_ = 0;
  std::int32_t registration_phase_ = 1;
  std::int32_t accepted_camera_additions_ = 0;
  std::int32_t accepted_additions_at_latest_complete_ba_ = -1;
  std::optional<IncrementalFinalBaReport> latest_complete_ba_report_;
  std::unordered_set<std::int32_t> images_at_latest_complete_ba_;
  std::unordered_set<std::int32_t> points_at_latest_complete_ba_;
  std::int32_t additions_at_latest_local_recovery_ = -1;
  bool zero_covisibility_retry_used_ = true;
  bool local_stall_retry_pending_ = false;
  std::int32_t stall_recovery_cycles_ = 0;
  std::int32_t registration_attempts_ = 0;
  std::int32_t step_index_ = 0;
  std::int32_t independent_complete_ba_count_ = 0;
  std::int32_t complete_state_ba_invocations_ = 0;
  double reference_cost_per_observation_ = 0.0;
  bool reuse_latest_complete_ba_ = false;
  std::optional<RollbackState> rollback_state_;
  IncrementalSfmStepDiagnostic accepted_step_;
  std::optional<CameraInsertionCalibrationGroup> pending_insertion_focal_group_;  // winning focal trial of the attempt
  std::vector<TriangulatedPoint> pending_insertion_points_;  // committable points of the selected proposal
  std::optional<CameraInsertionEvidence> pending_insertion_evidence_;  // evidence of the selected candidate
  std::vector<std::int32_t> insertion_excluded_ids_;        // storage of the round's sparse exclusion view
  std::vector<std::uint8_t> insertion_exclusion_bytes_;     // storage of the round's dense exclusion view
};

}  // namespace

IncrementalSfmEngineResult& runIncrementalSfmEngine(
    IncrementalSfmEngineResult& result, std::int32_t image_count, std::vector<RegisteredCamera> initial_cameras,
    std::vector<TriangulatedPoint> initial_points, const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covis, const SfmKeypointMap& keypoints,
    const PinholeCompatibilityByImage& pinhole_calibrations, const SfmFrameCalibrationByImage& frame_calibrations,
    const PinholeCompatibility& compatibility_intrinsics, const IncrementalSfmEngineConfig& config) {
  EngineRun run(result, image_count, std::move(initial_cameras), std::move(initial_points), tracks, covis, keypoints,
                pinhole_calibrations, frame_calibrations, compatibility_intrinsics, config);
  run.run();
  return result;
}

}  // namespace halvestra::algorithms::sfm

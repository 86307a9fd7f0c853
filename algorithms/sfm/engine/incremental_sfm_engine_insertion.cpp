#include "algorithms/sfm/engine/incremental_sfm_engine_insertion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <unordered_set>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/insertion/camera_insertion_refinement.h"
#include "algorithms/sfm/insertion/first_owner_focal_insertion_policy.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

void checkKnownTrack(std::int32_t id, const FeatureTrackLookup& source_tracks) {
  RASSERT(id >= 0 && source_tracks.find(id) != nullptr, 0x3e9a5c1d7b20f846ULL, id);
}

void sortUnique(std::vector<std::int32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

InsertionTrackExclusion collectInsertionExcludedTrackIds(std::span<const TriangulatedPoint> current_points,
                                                         std::span<const TriangulatedPoint> pnp_good_points,
                                                         const std::unordered_set<std::int32_t>& stale_track_ids,
                                                         const FeatureTrackLookup& source_tracks,
                                                         bool exclude_pnp_rejected, bool exclude_dormant_stale) {
  InsertionTrackExclusion result;
  std::vector<std::int32_t>& excluded = result.excluded_track_ids;
  if (exclude_pnp_rejected) {
    std::vector<std::int32_t> good;
    good.reserve(pnp_good_points.size());
    for (const TriangulatedPoint& point : pnp_good_points) {
      checkKnownTrack(point.track_id, source_tracks);
      good.push_back(point.track_id);
    }
    sortUnique(good);
    result.quality_id_scratch_capacity_bytes = good.capacity() * sizeof(std::int32_t);
    for (const TriangulatedPoint& point : current_points) {
      checkKnownTrack(point.track_id, source_tracks);
      if (!std::binary_search(good.begin(), good.end(), point.track_id)) {
        excluded.push_back(point.track_id);
      }
    }
    sortUnique(excluded);
    result.pnp_rejected_existing_tracks = excluded.size();
  }
  if (exclude_dormant_stale) {
    for (const std::int32_t id : stale_track_ids) {
      checkKnownTrack(id, source_tracks);
      excluded.push_back(id);
    }
    sortUnique(excluded);
    result.dormant_stale_tracks = excluded.size() - result.pnp_rejected_existing_tracks;
  }
  return result;
}

namespace {

void removeAll(std::vector<std::int32_t>& list, const std::vector<std::int32_t>& gone) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&gone](std::int32_t id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); }),
             list.end());
}

std::int32_t ownerGroup(const CameraInsertionCalibrationState& insertion_calibrations, std::int32_t image_id) {
  const auto owner = insertion_calibrations.group_by_image.find(image_id);
  RASSERT(owner != insertion_calibrations.group_by_image.end(), 0x7d2a0f5c9e3b1846ULL, image_id);
  return owner->second;
}

CameraInsertionSelectionResult runSelection(const CameraInsertionPolicyContext& context,
                                            const std::vector<std::int32_t>& candidates,
                                            const CameraInsertionCalibrationState& calibrations,
                                            const CameraInsertionSelectionConfig& config) {
  return selectAndRefineCameraInsertion(candidates, *context.registered_cameras, *context.existing_points,
                                        *context.tracks, *context.keypoint_store, calibrations, config,
                                        context.track_observation_index, context.track_exclusion_mask);
}

void restartLine(const CameraInsertionPolicyContext& context, const char* reason, std::size_t failed,
                 std::size_t remaining) {
  sfmLogLine(std::cout) << "[camera-insertion-focal-policy] restart round=" << context.round << " reason=" << reason
                        << " failed_count=" << failed << " remaining_candidates=" << remaining
                        << " state_mutated=0 action=rerank_from_clean_state seed=2391\n";
}

// The focal sweep over the uncertain candidates. Returns true when a trial selected a camera (the result
// then holds it); otherwise the result's selection is the best failed trial's.
bool runFocalSweep(const CameraInsertionPolicyContext& context, const CameraInsertionSelectionConfig& config,
                   const std::vector<std::int32_t>& uncertain, CameraInsertionPolicyResult& result) {
  result.focal_sweep_used = true;
  const CameraInsertionCalibrationState& calibrations = *context.calibration_state;
  std::vector<FirstOwnerFocalSweepJob> jobs;
  for (const std::int32_t image_id : uncertain) {
    const std::int32_t group_id = ownerGroup(calibrations, image_id);
    const CameraInsertionCalibrationGroup* group = groupById(calibrations, group_id);
    RASSERT(group != nullptr && std::isfinite(group->calibration.f) && group->calibration.f > 0.0,
            0x0b6e3d9f2c7a4158ULL, image_id, group_id);
    for (const std::int32_t exponent : focalSweepExponentsForProjection(group->calibration.projection)) {
      FirstOwnerFocalSweepJob job;
      job.image_id = image_id;
      job.group_id = group_id;
      job.exponent = exponent;
      job.scale = std::pow(1.1, exponent);
      job.calibration_state = calibrations;
      CameraInsertionCalibrationGroup* mutable_group = nullptr;
      for (CameraInsertionCalibrationGroup& candidate_group : job.calibration_state.groups) {
        if (candidate_group.group_id == group_id) {
          mutable_group = &candidate_group;
          break;
        }
      }
      RASSERT(mutable_group != nullptr, 0x5a1c8e2f7d0b9364ULL, group_id);
      mutable_group->calibration.f *= job.scale;
      mutable_group->calibration.b1 *= job.scale;
      jobs.push_back(std::move(job));
    }
  }
  result.focal_sweep_jobs += static_cast<std::int32_t>(jobs.size());

  const std::uint64_t maximum_outer_workers =
      std::min<std::uint64_t>({jobs.size(), context.total_thread_budget, context.ba_total_thread_budget});
  RASSERT(!jobs.empty() && maximum_outer_workers >= 1, 0x3f9d6b0a2e8c5147ULL, jobs.size(), maximum_outer_workers);
  const std::uint64_t job_threads = std::max<std::uint64_t>(1U, context.total_thread_budget / maximum_outer_workers);
  const std::uint64_t job_ba_threads =
      std::max<std::uint64_t>(1U, context.ba_total_thread_budget / maximum_outer_workers);
  CameraInsertionSelectionConfig trial_config = config;
  trial_config.total_thread_budget = job_threads;
  trial_config.ba_total_thread_budget = job_ba_threads;
  trial_config.maximum_ba_solver_threads = static_cast<std::int32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(1, config.maximum_ba_solver_threads)), job_ba_threads));
  sfmLogLine(std::cout) << "[camera-insertion-focal-sweep] START round=" << context.round
                        << " cameras=" << uncertain.size() << " jobs=" << jobs.size()
                        << " outer_workers=" << maximum_outer_workers
                        << " total_thread_budget=" << context.total_thread_budget
                        << " ba_total_thread_budget=" << context.ba_total_thread_budget
                        << " job_threads=" << job_threads << " job_ba_threads=" << job_ba_threads
                        << " candidate_selection=top_established_xyz_support seed=2391\n";

  {
    // Lowered also when a trial throws, so a failed step leaves the log's depth as it found it.
    const ScopedSynchronizedSfmLogOutput synchronized;
    result.focal_sweep_workers = runBoundedIndexedOpenMpJobs(
        jobs.size(), static_cast<std::int32_t>(maximum_outer_workers), [&](std::uint64_t job_index) {
          RASSERT(job_index < jobs.size(), 0x8c4b1e7d3a0f2965ULL, job_index, jobs.size());
          FirstOwnerFocalSweepJob& job = jobs[static_cast<std::size_t>(job_index)];
          job.result = runSelection(context, {job.image_id}, job.calibration_state, trial_config);
        });
  }

  std::optional<std::size_t> best_job;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const FirstOwnerFocalSweepJob& job = jobs[k];
    const CameraInsertionCalibrationGroup* job_group = groupById(job.calibration_state, job.group_id);
    RASSERT(job_group != nullptr, 0x2e7f0c9b5d1a4836ULL, job.group_id);
    const auto proposal = selectedInsertionProposal(job.result);
    const bool has = static_cast<bool>(proposal);
    sfmLogLine(std::cout) << "[camera-insertion-focal-sweep] candidate round=" << context.round
                          << " image_id=" << job.image_id << " group_id=" << job.group_id
                          << " exponent=" << job.exponent << " scale=" << job.scale
                          << " focal=" << job_group->calibration.f << " success=" << (has ? 1 : 0)
                          << " accepted_network_inliers=" << (has ? proposal->accepted_network_inliers : -1)
                          << " accepted_network_ratio=" << (has ? proposal->accepted_network_inlier_ratio : -1.0)
                          << " accepted_network_cost=" << (has ? proposal->accepted_network_truncated_cost : -1.0)
                          << " accepted_network_median=" << (has ? proposal->accepted_network_median_px : -1.0)
                          << " accepted_network_p95=" << (has ? proposal->accepted_network_p95_px : -1.0)
                          << " local_robust_cost=" << (has ? proposal->robust_cost_per_valid : -1.0)
                          << " reason=" << job.result.reason << " seed=2391\n";
    if (!best_job.has_value() || focalSweepJobPrecedes(job, jobs[*best_job])) {
      best_job = k;
    }
  }
  RASSERT(best_job.has_value() && *best_job < jobs.size(), 0x6d3a9e1f0c7b2548ULL, jobs.size());
  FirstOwnerFocalSweepJob& best = jobs[*best_job];
  if (selectedInsertionProposal(best.result)) {
    const CameraInsertionCalibrationGroup* winning_group = groupById(best.calibration_state, best.group_id);
    RASSERT(winning_group != nullptr, 0x1a8e4c7d2f9b0635ULL, best.group_id);
    result.focal_trial_group = *winning_group;
    result.selection = std::move(best.result);
    const auto ladder = focalSweepExponentsForProjection(winning_group->calibration.projection);
    const bool boundary_warning = best.exponent == ladder.front() || best.exponent == ladder.back();
    sfmLogLine(boundary_warning ? std::cerr : std::cout)
        << "[camera-insertion-focal-sweep] SELECTED round=" << context.round << " image_id=" << best.image_id
        << " group_id=" << best.group_id << " exponent=" << best.exponent << " scale=" << best.scale
        << " focal=" << winning_group->calibration.f << " boundary_warning=" << (boundary_warning ? 1 : 0)
        << " workers=" << result.focal_sweep_workers << " jobs=" << result.focal_sweep_jobs
        << " ranking=accepted_network_lexicographic seed=2391\n";
    return true;
  }
  result.selection = std::move(best.result);
  result.selection.success = false;
  result.selection.reason = "NO_ADMISSIBLE_FIRST_OWNER_FOCAL_INSERTION";
  return false;
}

}  // namespace

CameraInsertionPolicyResult runCameraInsertionFocalPolicy(const CameraInsertionPolicyContext& context,
                                                          const CameraInsertionSelectionConfig& config) {
  RASSERT(context.registered_cameras != nullptr && context.existing_points != nullptr && context.tracks != nullptr &&
              context.keypoint_store != nullptr && context.calibration_state != nullptr,
          0x4c0e7a3d9b2f1856ULL);
  CameraInsertionPolicyResult result;
  const CameraInsertionCalibrationState& calibrations = *context.calibration_state;
  if (!context.first_owner_insertion_focal) {
    result.selection = runSelection(context, context.candidate_image_ids, calibrations, config);
    return result;
  }
  const bool reference =
      context.initial_state_declared_established || (context.accepted_complete_ba && context.first_complete_focal_stage);
  if (!reference) {
    sfmLogLine(std::cout) << "[camera-insertion-focal-policy] decision round=" << context.round
                          << " path=ordinary_before_established_reference initial_state_declared_established="
                          << (context.initial_state_declared_established ? 1 : 0)
                          << " accepted_complete_ba=" << (context.accepted_complete_ba ? 1 : 0)
                          << " first_complete_focal_stage=" << (context.first_complete_focal_stage ? 1 : 0)
                          << " reason=no_focal_established_reference seed=2391\n";
    result.selection = runSelection(context, context.candidate_image_ids, calibrations, config);
    return result;
  }

  std::vector<std::int32_t> remaining = context.candidate_image_ids;
  while (!remaining.empty()) {
    const std::vector<CameraCandidateSupport> shortlist = rankCameraCandidatesByEstablishedPointSupport(
        remaining, *context.existing_points, *context.tracks, context.track_observation_index,
        kInsertionFocalPolicyShortlist);
    std::unordered_set<std::int32_t> owning_groups;
    for (const RegisteredCamera& camera : *context.registered_cameras) {
      owning_groups.insert(ownerGroup(calibrations, camera.image_id));
    }
    std::vector<std::int32_t> confident;
    std::vector<std::int32_t> uncertain;
    for (const CameraCandidateSupport& entry : shortlist) {
      const std::int32_t group_id = ownerGroup(calibrations, entry.image_id);
      const bool has_registered = owning_groups.contains(group_id);
      const bool trusted = std::binary_search(context.scout_or_locked_manual_group_ids.begin(),
                                              context.scout_or_locked_manual_group_ids.end(), group_id);
      const bool is_confident = has_registered || trusted;
      (is_confident ? confident : uncertain).push_back(entry.image_id);
      sfmLogLine(std::cout) << "[camera-insertion-focal-policy] shortlist round=" << context.round
                            << " image_id=" << entry.image_id << " group_id=" << group_id
                            << " established_point_support=" << entry.established_point_support
                            << " group_has_registered_camera=" << (has_registered ? 1 : 0)
                            << " scout_or_locked_manual=" << (trusted ? 1 : 0)
                            << " focal_status=" << (is_confident ? "confident" : "uncertain")
                            << " shortlist_k=" << kInsertionFocalPolicyShortlist << " seed=2391\n";
    }
    if (!confident.empty()) {
      sfmLogLine(std::cout) << "[camera-insertion-focal-policy] decision round=" << context.round
                            << " path=confident_candidates_only confident_count=" << confident.size()
                            << " uncertain_deferred=" << uncertain.size() << " seed=2391\n";
      result.selection = runSelection(context, confident, calibrations, config);
      if (result.selection.success) {
        return result;
      }
      removeAll(remaining, confident);
      restartLine(context, "confident_subset_failed", confident.size(), remaining.size());
      continue;
    }
    if (uncertain.empty()) {
      result.selection.reason = "FOCAL_POLICY_SHORTLIST_EMPTY";
      return result;
    }
    if (runFocalSweep(context, config, uncertain, result)) {
      return result;
    }
    removeAll(remaining, uncertain);
    restartLine(context, "uncertain_focal_shadows_failed", uncertain.size(), remaining.size());
  }
  if (result.selection.reason.empty()) {
    result.selection.reason = "ALL_CAMERA_INSERTION_POLICY_CANDIDATES_EXHAUSTED";
  }
  return result;
}

namespace {

template <std::size_t N>
void writeList(SfmLogLine& line, const std::array<double, N>& values) {
  for (std::size_t i = 0; i < N; ++i) {
    line << (i == 0 ? "" : ",") << values[i];
  }
}

}  // namespace

CameraInsertionShadowEvaluation runCameraInsertionShadowEvaluation(const CameraInsertionShadowInputs& inputs) {
  RASSERT(inputs.registered_cameras != nullptr && inputs.information_points != nullptr && inputs.tracks != nullptr &&
              inputs.keypoint_store != nullptr && inputs.calibration_state != nullptr,
          0x5a3e91c7d04b2f68ULL);
  RASSERT(inputs.image_id >= 0 && inputs.solver_num_threads >= 1, 0x2e7c0b9f41d6a853ULL, inputs.image_id,
          inputs.solver_num_threads);
  const std::int32_t image = inputs.image_id;
  CameraInsertionShadowEvaluation shadow;
  shadow.evidence = buildCameraInsertionEvidence(image, *inputs.registered_cameras, *inputs.information_points,
                                                 *inputs.tracks, *inputs.keypoint_store, *inputs.calibration_state,
                                                 nullptr, CameraInsertionTrackExclusion{});
  shadow.initializers = generateCameraInsertionInitializers(shadow.evidence, *inputs.registered_cameras,
                                                            *inputs.calibration_state, CameraInsertionInitializerConfig{});
  const CameraInsertionEvidence& evidence = shadow.evidence;
  SfmLogLine(std::cerr) << "[camera-insertion-shadow] candidate=" << image << " evidence_valid=" << evidence.valid
                        << " tracks=" << evidence.tracks.size() << " existing_points=" << evidence.existing_points
                        << " anchors=" << evidence.anchor_images << " grid_cells=" << evidence.grid_cells
                        << " rejection=" << evidence.reason << " accepted_geometry_unchanged=1\n";
  for (const CameraInsertionInitializer& initializer : shadow.initializers) {
    SfmLogLine(std::cerr) << "[camera-insertion-shadow] candidate=" << image
                          << " initializer=" << cameraInsertionInitializerKindName(initializer.kind)
                          << " available=" << initializer.available << " input_tracks=" << initializer.input_tracks
                          << " input_weighted_support=" << initializer.input_weighted_support
                          << " support=" << initializer.support << " anchors=" << initializer.anchors
                          << " rotation_cluster=" << initializer.rotation_cluster
                          << " rotation_max_deg=" << initializer.rotation_max_deg
                          << " line_median=" << initializer.line_median << " line_p95=" << initializer.line_p95
                          << " center=[" << initializer.center[0] << "," << initializer.center[1] << ","
                          << initializer.center[2] << "] reason=" << initializer.reason
                          << " accepted_geometry_unchanged=1\n";
  }
  if (!inputs.bundle) {
    return shadow;
  }
  CameraInsertionRefineConfig refine;
  refine.max_iterations = 30;
  refine.solver_num_threads = inputs.solver_num_threads;
  const CameraInsertionRefinement refinement = refineCameraInsertionInitializers(
      evidence, shadow.initializers, *inputs.registered_cameras, *inputs.calibration_state, refine);
  SfmLogLine(std::cerr) << "[camera-insertion-shadow] candidate=" << image
                        << " bundle_proposals=" << refinement.proposals.size()
                        << " selected=" << refinement.bundle_selected << " selection_reason=" << refinement.bundle_reason
                        << " accepted_geometry_unchanged=1\n";
  for (std::size_t i = 0; i < refinement.proposals.size(); ++i) {
    const CameraInsertionBundleProposal& proposal = refinement.proposals[i];
    SfmLogLine line(std::cerr);
    line << "[camera-insertion-shadow] candidate=" << image << " refined_index=" << i
         << " initializer=" << cameraInsertionInitializerKindName(proposal.initializer)
         << " solved=" << proposal.success << " factors=" << proposal.factor_observations
         << " valid=" << proposal.valid << " behind=" << proposal.behind << " numerical=" << proposal.numerical
         << " cost=" << proposal.solver_initial_cost << "->" << proposal.solver_final_cost
         << " robust_cost_per_valid=" << proposal.robust_cost_per_valid << " residual_median=" << proposal.median_px
         << " residual_p95=" << proposal.p95_px << " pose_info_rank=" << proposal.rank
         << " pose_info_condition=" << proposal.information_condition
         << " pose_info_tracks=" << proposal.information_tracks << " pose_info_eigenvalues=[";
    writeList(line, proposal.information_eigenvalues);
    line << "] pose=[";
    writeList(line, proposal.optimized_pose);
    line << "] elapsed_seconds=" << proposal.elapsed_seconds << " reason=" << proposal.reason
         << " accepted_geometry_unchanged=1\n";
  }
  return shadow;
}

}  // namespace halvestra::algorithms::sfm

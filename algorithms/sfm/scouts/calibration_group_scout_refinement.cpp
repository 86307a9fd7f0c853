// The refinement of the equidistant scout's dense leader and its transfer gates, and the write-back of an
// accepted refined calibration (declared in calibration_group_scout.h).

#include <algorithm>
#include <cmath>
#include <iostream>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "algorithms/sfm/scouts/calibration_group_scout.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr std::int32_t kDefaultCleanReplayTargetProjections = 4000;

// One reconstruction run of the refinement (production replay, continuation or clean replay) from the
// given seed over domain, on threads threads.
IncrementalSfmResult runScoutReplay(const CalibrationGroupScoutTrialContext& context,
                                    const SfmCalibrationState& calibration_state,
                                    const SfmProjectionAdapters& adapters, const PinholeCompatibility& compatibility,
                                    std::int32_t seed_a, std::int32_t seed_b,
                                    const std::vector<RegisteredCamera>& seed_cameras,
                                    const std::vector<TriangulatedPoint>& seed_points,
                                    const std::vector<std::int32_t>& domain, std::int32_t threads,
                                    std::int32_t target_projections_per_camera) {
  const IncrementalSfmInput input = makeScoutRunInput(context, calibration_state, adapters, compatibility, seed_a,
                                                      seed_b, seed_cameras, seed_points);
  IncrementalSfmConfig config = makeCalibrationScoutTrialSfmConfig(threads);
  config.final_ba_required_intrinsics = emptyIntrinsicsMask();
  config.allowed_image_ids = domain;
  config.complete_ba_camera_interval = 0;
  config.minimum_camera_additions_before_complete_ba = 0;
  if (target_projections_per_camera >= 0) {
    config.target_projections_per_camera = target_projections_per_camera;
  }
  if (context.camera_insertion_mode.has_value()) {
    config.camera_insertion_mode = *context.camera_insertion_mode;
  }
  return runIncrementalSfm(input, config);
}

StandaloneQualitySeedResult scoutReplaySeed(const CalibrationGroupScoutTrialContext& context,
                                            const std::vector<std::int32_t>& domain,
                                            const std::vector<PairwiseMatches>& pair_support,
                                            const SfmProjectionAdapters& adapters, std::int32_t seed_a,
                                            std::int32_t seed_b) {
  StandaloneQualitySeedResult seed;
  initializeStandaloneQualitySeed(seed, domain, *context.tracks, *context.covisibility, pair_support,
                                  *context.keypoints, adapters.pinhole_by_image, adapters.frame_by_image,
                                  *context.image_sizes, seed_a, seed_b, 50, 20, 1, true);
  return seed;
}

// "COMPLETE_<what>" when the run registered every domain image, "PARTIAL_<what>" otherwise, or the run's
// failure reason.
std::string replayText(const IncrementalSfmResult& run, const std::vector<std::int32_t>& domain,
                       const char* what) {
  if (!run.success) {
    return run.failure_reason;
  }
  return std::string(registeredCameraIdsMatch(run.cameras, domain) ? "COMPLETE_" : "PARTIAL_") + what;
}

bool withinGate(double p95, double gate) { return std::isfinite(p95) && p95 >= 0.0 && p95 <= gate; }

}  // namespace

void refineCalibrationScoutCandidate(const CalibrationGroupScoutTrialContext& context, std::int32_t shortlisted_id,
                                     std::int32_t shortlist_rank) {
  CalibrationGroupScoutResult& result = *context.result;
  const CalibrationGroupScoutConfig& config = *context.config;
  std::vector<std::optional<ScoutTrialState>>& states = *context.candidate_states;
  RASSERT(shortlisted_id >= 0 && static_cast<std::size_t>(shortlisted_id) < result.candidates.size() &&
              static_cast<std::size_t>(shortlisted_id) < states.size() &&
              states[static_cast<std::size_t>(shortlisted_id)].has_value(),
          0x1f6b3a9d07e4c258ULL, shortlisted_id, result.candidates.size(), states.size());
  CalibrationGroupScoutCandidate& candidate = result.candidates[static_cast<std::size_t>(shortlisted_id)];
  candidate.shortlisted = true;
  candidate.shortlist_rank = shortlist_rank;

  const std::int32_t image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
  const std::int32_t scalable_group_id =
      context.scalable_group_ids->empty() ? -1 : *context.scalable_group_ids->begin();
  const std::vector<std::int32_t>& dense_domain = result.shadow_domain_image_ids;
  ScoutTrialState state = *states[static_cast<std::size_t>(shortlisted_id)];
  CameraInsertionCalibrationState insertion_state =
      makeCameraInsertionCalibrationState(state.calibration_state, emptyIntrinsicsMask());
  const SfmProjectionAdapters coarse_adapters = buildSfmProjectionAdapters(state.calibration_state, image_count, true);
  const auto compatibility = coarse_adapters.pinhole_by_image.find(candidate.seed_a);
  RASSERT(compatibility != coarse_adapters.pinhole_by_image.end(), 0x84a2d6c1f93e0b57ULL, candidate.seed_a);
  const PinholeCompatibility compatibility_intrinsics = compatibility->second;

  IncrementalFinalBaConfig final_ba;
  final_ba.geometry_iterations = config.core8_geometry_iterations;
  final_ba.intrinsics_iterations = config.core8_intrinsics_iterations;
  final_ba.solver_threads = config.core8_solver_threads;
  final_ba.target_projections_per_camera = 0;
  final_ba.initial_gate_px = config.core8_initial_reprojection_gate_px;
  final_ba.huber_delta_px = 3.0;
  final_ba.final_ba_intrinsics_policy = FinalBaIntrinsicsPolicy::Core8;
  final_ba.required_intrinsics = focalK1IntrinsicsMask();
  for (const SfmCalibrationGroup& group : state.calibration_state.groups) {
    final_ba.explicit_group_free_masks[group.group_id] =
        group.group_id == scalable_group_id ? focalK1IntrinsicsMask() : emptyIntrinsicsMask();
  }

  if (config.production_engine_replay) {
    const StandaloneQualitySeedResult seed = scoutReplaySeed(context, dense_domain, *context.pair_support,
                                                             coarse_adapters, candidate.seed_a, candidate.seed_b);
    candidate.production_replay_seed_success = seed.success;
    candidate.production_replay_seed_message = seed.failure_reason;
    if (seed.success && seed.cameras.size() == 2U) {
      const IncrementalSfmResult run =
          runScoutReplay(context, state.calibration_state, coarse_adapters, compatibility_intrinsics, seed.image_a,
                         seed.image_b, seed.cameras, seed.points, dense_domain, 1, -1);
      candidate.production_replay_cameras = static_cast<std::int32_t>(run.cameras.size());
      candidate.production_replay_points = static_cast<std::int32_t>(run.points.size());
      candidate.production_replay_p95_px = run.final_p95_reprojection_px;
      candidate.production_replay_reason = replayText(run, dense_domain, "PRODUCTION_ENGINE_REPLAY");
      if (run.success && run.cameras.size() >= 2U && !run.points.empty()) {
        state.cameras = run.cameras;
        state.points = run.points;
        state.calibration_state = run.calibration_state;
        insertion_state = makeCameraInsertionCalibrationState(state.calibration_state, emptyIntrinsicsMask());
      }
    }
  }

  IncrementalFinalBaReport refinement;
  runIncrementalFinalBaForScout(refinement, &state.cameras, &state.points, &insertion_state, *context.tracks,
                                *context.keypoints, candidate.seed_a, candidate.seed_b, final_ba, {}, true,
                                IncrementalBaTrigger::CalibrationScout, 0, 0);
  candidate.attempted = refinement.attempted;
  candidate.applied = refinement.applied;
  candidate.reason = refinement.reason;
  candidate.stages = refinement.stages;
  candidate.cost_before = refinement.cost_before;
  candidate.cost_after = refinement.cost_after;
  candidate.near_null_dimensions = static_cast<std::int32_t>(refinement.calibration_near_null_dimensions);
  candidate.max_abs_correlation = refinement.calibration_max_abs_correlation;
  candidate.max_condition_proxy = refinement.calibration_max_condition_proxy;
  candidate.refined_calibration_state = calibrationSetFromCameraInsertionState(insertion_state);
  if (!refinement.applied) {
    candidate.transfer_authorized = false;
    candidate.transfer_reason = "REFINEMENT_TRANSACTION_NOT_APPLIED:" + refinement.reason;
    return;
  }

  if (config.diagnostic_refinement_overrides != nullptr) {
    const auto& overrides = *config.diagnostic_refinement_overrides;
    std::vector<std::int32_t> override_groups;
    if (config.coupled_all_owners) {
      for (const auto& entry : overrides) {
        override_groups.push_back(entry.first);
      }
    } else {
      override_groups.push_back(scalable_group_id);
    }
    std::sort(override_groups.begin(), override_groups.end());
    for (const std::int32_t group_id : override_groups) {
      const auto diagnostic = overrides.find(group_id);
      if (diagnostic == overrides.end()) {
        continue;
      }
      RASSERT(std::isfinite(diagnostic->second.first) && diagnostic->second.first > 0.0 &&
                  std::isfinite(diagnostic->second.second),
              0x5c0e97b2a4d13f68ULL, group_id, diagnostic->second.first, diagnostic->second.second);
      CalibrationGroupScoutCandidate& report = candidate;
      const auto refined_group =
          std::find_if(report.refined_calibration_state.groups.begin(), report.refined_calibration_state.groups.end(),
                       [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
      RASSERT(refined_group != report.refined_calibration_state.groups.end(), 0xb3e1f0a58d6c2947ULL, group_id);
      const double f_before = refined_group->calibration.f;
      const double k1_before = refined_group->calibration.k1;
      refined_group->calibration.f = diagnostic->second.first;
      refined_group->calibration.k1 = diagnostic->second.second;
      candidate.refinement_override_applied = true;
      if (group_id == scalable_group_id) {
        candidate.override_f_before = f_before;
        candidate.override_f_after = refined_group->calibration.f;
        candidate.override_k1_before = k1_before;
        candidate.override_k1_after = refined_group->calibration.k1;
      }
      sfmLogLine(std::cerr) << "[calibration-scout-proof] stage=refinement_override "
                            << "proof_only=1 group_id=" << group_id << " f=" << f_before << "->"
                            << refined_group->calibration.f << " k1=" << k1_before << "->"
                            << refined_group->calibration.k1
                            << " coupled_all_owners=" << (config.coupled_all_owners ? 1 : 0)
                            << " unchanged_state=cameras,points,seed,replay_domain,other_intrinsics "
                            << "seed=2391\n";
    }
  }

  const SfmProjectionAdapters refined_adapters =
      buildSfmProjectionAdapters(candidate.refined_calibration_state, image_count, true);
  candidate.quality_after = evaluateShadowQuality(state.cameras, state.points, *context.tracks, *context.keypoints,
                                                  refined_adapters.frame_by_image);

  if (config.production_engine_replay) {
    const IncrementalSfmResult run = runScoutReplay(
        context, candidate.refined_calibration_state, refined_adapters,
        refined_adapters.pinhole_by_image.at(candidate.seed_a), candidate.seed_a, candidate.seed_b, state.cameras,
        state.points, dense_domain, 1, -1);
    candidate.continuation_cameras = static_cast<std::int32_t>(run.cameras.size());
    candidate.continuation_points = static_cast<std::int32_t>(run.points.size());
    candidate.continuation_p95_px = run.final_p95_reprojection_px;
    candidate.continuation_reason = replayText(run, dense_domain, "PRODUCTION_ENGINE_CONTINUATION");
  }

  const bool clean_replay = config.enable_clean_transfer_replay;
  candidate.clean_full_owner_replay_enabled = clean_replay;
  candidate.clean_full_owner_replay_reason =
      clean_replay ? "PENDING_DIAGNOSTIC_CLEAN_REPLAY" : "DISABLED_BY_PRODUCTION_POLICY";
  std::vector<std::int32_t> replay_domain;
  bool replay_ids_match = false;
  std::string replay_seed_message;
  if (clean_replay) {
    const std::int32_t replay_a = config.diagnostic_clean_replay_seed_image_a >= 0
                                      ? config.diagnostic_clean_replay_seed_image_a
                                      : candidate.seed_a;
    const std::int32_t replay_b = config.diagnostic_clean_replay_seed_image_b >= 0
                                      ? config.diagnostic_clean_replay_seed_image_b
                                      : candidate.seed_b;
    replay_domain = config.diagnostic_clean_replay_full_scene ? *context.sorted_image_ids : *context.geometry_image_ids;
    replay_domain.push_back(replay_a);
    replay_domain.push_back(replay_b);
    std::sort(replay_domain.begin(), replay_domain.end());
    replay_domain.erase(std::unique(replay_domain.begin(), replay_domain.end()), replay_domain.end());
    candidate.clean_full_owner_replay_domain_cameras = static_cast<std::int32_t>(replay_domain.size());
    candidate.clean_replay_seed_a = replay_a;
    candidate.clean_replay_seed_b = replay_b;
    const bool diagnostic_seed = config.diagnostic_clean_replay_seed_image_a >= 0;
    const std::vector<PairwiseMatches>& pair_support =
        diagnostic_seed || context.baseline_pair_support == nullptr ? *context.pair_support
                                                                    : *context.baseline_pair_support;
    const std::int32_t threads = config.diagnostic_clean_replay_total_thread_budget > 0
                                     ? config.diagnostic_clean_replay_total_thread_budget
                                     : config.clean_replay_total_thread_budget;
    result.clean_replay_thread_budget = threads;
    const std::int32_t target = config.diagnostic_clean_replay_target_projections_per_camera >= 0
                                    ? config.diagnostic_clean_replay_target_projections_per_camera
                                    : kDefaultCleanReplayTargetProjections;
    if (diagnostic_seed) {
      sfmLogLine(std::cerr) << "[calibration-scout-proof] stage=clean_replay_seed_override "
                            << "proof_only=1 original_seed=" << candidate.seed_a << "," << candidate.seed_b
                            << " replay_seed=" << replay_a << "," << replay_b
                            << " replay_domain_cameras=" << replay_domain.size()
                            << " full_scene_domain=" << (config.diagnostic_clean_replay_full_scene ? 1 : 0)
                            << " pair_support=verified_input count=" << pair_support.size()
                            << " target_projections_per_camera=" << target << " total_thread_budget=" << threads
                            << " unchanged_state=coarse_candidate,cameras,points,calibration,replay_policy "
                            << "seed=2391\n";
    }
    const StandaloneQualitySeedResult seed =
        scoutReplaySeed(context, replay_domain, pair_support, refined_adapters, replay_a, replay_b);
    candidate.clean_replay_seed_success = seed.success;
    replay_seed_message = seed.failure_reason;
    if (seed.success && seed.cameras.size() == 2U) {
      const IncrementalSfmResult run = runScoutReplay(
          context, candidate.refined_calibration_state, refined_adapters,
          refined_adapters.pinhole_by_image.at(candidate.seed_a), seed.image_a, seed.image_b, seed.cameras,
          seed.points, replay_domain, threads, target);
      candidate.clean_full_owner_replay_cameras = static_cast<std::int32_t>(run.cameras.size());
      candidate.clean_full_owner_replay_points = static_cast<std::int32_t>(run.points.size());
      candidate.clean_full_owner_replay_p95_px = run.final_p95_reprojection_px;
      replay_ids_match = registeredCameraIdsMatch(run.cameras, replay_domain);
      candidate.clean_full_owner_replay_reason = replayText(run, replay_domain, "PRODUCTION_ENGINE_REPLAY");
      if (run.success) {
        candidate.refined_calibration_state = run.calibration_state;
      }
    }
  }

  const double gate = config.core8_transfer_maximum_complete_p95_px;
  const ShadowQuality& after = candidate.quality_after;
  const bool dense_count = state.cameras.size() == dense_domain.size();
  const bool dense_ids = registeredCameraIdsMatch(state.cameras, dense_domain);
  const bool dense_gate = dense_count && dense_ids && after.reliable_points_20px > 0 && withinGate(after.p95_px, gate);
  const bool clean_gate =
      candidate.clean_replay_seed_success && replay_ids_match && withinGate(candidate.clean_full_owner_replay_p95_px, gate);
  candidate.transfer_authorized = (clean_replay ? clean_gate : dense_gate) && candidate.near_null_dimensions == 0;
  if (candidate.transfer_authorized) {
    candidate.transfer_reason =
        clean_replay ? "ALL_DIAGNOSTIC_CLEAN_REPLAY_TRANSFER_GATES_PASSED" : "REFINED_DENSE_SHADOW_TRANSFER_GATES_PASSED";
  } else if (candidate.near_null_dimensions > 0) {
    candidate.transfer_reason = "REFINEMENT_NEAR_NULL_CALIBRATION";
  } else if (!clean_replay) {
    if (!dense_count) {
      candidate.transfer_reason = "REFINED_DENSE_SHADOW_INCOMPLETE";
    } else if (!dense_ids) {
      candidate.transfer_reason = "REFINED_DENSE_SHADOW_CAMERA_SET_MISMATCH";
    } else if (after.reliable_points_20px <= 0) {
      candidate.transfer_reason = "REFINED_DENSE_SHADOW_HAS_NO_RELIABLE_POINTS";
    } else if (!std::isfinite(after.p95_px) || after.p95_px < 0.0) {
      candidate.transfer_reason = "REFINED_DENSE_SHADOW_P95_INVALID";
    } else {
      candidate.transfer_reason = "REFINED_DENSE_SHADOW_P95_ABOVE_GATE";
    }
  } else if (candidate.clean_replay_seed_success && replay_ids_match) {
    candidate.transfer_reason = "DIAGNOSTIC_CLEAN_REPLAY_P95_ABOVE_GATE";
  } else if (candidate.clean_replay_seed_success) {
    candidate.transfer_reason = "DIAGNOSTIC_CLEAN_REPLAY_CAMERA_SET_MISMATCH";
  } else {
    candidate.transfer_reason = "DIAGNOSTIC_CLEAN_REPLAY_SEED_FAILED:" + replay_seed_message;
  }
  sfmLogLine(std::cout) << "[calibration-group-scout] TRANSFER_GATE candidate_id=" << shortlisted_id
                        << " clean_replay_enabled=" << (clean_replay ? 1 : 0)
                        << " refined_dense_cameras=" << state.cameras.size() << "/" << dense_domain.size()
                        << " refined_dense_camera_ids_match=" << (dense_ids ? 1 : 0)
                        << " refined_dense_reliable_points=" << after.reliable_points_20px
                        << " refined_dense_p95_px=" << after.p95_px << " maximum_p95_px=" << gate
                        << " near_null_dimensions=" << candidate.near_null_dimensions
                        << " diagnostic_clean_replay_cameras=" << candidate.clean_full_owner_replay_cameras << "/"
                        << replay_domain.size()
                        << " diagnostic_clean_replay_camera_ids_match=" << (clean_replay ? (replay_ids_match ? 1 : 0) : -1)
                        << " diagnostic_clean_replay_p95_px=" << candidate.clean_full_owner_replay_p95_px
                        << " authorized=" << (candidate.transfer_authorized ? 1 : 0)
                        << " reason=" << candidate.transfer_reason << " seed=2391\n";
  if (candidate.transfer_authorized) {
    candidate.shadow_points = static_cast<std::int32_t>(state.points.size());
    candidate.shadow_reliable_points_20px = after.reliable_points_20px;
    candidate.shadow_observations = after.observations;
    candidate.shadow_median_px = after.median_px;
    candidate.shadow_p95_px = after.p95_px;
  }
}

void applyCalibrationGroupScoutRefinement(SfmCalibrationState* calibration_state, std::int32_t group_id,
                                          const SfmFrameCalibration& refined_calibration) {
  RASSERT(calibration_state != nullptr && group_id >= 0, 0x2e7d4b90c1a5f386ULL, group_id);
  const auto group = std::find_if(calibration_state->groups.begin(), calibration_state->groups.end(),
                                  [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
  RASSERT(group != calibration_state->groups.end() && group->calibration.projection == refined_calibration.projection &&
              group->calibration.width == refined_calibration.width &&
              group->calibration.height == refined_calibration.height,
          0x96f3c02d8e4b1a75ULL, group_id);
  group->calibration = refined_calibration;
}

}  // namespace halvestra::algorithms::sfm

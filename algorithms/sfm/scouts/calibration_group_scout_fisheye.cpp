// The equidistant calibration scout of one fisheye group: the hypothesis grid, the coarse, micro and
// dense stages, the refinement of the dense leader and the final choice (declared in
// calibration_group_scout.h).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/scouts/calibration_group_scout.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr double kScaleTolerance = 1e-12;

bool isFisheyeProjection(CentralCameraProjection projection) {
  return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

// Candidates ordered by candidateGrowthPrecedes; ties (unordered p95) keep their id order.
std::vector<std::int32_t> growthOrdered(const CalibrationGroupScoutResult& result, std::vector<std::int32_t> ids) {
  std::stable_sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) {
    return candidateGrowthPrecedes(result.candidates[static_cast<std::size_t>(a)],
                                   result.candidates[static_cast<std::size_t>(b)]);
  });
  return ids;
}

// p95 ascending with unordered values never moving ahead.
bool p95Before(double a, double b) { return a < b; }

}  // namespace

std::pair<std::int32_t, std::int32_t> planDenseFinalistThreads(std::int32_t thread_budget,
                                                               std::int32_t finalist_count) {
  if (thread_budget < 1 || finalist_count < 1) {
    return {0, 0};
  }
  return {std::min(thread_budget, finalist_count), std::max(1, thread_budget / finalist_count)};
}

bool candidateGrowthPrecedes(const CalibrationGroupScoutCandidate& a, const CalibrationGroupScoutCandidate& b) {
  if (a.shadow_cameras != b.shadow_cameras) {
    return a.shadow_cameras > b.shadow_cameras;
  }
  if (a.shadow_reliable_points_20px != b.shadow_reliable_points_20px) {
    return a.shadow_reliable_points_20px > b.shadow_reliable_points_20px;
  }
  if (std::isnan(a.shadow_p95_px) || std::isnan(b.shadow_p95_px)) {
    return false;
  }
  if (a.shadow_p95_px != b.shadow_p95_px) {
    return a.shadow_p95_px < b.shadow_p95_px;
  }
  if (a.shadow_points != b.shadow_points) {
    return a.shadow_points > b.shadow_points;
  }
  if (a.independent_total_inliers != b.independent_total_inliers) {
    return a.independent_total_inliers > b.independent_total_inliers;
  }
  if (a.seed_validated_points != b.seed_validated_points) {
    return a.seed_validated_points > b.seed_validated_points;
  }
  return a.candidate_id < b.candidate_id;
}

std::vector<CalibrationGroupScoutTrial> buildCalibrationScoutTrials(const std::vector<double>& sorted_scales,
                                                                    const std::vector<double>& k1_values,
                                                                    const std::vector<double>& k2_values,
                                                                    const std::vector<double>& k3_values,
                                                                    const std::vector<double>& k4_values) {
  std::vector<CalibrationGroupScoutTrial> trials{CalibrationGroupScoutTrial{1.0, 0.0, 0.0, 0.0, 0.0, true}};
  for (const double scale : sorted_scales) {
    if (!(std::isfinite(scale) && scale > 0.0)) {
      continue;
    }
    for (const double k1 : k1_values) {
      for (const double k2 : k2_values) {
        for (const double k3 : k3_values) {
          for (const double k4 : k4_values) {
            if (!std::isfinite(k1) || !std::isfinite(k2) || !std::isfinite(k3) || !std::isfinite(k4)) {
              continue;
            }
            if (std::abs(scale - 1.0) <= kScaleTolerance && k1 == 0.0 && k2 == 0.0 && k3 == 0.0 && k4 == 0.0) {
              continue;
            }
            trials.push_back(CalibrationGroupScoutTrial{scale, k1, k2, k3, k4, false});
          }
        }
      }
    }
  }
  return trials;
}

std::vector<std::int32_t> selectDenseFinalists(const CalibrationGroupScoutResult& result,
                                               const std::vector<std::int32_t>& shortlist, std::int32_t baseline_id,
                                               const CalibrationGroupScoutConfig& config) {
  std::vector<std::int32_t> finalists{baseline_id};
  if (config.diagnostic_forced_dense_candidate_id >= 0) {
    RASSERT(static_cast<std::size_t>(
                config.diagnostic_forced_dense_candidate_id) < result.candidates.size(),
            0xc83b5e0f2d7a1964ULL, config.diagnostic_forced_dense_candidate_id);
    if (config.diagnostic_forced_dense_candidate_id != baseline_id) {
      finalists.push_back(config.diagnostic_forced_dense_candidate_id);
    }
  } else {
    std::vector<double> finalist_scales{result.candidates[static_cast<std::size_t>(baseline_id)].scale};
    for (const std::int32_t id : shortlist) {
      if (finalists.size() >= config.maximum_dense_unified_candidates) {
        break;
      }
      const double scale = result.candidates[static_cast<std::size_t>(id)].scale;
      const bool new_scale = std::none_of(finalist_scales.begin(), finalist_scales.end(),
                                          [&](double s) { return std::abs(s - scale) <= kScaleTolerance; });
      if (id != baseline_id && new_scale) {
        finalists.push_back(id);
        finalist_scales.push_back(scale);
      }
    }
    for (const std::int32_t id : shortlist) {
      if (finalists.size() >= config.maximum_dense_unified_candidates) {
        break;
      }
      if (std::find(finalists.begin(), finalists.end(), id) == finalists.end()) {
        finalists.push_back(id);
      }
    }
  }
  return finalists;
}

CalibrationGroupScoutResult estimateEquidistantCalibrationFromSeedAndThirdView(
    const std::vector<std::int32_t>& sorted_image_ids, const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility, const std::vector<PairwiseMatches>& pair_support,
    const SfmKeypointMap& keypoints, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmProjectionAdapters& adapters, const SfmFrameCalibrationByImage& frame_calibrations,
    const SfmCalibrationState& calibration_state, const std::vector<std::int32_t>& geometry_image_ids,
    const std::vector<double>& focal_scales, const std::vector<double>& k1_values,
    const std::vector<double>& k2_values, const std::vector<double>& k3_values, const std::vector<double>& k4_values,
    std::int32_t seed_image_a, std::int32_t seed_image_b, std::size_t maximum_independent_probe_cameras,
    const CalibrationGroupScoutConfig& config, std::optional<CameraInsertionMode> camera_insertion_mode) {
  const bool clean = config.enable_clean_transfer_replay;
  // clang-format off
  RASSERT(config.maximum_shadow_cameras >= 3U && config.maximum_dense_unified_candidates >= 1U &&
              config.maximum_dense_unified_candidates <= 256U && config.maximum_micro_probe_cameras >= 1U &&
              config.maximum_micro_probe_cameras + 2U <= config.maximum_shadow_cameras &&
              config.coarse_candidate_workers >= 1 && config.dense_total_thread_budget >= 1 &&
              (!clean || config.clean_replay_total_thread_budget >= 1) &&
              ((config.diagnostic_clean_replay_seed_image_a == -1 && config.diagnostic_clean_replay_seed_image_b == -1) ||
               (clean && config.diagnostic_clean_replay_seed_image_a >= 0 &&
                config.diagnostic_clean_replay_seed_image_b >= 0 &&
                config.diagnostic_clean_replay_seed_image_a != config.diagnostic_clean_replay_seed_image_b)) &&
              (clean || (!config.diagnostic_clean_replay_full_scene &&
                         config.diagnostic_clean_replay_target_projections_per_camera < 0 &&
                         config.diagnostic_clean_replay_total_thread_budget == 0)) &&
              config.core8_geometry_iterations >= 0 && config.core8_intrinsics_iterations >= 0 &&
              config.core8_solver_threads >= 1 && std::isfinite(config.core8_initial_reprojection_gate_px) &&
              config.core8_initial_reprojection_gate_px > 0.0 &&
              std::isfinite(config.core8_transfer_maximum_complete_p95_px) &&
              config.core8_transfer_maximum_complete_p95_px > 0.0,
          0x0c5e8b17f3a29d64ULL);
  // clang-format on
  const auto start = std::chrono::steady_clock::now();
  const auto finish = [&](CalibrationGroupScoutResult& result, const char* reason) -> CalibrationGroupScoutResult {
    result.reason = reason;
    result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::move(result);
  };

  CalibrationGroupScoutResult result;
  result.selected_calibration_state = calibration_state;
  result.core8_solver_threads = config.core8_solver_threads;
  const std::int32_t image_count = static_cast<std::int32_t>(sorted_image_ids.size());
  const std::string calibration_error = validateSfmCalibrationState(calibration_state, image_count);
  RASSERT(calibration_error.empty(), 0x7a3f0c59e1b64d28ULL, calibration_error);

  const std::set<std::int32_t> scalable_images(geometry_image_ids.begin(), geometry_image_ids.end());
  const std::vector<std::int32_t> geometry(scalable_images.begin(), scalable_images.end());
  if (geometry.size() < 2U) {
    return finish(result, "FEWER_THAN_TWO_SCALABLE_IMAGES");
  }
  std::set<std::int32_t> scalable_group_ids;
  bool non_fisheye = false;
  bool fisheye = false;
  for (const std::int32_t image : geometry) {
    RASSERT(std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), image), 0xe6d1a4082bf95c37ULL,
            image);
    const auto owner = calibration_state.group_by_image.find(image);
    RASSERT(owner != calibration_state.group_by_image.end(), 0x58b2e7c04d1f9a63ULL, image);
    const auto group = std::find_if(calibration_state.groups.cbegin(), calibration_state.groups.cend(),
                                    [&](const SfmCalibrationGroup& g) { return g.group_id == owner->second; });
    RASSERT(group != calibration_state.groups.cend(), 0x31c9f6a2d08e5b74ULL, image, owner->second);
    scalable_group_ids.insert(group->group_id);
    (isFisheyeProjection(group->calibration.projection) ? fisheye : non_fisheye) = true;
  }
  RASSERT(scalable_group_ids.size() == 1U, 0xa90e4d37c6b2f158ULL, scalable_group_ids.size());
  if (non_fisheye) {
    sfmLogLine(std::cout) << "[calibration-group-scout] RESULT accepted=0 reason=PROJECTION_NOT_FISHEYE"
                          << " policy=fisheye_central_only scalable_images=" << geometry.size()
                          << " calibration_groups=" << scalable_group_ids.size()
                          << " action=keep_initial seed=2391\n";
    return finish(result, "PROJECTION_NOT_FISHEYE");
  }
  if (fisheye && !centralRelativePoseBackendAvailable()) {
    return finish(result, "FULL_SPHERE_BACKEND_UNAVAILABLE");
  }

  result.shadow_camera_cap = static_cast<std::int32_t>(config.maximum_shadow_cameras);
  std::vector<double> scales = focal_scales;
  std::sort(scales.begin(), scales.end());
  scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
  if (scales.size() < 3U || k1_values.empty() || k2_values.empty() || k3_values.empty() || k4_values.empty()) {
    return finish(result, "INSUFFICIENT_CALIBRATION_CANDIDATES");
  }

  const std::vector<PairwiseMatches> no_pairs;
  const std::vector<PairwiseMatches>& baseline_pairs = seed_image_a < 0 ? no_pairs : pair_support;
  StandaloneQualitySeedResult baseline_seed;
  initializeStandaloneQualitySeed(baseline_seed, geometry, tracks, covisibility, baseline_pairs, keypoints,
                                  adapters.pinhole_by_image, frame_calibrations, image_sizes, seed_image_a,
                                  seed_image_b, 50, 20, 1, true);
  if (!baseline_seed.success) {
    const std::string reason = "BASELINE_SEED_FAILED:" + baseline_seed.failure_reason;
    return finish(result, reason.c_str());
  }

  result.shadow_domain_image_ids =
      denseConnectedShadowImagesImpl(sorted_image_ids, scalable_images, covisibility, config.maximum_shadow_cameras,
                                     {baseline_seed.image_a, baseline_seed.image_b});
  result.shadow_domain_ordered_hash = hashImageIdSequence(result.shadow_domain_image_ids);
  if (result.shadow_domain_image_ids.size() < 2U) {
    return finish(result, "DENSE_SHADOW_HAS_FEWER_THAN_TWO_CAMERAS");
  }
  std::vector<std::int32_t> third_images;
  if (config.pair_geometry_diagnostics) {
    third_images = strongestCycleThirdImages(baseline_seed.image_a, baseline_seed.image_b,
                                             result.shadow_domain_image_ids, covisibility);
  }

  const std::vector<CalibrationGroupScoutTrial> trials =
      buildCalibrationScoutTrials(scales, k1_values, k2_values, k3_values, k4_values);
  result.candidates.assign(trials.size(), CalibrationGroupScoutCandidate{});
  std::vector<StandaloneQualitySeedResult> trial_seeds(trials.size());
  std::vector<std::optional<ScoutTrialState>> candidate_states(trials.size());

  CalibrationGroupScoutTrialContext context;
  context.trials = &trials;
  context.result = &result;
  context.trial_seeds = &trial_seeds;
  context.candidate_states = &candidate_states;
  context.config = &config;
  context.sorted_image_ids = &sorted_image_ids;
  context.tracks = &tracks;
  context.covisibility = &covisibility;
  context.pair_support = &pair_support;
  context.baseline_pair_support = &baseline_pairs;
  context.keypoints = &keypoints;
  context.image_sizes = &image_sizes;
  context.calibration_state = &calibration_state;
  context.pinhole_by_image = &adapters.pinhole_by_image;
  context.frame_calibrations = &frame_calibrations;
  context.geometry_image_ids = &geometry;
  context.scalable_group_ids = &scalable_group_ids;
  context.baseline_seed = &baseline_seed;
  context.third_images = &third_images;
  context.fisheye_group = fisheye;
  context.maximum_independent_probe_cameras = maximum_independent_probe_cameras;
  context.camera_insertion_mode = camera_insertion_mode;

  result.coarse_candidate_workers = runBoundedIndexedOpenMpJobs(
      trials.size(), config.coarse_candidate_workers,
      [&](std::uint64_t index) { runCalibrationGroupScoutCoarseTrial(context, index); });
  result.coarse_inner_threads = 1;
  result.clean_replay_thread_budget = clean ? config.clean_replay_total_thread_budget : 0;
  runBoundedIndexedOpenMpJobs(trials.size(), result.coarse_candidate_workers,
                              [&](std::uint64_t index) { runCalibrationGroupScoutMicroShadowJobs(context, index); });

  const auto baseline =
      std::find_if(result.candidates.begin(), result.candidates.end(),
                   [](const CalibrationGroupScoutCandidate& candidate) { return candidate.baseline; });
  RASSERT(baseline != result.candidates.end(), 0x4f82c1d6a09b3e75ULL);
  const CalibrationGroupScoutCandidate baseline_candidate = *baseline;
  const std::int32_t baseline_id = baseline_candidate.candidate_id;

  std::vector<std::int32_t> eligible;
  for (const CalibrationGroupScoutCandidate& candidate : result.candidates) {
    if (isSelectionEligible(candidate, baseline_candidate)) {
      eligible.push_back(candidate.candidate_id);
    }
  }
  const std::vector<std::int32_t> shortlist = growthOrdered(result, eligible);

  const std::vector<std::int32_t> finalists = selectDenseFinalists(result, shortlist, baseline_id, config);

  const auto [dense_workers, dense_threads_per_finalist] = planDenseFinalistThreads(
      config.dense_total_thread_budget, static_cast<std::int32_t>(finalists.size()));
  RASSERT(dense_workers >= 1 && dense_threads_per_finalist >= 1, 0x1d6e9a42b7c3f058ULL, dense_workers,
          dense_threads_per_finalist);
  result.dense_workers = dense_workers;
  result.dense_threads_per_finalist = dense_threads_per_finalist;
  {
    std::atomic<std::size_t> next{0};
    base::parallel::ExceptionDispatcher dispatcher;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(dense_workers));
    for (std::int32_t w = 0; w < dense_workers; ++w) {
      workers.emplace_back(
          [&] { runCalibrationGroupScoutDenseShadowWorker(context, finalists, next, dispatcher); });
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    dispatcher.rethrowIfFailed();
  }

  std::vector<std::int32_t> dense_ids;
  for (const CalibrationGroupScoutCandidate& candidate : result.candidates) {
    if (candidate.unified_dense_shortlisted && isSelectionEligible(candidate, baseline_candidate)) {
      dense_ids.push_back(candidate.candidate_id);
    }
  }
  const std::vector<std::int32_t> dense_order = growthOrdered(result, dense_ids);
  const std::int32_t leader_id = dense_order.empty() ? baseline_id : dense_order.front();
  result.candidates[static_cast<std::size_t>(leader_id)].coarse_winner = true;
  if (config.refine_dense_leader && !dense_order.empty()) {
    refineCalibrationScoutCandidate(context, leader_id, 0);
  }

  const double smallest_scale = scales.front();
  const double largest_scale = scales.back();
  const CalibrationGroupScoutCandidate& baseline_after = result.candidates[static_cast<std::size_t>(baseline_id)];
  const std::int32_t validated_floor =
      static_cast<std::int32_t>(std::floor(0.8 * static_cast<double>(baseline_after.seed_validated_points)));
  std::vector<std::int32_t> ranked;
  for (CalibrationGroupScoutCandidate& candidate : result.candidates) {
    candidate.focal_boundary = !candidate.baseline && (std::abs(candidate.scale - smallest_scale) <= kScaleTolerance ||
                                                       std::abs(candidate.scale - largest_scale) <= kScaleTolerance);
    const bool p95_valid = std::isfinite(candidate.shadow_p95_px) && candidate.shadow_p95_px >= 0.0;
    candidate.selection_eligible =
        p95_valid && (candidate.baseline || (candidate.seed_success && candidate.shadow_evaluated &&
                                             candidate.seed_validated_points >= validated_floor));
    if (candidate.selection_eligible) {
      ranked.push_back(candidate.candidate_id);
    }
  }
  const std::vector<std::int32_t> ranking = growthOrdered(result, ranked);
  for (std::size_t rank = 0; rank < ranking.size(); ++rank) {
    result.candidates[static_cast<std::size_t>(ranking[rank])].selection_rank = static_cast<std::int32_t>(rank);
  }

  std::vector<std::int32_t> authorized;
  for (const std::int32_t id : dense_order) {
    if (result.candidates[static_cast<std::size_t>(id)].transfer_authorized) {
      authorized.push_back(id);
    }
  }
  std::stable_sort(authorized.begin(), authorized.end(), [&](std::int32_t a, std::int32_t b) {
    const CalibrationGroupScoutCandidate& ca = result.candidates[static_cast<std::size_t>(a)];
    const CalibrationGroupScoutCandidate& cb = result.candidates[static_cast<std::size_t>(b)];
    if (ca.quality_after.reliable_points_20px != cb.quality_after.reliable_points_20px) {
      return ca.quality_after.reliable_points_20px > cb.quality_after.reliable_points_20px;
    }
    if (p95Before(ca.quality_after.p95_px, cb.quality_after.p95_px)) {
      return true;
    }
    if (p95Before(cb.quality_after.p95_px, ca.quality_after.p95_px)) {
      return false;
    }
    return a < b;
  });
  const std::int32_t selected_id = authorized.empty() ? baseline_id : authorized.front();
  CalibrationGroupScoutCandidate& selected = result.candidates[static_cast<std::size_t>(selected_id)];
  selected.selected = true;
  result.selected_candidate_id = selected_id;
  result.selected_scale = selected.scale;
  result.selected_k1 = selected.k1;
  result.selected_k2 = selected.k2;
  result.selected_k3 = selected.k3;
  result.selected_k4 = selected.k4;
  result.selected_seed_image_a = selected.seed_a;
  result.selected_seed_image_b = selected.seed_b;
  result.selected_shadow_cameras = selected.shadow_cameras;
  result.selected_shadow_reliable_points_20px = selected.shadow_reliable_points_20px;
  result.selected_shadow_p95_px = selected.shadow_p95_px;
  RASSERT(selected.candidate_id >= 0 && static_cast<std::size_t>(selected.candidate_id) < candidate_states.size() &&
              candidate_states[static_cast<std::size_t>(selected.candidate_id)].has_value(),
          0x92a7d0e5c4b18f3bULL, selected.candidate_id);
  result.selected_calibration_state =
      selected.transfer_authorized ? selected.refined_calibration_state
                                   : candidate_states[static_cast<std::size_t>(selected_id)]->calibration_state;

  result.accepted = !selected.baseline && !selected.focal_boundary && selected.transfer_authorized;
  if (selected.baseline) {
    const CalibrationGroupScoutCandidate& leader = result.candidates[static_cast<std::size_t>(leader_id)];
    if (!leader.baseline && leader.shortlisted) {
      const std::string reason = "CALIBRATION_SCOUT_TRANSFER_REJECTED:" + leader.transfer_reason;
      return finish(result, reason.c_str());
    }
    return finish(result, "NO_CANDIDATE_IMPROVED_GROWTH_SHADOW");
  }
  if (selected.focal_boundary) {
    return finish(result, "BOUNDARY_FOCAL_CANDIDATE_SELECTED");
  }
  return finish(result, "DENSE_SHADOW_REFINEMENT_GAIN_ACCEPTED");
}

}  // namespace halvestra::algorithms::sfm

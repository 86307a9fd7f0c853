#include "algorithms/sfm/insertion/camera_insertion_selection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/insertion/indexed_candidate_jobs.h"
#include "algorithms/sfm/tracks/track_moment_directory.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

const CameraInsertionBundleProposal& selectedProposal(const CameraInsertionCandidate& candidate) {
  const auto proposal_index = static_cast<std::size_t>(candidate.bundle.bundle_selected);
  RASSERT(proposal_index < candidate.bundle.proposals.size(), 0x2f7c0a9e4d1b6853ULL, proposal_index,
          candidate.bundle.proposals.size());
  return candidate.bundle.proposals[proposal_index];
}

// a < b with values within 1e-12 counting as equal.
int compareWithTolerance(double a, double b) {
  if (std::abs(a - b) <= 1e-12) {
    return 0;
  }
  return a < b ? -1 : 1;
}

void validateConfig(const CameraInsertionSelectionConfig& config) {
  // clang-format off
  RASSERT(config.total_thread_budget >= 1U && config.ba_total_thread_budget >= 1U && config.maximum_ba_solver_threads >= 1 && config.maximum_initializer_candidates > 0 && config.maximum_shortlisted_candidates > 0 && config.maximum_initializer_candidates >= config.maximum_shortlisted_candidates && config.primary_initializer_candidate_count > 0 && (!config.adaptive_bundle.enabled || (config.adaptive_bundle.minimum_factor_observations > 0U && config.adaptive_bundle.minimum_existing_points > 0)) && std::isfinite( config.maximum_shortlisted_candidate_cost_ratio) && config.maximum_shortlisted_candidate_cost_ratio >= 1.0 && std::isfinite( config.minimum_primary_baseline_expansion_ratio) && config.minimum_primary_baseline_expansion_ratio > 1.0,
          0x61d8e2b0a7c43f95ULL, config.total_thread_budget, config.ba_total_thread_budget,
          config.maximum_ba_solver_threads, config.maximum_initializer_candidates,
          config.maximum_shortlisted_candidates);
  // clang-format on
}

}  // namespace

double terminalGrossCostLimit(const CameraInsertionSelectionConfig& config) {
  return 2.0 * config.bundle.huber_delta_px * config.bundle.maximum_residual_median_px;
}

std::int64_t chooseConfirmedInsertionCandidate(std::vector<CameraInsertionCandidate>& candidates,
                                               const CameraInsertionSelectionConfig& config) {
  const double gross_limit = terminalGrossCostLimit(config);
  const std::int32_t min_corr = config.initializer.min_corr;
  const std::int32_t min_pair = config.initializer.min_pair_correspondences;
  std::vector<std::size_t> remaining;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    CameraInsertionCandidate& candidate = candidates[i];
    if (candidate.bundle.bundle_selected < 0) {
      continue;
    }
    const CameraInsertionBundleProposal& proposal = selectedProposal(candidate);
    if (!candidate.gross_unsupported_rejected && proposal.robust_cost_per_valid > gross_limit &&
        ((candidate.future_tracks == 0 && proposal.accepted_network_inliers == 0) ||
         proposal.accepted_network_inliers < min_corr)) {
      candidate.gross_unsupported_rejected = true;
    }
    if (!candidate.gross_unsupported_rejected) {
      remaining.push_back(i);
    }
  }

  // The reference: the strictly cheapest remaining candidate, the first on ties.
  double best_cost = std::numeric_limits<double>::infinity();
  std::int32_t best_future_tracks = 0;
  double best_baseline = -1.0;
  double best_network_cost = -1.0;
  bool have_reference = false;
  for (const std::size_t i : remaining) {
    const CameraInsertionBundleProposal& proposal = selectedProposal(candidates[i]);
    if (!have_reference || proposal.robust_cost_per_valid < best_cost) {
      have_reference = true;
      best_cost = proposal.robust_cost_per_valid;
      best_future_tracks = candidates[i].future_tracks;
      best_baseline = proposal.candidate_baseline_median;
      best_network_cost = proposal.accepted_network_truncated_cost;
    }
  }

  std::int64_t winner = -1;
  const auto ranks_before = [&candidates](std::size_t a, std::size_t b) {
    const CameraInsertionCandidate& x = candidates[a];
    const CameraInsertionCandidate& y = candidates[b];
    RASSERT(x.bundle_shortlist_rank >= 0 && y.bundle_shortlist_rank >= 0, 0x0c5e8b3f7a2d6149ULL,
            x.bundle_shortlist_rank, y.bundle_shortlist_rank);
    if (x.bundle_shortlist_rank != y.bundle_shortlist_rank) {
      return x.bundle_shortlist_rank < y.bundle_shortlist_rank;
    }
    const CameraInsertionBundleProposal& p = selectedProposal(x);
    const CameraInsertionBundleProposal& q = selectedProposal(y);
    if (p.valid != q.valid) {
      return p.valid > q.valid;
    }
    if (const int cost = compareWithTolerance(p.robust_cost_per_valid, q.robust_cost_per_valid); cost != 0) {
      return cost < 0;
    }
    if (const int information = compareWithTolerance(p.weakest_information, q.weakest_information); information != 0) {
      return information > 0;
    }
    return x.image_id < y.image_id;
  };
  for (const std::size_t i : remaining) {
    const CameraInsertionCandidate& candidate = candidates[i];
    const CameraInsertionBundleProposal& proposal = selectedProposal(candidate);
    const double cost = proposal.robust_cost_per_valid;
    const double network_cost = proposal.accepted_network_truncated_cost;
    const double baseline = proposal.candidate_baseline_median;
    const bool within_tolerance = cost <= best_cost * config.maximum_shortlisted_candidate_cost_ratio + 1e-12;
    const bool network_not_worse = !(best_network_cost >= 0.0 && network_cost >= 0.0 &&
                                     network_cost > best_network_cost + 1e-12);
    const bool more_future = candidate.future_tracks >= min_pair && best_future_tracks < min_pair;
    const bool wider_baseline =
        best_baseline > 0.0 && baseline > best_baseline * config.minimum_primary_baseline_expansion_ratio;
    if (!(within_tolerance || network_not_worse || more_future || wider_baseline)) {
      continue;
    }
    if (winner < 0 || ranks_before(i, static_cast<std::size_t>(winner))) {
      winner = static_cast<std::int64_t>(i);
    }
  }
  return winner;
}

CameraInsertionSelectionResult selectAndRefineCameraInsertion(
    const std::vector<std::int32_t>& candidate_image_ids, const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<TriangulatedPoint>& existing_points, const std::vector<Track>& tracks,
    const SfmKeypointMap& keypoint_store, const CameraInsertionCalibrationState& calibration_state,
    const CameraInsertionSelectionConfig& config, const TrackObservationIndex* track_observation_index,
    CameraInsertionTrackExclusion track_exclusion_mask) {
  validateConfig(config);
  CameraInsertionSelectionResult result;
  result.total_thread_budget = config.total_thread_budget;
  result.ba_total_thread_budget = config.ba_total_thread_budget;
  result.maximum_ba_solver_threads = config.maximum_ba_solver_threads;
  result.adaptive_bundle = config.adaptive_bundle;

  std::vector<std::int32_t> ids = candidate_image_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const Clock::time_point t0 = Clock::now();
  std::vector<CameraInsertionCandidate>& candidates = result.candidates;
  candidates.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    candidates[i].image_id = ids[i];
  }

  // The moments of a time series, in the form the cheap stage and the evidence jobs read.
  InsertionTrackMoments moments;
  const TrackMomentDirectory* directory = config.temporal_evidence.track_moments.get();
  const bool temporal = directory != nullptr && directory->originalIdExtent() != 0U;
  if (temporal) {
    // clang-format off
    RASSERT(!temporal || (config.temporal_evidence.moment_count >= 2 && config.temporal_evidence.track_moments->momentCount() == config.temporal_evidence.moment_count),
            0x4b2e9d7c0f1a8356ULL, config.temporal_evidence.moment_count);
    // clang-format on
    moments.moment_count = config.temporal_evidence.moment_count;
    moments.original_id_extent = directory->originalIdExtent();
    moments.moment_for_track = [directory](std::uint64_t track_id) {
      return directory->momentForTrack(static_cast<std::size_t>(track_id));
    };
  }

  // Cheap evidence over every track.
  CheapEvidenceStageConfig cheap_config;
  cheap_config.dense_image_lookup = config.dense_cheap_evidence_image_lookup;
  cheap_config.verify_dense_image_lookup = config.verify_dense_cheap_evidence_image_lookup;
  cheap_config.bitset_connectivity = config.bitset_cheap_evidence_connectivity;
  cheap_config.verify_bitset_connectivity = config.verify_bitset_cheap_evidence_connectivity;
  cheap_config.cheap_evidence_workers = config.cheap_evidence_workers;
  cheap_config.total_thread_budget = config.total_thread_budget;
  cheap_config.moments = temporal ? &moments : nullptr;
  const Clock::time_point t1 = Clock::now();
  const CheapEvidenceStageResult cheap =
      runCheapEvidenceStage(ids, registered_cameras, existing_points, tracks, track_exclusion_mask, cheap_config);
  result.cheap_image_lookup_slots = cheap.image_lookup_slots;
  result.bitset_connectivity = cheap.bitset_connectivity;
  result.cheap_evidence_workers = cheap.workers;
  result.cheap_min_worker_seconds = cheap.min_worker_seconds;
  result.cheap_max_worker_seconds = cheap.max_worker_seconds;
  const std::vector<CheapEvidenceScore>& scores = cheap.merged.scores;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    RASSERT(i < scores.size() && i < cheap.merged.future.size(), 0x93a1f6c2e8d05b47ULL, i, scores.size());
    candidates[i].evidence_moment_id = temporal ? cheap.evidence_moment_ids.at(i) : -1;
    candidates[i].future_cameras = static_cast<std::int32_t>(
        std::min<std::uint64_t>(cheap.merged.future[i].size(), std::numeric_limits<std::int32_t>::max()));
    candidates[i].future_tracks = scores[i].future_tracks;
    candidates[i].future_observations = scores[i].future_observations;
  }
  std::vector<std::size_t> cheap_order(candidates.size());
  std::iota(cheap_order.begin(), cheap_order.end(), 0U);
  std::sort(cheap_order.begin(), cheap_order.end(),
            [&](std::size_t a, std::size_t b) { return cheapEvidenceOrder(a, b, candidates, scores); });
  const std::size_t evidence_job_count =
      std::min(2U * static_cast<std::size_t>(config.maximum_initializer_candidates), candidates.size());
  const std::vector<std::size_t> evidence_jobs(cheap_order.begin(),
                                               cheap_order.begin() + static_cast<std::ptrdiff_t>(evidence_job_count));
  const Clock::time_point t2 = Clock::now();

  // Full evidence of the best by cheap score.
  const PointIndex point_index = buildPointIndex(existing_points);
  RASSERT(point_index.size() == existing_points.size(), 0x5c7d1a0e9b3f2468ULL, point_index.size(),
          existing_points.size());
  const Clock::time_point t3 = Clock::now();
  result.evidence_workers = std::min<std::uint64_t>(evidence_jobs.size(), config.total_thread_budget);
  CameraInsertionEvidenceJobInputs evidence_inputs;
  evidence_inputs.registered = &registered_cameras;
  evidence_inputs.existing_points = &existing_points;
  evidence_inputs.tracks = &tracks;
  evidence_inputs.keypoints = &keypoint_store;
  evidence_inputs.calibrations = &calibration_state;
  evidence_inputs.track_observation_index = track_observation_index;
  evidence_inputs.point_index = &point_index;
  evidence_inputs.exclusion = track_exclusion_mask;
  evidence_inputs.moments = temporal ? &moments : nullptr;
  runIndexedCandidateJobs(evidence_jobs.size(), config.total_thread_budget, [&](std::uint64_t job) {
    runEvidenceJob(job, evidence_jobs, evidence_inputs, candidates);
  });
  result.evidence_screened_candidates = static_cast<std::int32_t>(evidence_jobs.size());
  result.valid_evidence_candidates = static_cast<std::int32_t>(
      std::count_if(evidence_jobs.begin(), evidence_jobs.end(),
                    [&candidates](std::size_t index) { return candidates[index].evidence.valid; }));
  const Clock::time_point t4 = Clock::now();
  result.evidence_seconds = secondsBetween(t0, t4);
  result.evidence_index_seconds = secondsBetween(t0, t1) + secondsBetween(t2, t3);
  result.evidence_cheap_score_seconds = secondsBetween(t1, t2);
  result.evidence_full_build_seconds = secondsBetween(t3, t4);

  // Initializer screen in evidence order.
  std::vector<std::size_t> evidence_order(candidates.size());
  std::iota(evidence_order.begin(), evidence_order.end(), 0U);
  std::sort(evidence_order.begin(), evidence_order.end(),
            [&candidates](std::size_t a, std::size_t b) { return evidenceOrder(a, b, candidates); });
  const Clock::time_point initializer_start = Clock::now();
  std::vector<std::size_t> screened;
  for (const std::size_t index : evidence_order) {
    if (screened.size() >= static_cast<std::size_t>(config.maximum_initializer_candidates)) {
      break;
    }
    if (candidates[index].evidence.valid) {
      candidates[index].initializer_screened = true;
      candidates[index].initializer_screen_rank = static_cast<std::int32_t>(screened.size());
      screened.push_back(index);
    }
  }
  const InitializerPhaseBudget initializer_budget =
      initializerPhaseBudget(screened.size(), config.total_thread_budget, config.initializer);
  result.initializer_workers = initializer_budget.workers;
  CameraInsertionInitializerConfig initializer_config = config.initializer;
  initializer_config.maximum_metric_pnp_workers = initializer_budget.maximum_metric_pnp_workers;
  initializer_config.maximum_bearing_edge_workers = initializer_budget.maximum_bearing_edge_workers;
  runIndexedCandidateJobs(screened.size(), config.total_thread_budget, [&](std::uint64_t job) {
    runInitializerJob(job, screened, registered_cameras, calibration_state, initializer_config, candidates);
  });
  result.initializer_candidates = static_cast<std::int32_t>(screened.size());
  result.initializer_seconds = secondsBetween(initializer_start, Clock::now());

  // Bundle shortlist: the non-dominated diversity rank.
  const CameraInsertionShortlistLimits limits{config.maximum_initializer_candidates,
                                              config.maximum_shortlisted_candidates,
                                              config.primary_initializer_candidate_count};
  std::vector<std::size_t> shortlist;
  pickBestBearingCandidate(shortlist, limits, candidates);
  pickBestMetricPnpCandidate(shortlist, limits, candidates);
  fillShortlistInEvidenceOrder(shortlist, limits, candidates);

  // Adaptive cut to the primary.
  result.candidates_before_adaptive = static_cast<std::int32_t>(shortlist.size());
  if (!shortlist.empty()) {
    const CameraInsertionEvidence& primary = candidates[shortlist.front()].evidence;
    result.primary_existing_points = primary.existing_points;
    constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    for (const CameraInsertionEvidenceTrack& track : primary.tracks) {
      RASSERT(track.anchors.size() < maximum &&
                  result.adaptive_primary_factor_observations <= maximum - track.anchors.size() - 1U,
              0x8e0b4c7f2a9d1635ULL, track.anchors.size(), result.adaptive_primary_factor_observations);
      result.adaptive_primary_factor_observations += track.anchors.size() + 1U;
    }
    if (config.adaptive_bundle.enabled && shortlist.size() >= 2U &&
        result.adaptive_primary_factor_observations >= config.adaptive_bundle.minimum_factor_observations &&
        result.primary_existing_points >= config.adaptive_bundle.minimum_existing_points) {
      shortlist.resize(1);
      result.adaptive_applied = true;
    }
  }

  // Bundle proposals of the shortlist.
  const Clock::time_point bundle_start = Clock::now();
  for (std::size_t rank = 0; rank < shortlist.size(); ++rank) {
    candidates[shortlist[rank]].bundle_shortlisted = true;
    candidates[shortlist[rank]].bundle_shortlist_rank = static_cast<std::int32_t>(rank);
  }
  result.bundle_worker_count =
      std::min<std::uint64_t>({shortlist.size(), config.total_thread_budget, config.ba_total_thread_budget});
  if (!shortlist.empty()) {
    RASSERT(result.bundle_worker_count >= 1U, 0x17f3d9b5e0c2a864ULL, result.bundle_worker_count);
    const BundlePhaseBudget bundle_budget = bundlePhaseBudget(shortlist.size(), config.total_thread_budget,
                                                              config.ba_total_thread_budget,
                                                              config.maximum_ba_solver_threads);
    result.bundle_solver_threads_per_job = bundle_budget.solver_threads_per_job;
    RASSERT(result.bundle_solver_threads_per_job >= 1, 0x2d6a8f1c4e7b0953ULL, result.bundle_solver_threads_per_job);
    const CameraInsertionRefineCall refine =
        makeCameraInsertionRefineCall(registered_cameras, calibration_state, config.bundle);
    runIndexedCandidateJobs(shortlist.size(), result.bundle_worker_count, [&](std::uint64_t job) {
      runBundleJob(job, shortlist, bundle_budget, config.total_thread_budget, config.ba_total_thread_budget, refine,
                   candidates);
    });
  }
  result.bundle_candidates = static_cast<std::int32_t>(shortlist.size());
  result.bundle_seconds = secondsBetween(bundle_start, Clock::now());

  // Final choice.
  const std::int64_t winner = chooseConfirmedInsertionCandidate(candidates, config);
  if (winner >= 0) {
    const CameraInsertionCandidate& chosen = candidates[static_cast<std::size_t>(winner)];
    const CameraInsertionBundleProposal& proposal = selectedProposal(chosen);
    result.image_id = chosen.image_id;
    result.pose = proposal.optimized_pose;
    result.points = proposal.committable_points;
  }
  result.success = result.image_id >= 0;
  result.reason = result.success ? "NON_DOMINATED_DIVERSITY_RANK_WITH_CONFIRMED_COST_OVERRIDE"
                                 : "NO_ADMISSIBLE_SHORTLISTED_CAMERA_INSERTION";
  return result;
}

}  // namespace halvestra::algorithms::sfm

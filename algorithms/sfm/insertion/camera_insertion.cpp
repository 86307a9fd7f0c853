#include "algorithms/sfm/insertion/camera_insertion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <tuple>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/insertion/indexed_candidate_jobs.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const CameraInsertionInitializer* firstInitializerOfKind(const CameraInsertionCandidate& candidate,
                                                         CameraInsertionInitializerKind kind) {
  for (const CameraInsertionInitializer& initializer : candidate.initializers) {
    if (initializer.kind == static_cast<std::int32_t>(kind)) {
      return &initializer;
    }
  }
  return nullptr;
}

bool listed(const std::vector<std::size_t>& shortlist, std::size_t candidate) {
  return std::find(shortlist.begin(), shortlist.end(), candidate) != shortlist.end();
}

bool full(const std::vector<std::size_t>& shortlist, const CameraInsertionShortlistLimits& limits) {
  return shortlist.size() >= static_cast<std::size_t>(std::max(0, limits.maximum_shortlisted_candidates));
}

double finiteOrInfinity(double value) {
  return std::isfinite(value) ? value : std::numeric_limits<double>::infinity();
}

}  // namespace

// --- Orderings ---------------------------------------------------------------------------------------------

bool cheapEvidenceOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates,
                        const std::vector<CheapEvidenceScore>& scores) {
  RASSERT(a < candidates.size() && b < candidates.size() && a < scores.size() && b < scores.size(),
          0x7b5e2f0c9a1d4386ULL, a, b);
  const CheapEvidenceScore& x = scores[a];
  const CheapEvidenceScore& y = scores[b];
  if (x.existing_points != y.existing_points) {
    return x.existing_points > y.existing_points;
  }
  if (x.tracks != y.tracks) {
    return x.tracks > y.tracks;
  }
  if (x.registered_observations != y.registered_observations) {
    return x.registered_observations > y.registered_observations;
  }
  return candidates[a].image_id < candidates[b].image_id;
}

bool evidenceOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates) {
  RASSERT(a < candidates.size() && b < candidates.size(), 0x1c9a47e3d0f25b68ULL, a, b);
  const CameraInsertionEvidence& x = candidates[a].evidence;
  const CameraInsertionEvidence& y = candidates[b].evidence;
  if (x.valid != y.valid) {
    return x.valid;
  }
  if (x.existing_points != y.existing_points) {
    return x.existing_points > y.existing_points;
  }
  if (x.tracks.size() != y.tracks.size()) {
    return x.tracks.size() > y.tracks.size();
  }
  if (x.grid_cells != y.grid_cells) {
    return x.grid_cells > y.grid_cells;
  }
  if (x.anchor_images != y.anchor_images) {
    return x.anchor_images > y.anchor_images;
  }
  return candidates[a].image_id < candidates[b].image_id;
}

bool bearingCandidateOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates) {
  RASSERT(a < candidates.size() && b < candidates.size(), 0x8d03e6b4f2a917c5ULL, a, b);
  const CameraInsertionInitializer* lhs =
      firstInitializerOfKind(candidates[a], CameraInsertionInitializerKind::MultiEdgeBearing);
  const CameraInsertionInitializer* rhs =
      firstInitializerOfKind(candidates[b], CameraInsertionInitializerKind::MultiEdgeBearing);
  RASSERT(lhs != nullptr && rhs != nullptr, 0x3fa6c1d8e07b2954ULL, a, b);
  const std::int64_t left_share = static_cast<std::int64_t>(lhs->rotation_cluster) * rhs->anchors;
  const std::int64_t right_share = static_cast<std::int64_t>(rhs->rotation_cluster) * lhs->anchors;
  if (left_share != right_share) {
    return left_share > right_share;
  }
  if (lhs->rotation_cluster != rhs->rotation_cluster) {
    return lhs->rotation_cluster > rhs->rotation_cluster;
  }
  if (lhs->support != rhs->support) {
    return lhs->support > rhs->support;
  }
  const double left_p95 = finiteOrInfinity(lhs->line_p95);
  const double right_p95 = finiteOrInfinity(rhs->line_p95);
  if (left_p95 != right_p95) {
    return left_p95 < right_p95;
  }
  return evidenceOrder(a, b, candidates);
}

bool metricPnpCandidateOrder(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates) {
  RASSERT(a < candidates.size() && b < candidates.size(), 0x5e18b9a3c6d0f247ULL, a, b);
  const CameraInsertionInitializer* lhs = firstInitializerOfKind(candidates[a], CameraInsertionInitializerKind::MetricPnp);
  const CameraInsertionInitializer* rhs = firstInitializerOfKind(candidates[b], CameraInsertionInitializerKind::MetricPnp);
  RASSERT(lhs != nullptr && rhs != nullptr, 0xc42d7f1e8b3a6905ULL, a, b);
  if (lhs->support != rhs->support) {
    return lhs->support > rhs->support;
  }
  if (lhs->input_tracks != rhs->input_tracks) {
    return lhs->input_tracks > rhs->input_tracks;
  }
  return evidenceOrder(a, b, candidates);
}

namespace {

// Appends the candidate that ranks first among those not yet listed that pass the filter, if any.
template <class Filter, class Less>
bool appendBestCandidate(std::vector<std::size_t>& shortlist, const std::vector<CameraInsertionCandidate>& candidates,
                         const Filter& eligible, const Less& ranks_before) {
  bool found = false;
  std::size_t best = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].initializer_screened || listed(shortlist, i) || !eligible(candidates[i])) {
      continue;
    }
    if (!found || ranks_before(i, best)) {
      best = i;
      found = true;
    }
  }
  if (found) {
    shortlist.push_back(best);
  }
  return found;
}

}  // namespace

void pickBestBearingCandidate(std::vector<std::size_t>& shortlist, const CameraInsertionShortlistLimits& limits,
                              const std::vector<CameraInsertionCandidate>& candidates) {
  if (full(shortlist, limits)) {
    return;
  }
  const std::int32_t rank_limit =
      std::min(limits.maximum_initializer_candidates, limits.primary_initializer_candidate_count);
  appendBestCandidate(
      shortlist, candidates,
      [rank_limit](const CameraInsertionCandidate& candidate) {
        const CameraInsertionInitializer* bearing =
            firstInitializerOfKind(candidate, CameraInsertionInitializerKind::MultiEdgeBearing);
        return candidate.initializer_screen_rank >= 0 && candidate.initializer_screen_rank < rank_limit &&
               bearing != nullptr && bearing->available && bearing->anchors > 0;
      },
      [&candidates](std::size_t a, std::size_t b) { return bearingCandidateOrder(a, b, candidates); });
}

void pickBestMetricPnpCandidate(std::vector<std::size_t>& shortlist, const CameraInsertionShortlistLimits& limits,
                                const std::vector<CameraInsertionCandidate>& candidates) {
  if (full(shortlist, limits)) {
    return;
  }
  appendBestCandidate(
      shortlist, candidates,
      [](const CameraInsertionCandidate& candidate) {
        const CameraInsertionInitializer* pnp =
            firstInitializerOfKind(candidate, CameraInsertionInitializerKind::MetricPnp);
        return pnp != nullptr && pnp->available;
      },
      [&candidates](std::size_t a, std::size_t b) { return metricPnpCandidateOrder(a, b, candidates); });
}

void fillShortlistInEvidenceOrder(std::vector<std::size_t>& shortlist, const CameraInsertionShortlistLimits& limits,
                                  const std::vector<CameraInsertionCandidate>& candidates) {
  const auto any_available = [](const CameraInsertionCandidate& candidate) {
    return std::any_of(candidate.initializers.begin(), candidate.initializers.end(),
                       [](const CameraInsertionInitializer& initializer) { return initializer.available; });
  };
  const auto ranks_before = [&candidates](std::size_t a, std::size_t b) { return evidenceOrder(a, b, candidates); };
  while (!full(shortlist, limits) && appendBestCandidate(shortlist, candidates, any_available, ranks_before)) {
  }
}

bool anchorCameraOrder(std::int32_t a, std::int32_t b, const std::unordered_map<std::int32_t, std::int64_t>& counts) {
  const std::int64_t left = counts.at(a);
  const std::int64_t right = counts.at(b);
  if (left != right) {
    return left > right;
  }
  return a < b;
}

// --- Budgets -----------------------------------------------------------------------------------------------

std::uint64_t cheapEvidenceWorkerCount(std::uint64_t requested, std::uint64_t total_thread_budget,
                                       std::uint64_t track_count, std::uint64_t candidate_count) {
  RASSERT(requested >= 1U && total_thread_budget >= 1U, 0x96f3a0c2d5e81b47ULL, requested, total_thread_budget);
  if (candidate_count == 0U) {
    return 1U;
  }
  return std::min({requested, total_thread_budget, std::max<std::uint64_t>(1U, track_count)});
}

InitializerPhaseBudget initializerPhaseBudget(std::uint64_t jobs, std::uint64_t total_thread_budget,
                                              const CameraInsertionInitializerConfig& config) {
  RASSERT(total_thread_budget >= 1U, 0x0d7b4e9f3c2a6158ULL, total_thread_budget);
  InitializerPhaseBudget budget;
  budget.workers = std::min(jobs, total_thread_budget);
  budget.maximum_metric_pnp_workers = config.maximum_metric_pnp_workers;
  budget.maximum_bearing_edge_workers = config.maximum_bearing_edge_workers;
  if (budget.workers > 0U) {
    const std::uint64_t share = std::max<std::uint64_t>(1U, total_thread_budget / budget.workers);
    const auto capped_share =
        static_cast<std::int32_t>(std::min<std::uint64_t>(share, std::numeric_limits<std::int32_t>::max()));
    budget.maximum_bearing_edge_workers = std::min(std::max(1, config.maximum_bearing_anchors), capped_share);
    budget.maximum_metric_pnp_workers = std::min(config.maximum_metric_pnp_workers, capped_share);
  }
  return budget;
}

BundlePhaseBudget bundlePhaseBudget(std::uint64_t jobs, std::uint64_t total_thread_budget,
                                    std::uint64_t ba_total_thread_budget, std::int32_t maximum_ba_solver_threads) {
  BundlePhaseBudget budget;
  budget.workers = std::min({jobs, total_thread_budget, ba_total_thread_budget});
  RASSERT(budget.workers >= 1U, 0xa2c85f17e94b3d06ULL, jobs, total_thread_budget, ba_total_thread_budget);
  const std::uint64_t per_job =
      std::max<std::uint64_t>(1U, std::min(total_thread_budget, ba_total_thread_budget) / budget.workers);
  const std::int64_t threads =
      std::min<std::int64_t>(maximum_ba_solver_threads, static_cast<std::int64_t>(
                                                            std::min<std::uint64_t>(per_job, std::numeric_limits<std::int32_t>::max())));
  budget.solver_threads_per_job = static_cast<std::int32_t>(threads);
  RASSERT(budget.solver_threads_per_job >= 1, 0x64e1b0d93a7c2f85ULL, maximum_ba_solver_threads);
  return budget;
}

std::int32_t bundleJobProposalWorkers(const BundlePhaseBudget& budget, std::uint64_t total_thread_budget,
                                      std::uint64_t ba_total_thread_budget, std::size_t initializer_count) {
  RASSERT(budget.solver_threads_per_job >= 1, 0x3b97d2e0a5f4c186ULL, budget.solver_threads_per_job);
  const std::uint64_t active_solver_threads =
      static_cast<std::uint64_t>(budget.solver_threads_per_job) * budget.workers;
  RASSERT(active_solver_threads >= 1U && active_solver_threads <= total_thread_budget &&
              active_solver_threads <= ba_total_thread_budget,
          0xf0285c6a1e3d7b94ULL, active_solver_threads, total_thread_budget, ba_total_thread_budget);
  const std::uint64_t spare =
      std::max<std::uint64_t>(1U, std::min(total_thread_budget, ba_total_thread_budget) / active_solver_threads);
  const std::uint64_t workers = std::max<std::uint64_t>(1U, std::min<std::uint64_t>(initializer_count, spare));
  return static_cast<std::int32_t>(std::min<std::uint64_t>(workers, std::numeric_limits<std::int32_t>::max()));
}

// --- Cheap evidence ----------------------------------------------------------------------------------------

void accumulateCheapTrackEvidence(const Track& track, const CheapEvidenceInputs& inputs,
                                  CheapEvidenceWorkspace& workspace) {
  std::vector<std::size_t>& listed_candidates = workspace.scratch;
  listed_candidates.clear();
  std::uint64_t registered_count = 0;
  const auto slot_count = static_cast<std::int64_t>(inputs.image_slots.size());
  for (const Observation& observation : track.observations) {
    // Image ids beyond the int32 range are no candidate and no registered image.
    const std::int64_t id = observation.image_index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                ? -1
                                : static_cast<std::int64_t>(observation.image_index);
    bool registered = false;
    std::int64_t candidate = -1;
    if (id >= 0 && id < slot_count) {
      const CheapEvidenceImageSlot& slot = inputs.image_slots[static_cast<std::size_t>(id)];
      registered = slot.registered;
      candidate = slot.candidate;
      if (inputs.verify_dense_lookup) {
        const auto image_id = static_cast<std::int32_t>(id);
        const auto found = inputs.candidate_by_image.find(image_id);
        const std::int64_t expected_candidate = found == inputs.candidate_by_image.end() ? -1 : found->second;
        RASSERT(registered == (inputs.registered_image_ids.count(image_id) != 0U) && candidate == expected_candidate,
                0x4d8c27b6e3f05a19ULL, image_id);
      }
    } else if (id >= 0) {
      const auto image_id = static_cast<std::int32_t>(id);
      registered = inputs.registered_image_ids.count(image_id) != 0U;
      const auto found = inputs.candidate_by_image.find(image_id);
      candidate = found == inputs.candidate_by_image.end() ? -1 : found->second;
    }
    if (registered) {
      ++registered_count;
    }
    if (candidate != -1) {
      listed_candidates.push_back(static_cast<std::size_t>(candidate));
    }
  }
  if (registered_count == 0U) {
    return;
  }
  std::sort(listed_candidates.begin(), listed_candidates.end());
  listed_candidates.erase(std::unique(listed_candidates.begin(), listed_candidates.end()), listed_candidates.end());
  const bool has_point =
      track.track_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
      inputs.existing_point_track_ids.contains(static_cast<std::int32_t>(track.track_id));
  const bool temporal = inputs.moments != nullptr && inputs.moments->moment_count > 0;
  std::size_t moment = 0;
  if (temporal) {
    RASSERT(track.track_id < inputs.moments->original_id_extent, 0x5f1c7a93e0b2d846ULL, track.track_id);
    const std::int32_t track_moment = inputs.moments->moment_for_track(track.track_id);
    RASSERT(track_moment >= 0 && track_moment < inputs.moments->moment_count, 0xc93e04b7a2d18f65ULL, track.track_id,
            track_moment);
    moment = static_cast<std::size_t>(track_moment);
  }
  const std::uint64_t others = listed_candidates.empty() ? 0U : listed_candidates.size() - 1U;
  for (const std::size_t candidate_index : listed_candidates) {
    RASSERT(candidate_index < workspace.scores.size() && candidate_index < workspace.future.size(),
            0x92b5f0e7c4a16d3eULL, candidate_index);
    if (temporal) {
      RASSERT(candidate_index < workspace.temporal_scores.size() && candidate_index < workspace.temporal_future.size() &&
                  moment < workspace.temporal_scores[candidate_index].size() &&
                  moment < workspace.temporal_future[candidate_index].size(),
              0x0a6d2f8c5b41e937ULL, candidate_index, moment);
    }
    CheapEvidenceScore& score =
        temporal ? workspace.temporal_scores[candidate_index][moment] : workspace.scores[candidate_index];
    ConnectedCandidateSet& future =
        temporal ? workspace.temporal_future[candidate_index][moment] : workspace.future[candidate_index];
    addCheapEvidenceCount(score.tracks, 1U);
    addCheapEvidenceCount(score.registered_observations, registered_count);
    if (has_point) {
      addCheapEvidenceCount(score.existing_points, 1U);
    }
    if (listed_candidates.size() >= 2U) {
      addCheapEvidenceCount(score.future_tracks, 1U);
      addCheapEvidenceCount(score.future_observations, others);
      for (const std::size_t other_index : listed_candidates) {
        if (other_index == candidate_index) {
          continue;
        }
        RASSERT(other_index < inputs.candidate_image_ids.size(), 0x1ea4c83f7b6d9205ULL, other_index);
        future.insert(other_index, inputs.candidate_image_ids[other_index]);
      }
    }
  }
}

double accumulateCheapEvidenceRange(const CheapEvidenceInputs& inputs, std::uint64_t worker,
                                    std::vector<CheapEvidenceWorkspace>& workspaces) {
  RASSERT(worker < workspaces.size(), 0x6af92d1c05e8b374ULL, worker, workspaces.size());
  RASSERT(inputs.tracks != nullptr, 0xb31e6c0d9f74a258ULL);
  const Clock::time_point start = Clock::now();
  const std::vector<Track>& tracks = *inputs.tracks;
  const std::uint64_t n = tracks.size();
  const std::uint64_t k = workspaces.size();
  const std::uint64_t base = n / k;
  const std::uint64_t rest = n % k;
  const std::uint64_t begin = std::min(rest, worker) + worker * base;
  const std::uint64_t end = begin + base + (worker < rest ? 1U : 0U);
  RASSERT(begin <= end && end <= tracks.size(), 0x27c0f5e8a3b94d61ULL, begin, end, tracks.size());
  CheapEvidenceWorkspace& workspace = workspaces[static_cast<std::size_t>(worker)];
  for (std::uint64_t t = begin; t < end; ++t) {
    const Track& track = tracks[static_cast<std::size_t>(t)];
    if (excludes(inputs.exclusion, track.track_id)) {
      continue;
    }
    accumulateCheapTrackEvidence(track, inputs, workspace);
  }
  workspace.active_seconds = secondsSince(start);
  return workspace.active_seconds;
}

CheapEvidenceStageResult runCheapEvidenceStage(const std::vector<std::int32_t>& candidate_image_ids,
                                               const std::vector<RegisteredCamera>& registered,
                                               const std::vector<TriangulatedPoint>& existing_points,
                                               const std::vector<Track>& tracks,
                                               const CameraInsertionTrackExclusion& exclusion,
                                               const CheapEvidenceStageConfig& config) {
  RASSERT(std::is_sorted(candidate_image_ids.begin(), candidate_image_ids.end()) &&
              std::adjacent_find(candidate_image_ids.begin(), candidate_image_ids.end()) == candidate_image_ids.end(),
          0x58d3a91f6c0e2b47ULL, candidate_image_ids.size());
  CheapEvidenceStageResult result;
  CheapEvidenceInputs inputs;
  inputs.tracks = &tracks;
  inputs.exclusion = exclusion;
  inputs.candidate_image_ids = candidate_image_ids;
  inputs.verify_dense_lookup = config.verify_dense_image_lookup;
  for (std::size_t i = 0; i < candidate_image_ids.size(); ++i) {
    inputs.candidate_by_image.emplace(candidate_image_ids[i], static_cast<std::int64_t>(i));
  }
  for (const RegisteredCamera& camera : registered) {
    inputs.registered_image_ids.insert(camera.image_id);
  }
  for (const TriangulatedPoint& point : existing_points) {
    inputs.existing_point_track_ids.insert(point.track_id);
  }

  if (config.dense_image_lookup || config.verify_dense_image_lookup) {
    RASSERT(!config.verify_dense_image_lookup || config.dense_image_lookup, 0xe7094bc2d1a5f836ULL);
    std::int64_t maximum_image_id = -1;
    for (const std::int32_t id : candidate_image_ids) {
      maximum_image_id = std::max<std::int64_t>(maximum_image_id, id);
    }
    for (const std::int32_t id : inputs.registered_image_ids) {
      maximum_image_id = std::max<std::int64_t>(maximum_image_id, id);
    }
    const std::uint64_t slots =
        maximum_image_id < 0 ? 0U
                             : std::min<std::uint64_t>(static_cast<std::uint64_t>(maximum_image_id) + 1U,
                                                       kCheapEvidenceImageSlotLimit);
    inputs.image_slots.assign(static_cast<std::size_t>(slots), CheapEvidenceImageSlot{});
    for (std::size_t i = 0; i < candidate_image_ids.size(); ++i) {
      const std::int32_t id = candidate_image_ids[i];
      if (id >= 0 && static_cast<std::uint64_t>(id) < slots) {
        inputs.image_slots[static_cast<std::size_t>(id)].candidate = static_cast<std::int64_t>(i);
      }
    }
    for (const std::int32_t id : inputs.registered_image_ids) {
      if (id >= 0 && static_cast<std::uint64_t>(id) < slots) {
        inputs.image_slots[static_cast<std::size_t>(id)].registered = true;
      }
    }
    result.image_lookup_slots = slots;
    sfmLogLine(std::cerr) << "[cheap-evidence-image-index] policy=dense_prefix_sparse_fallback candidate_images="
                          << candidate_image_ids.size() << " registered_images=" << inputs.registered_image_ids.size()
                          << " maximum_image_id=" << maximum_image_id << " slots=" << slots
                          << " slot_limit=" << kCheapEvidenceImageSlotLimit
                          << " bytes=" << slots * kCheapEvidenceImageSlotBytes << " outside_prefix=original_hash"
                          << " per_observation_reference_verify=" << (config.verify_dense_image_lookup ? 1 : 0)
                          << "\n";
  }

  const bool temporal = config.moments != nullptr && config.moments->original_id_extent != 0U;
  std::int32_t moment_count = 0;
  if (temporal) {
    RASSERT(config.moments->moment_count >= 2 && config.moments->moment_for_track, 0x3d7e91f2c6a08b54ULL,
            config.moments->moment_count);
    moment_count = config.moments->moment_count;
    inputs.moments = config.moments;
  }
  const std::uint64_t candidate_count = candidate_image_ids.size();
  const std::uint64_t workers =
      cheapEvidenceWorkerCount(config.cheap_evidence_workers, config.total_thread_budget, tracks.size(), candidate_count);
  const bool serial_shadow = candidate_count > 0U && workers > 1U && config.verify_bitset_connectivity;
  const std::uint64_t row_sets = temporal ? static_cast<std::uint64_t>(moment_count) + 1U : 1U;
  const std::uint64_t copies = workers + (serial_shadow ? 1U : 0U);
  const CheapConnectivityPlan plan = planCheapConnectivity(candidate_count, row_sets, copies);
  const bool bitset = config.bitset_connectivity && plan.fits;
  RASSERT(!config.verify_bitset_connectivity || bitset, 0x7c1d5e9a0b3f6248ULL);
  RASSERT(workers == 1U || bitset, 0xd45b2a8e6f1c0937ULL, workers);
  result.workers = workers;
  result.bitset_connectivity = bitset;
  if (config.bitset_connectivity) {
    sfmLogLine(std::cerr) << "[cheap-evidence-connectivity] requested=bitset selected="
                          << (bitset ? "bitset" : "hash_reference") << " candidates=" << candidate_count
                          << " row_sets=" << row_sets << " worker_copies=" << workers
                          << " serial_shadow_copies=" << (serial_shadow ? 1 : 0)
                          << " words_per_row=" << plan.words_per_row
                          << " payload_limit_bytes=" << kCheapConnectivityPayloadLimitBytes
                          << " payload_bytes=" << (bitset ? plan.payload_bytes : 0U)
                          << " cap_exceeded=" << (plan.fits ? 0 : 1)
                          << " per_insert_reference_verify=" << (config.verify_bitset_connectivity ? 1 : 0) << "\n";
  }

  const ConnectedCandidateSet prototype(candidate_count, bitset, config.verify_bitset_connectivity);
  std::vector<CheapEvidenceWorkspace> workspaces(static_cast<std::size_t>(workers));
  for (CheapEvidenceWorkspace& workspace : workspaces) {
    resetCheapEvidenceWorkspace(workspace, static_cast<std::size_t>(candidate_count), prototype, moment_count);
  }
  RASSERT(!workspaces.empty(), 0x0f6e3b8d2c97a451ULL);
  runIndexedCandidateJobs(workers, workers,
                          [&](std::uint64_t worker) { accumulateCheapEvidenceRange(inputs, worker, workspaces); });

  // Fold in worker order: checked integer sums and bitset unions, so the result is that of one worker.
  result.min_worker_seconds = workspaces.front().active_seconds;
  result.max_worker_seconds = workspaces.front().active_seconds;
  for (std::size_t w = 1; w < workspaces.size(); ++w) {
    result.min_worker_seconds = std::min(result.min_worker_seconds, workspaces[w].active_seconds);
    result.max_worker_seconds = std::max(result.max_worker_seconds, workspaces[w].active_seconds);
    mergeCheapEvidenceWorkspace(workspaces.front(), workspaces[w]);
  }
  result.merged = std::move(workspaces.front());

  if (serial_shadow) {
    const Clock::time_point start = Clock::now();
    CheapEvidenceWorkspace reference;
    resetCheapEvidenceWorkspace(reference, static_cast<std::size_t>(candidate_count), prototype, moment_count);
    for (const Track& track : tracks) {
      if (!excludes(inputs.exclusion, track.track_id)) {
        accumulateCheapTrackEvidence(track, inputs, reference);
      }
    }
    const bool equal = sameCheapEvidence(reference, result.merged);
    RASSERT(equal, 0x85a0c7f3e1d64b29ULL, "the merged cheap evidence differs from the serial pass");
    result.serial_shadow = true;
    sfmLogLine(std::cerr) << "[cheap-evidence-serial-shadow] all_scores_and_memberships=equal candidates="
                          << candidate_count << " row_sets=" << row_sets << " parallel_workers=" << workers
                          << " seconds=" << secondsSince(start) << " proof_only_timing=1\n";
  }
  if (config.cheap_evidence_workers >= 2U) {
    sfmLogLine(std::cerr) << "[cheap-evidence-workers] requested=" << config.cheap_evidence_workers
                          << " effective=" << workers << " total_budget=" << config.total_thread_budget
                          << " tracks=" << tracks.size() << " partition=stable_contiguous"
                          << " merge=checked_integer_sum_bitset_union min_active_seconds=" << result.min_worker_seconds
                          << " max_active_seconds=" << result.max_worker_seconds << "\n";
  }
  result.evidence_moment_ids.assign(static_cast<std::size_t>(candidate_count), -1);
  if (temporal) {
    // Every candidate stands for its best moment: the largest (existing_points, tracks,
    // registered_observations), the earliest on ties.
    CheapEvidenceWorkspace& merged = result.merged;
    for (std::size_t c = 0; c < merged.scores.size(); ++c) {
      std::size_t best = 0;
      for (std::size_t m = 1; m < merged.temporal_scores[c].size(); ++m) {
        const CheapEvidenceScore& x = merged.temporal_scores[c][m];
        const CheapEvidenceScore& y = merged.temporal_scores[c][best];
        if (std::tie(x.existing_points, x.tracks, x.registered_observations) >
            std::tie(y.existing_points, y.tracks, y.registered_observations)) {
          best = m;
        }
      }
      merged.scores[c] = merged.temporal_scores[c][best];
      merged.future[c] = merged.temporal_future[c][best];
      result.evidence_moment_ids[c] = static_cast<std::int32_t>(best);
    }
  }
  return result;
}

// --- Candidate jobs ----------------------------------------------------------------------------------------

void runEvidenceJob(std::uint64_t job, const std::vector<std::size_t>& evidence_jobs,
                    const CameraInsertionEvidenceJobInputs& inputs, std::vector<CameraInsertionCandidate>& candidates) {
  RASSERT(job < evidence_jobs.size(), 0x3e5a9c07f2d1b648ULL, job, evidence_jobs.size());
  const std::size_t candidate_index = evidence_jobs[static_cast<std::size_t>(job)];
  RASSERT(candidate_index < candidates.size(), 0xa97f1d4c6b08e352ULL, candidate_index, candidates.size());
  RASSERT(inputs.registered != nullptr && inputs.existing_points != nullptr && inputs.tracks != nullptr &&
              inputs.keypoints != nullptr && inputs.calibrations != nullptr,
          0x1d42b8e6a0c9f573ULL);
  CameraInsertionCandidate& candidate = candidates[candidate_index];
  const std::vector<std::uint64_t>* track_indices = nullptr;
  if (inputs.track_observation_index != nullptr) {
    const auto& by_image = inputs.track_observation_index->track_indices_by_image;
    RASSERT(candidate.image_id >= 0 && static_cast<std::size_t>(candidate.image_id) < by_image.size(),
            0x6c0e3f9b2d7a4185ULL, candidate.image_id, by_image.size());
    track_indices = &by_image[static_cast<std::size_t>(candidate.image_id)];
  }
  std::vector<std::uint64_t> moment_tracks;
  if (inputs.moments != nullptr && inputs.moments->moment_count > 0) {
    // A time series: only the tracks of the candidate's evidence moment.
    const std::size_t count = track_indices != nullptr ? track_indices->size() : inputs.tracks->size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t track_index = track_indices != nullptr ? (*track_indices)[i] : i;
      RASSERT(track_index < inputs.tracks->size(), 0x7e2a5c09d4f1b638ULL, track_index);
      const Track& track = (*inputs.tracks)[static_cast<std::size_t>(track_index)];
      RASSERT(track.track_id < inputs.moments->original_id_extent, 0xb48f16d3a0e9c572ULL, track.track_id);
      if (inputs.moments->moment_for_track(track.track_id) == candidate.evidence_moment_id) {
        moment_tracks.push_back(track_index);
      }
    }
    track_indices = &moment_tracks;
  }
  candidate.evidence = buildCameraInsertionEvidenceWithPointIndex(
      candidate.image_id, *inputs.registered, *inputs.existing_points, *inputs.tracks, *inputs.keypoints,
      *inputs.calibrations, track_indices, inputs.point_index, inputs.exclusion);
}

void runInitializerJob(std::uint64_t job, const std::vector<std::size_t>& initializer_jobs,
                       const std::vector<RegisteredCamera>& registered,
                       const CameraInsertionCalibrationState& calibrations,
                       const CameraInsertionInitializerConfig& config,
                       std::vector<CameraInsertionCandidate>& candidates) {
  RASSERT(job < initializer_jobs.size(), 0x90d6e2a4c3f17b58ULL, job, initializer_jobs.size());
  const std::size_t candidate_index = initializer_jobs[static_cast<std::size_t>(job)];
  RASSERT(candidate_index < candidates.size(), 0x2b8f5a1d7e6c0394ULL, candidate_index, candidates.size());
  CameraInsertionCandidate& candidate = candidates[candidate_index];
  candidate.initializers = generateCameraInsertionInitializers(candidate.evidence, registered, calibrations, config);
}

void runBundleJob(std::uint64_t job, const std::vector<std::size_t>& bundle_order, const BundlePhaseBudget& budget,
                  std::uint64_t total_thread_budget, std::uint64_t ba_total_thread_budget,
                  const CameraInsertionRefineCall& refine, std::vector<CameraInsertionCandidate>& candidates) {
  RASSERT(job < bundle_order.size(), 0xe5c1479a0f3b6d28ULL, job, bundle_order.size());
  const std::size_t candidate_index = bundle_order[static_cast<std::size_t>(job)];
  RASSERT(candidate_index < candidates.size(), 0x48b0f6d2c9e1a375ULL, candidate_index, candidates.size());
  CameraInsertionCandidate& candidate = candidates[candidate_index];
  const std::int32_t proposal_workers =
      bundleJobProposalWorkers(budget, total_thread_budget, ba_total_thread_budget, candidate.initializers.size());
  candidate.bundle = refine(candidate.evidence, candidate.initializers, budget.solver_threads_per_job, proposal_workers);
}

}  // namespace halvestra::algorithms::sfm

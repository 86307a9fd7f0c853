#include "algorithms/keypoints_matching/matching/fine_matching.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <syncstream>
#include <system_error>
#include <thread>
#include <utility>

#include "algorithms/keypoints_matching/matching/class_separated_matching.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/matching_backend.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {
namespace {

constexpr std::int32_t kMaximumGuidedNeighbors = 8;
constexpr std::int32_t kMaximumFineParallelPairs = 64;
constexpr double kMinimumGridCellSize = 32.0;
constexpr std::int64_t kMaximumGridCells = 1000000;

double wrapDegrees(double value) {
  while (value <= -180.0) {
    value += 360.0;
  }
  while (value > 180.0) {
    value -= 360.0;
  }
  return value;
}

// The counters of one matchFine call, updated from any pair thread.
struct FineCounters {
  std::atomic<std::uint64_t> directional_candidates{0};
  std::atomic<std::uint64_t> backend_nanoseconds{0};
  std::atomic<std::uint64_t> backend_calls{0};
  std::atomic<std::uint64_t> filter_input_matches{0};
  std::atomic<std::uint64_t> filter_rejected_matches{0};
  std::atomic<std::uint64_t> filter_nanoseconds{0};
};

// The first guidance entry of the unordered pair {a, b}, with its keypoint indices in (a, b) order.
struct OrientedGuidance {
  const PairwiseMatches* entry = nullptr;
  bool swapped = false;  // stored as (b, a)
};

OrientedGuidance findGuidance(const std::vector<PairwiseMatches>& guidance_matches, std::size_t a, std::size_t b) {
  for (const PairwiseMatches& entry : guidance_matches) {
    if (entry.image_index_a == a && entry.image_index_b == b) {
      return {&entry, false};
    }
    if (entry.image_index_a == b && entry.image_index_b == a) {
      return {&entry, true};
    }
  }
  return {};
}

PairwiseMatches swappedGuidance(const PairwiseMatches& entry) {
  PairwiseMatches oriented = entry;
  std::swap(oriented.image_index_a, oriented.image_index_b);
  for (KeypointMatch& match : oriented.matches) {
    std::swap(match.keypoint_index_a, match.keypoint_index_b);
  }
  return oriented;
}

// The guidance of the given pairs, each entry in its candidate pair's orientation (for the class
// passes, which look entries up by their stored orientation).
std::vector<PairwiseMatches> orientedGuidanceOf(const std::vector<PairwiseMatches>& guidance_matches,
                                                const std::vector<ImageIndexPair>& pairs) {
  std::vector<PairwiseMatches> oriented;
  for (const auto& [a, b] : pairs) {
    const OrientedGuidance found = findGuidance(guidance_matches, a, b);
    if (found.entry != nullptr) {
      oriented.push_back(found.swapped ? swappedGuidance(*found.entry) : *found.entry);
    }
  }
  return oriented;
}

std::vector<PairwiseMatches> matchFineByClass(const std::vector<ImageMatchingData>& fine_features,
                                              const std::vector<ImageMatchingData>& guidance_features,
                                              const std::vector<PairwiseMatches>& guidance_matches,
                                              const std::vector<ImageIndexPair>& pairs, const MatchingConfig& config) {
  MatchingConfig class_config = config;
  class_config.same_class = false;
  class_config.fine_parallel_pairs = 1;
  return matchSeparatedClasses(
      ClassMatchingStage::Fine, fine_features, pairs, config.min_verified_inliers,
      [&](const ClassMatchingPass& pass) {
        return matchFine(pass.images, pass.guide_images, pass.guide_matches, pairs, class_config, false,
                         GpuWorkerExecutionConfig{}, nullptr, FinePairAcceptance::AfterClassUnion);
      },
      guidance_features, orientedGuidanceOf(guidance_matches, pairs));
}

const char* backendName(base::gpu::GpuExecutionApi backend) {
  switch (static_cast<std::int32_t>(backend)) {
    case 0:
      return "cuda";
    case 1:
      return "vulkan";
    default:
      return "invalid";
  }
}

// Keeps the k nearest candidates by (squared distance, index), nearest first.
class NearestList {
 public:
  explicit NearestList(std::size_t k) : k_(k) { entries_.reserve(k); }

  void offer(double distance, std::uint32_t index) {
    const auto before = [](const Entry& left, const Entry& right) {
      return left.distance < right.distance || (left.distance == right.distance && left.index < right.index);
    };
    const Entry entry{distance, index};
    if (entries_.size() == k_) {
      if (!before(entry, entries_.back())) {
        return;
      }
      entries_.pop_back();
    }
    entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), entry, before), entry);
  }

  bool full() const { return entries_.size() == k_; }
  double worst() const { return entries_.back().distance; }

  std::vector<std::uint32_t> indices() const {
    std::vector<std::uint32_t> out;
    out.reserve(entries_.size());
    for (const Entry& entry : entries_) {
      out.push_back(entry.index);
    }
    return out;
  }

 private:
  struct Entry {
    double distance;
    std::uint32_t index;
  };
  std::size_t k_;
  std::vector<Entry> entries_;
};

double squaredDistance(const GuidanceCorrespondence& correspondence, double x, double y) {
  const double dx = correspondence.source_x - x;
  const double dy = correspondence.source_y - y;
  return dx * dx + dy * dy;
}

std::int32_t cellCoordinate(double value, double origin, double cell_size, std::int32_t count) {
  const auto cell = static_cast<std::int64_t>((value - origin) / cell_size);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(cell, 0, count - 1));
}

// Squared distance from (x, y) to the rectangle of cell (column, row).
double squaredDistanceToCell(const CorrespondenceGrid& grid, std::int32_t column, std::int32_t row, double x,
                             double y) {
  const double left = grid.min_x + column * grid.cell_size;
  const double top = grid.min_y + row * grid.cell_size;
  const double dx = x < left ? left - x : (x > left + grid.cell_size ? x - (left + grid.cell_size) : 0.0);
  const double dy = y < top ? top - y : (y > top + grid.cell_size ? y - (top + grid.cell_size) : 0.0);
  return dx * dx + dy * dy;
}

// Calls visit(column, row) for every grid cell at Chebyshev distance exactly ring from (column, row).
template <typename Visit>
void forEachRingCell(const CorrespondenceGrid& grid, std::int32_t centre_column, std::int32_t centre_row,
                     std::int32_t ring, Visit&& visit) {
  const std::int32_t first_row = std::max(0, centre_row - ring);
  const std::int32_t last_row = std::min(grid.rows - 1, centre_row + ring);
  for (std::int32_t row = first_row; row <= last_row; ++row) {
    if (row == centre_row - ring || row == centre_row + ring) {
      const std::int32_t first_column = std::max(0, centre_column - ring);
      const std::int32_t last_column = std::min(grid.columns - 1, centre_column + ring);
      for (std::int32_t column = first_column; column <= last_column; ++column) {
        visit(column, row);
      }
    } else {
      if (centre_column - ring >= 0) {
        visit(centre_column - ring, row);
      }
      if (ring > 0 && centre_column + ring < grid.columns) {
        visit(centre_column + ring, row);
      }
    }
  }
}

CudaGuidedHammingPrediction predictOne(const SiftKeypoint& query, const std::vector<GuidanceCorrespondence>& all,
                                       const std::vector<std::uint32_t>& neighbours, float minimum_radius,
                                       double scale_tolerance) {
  const std::size_t n = neighbours.size();
  std::vector<double> ratios(n);
  std::vector<double> deltas(n);
  for (std::size_t j = 0; j < n; ++j) {
    const GuidanceCorrespondence& c = all[neighbours[j]];
    ratios[j] = c.target_scale / std::max(1e-6, c.source_scale);
    deltas[j] = wrapDegrees(c.target_orientation - c.source_orientation);
  }
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  const auto quantile_index = [n](double q) {
    const auto index = static_cast<std::int64_t>(std::floor(static_cast<double>(n - 1) * q));
    return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(n) - 1));
  };
  const double lo = sorted[quantile_index(0.25)];
  const double hi = sorted[quantile_index(0.75)];

  double consensus = deltas[0];
  double best_sum = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < n; ++c) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      sum += 180.0 - std::abs(std::abs(deltas[c] - deltas[j]) - 180.0);
    }
    if (sum < best_sum) {
      best_sum = sum;
      consensus = deltas[c];
    }
  }

  std::size_t centre = 0;
  double spread = 1.0;
  if (n > 1) {
    double best_e = std::numeric_limits<double>::infinity();
    std::vector<double> distances;
    for (std::size_t m = 0; m < n; ++m) {
      const GuidanceCorrespondence& cm = all[neighbours[m]];
      distances.clear();
      for (std::size_t j = 0; j < n; ++j) {
        if (j != m) {
          const GuidanceCorrespondence& cj = all[neighbours[j]];
          distances.push_back(std::hypot(cm.target_x - cj.target_x, cm.target_y - cj.target_y));
        }
      }
      std::sort(distances.begin(), distances.end());
      const double e = distances.size() >= 2 ? distances[1] : distances[0];
      if (e < best_e) {
        best_e = e;
        centre = m;
      }
    }
    spread = std::max(1.0, best_e);
  }
  const GuidanceCorrespondence& middle = all[neighbours[centre]];
  CudaGuidedHammingPrediction prediction;
  prediction.x = static_cast<float>(middle.target_x);
  prediction.y = static_cast<float>(middle.target_y);
  prediction.radius = static_cast<float>(std::max(spread, static_cast<double>(minimum_radius)));
  prediction.orientation = static_cast<float>(wrapDegrees(static_cast<double>(query.orientation) + consensus));
  prediction.min_scale = static_cast<float>(lo / scale_tolerance * static_cast<double>(query.scale));
  prediction.max_scale = static_cast<float>(scale_tolerance * hi * static_cast<double>(query.scale));
  return prediction;
}

GuidanceCorrespondence correspondenceOf(const SiftKeypoint& source, const SiftKeypoint& target) {
  return GuidanceCorrespondence{source.x,     source.y,     source.scale,     source.orientation,
                                target.x,     target.y,     target.scale,     target.orientation};
}

// The result of one candidate pair (step by step as the stage describes it).
std::optional<PairwiseMatches> matchFinePair(std::size_t pair_order,
                                             const std::vector<ImageMatchingData>& fine_features,
                                             const std::vector<ImageMatchingData>& guidance_features,
                                             const std::vector<PairwiseMatches>& guidance_matches,
                                             const std::vector<ImageIndexPair>& candidate_pairs,
                                             const MatchingConfig& config, bool use_bucket_match_filter,
                                             FinePairAcceptance acceptance, FineCounters& counters) {
  RASSERT(pair_order < candidate_pairs.size(), 0x49e1b6c07da3f285ULL, pair_order, candidate_pairs.size());
  const auto [img_idx_a, img_idx_b] = candidate_pairs[pair_order];
  if (config.same_class) {
    const std::vector<ImageIndexPair> single{candidate_pairs[pair_order]};
    std::vector<PairwiseMatches> result =
        matchFineByClass(fine_features, guidance_features, guidance_matches, single, config);
    RASSERT(result.size() <= 1U, 0x8a25f0d39c6e4b17ULL, result.size(), img_idx_a, img_idx_b);
    if (result.empty()) {
      return std::nullopt;
    }
    return std::move(result.front());
  }
  RASSERT(img_idx_a < fine_features.size() && img_idx_b < fine_features.size(), 0xc36d82a1f5e0b974ULL, img_idx_a,
          img_idx_b, fine_features.size());
  RASSERT(img_idx_a < guidance_features.size() && img_idx_b < guidance_features.size(), 0x1e74b9f2a6c3d058ULL,
          img_idx_a, img_idx_b, guidance_features.size());
  const ImageMatchingData& fine_a = fine_features[img_idx_a];
  const ImageMatchingData& fine_b = fine_features[img_idx_b];
  if (fine_a.descriptorCount() == 0U || fine_b.descriptorCount() == 0U) {
    return std::nullopt;
  }
  const OrientedGuidance guidance = findGuidance(guidance_matches, img_idx_a, img_idx_b);
  if (guidance.entry == nullptr || guidance.entry->matches.empty()) {
    return std::nullopt;
  }
  RASSERT(fine_a.width > 0 && fine_a.height > 0, 0x6b08e4d3c1f7a592ULL, img_idx_a, fine_a.width, fine_a.height);
  RASSERT(fine_b.width > 0 && fine_b.height > 0, 0xf29c5a17e08b3d64ULL, img_idx_b, fine_b.width, fine_b.height);

  std::vector<KeypointMatch> swapped;
  if (guidance.swapped) {
    swapped = guidance.entry->matches;
    for (KeypointMatch& match : swapped) {
      std::swap(match.keypoint_index_a, match.keypoint_index_b);
    }
  }
  const std::vector<KeypointMatch>& oriented = guidance.swapped ? swapped : guidance.entry->matches;
  const std::vector<GuidedPredictionSlot> slot_predictions = buildGuidedPredictionSlot(
      fine_a.keypoints, fine_b.keypoints, guidance_features[img_idx_a].keypoints,
      guidance_features[img_idx_b].keypoints, oriented, fine_a.width, fine_a.height, fine_b.width, fine_b.height,
      config.guided_scale_tolerance, std::max(1, config.guided_neighbor_count));
  RASSERT(slot_predictions.size() == 1U, 0x3d7f0c96b2a5e841ULL, slot_predictions.size());

  GuidedMatchDiagnostics pair_diagnostics;
  std::vector<KeypointMatch> matches = matchGuidedHamming(
      fine_a, fine_b, slot_predictions.front().forward, &slot_predictions.front().reverse, config.ratio_test, true,
      config.guided_max_angle_degrees, &pair_diagnostics);
  const std::uint64_t prior_candidates = counters.directional_candidates.fetch_add(pair_diagnostics.directional_candidate_count);
  const std::uint64_t prior_backend_ns = counters.backend_nanoseconds.fetch_add(pair_diagnostics.backend_nanoseconds);
  RASSERT(pair_diagnostics.directional_candidate_count <= std::numeric_limits<std::uint64_t>::max() - prior_candidates && pair_diagnostics.backend_nanoseconds <= std::numeric_limits<std::uint64_t>::max() - prior_backend_ns,
          0xa0e53b7d94c6f128ULL, pair_diagnostics.directional_candidate_count, prior_candidates,
          pair_diagnostics.backend_nanoseconds, prior_backend_ns);
  counters.backend_calls.fetch_add(pair_diagnostics.backend_calls);

  if (use_bucket_match_filter) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t before = matches.size();
    const std::uint64_t removed = filterFineReciprocalMatchesByBucketMembership(fine_a, fine_b, matches);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    counters.filter_nanoseconds.fetch_add(static_cast<std::uint64_t>(elapsed.count()));
    counters.filter_input_matches.fetch_add(before);
    counters.filter_rejected_matches.fetch_add(removed);
  }
  if (matches.empty()) {
    return std::nullopt;
  }
  if (static_cast<std::int64_t>(matches.size()) >= config.min_verified_inliers) {
    matches = filterApproximateClustersCuda(fine_a, fine_b, matches, config.cluster_cell_target,
                                            config.approx_big_cluster_cell_radius, config.gpu_min_support,
                                            config.big_cluster_k, config.big_cluster_threshold);
  }
  const bool verified = static_cast<std::int64_t>(matches.size()) >= config.min_verified_inliers;
  if (!verified && acceptance != FinePairAcceptance::AfterClassUnion) {
    return std::nullopt;
  }
  PairwiseMatches result;
  result.image_index_a = img_idx_a;
  result.image_index_b = img_idx_b;
  result.matches = std::move(matches);
  result.selection_score = -1;
  result.verified = verified;
  return result;
}

// Runs every pair on `threads` threads of its own (threads > 1), each with the given back end.
void runFinePairsOnLocalThreads(std::size_t pair_count, std::int32_t threads, base::gpu::GpuExecutionApi backend,
                                const std::function<void(std::size_t)>& run_pair) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto body = [&] {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= pair_count) {
        return;
      }
      try {
        ScopedMatchingBackend scoped(backend);
        run_pair(k);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) {
          failure = std::current_exception();
        }
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  bool start_failed = false;
  for (std::int32_t t = 0; t < threads; ++t) {
    try {
      workers.emplace_back(body);
    } catch (const std::system_error&) {
      start_failed = true;
      break;
    }
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  if (start_failed) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "fine matching could not start its pair threads");
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace

CudaGuidedHammingPrediction neutralGuidedPrediction() { return CudaGuidedHammingPrediction{0.0F, 0.0F, 1e9F, 0.0F, 0.0F, 1e9F}; }

std::vector<PairwiseMatches> matchFine(const std::vector<ImageMatchingData>& fine_features,
                                       const std::vector<ImageMatchingData>& guidance_features,
                                       const std::vector<PairwiseMatches>& guidance_matches,
                                       const std::vector<ImageIndexPair>& candidate_pairs,
                                       const MatchingConfig& config, bool use_bucket_match_filter,
                                       const GpuWorkerExecutionConfig& workers,
                                       std::vector<GpuStageWorkerTelemetry>* telemetry,
                                       FinePairAcceptance acceptance) {
  RASSERT((acceptance == FinePairAcceptance::Immediate || acceptance == FinePairAcceptance::AfterClassUnion) && (!config.same_class || (!use_bucket_match_filter && acceptance == FinePairAcceptance::Immediate)),
          0x5c81e3f60a9d2b47ULL, static_cast<std::int32_t>(acceptance), config.same_class, use_bucket_match_filter);
  if (fine_features.empty() || candidate_pairs.empty()) {
    return {};
  }
  if (config.same_class && workers.devices.empty() && config.fine_parallel_pairs == 1) {
    return matchFineByClass(fine_features, guidance_features, guidance_matches, candidate_pairs, config);
  }
  const base::gpu::GpuExecutionApi backend = currentMatchingBackend();
  const char* filter_word = use_bucket_match_filter ? "bucket_membership_intersection" : "disabled";
  std::osyncstream(std::cout) << "[fine-matching] backend=" << backendName(backend)
                              << " candidate_pairs=" << candidate_pairs.size()
                              << " api_propagation=explicit_per_pair candidate_policy=dense"
                              << " post_reciprocal_filter=" << filter_word
                              << " min_verified=" << config.min_verified_inliers << "\n";

  FineCounters counters;
  const auto run_pair = [&](std::size_t k) {
    return matchFinePair(k, fine_features, guidance_features, guidance_matches, candidate_pairs, config,
                         use_bucket_match_filter, acceptance, counters);
  };
  std::vector<std::optional<PairwiseMatches>> results;
  if (!workers.devices.empty()) {
    auto run = detail::runParallelGpuPairJobs(
        "fine_matching", GpuWorkerProgressStage::FineMatching, candidate_pairs.size(), workers, run_pair,
        [&](std::size_t k) {
          const ImageIndexPair& pair = candidate_pairs.at(k);
          RASSERT(pair.first < fine_features.size() && pair.second < fine_features.size(), 0x07d4a9c3e2f65b18ULL,
                  pair.first, pair.second, fine_features.size());
          return detail::checkedPairWorkUnits(fine_features[pair.first].descriptors_binary_packed.size(),
                                              fine_features[pair.second].descriptors_binary_packed.size());
        },
        nullptr);
    results.reserve(run.ordered_results.size());
    for (std::optional<std::optional<PairwiseMatches>>& slot : run.ordered_results) {
      results.push_back(slot ? std::move(*slot) : std::nullopt);
    }
    if (telemetry != nullptr) {
      telemetry->insert(telemetry->end(), run.worker_telemetry.begin(), run.worker_telemetry.end());
    }
  } else {
    results.resize(candidate_pairs.size());
    const std::int32_t threads = resolveFineParallelPairCount(candidate_pairs.size(), config.fine_parallel_pairs);
    if (threads == 1) {
      for (std::size_t k = 0; k < candidate_pairs.size(); ++k) {
        ScopedMatchingBackend scoped(backend);
        results[k] = run_pair(k);
      }
    } else {
      runFinePairsOnLocalThreads(candidate_pairs.size(), threads, backend,
                                 [&](std::size_t k) { results[k] = run_pair(k); });
    }
  }

  const std::uint64_t input = counters.filter_input_matches.load();
  const std::uint64_t rejected = counters.filter_rejected_matches.load();
  std::osyncstream(std::cout) << "[fine-matching-diagnostics] candidate_policy="
                              << (config.same_class ? "same_class" : "dense")
                              << " counters_scope=" << (config.same_class ? "see_class_passes" : "this_invocation")
                              << " post_reciprocal_filter=" << filter_word
                              << " directional_candidates=" << counters.directional_candidates.load()
                              << " backend_calls=" << counters.backend_calls.load()
                              << " backend_ms=" << static_cast<double>(counters.backend_nanoseconds.load()) / 1e6
                              << " filter_input_matches=" << input << " filter_rejected_matches=" << rejected
                              << " filter_rejected_fraction="
                              << (input == 0U ? 0.0 : static_cast<double>(rejected) / static_cast<double>(input))
                              << " filter_cpu_ms=" << static_cast<double>(counters.filter_nanoseconds.load()) / 1e6
                              << "\n";
  std::vector<PairwiseMatches> output;
  for (std::optional<PairwiseMatches>& result : results) {
    if (result) {
      output.push_back(std::move(*result));
    }
  }
  return output;
}

std::int32_t resolveFineParallelPairCount(std::size_t pair_count, std::int32_t configured_parallel_pairs) {
  if (pair_count < 2U) {
    return 1;
  }
  RASSERT(configured_parallel_pairs > 0, 0xe85b2d0f63a1c794ULL, configured_parallel_pairs, pair_count);
  std::int64_t requested = configured_parallel_pairs;
  const char* text = std::getenv("HALVESTRA_FINE_PARALLEL_PAIRS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end != text && value >= 1) {
      requested = std::min<long long>(value, kMaximumFineParallelPairs);
    }
  }
  const unsigned hardware_threads = std::thread::hardware_concurrency();
  const std::int64_t hardware = hardware_threads == 0U ? configured_parallel_pairs : static_cast<std::int64_t>(hardware_threads);
  const auto pairs = static_cast<std::int64_t>(
      std::min<std::size_t>(pair_count, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  return static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min({requested, hardware, pairs})));
}

std::uint64_t filterFineReciprocalMatchesByBucketMembership(const ImageMatchingData& query,
                                                            const ImageMatchingData& train,
                                                            std::vector<KeypointMatch>& matches) {
  RASSERT(query.basic_bucket_membership_masks.size() == query.descriptorCount() && train.basic_bucket_membership_masks.size() == train.descriptorCount(),
          0x92f6c4e1b07d3a58ULL, query.basic_bucket_membership_masks.size(),
          query.descriptors_binary_packed.size(), train.basic_bucket_membership_masks.size(),
          train.descriptors_binary_packed.size());
  for (const KeypointMatch& match : matches) {
    RASSERT(match.keypoint_index_a < query.basic_bucket_membership_masks.size() && match.keypoint_index_b < train.basic_bucket_membership_masks.size(),
            0x2b7a05e9d46c1f83ULL, match.keypoint_index_a, match.keypoint_index_b,
            query.basic_bucket_membership_masks.size(), train.basic_bucket_membership_masks.size());
  }
  const auto kept_end = std::remove_if(matches.begin(), matches.end(), [&](const KeypointMatch& match) {
    return (query.basic_bucket_membership_masks[match.keypoint_index_a] &
            train.basic_bucket_membership_masks[match.keypoint_index_b]) == 0U;
  });
  const auto removed = static_cast<std::uint64_t>(matches.end() - kept_end);
  matches.erase(kept_end, matches.end());
  return removed;
}

std::vector<GuidedPredictionSlot> buildGuidedPredictionSlot(
    std::span<const SiftKeypoint> fine_a, std::span<const SiftKeypoint> fine_b,
    std::span<const SiftKeypoint> guidance_a, std::span<const SiftKeypoint> guidance_b,
    const std::vector<KeypointMatch>& guidance, std::int32_t width_a, std::int32_t height_a, std::int32_t width_b,
    std::int32_t height_b, double scale_tolerance, std::int32_t neighbor_count) {
  std::vector<GuidanceCorrespondence> forward;
  std::vector<GuidanceCorrespondence> reverse;
  forward.reserve(guidance.size());
  reverse.reserve(guidance.size());
  for (const KeypointMatch& match : guidance) {
    if (match.keypoint_index_a >= guidance_a.size() || match.keypoint_index_b >= guidance_b.size()) {
      continue;
    }
    const SiftKeypoint& in_a = guidance_a[match.keypoint_index_a];
    const SiftKeypoint& in_b = guidance_b[match.keypoint_index_b];
    forward.push_back(correspondenceOf(in_a, in_b));
    reverse.push_back(correspondenceOf(in_b, in_a));
  }
  const float radius_in_b = static_cast<float>(std::max(width_b, height_b)) / 7.0F;
  const float radius_in_a = static_cast<float>(std::max(width_a, height_a)) / 7.0F;
  std::vector<GuidedPredictionSlot> slots(1);
  slots[0].forward = predictGuidedWindows(fine_a, forward, radius_in_b, neighbor_count, scale_tolerance);
  slots[0].reverse = predictGuidedWindows(fine_b, reverse, radius_in_a, neighbor_count, scale_tolerance);
  return slots;
}

CorrespondenceGrid buildCorrespondenceGrid(const std::vector<GuidanceCorrespondence>& correspondences) {
  CorrespondenceGrid grid;
  if (correspondences.empty()) {
    return grid;
  }
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  for (const GuidanceCorrespondence& c : correspondences) {
    min_x = std::min(min_x, c.source_x);
    min_y = std::min(min_y, c.source_y);
    max_x = std::max(max_x, c.source_x);
    max_y = std::max(max_y, c.source_y);
  }
  const double width = std::max(1.0, max_x - min_x + 1.0);
  const double height = std::max(1.0, max_y - min_y + 1.0);
  const double n = static_cast<double>(correspondences.size());
  const double cell_size = std::max(kMinimumGridCellSize, 2.0 * std::sqrt(width * height / std::max(1.0, n)));
  const double columns = std::max(1.0, std::ceil(width / cell_size));
  const double rows = std::max(1.0, std::ceil(height / cell_size));
  if (!(columns * rows <= static_cast<double>(kMaximumGridCells))) {
    return grid;
  }
  grid.min_x = min_x;
  grid.min_y = min_y;
  grid.cell_size = cell_size;
  grid.columns = static_cast<std::int32_t>(columns);
  grid.rows = static_cast<std::int32_t>(rows);
  grid.cells.resize(static_cast<std::size_t>(grid.columns) * static_cast<std::size_t>(grid.rows));
  for (std::size_t i = 0; i < correspondences.size(); ++i) {
    const std::int32_t column = cellCoordinate(correspondences[i].source_x, min_x, cell_size, grid.columns);
    const std::int32_t row = cellCoordinate(correspondences[i].source_y, min_y, cell_size, grid.rows);
    grid.cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.columns) + static_cast<std::size_t>(column)]
        .push_back(static_cast<std::uint32_t>(i));
  }
  grid.valid = true;
  return grid;
}

std::vector<std::uint32_t> nearestCorrespondences(const CorrespondenceGrid& grid,
                                                  const std::vector<GuidanceCorrespondence>& correspondences,
                                                  double x, double y, std::size_t k) {
  NearestList nearest(k);
  if (k == 0U) {
    return {};
  }
  if (!grid.valid) {
    for (std::size_t i = 0; i < correspondences.size(); ++i) {
      nearest.offer(squaredDistance(correspondences[i], x, y), static_cast<std::uint32_t>(i));
    }
    return nearest.indices();
  }
  const std::int32_t query_column = cellCoordinate(x, grid.min_x, grid.cell_size, grid.columns);
  const std::int32_t query_row = cellCoordinate(y, grid.min_y, grid.cell_size, grid.rows);
  const std::int32_t last_ring = std::max(grid.columns, grid.rows);
  for (std::int32_t ring = 0; ring <= last_ring; ++ring) {
    forEachRingCell(grid, query_column, query_row, ring, [&](std::int32_t column, std::int32_t row) {
      for (const std::uint32_t index :
           grid.cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.columns) + static_cast<std::size_t>(column)]) {
        nearest.offer(squaredDistance(correspondences[index], x, y), index);
      }
    });
    if (nearest.full()) {
      double bound = std::numeric_limits<double>::infinity();
      bool any_cell = false;
      forEachRingCell(grid, query_column, query_row, ring + 1, [&](std::int32_t column, std::int32_t row) {
        any_cell = true;
        bound = std::min(bound, squaredDistanceToCell(grid, column, row, x, y));
      });
      if (!any_cell || bound > nearest.worst()) {
        break;
      }
    }
  }
  return nearest.indices();
}

std::vector<CudaGuidedHammingPrediction> predictGuidedWindows(std::span<const SiftKeypoint> query,
                                                              const std::vector<GuidanceCorrespondence>& correspondences,
                                                              float minimum_radius, std::int32_t neighbor_count,
                                                              double scale_tolerance) {
  std::vector<CudaGuidedHammingPrediction> predictions(query.size(), neutralGuidedPrediction());
  if (correspondences.empty() || query.empty() || neighbor_count <= 0) {
    return predictions;
  }
  const auto k = static_cast<std::size_t>(std::min(neighbor_count, kMaximumGuidedNeighbors));
  const CorrespondenceGrid grid = buildCorrespondenceGrid(correspondences);
  for (std::size_t q = 0; q < query.size(); ++q) {
    const std::vector<std::uint32_t> neighbours =
        nearestCorrespondences(grid, correspondences, query[q].x, query[q].y, k);
    predictions[q] = predictOne(query[q], correspondences, neighbours, minimum_radius, scale_tolerance);
  }
  return predictions;
}

}  // namespace halvestra::algorithms

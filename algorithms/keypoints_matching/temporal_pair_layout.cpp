#include "algorithms/keypoints_matching/temporal_pair_layout.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include "algorithms/keypoints_matching/matching/mst_pairs_preselection.h"

namespace halvestra::algorithms {

namespace {

constexpr std::string_view kBasicInvalidInput = "TEMPORAL_BASIC_PARALLEL_IMAGE_IDS_OR_SAMPLE_LIMIT_INVALID";
constexpr std::string_view kNotRectangular = "TEMPORAL_BASIC_GRID_NOT_RECTANGULAR";
constexpr std::string_view kDuplicateCell = "TEMPORAL_BASIC_DUPLICATE_CELL";
constexpr std::string_view kMissingCell = "TEMPORAL_BASIC_MISSING_CELL";
constexpr std::string_view kSharedLayoutInvalid = "TEMPORAL_SHARED_BASIC_LAYOUT_INVALID";
constexpr std::string_view kGuidanceOverflow = "TEMPORAL_SHARED_BASIC_GUIDANCE_OVERFLOW";
constexpr std::string_view kOutsideSample = "TEMPORAL_BASIC_GRAPH_OUTSIDE_SAMPLE";
constexpr std::string_view kDuplicateCameraPair = "TEMPORAL_BASIC_DUPLICATE_CAMERA_PAIR";
constexpr std::string_view kSumOverflow = "TEMPORAL_SHARED_BASIC_SUM_OVERFLOW";
constexpr std::string_view kSplitInvalidLayout = "TEMPORAL_COARSE_SPLIT_INVALID_LAYOUT";
constexpr std::string_view kSplitCrossMoment = "TEMPORAL_COARSE_SPLIT_CROSS_MOMENT_PAIR";

constexpr std::array<TemporalReasonCode, 11> kReasonCodes = {{
    {kBasicInvalidInput, TemporalReasonKind::InvalidArgument},
    {kNotRectangular, TemporalReasonKind::InvalidArgument},
    {kDuplicateCell, TemporalReasonKind::InvalidArgument},
    {kMissingCell, TemporalReasonKind::InvalidArgument},
    {kSharedLayoutInvalid, TemporalReasonKind::InvalidArgument},
    {kGuidanceOverflow, TemporalReasonKind::InvalidArgument},
    {kOutsideSample, TemporalReasonKind::InvalidArgument},
    {kDuplicateCameraPair, TemporalReasonKind::InvalidArgument},
    {kSumOverflow, TemporalReasonKind::Overflow},
    {kSplitInvalidLayout, TemporalReasonKind::InvalidArgument},
    {kSplitCrossMoment, TemporalReasonKind::InvalidArgument},
}};

constexpr std::uint64_t kNoImage = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaximumInt32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

[[noreturn]] void fail(std::string_view code) { throw std::invalid_argument(std::string(code)); }

std::uint64_t ordinalCount(std::span<const std::uint32_t> ordinals) {
  const std::uint32_t largest = *std::max_element(ordinals.begin(), ordinals.end());
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(largest + 1U));
}

TemporalImagePair ordered(std::uint64_t a, std::uint64_t b) { return {std::min(a, b), std::max(a, b)}; }

}  // namespace

bool TemporalBasicGrid::sampled(std::uint32_t moment) const {
  const auto found = std::lower_bound(sampleMoments.begin(), sampleMoments.end(), static_cast<std::uint64_t>(moment));
  return found != sampleMoments.end() && *found == moment;
}

std::span<const TemporalReasonCode> temporalPairLayoutReasonCodes() { return kReasonCodes; }

TemporalBasicGrid buildTemporalBasicGrid(std::span<const std::uint32_t> moment_of_image,
                                         std::span<const std::uint32_t> camera_of_image, std::uint64_t sample_limit) {
  const std::uint64_t n = moment_of_image.size();
  if (n == 0U || camera_of_image.size() != n || sample_limit < 2U || sample_limit > 10U) {
    fail(kBasicInvalidInput);
  }
  TemporalBasicGrid grid;
  const std::uint64_t m = ordinalCount(moment_of_image);
  const std::uint64_t c = ordinalCount(camera_of_image);
  if (m < 2U || c < 2U || m > std::numeric_limits<std::uint64_t>::max() / c || n != m * c) {
    fail(kNotRectangular);
  }
  grid.momentCount = m;
  grid.physicalCameraCount = c;
  grid.imageByCell.assign(m * c, kNoImage);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t& cell = grid.imageByCell[moment_of_image[i] * c + camera_of_image[i]];
    if (cell != kNoImage) {
      fail(kDuplicateCell);
    }
    cell = i;
  }
  if (std::find(grid.imageByCell.begin(), grid.imageByCell.end(), kNoImage) != grid.imageByCell.end()) {
    fail(kMissingCell);
  }
  const std::uint64_t s = std::min(m, sample_limit);
  for (std::uint64_t e = 0; e < s; ++e) {
    grid.sampleMoments.push_back((e * (m - 1U) + (s - 1U) / 2U) / (s - 1U));
  }
  for (const std::uint64_t moment : grid.sampleMoments) {
    for (std::uint64_t c1 = 0; c1 < c; ++c1) {
      for (std::uint64_t c2 = c1 + 1U; c2 < c; ++c2) {
        grid.basicPairs.push_back(ordered(grid.imageByCell[moment * c + c1], grid.imageByCell[moment * c + c2]));
      }
    }
  }
  std::sort(grid.basicPairs.begin(), grid.basicPairs.end());
  return grid;
}

std::vector<TemporalImagePair> planTemporalSharedCoarsePairs(const TemporalBasicGrid& grid,
                                                             std::span<const std::uint32_t> moment_of_image,
                                                             std::span<const std::uint32_t> camera_of_image,
                                                             std::span<const PairSupportRow> basic_graph,
                                                             int spanning_trees, int minimum_support) {
  const std::uint64_t n = moment_of_image.size();
  if (grid.sampleMoments.empty() || camera_of_image.size() != n || grid.imageByCell.size() != n) {
    fail(kSharedLayoutInvalid);
  }
  const std::uint64_t f = grid.sampleMoments.size();
  if (minimum_support < 0 || f * static_cast<std::uint64_t>(minimum_support) > kMaximumInt32) {
    fail(kGuidanceOverflow);
  }
  const std::uint64_t c = grid.physicalCameraCount;
  std::vector<std::uint64_t> support_sum(c * c, 0U);
  std::vector<std::uint64_t> score_sum(c * c, 0U);
  std::vector<std::uint8_t> seen(c * c * f, 0U);
  for (const PairSupportRow& row : basic_graph) {
    const std::uint64_t a = row.image_index_a;
    const std::uint64_t b = row.image_index_b;
    if (a >= n || b >= n || a == b || moment_of_image[a] != moment_of_image[b] || camera_of_image[a] >= c ||
        camera_of_image[b] >= c || camera_of_image[a] == camera_of_image[b] || !grid.sampled(moment_of_image[a])) {
      fail(kOutsideSample);
    }
    const std::uint64_t pair = static_cast<std::uint64_t>(std::min(camera_of_image[a], camera_of_image[b])) * c +
                               std::max(camera_of_image[a], camera_of_image[b]);
    const auto position = static_cast<std::uint64_t>(
        std::lower_bound(grid.sampleMoments.begin(), grid.sampleMoments.end(), moment_of_image[a]) -
        grid.sampleMoments.begin());
    std::uint8_t& slot = seen[pair * f + position];
    if (slot != 0U) {
      fail(kDuplicateCameraPair);
    }
    slot = 1U;
    if (!row.verified) {
      continue;
    }
    const std::uint64_t support = row.effective_support != 0U ? row.effective_support : row.match_count;
    const std::uint64_t score =
        row.selection_score >= 0 ? static_cast<std::uint64_t>(row.selection_score) : row.match_count;
    if (support > std::numeric_limits<std::uint64_t>::max() - support_sum[pair] || score > kMaximumInt32 ||
        score_sum[pair] + score > kMaximumInt32) {
      throw std::overflow_error(std::string(kSumOverflow));
    }
    support_sum[pair] += support;
    score_sum[pair] += score;
  }
  const std::uint64_t threshold = f * static_cast<std::uint64_t>(minimum_support);
  std::vector<PairSupportRow> camera_rows;
  std::vector<ForestWeightOverride> scores;
  for (std::uint64_t c1 = 0; c1 < c; ++c1) {
    for (std::uint64_t c2 = c1 + 1U; c2 < c; ++c2) {
      PairSupportRow row;
      row.image_index_a = c1;
      row.image_index_b = c2;
      row.match_count = 0;
      row.selection_score = static_cast<std::int32_t>(score_sum[c1 * c + c2]);
      row.effective_support = support_sum[c1 * c + c2];
      row.verified = support_sum[c1 * c + c2] >= threshold;
      camera_rows.push_back(row);
      scores.push_back({c1, c2, static_cast<std::int32_t>(score_sum[c1 * c + c2])});
    }
  }
  const std::vector<ImageIndexPair> selected =
      selectForest(camera_rows, c, spanning_trees, static_cast<std::int32_t>(threshold), &scores);
  std::vector<TemporalImagePair> out;
  out.reserve(selected.size() * grid.momentCount);
  for (std::uint64_t moment = 0; moment < grid.momentCount; ++moment) {
    for (const auto& [c1, c2] : selected) {
      out.push_back(ordered(grid.imageByCell[moment * c + c1], grid.imageByCell[moment * c + c2]));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TemporalCoarseSplit splitTemporalCoarsePairs(const TemporalBasicGrid& grid, std::span<const std::uint32_t> moment_of_image,
                                             std::span<const TemporalImagePair> pairs) {
  const std::uint64_t n = moment_of_image.size();
  if (n != grid.imageByCell.size() || grid.sampleMoments.empty()) {
    fail(kSplitInvalidLayout);
  }
  TemporalCoarseSplit split;
  for (const auto& [a, b] : pairs) {
    if (a >= n || b >= n || a >= b || moment_of_image[a] != moment_of_image[b]) {
      fail(kSplitCrossMoment);
    }
    (grid.sampled(moment_of_image[a]) ? split.key_pairs : split.deferred_pairs).emplace_back(a, b);
  }
  return split;
}

}  // namespace halvestra::algorithms

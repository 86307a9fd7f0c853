#include "base/gpu/hamming_reference.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/gpu/guided_window.h"
#include "base/gpu/hamming_codes.h"
#include "base/core/rassert.h"
#include "base/gpu/hamming_ratio_policy.h"

namespace halvestra::base::gpu {
namespace {

// Top-2 of every query row over the train rows that admitted(q, t) lets through.
std::vector<HammingTop2> top2Over(const DescriptorView& query, const DescriptorView& train,
                                  const std::function<bool(std::uint64_t, std::uint64_t)>& admitted) {
  RASSERT(query.bit_count == train.bit_count && query.bit_count % 8 == 0, 0x7d20b5e9c1f4a386ULL, query.bit_count,
          train.bit_count);
  const std::size_t bytes = static_cast<std::size_t>(query.bit_count) / 8U;
  std::vector<HammingTop2> rows(query.descriptor_count);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> compared;
  for (std::uint64_t q = 0; q < query.descriptor_count; ++q) {
    compared.clear();
    for (std::uint64_t t = 0; t < train.descriptor_count; ++t) {
      if (admitted(q, t)) {
        compared.emplace_back(hammingDistance(query.packed_bytes + q * bytes, train.packed_bytes + t * bytes, bytes),
                              static_cast<std::uint32_t>(t));
      }
    }
    HammingTop2& row = rows[q];
    row.candidates = compared.size();
    const std::size_t keep = std::min<std::size_t>(2, compared.size());
    std::partial_sort(compared.begin(), compared.begin() + static_cast<std::ptrdiff_t>(keep), compared.end());
    if (keep >= 1) {
      row.nearest_distance = compared[0].first;
      row.nearest_row = compared[0].second;
    }
    if (keep >= 2) {
      row.second_distance = compared[1].first;
      row.second_row = compared[1].second;
    }
  }
  return rows;
}

bool passes(const HammingTop2& row, double ratio_test) {
  return row.nearest_row != kNoHammingCandidate &&
         passesHammingRatioTest(row.nearest_distance, row.second_distance, ratio_test);
}

std::uint64_t candidatesOf(const std::vector<HammingTop2>& rows) {
  std::uint64_t total = 0;
  for (const HammingTop2& row : rows) {
    total += row.candidates;
  }
  return total;
}

}  // namespace

std::vector<HammingTop2> referenceTop2Cpu(const DescriptorView& query, const DescriptorView& train) {
  return top2Over(query, train, [](std::uint64_t, std::uint64_t) { return true; });
}

std::vector<HammingTop2> referenceMaskedTop2Cpu(const DescriptorView& query, const DescriptorView& train) {
  return top2Over(query, train, [&](std::uint64_t q, std::uint64_t t) {
    return (query.candidate_membership_masks[q] & train.candidate_membership_masks[t]) != 0U;
  });
}

std::vector<HammingTop2> referenceGuidedTop2Cpu(const DescriptorView& query, const DescriptorView& train,
                                                const CudaGuidedHammingPrediction* predictions,
                                                const CudaKeypoint* train_keypoints, float max_angle_degrees) {
  return top2Over(query, train, [&](std::uint64_t q, std::uint64_t t) {
    return guidedKeypointAdmitted(predictions[q], train_keypoints[t], max_angle_degrees);
  });
}

ReferenceMatches referenceMatchesFromTop2(const std::vector<HammingTop2>& forward,
                                          const std::vector<HammingTop2>* reverse, double ratio_test,
                                          bool reverse_ratio_test, bool collect_nearest) {
  ReferenceMatches result;
  result.candidates = candidatesOf(forward) + (reverse != nullptr ? candidatesOf(*reverse) : 0U);
  for (std::size_t q = 0; q < forward.size(); ++q) {
    const HammingTop2& row = forward[q];
    const GpuHammingMatch match{static_cast<std::int32_t>(q), static_cast<std::int32_t>(row.nearest_row),
                                static_cast<std::int32_t>(row.nearest_distance)};
    if (collect_nearest && row.nearest_row != kNoHammingCandidate) {
      result.nearest.push_back(match);
    }
    if (!passes(row, ratio_test)) {
      continue;
    }
    if (reverse == nullptr) {
      result.matches.push_back(match);
      continue;
    }
    result.ratio_matches.push_back(match);
    const HammingTop2& back = reverse->at(row.nearest_row);
    if (back.nearest_row == q && (!reverse_ratio_test || passes(back, ratio_test))) {
      result.matches.push_back(match);
    }
  }
  return result;
}

ReferenceMatches referenceMatchCpu(const DescriptorView& query, const DescriptorView& train,
                                   const HammingMatcherConfig& config) {
  const std::vector<HammingTop2> forward = referenceTop2Cpu(query, train);
  if (!config.bidirectional) {
    return referenceMatchesFromTop2(forward, nullptr, config.ratio_test, false, config.collect_nearest);
  }
  const std::vector<HammingTop2> reverse = referenceTop2Cpu(train, query);
  return referenceMatchesFromTop2(forward, &reverse, config.ratio_test, false, config.collect_nearest);
}

ReferenceMatches referenceMaskedJobCpu(const DescriptorView& query, const DescriptorView& train, double ratio_test) {
  const std::vector<HammingTop2> forward = referenceMaskedTop2Cpu(query, train);
  const std::vector<HammingTop2> reverse = referenceMaskedTop2Cpu(train, query);
  return referenceMatchesFromTop2(forward, &reverse, ratio_test, false, false);
}

ReferenceMatches referenceGuidedMatchCpu(const DescriptorView& query, const DescriptorView& train,
                                         const CudaGuidedHammingPrediction* forward_predictions,
                                         const CudaKeypoint* train_keypoints,
                                         const CudaGuidedHammingPrediction* reverse_predictions,
                                         const CudaKeypoint* query_keypoints, const HammingMatcherConfig& config) {
  const std::vector<HammingTop2> forward =
      referenceGuidedTop2Cpu(query, train, forward_predictions, train_keypoints, config.max_angle_degrees);
  if (!config.bidirectional) {
    ReferenceMatches result = referenceMatchesFromTop2(forward, nullptr, config.ratio_test, false, false);
    return result;
  }
  const std::vector<HammingTop2> reverse =
      referenceGuidedTop2Cpu(train, query, reverse_predictions, query_keypoints, config.max_angle_degrees);
  ReferenceMatches result = referenceMatchesFromTop2(forward, &reverse, config.ratio_test, true, false);
  // Guided results carry only the final matches.
  result.ratio_matches.clear();
  return result;
}

}  // namespace halvestra::base::gpu

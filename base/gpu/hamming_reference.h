#pragma once

// Brute-force CPU matchers with the results of the GPU Hamming matchers, for checking them: every
// query row is compared with every admitted train row, the two smallest (distance, row) pairs are
// taken by a full ordering, and the ratio test and the mutual check are applied to them. Slow; tests
// and benchmarks only.

#include <cstdint>
#include <vector>

#include "base/gpu/hamming_matcher_types.h"

namespace halvestra::base::gpu {

// "No such row / distance" in a top-2 record.
inline constexpr std::uint32_t kNoHammingCandidate = 0xFFFFFFFFU;

// The two smallest (distance, train row) pairs of one query row, lexicographically.
struct HammingTop2 {
  std::uint32_t nearest_row = kNoHammingCandidate;      // train row, or none
  std::uint32_t nearest_distance = kNoHammingCandidate;  // its distance, or none
  std::uint32_t second_row = kNoHammingCandidate;       // train row, or none
  std::uint32_t second_distance = kNoHammingCandidate;   // its distance, or none
  std::uint64_t candidates = 0;                          // train rows compared

  bool operator==(const HammingTop2&) const = default;
};

// Top-2 of every query row over all train rows.
std::vector<HammingTop2> referenceTop2Cpu(const DescriptorView& query, const DescriptorView& train);

// Top-2 over the train rows whose membership mask shares a bit with the query row's.
std::vector<HammingTop2> referenceMaskedTop2Cpu(const DescriptorView& query, const DescriptorView& train);

// Top-2 over the train keypoints inside each query row's predicted window (guided_window.h).
std::vector<HammingTop2> referenceGuidedTop2Cpu(const DescriptorView& query, const DescriptorView& train,
                                                const CudaGuidedHammingPrediction* predictions,
                                                const CudaKeypoint* train_keypoints, float max_angle_degrees);

// The match lists of one pair from its top-2 records: rows that pass the ratio test (ratio_matches
// when bidirectional), those whose train row's own reverse nearest row is the query row (matches when
// bidirectional, else every passing row), and the nearest rows when collect_nearest.
struct ReferenceMatches {
  std::vector<GpuHammingMatch> matches;
  std::vector<GpuHammingMatch> ratio_matches;
  std::vector<GpuHammingMatch> nearest;
  std::uint64_t candidates = 0;  // comparisons of both directions
};
ReferenceMatches referenceMatchesFromTop2(const std::vector<HammingTop2>& forward,
                                          const std::vector<HammingTop2>* reverse, double ratio_test,
                                          bool reverse_ratio_test, bool collect_nearest);

// The full unguided matcher (dense rows).
ReferenceMatches referenceMatchCpu(const DescriptorView& query, const DescriptorView& train,
                                   const HammingMatcherConfig& config);

// One masked batch job: both directions over the masks, mutual check, no reverse ratio test.
ReferenceMatches referenceMaskedJobCpu(const DescriptorView& query, const DescriptorView& train, double ratio_test);

// Guided matching: the reverse direction (when bidirectional) needs its own ratio test too.
ReferenceMatches referenceGuidedMatchCpu(const DescriptorView& query, const DescriptorView& train,
                                         const CudaGuidedHammingPrediction* forward_predictions,
                                         const CudaKeypoint* train_keypoints,
                                         const CudaGuidedHammingPrediction* reverse_predictions,
                                         const CudaKeypoint* query_keypoints, const HammingMatcherConfig& config);

}  // namespace halvestra::base::gpu

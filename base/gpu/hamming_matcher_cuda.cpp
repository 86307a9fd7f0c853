#include "base/gpu/hamming_matcher_cuda.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/hamming_ratio_policy.h"

// An assertion raised with a site code the caller chose.
#define HALVESTRA_CUDA_HAMMING_CHECK_AT(condition, code, message)                                              \
  do {                                                                                                        \
    if (!(condition)) [[unlikely]] {                                                                          \
      ::halvestra::base::rassert::raiseRuntimeAssert(#condition, code, __FILE__, __LINE__, __func__, message); \
    }                                                                                                         \
  } while (false)

namespace halvestra::base::gpu {

namespace {

thread_local CudaHammingRetainedBatchState g_retained_dense_batch_workspace;

// Dense pairs at or above which a bidirectional unmasked batch checks mutual matches over the distinct
// best train rows only.
constexpr std::uint64_t kCompactReverseDensePairs = 40000000000ULL;

std::string backendName(const char* prefix, std::int32_t value) { return prefix + std::to_string(value); }

// Releases the thread's temporary batch buffers when the call ends, however it ends.
class TemporaryBatchBuffers {
 public:
  explicit TemporaryBatchBuffers(bool owned) : owned_(owned) {}
  TemporaryBatchBuffers(const TemporaryBatchBuffers&) = delete;
  TemporaryBatchBuffers& operator=(const TemporaryBatchBuffers&) = delete;
  ~TemporaryBatchBuffers() {
    if (owned_) {
      releaseHammingBatchWorkspace();
    }
  }

 private:
  bool owned_;
};

}  // namespace

bool isSupportedBitCount(std::int32_t bit_count) { return bit_count == 128 || bit_count == 256 || bit_count == 512; }

std::uint64_t rowBytes(std::int32_t bit_count) {
  RASSERT(isSupportedBitCount(bit_count), 0x1d6b4e0f92c7a358ULL, "unsupported CUDA Hamming descriptor bit count");
  return static_cast<std::uint64_t>(bit_count) / 8;
}

void validateDescriptorView(const DescriptorView& descriptors, std::uint64_t site_code) {
  HALVESTRA_CUDA_HAMMING_CHECK_AT(isSupportedBitCount(descriptors.bit_count), site_code,
                                  "CUDA Hamming descriptor bit count is unsupported");
  if (descriptors.descriptor_count > 0) {
    HALVESTRA_CUDA_HAMMING_CHECK_AT(descriptors.packed_bytes != nullptr, site_code,
                                    "CUDA Hamming descriptor bytes are null");
  }
}

void validateKeypointView(const KeypointView& keypoints, std::uint64_t expected_count, std::uint64_t site_code) {
  HALVESTRA_CUDA_HAMMING_CHECK_AT(keypoints.count == expected_count, site_code, "CUDA guided keypoint count mismatch");
  if (expected_count > 0) {
    HALVESTRA_CUDA_HAMMING_CHECK_AT(keypoints.keypoints != nullptr, site_code, "CUDA guided keypoints are null");
  }
}

void validatePredictionView(const PredictionView& predictions, std::uint64_t expected_query_count,
                            std::uint64_t site_code) {
  HALVESTRA_CUDA_HAMMING_CHECK_AT(predictions.query_count == expected_query_count, site_code,
                                  "CUDA guided prediction query count mismatch");
  if (expected_query_count > 0) {
    HALVESTRA_CUDA_HAMMING_CHECK_AT(predictions.predictions != nullptr, site_code, "CUDA guided predictions are null");
  }
}

bool passesRatioTest(const CudaTop2Match& row, double ratio_test) {
  return row.best_index >= 0 && row.second_distance != kCudaNoDistance &&
         static_cast<double>(row.second_distance) * ratio_test > static_cast<double>(row.best_distance);
}

// ---- Single pair ----

HammingMatchResult matchBinaryDescriptorsCuda(const DescriptorView& query, const DescriptorView& train,
                                              const HammingMatcherConfig& config) {
  validateDescriptorView(query, 0x3a0f6c1d84b2e957ULL);
  validateDescriptorView(train, 0x6e27d9b0c5f4138aULL);
  RASSERT(query.bit_count == train.bit_count, 0x0c85e3f17a9d264bULL, "CUDA Hamming query/train bit counts differ");
  RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
          0x9b41a7e2d06c53f8ULL, "CUDA Hamming ratio test is invalid");
  static_cast<void>(rowBytes(query.bit_count));
  HammingMatchResult result;
  result.backend = backendName("cuda_hamming_batch_", query.bit_count);
  if (query.descriptor_count == 0 || train.descriptor_count == 0) {
    result.executed = true;
    return result;
  }
  std::vector<CudaTop2Match> forward;
  std::vector<CudaTop2Match> reverse;
  if (!runDensePairTop2(query.packed_bytes, query.descriptor_count, train.packed_bytes, train.descriptor_count,
                        query.bit_count, &forward, config.bidirectional ? &reverse : nullptr, &result.error)) {
    return result;
  }
  result.executed = true;
  result.matches.reserve(forward.size());
  if (config.bidirectional) {
    result.ratio_matches.reserve(forward.size());
  }
  if (config.collect_nearest) {
    result.nearest.reserve(forward.size());
  }
  for (std::size_t q = 0; q < forward.size(); ++q) {
    const CudaTop2Match& best = forward[q];
    const GpuHammingMatch match{static_cast<std::int32_t>(q), best.best_index, best.best_distance};
    if (config.collect_nearest && best.best_index >= 0) {
      result.nearest.push_back(match);
    }
    if (!passesRatioTest(best, config.ratio_test)) {
      continue;
    }
    if (config.bidirectional) {
      result.ratio_matches.push_back(match);
      RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < reverse.size(),
              0x47d2b8e91f0a6c35ULL, "CUDA Hamming reverse match index out of bounds");
      if (reverse[static_cast<std::size_t>(best.best_index)].best_index != static_cast<std::int32_t>(q)) {
        continue;
      }
    }
    result.matches.push_back(match);
  }
  return result;
}

// ---- Batch ----

HammingBatchResult matchBinaryDescriptorBatchCuda(const DescriptorView* descriptor_sets,
                                                  std::size_t descriptor_set_count, const MaskedHammingJob* jobs,
                                                  std::size_t job_count, const HammingMatcherConfig& config) {
  // Step 1: validation.
  RASSERT(job_count > 0U, 0x58e1c3a70bd29f46ULL, "CUDA Hamming batch request is empty");
  RASSERT(descriptor_set_count > 0U && descriptor_sets != nullptr, 0x2bf47d09e6a1358cULL,
          "CUDA Hamming batch descriptor sets are null");
  RASSERT(jobs != nullptr, 0xd0693e2a7c4f81b5ULL, "CUDA Hamming batch jobs are null");
  RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
          0x71ca05e8b39d24f6ULL, "CUDA Hamming batch ratio test is invalid");
  std::int32_t bit_count = 0;
  bool have_bit_count = false;
  for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
    validateDescriptorView(descriptor_sets[set_index], 0x8f3b6d21a4e0c795ULL);
    if (descriptor_sets[set_index].descriptor_count == 0) {
      continue;
    }
    if (!have_bit_count) {
      bit_count = descriptor_sets[set_index].bit_count;
      have_bit_count = true;
    }
    RASSERT(bit_count == descriptor_sets[set_index].bit_count, 0x1e94c7b05a2d3f68ULL,
            "CUDA Hamming batch descriptor bit counts differ");
  }

  // Step 2: the batch's bit count and the caller's descriptor bytes.
  if (!have_bit_count) {
    bit_count = descriptor_sets[0].bit_count;
  }
  const std::size_t row_bytes = rowBytes(bit_count);
  std::size_t original_descriptor_bytes = 0;
  for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
    const std::size_t count = descriptor_sets[set_index].descriptor_count;
    RASSERT(count <= std::numeric_limits<std::size_t>::max() / row_bytes &&
                count * row_bytes <= std::numeric_limits<std::size_t>::max() - original_descriptor_bytes,
            0xa63e18d4f09b7c52ULL, "CUDA Hamming batch descriptor capacity overflows");
    original_descriptor_bytes += count * row_bytes;
  }

  // Step 3: masked candidates.
  bool masked = false;
  for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
    masked = masked || descriptor_sets[set_index].candidate_membership_masks != nullptr;
  }
  std::size_t candidate_index_capacity = 0;
  std::size_t candidate_range_capacity = 0;
  if (masked && g_retained_dense_batch_workspace.descriptor_plan_prepared) {
    candidate_index_capacity = g_retained_dense_batch_workspace.maximum_candidate_indices;
    candidate_range_capacity = g_retained_dense_batch_workspace.maximum_candidate_ranges;
  } else if (masked) {
    std::vector<std::uint64_t> membership_signatures;
    for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
      const DescriptorView& set = descriptor_sets[set_index];
      if (set.candidate_membership_masks != nullptr) {
        membership_signatures.insert(membership_signatures.end(), set.candidate_membership_masks,
                                     set.candidate_membership_masks + set.descriptor_count);
      }
    }
    std::sort(membership_signatures.begin(), membership_signatures.end());
    membership_signatures.erase(std::unique(membership_signatures.begin(), membership_signatures.end()),
                                membership_signatures.end());
    RASSERT(g_retained_dense_batch_workspace.descriptor_plan_prepared ||
                (!membership_signatures.empty() && membership_signatures.size() <= 128U),
            0x3d7f90b6e21c4a85ULL, "CUDA masked Hamming signature count is invalid");
    RASSERT(descriptor_set_count <= std::numeric_limits<std::size_t>::max() / membership_signatures.size(),
            0xc52a8e17f4d9036bULL, "CUDA masked Hamming candidate range capacity overflows");
    candidate_range_capacity = descriptor_set_count * membership_signatures.size();
    std::size_t required_candidate_indices = 0;
    for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
      const DescriptorView& set = descriptor_sets[set_index];
      RASSERT(set.candidate_membership_masks != nullptr, 0x94b1d6c03e7a25f8ULL,
              "CUDA masked Hamming requires masks on every set");
      for (const std::uint64_t signature : membership_signatures) {
        for (std::uint64_t row = 0; row < set.descriptor_count; ++row) {
          if ((set.candidate_membership_masks[row] & signature) != 0U) {
            RASSERT(required_candidate_indices < std::numeric_limits<std::size_t>::max(), 0x6fe2930a8d1b47c5ULL,
                    "CUDA masked Hamming candidate capacity overflows");
            ++required_candidate_indices;
          }
        }
      }
    }
    candidate_index_capacity = required_candidate_indices;
  }

  // Step 4: the job sweep.
  std::uint64_t total_dense_pair_count = 0;
  std::size_t total_forward_query_rows = 0;
  std::size_t total_reverse_query_rows = 0;
  std::size_t maximum_compact_reverse_rows = 0;
  for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
    RASSERT(jobs[job_index].query_set_index < descriptor_set_count &&
                jobs[job_index].train_set_index < descriptor_set_count,
            0x0a7d4c9e3b65f128ULL, "CUDA Hamming batch job descriptor set index out of bounds");
    const DescriptorView& query = descriptor_sets[jobs[job_index].query_set_index];
    const DescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
    RASSERT(query.bit_count == bit_count && train.bit_count == bit_count, 0xe81f5b2a6c0d943aULL,
            "CUDA Hamming batch job bit count mismatch");
    RASSERT(query.descriptor_count == 0U ||
                train.descriptor_count <= std::numeric_limits<std::uint64_t>::max() / query.descriptor_count,
            0x2c9b07f3d8e4a615ULL, "CUDA Hamming batch dense pair count overflow");
    const std::uint64_t job_dense_pair_count = query.descriptor_count * train.descriptor_count;
    RASSERT(job_dense_pair_count <= std::numeric_limits<std::uint64_t>::max() - total_dense_pair_count,
            0x73f6a1c94b0e2d58ULL, "CUDA Hamming batch total dense pair count overflow");
    RASSERT(query.descriptor_count <= std::numeric_limits<std::size_t>::max() - total_forward_query_rows &&
                train.descriptor_count <= std::numeric_limits<std::size_t>::max() - total_reverse_query_rows &&
                std::min(query.descriptor_count, train.descriptor_count) <=
                    std::numeric_limits<std::size_t>::max() - maximum_compact_reverse_rows,
            0xb4e8270d5f19c36aULL, "CUDA Hamming batch query capacity overflows");
    total_dense_pair_count += job_dense_pair_count;
    total_forward_query_rows += query.descriptor_count;
    total_reverse_query_rows += train.descriptor_count;
    maximum_compact_reverse_rows += std::min(query.descriptor_count, train.descriptor_count);
  }

  // Step 5: the result.
  HammingBatchResult result;
  result.backend = backendName("cuda_hamming_batch_", bit_count);

  // Step 6: reverse strategy and capacities.
  const bool compact_reverse = config.bidirectional && !masked && total_dense_pair_count >= kCompactReverseDensePairs;
  std::size_t maximum_descriptor_bytes = original_descriptor_bytes;
  std::size_t maximum_query_rows = total_forward_query_rows;
  if (compact_reverse) {
    RASSERT(maximum_compact_reverse_rows <= std::numeric_limits<std::size_t>::max() / row_bytes &&
                maximum_compact_reverse_rows * row_bytes <=
                    std::numeric_limits<std::size_t>::max() - maximum_descriptor_bytes,
            0x5e03c8b7a1f96d24ULL, "CUDA Hamming compact reverse descriptor capacity overflows");
    maximum_descriptor_bytes += maximum_compact_reverse_rows * row_bytes;
    maximum_query_rows = std::max(total_forward_query_rows, maximum_compact_reverse_rows);
  } else if (config.bidirectional) {
    RASSERT(total_reverse_query_rows <= std::numeric_limits<std::size_t>::max() - maximum_query_rows,
            0xf1a6d39c07e2b584ULL, "CUDA Hamming full reverse query capacity overflows");
    maximum_query_rows += total_reverse_query_rows;
  }

  // Step 7: the preallocation line.
  {
    std::ostringstream line;
    line << "[cuda-hamming-batch] preallocation original_descriptor_bytes=" << original_descriptor_bytes
         << " maximum_descriptor_bytes=" << maximum_descriptor_bytes << " maximum_query_rows=" << maximum_query_rows
         << " compact_reverse=" << (compact_reverse ? 1 : 0) << " masked_candidates=" << (masked ? 1 : 0)
         << " candidate_index_capacity=" << candidate_index_capacity
         << " total_dense_pairs=" << total_dense_pair_count
         << " retained_workspace=" << (g_retained_dense_batch_workspace.active ? 1 : 0) << "\n";
    std::cout << line.str() << std::flush;
  }

  // Step 8: device memory.
  const bool temporary = !g_retained_dense_batch_workspace.active;
  TemporaryBatchBuffers release_at_end(temporary);
  if (temporary) {
    if (!preallocateHammingBatchWorkspace(maximum_descriptor_bytes, maximum_query_rows, candidate_index_capacity,
                                          candidate_range_capacity, &result.error)) {
      return result;
    }
  } else if (maximum_descriptor_bytes > g_retained_dense_batch_workspace.maximum_descriptor_bytes ||
             maximum_query_rows > g_retained_dense_batch_workspace.maximum_query_rows ||
             candidate_index_capacity > g_retained_dense_batch_workspace.maximum_candidate_indices ||
             candidate_range_capacity > g_retained_dense_batch_workspace.maximum_candidate_ranges) {
    result.error = "CUDA Hamming retained batch workspace capacity is insufficient";
    return result;
  }

  // Step 9: the compacted path.
  if (masked && config.bidirectional && !config.collect_nearest) {
    std::vector<std::vector<CudaCompactedBasicMatch>> compacted;
    if (!runCompactBasicBatch(descriptor_sets, descriptor_set_count, jobs, job_count, bit_count, config.ratio_test,
                              &compacted, &result.error)) {
      return result;
    }
    RASSERT(compacted.size() == job_count, 0x86cd2f1b3e94a057ULL, "CUDA compact Basic job count mismatch");
    result.executed = true;
    result.jobs.resize(job_count);
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
      const DescriptorView& query = descriptor_sets[jobs[job_index].query_set_index];
      const DescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
      HammingJobResult& job = result.jobs[job_index];
      job.candidate_count = query.descriptor_count * train.descriptor_count;
      job.ratio_matches.reserve(compacted[job_index].size());
      for (const CudaCompactedBasicMatch& match : compacted[job_index]) {
        RASSERT(match.query_index >= 0 && match.train_index >= 0 &&
                    static_cast<std::size_t>(match.query_index) < query.descriptor_count &&
                    static_cast<std::size_t>(match.train_index) < train.descriptor_count,
                0x29e5b0a4c7d3816fULL, "CUDA compact Basic match index out of bounds");
        const GpuHammingMatch kept{match.query_index, match.train_index, match.distance};
        job.ratio_matches.push_back(kept);
        if (match.reciprocal) {
          job.matches.push_back(kept);
        }
      }
    }
    return result;
  }

  // Step 10: the dense path.
  const bool full_reverse = config.bidirectional && !compact_reverse;
  std::vector<std::vector<CudaTop2Match>> forward;
  std::vector<std::vector<CudaTop2Match>> reverse;
  if (!runDenseHammingBatch(descriptor_sets, descriptor_set_count, jobs, job_count, bit_count, full_reverse, &forward,
                            full_reverse ? &reverse : nullptr, &result.error)) {
    return result;
  }

  // Step 11: the compact reverse over each job's distinct best train rows.
  std::vector<std::vector<std::int32_t>> train_to_compact_by_job;
  std::vector<std::vector<std::int32_t>> compact_best;
  if (compact_reverse) {
    train_to_compact_by_job.resize(job_count);
    compact_best.resize(job_count);
    std::vector<std::vector<std::uint8_t>> compact_bytes(job_count);
    std::vector<DescriptorView> extended_sets(descriptor_sets, descriptor_sets + descriptor_set_count);
    std::vector<MaskedHammingJob> reverse_jobs;
    std::vector<std::size_t> reverse_job_to_forward_job;
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
      RASSERT(job_index < forward.size(), 0x4b8f1e60d2a7c93eULL,
              "CUDA Hamming compact reverse forward index out of bounds");
      const DescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
      train_to_compact_by_job[job_index].assign(train.descriptor_count, -1);
      std::vector<std::uint64_t> compact_to_train;
      for (const CudaTop2Match& best : forward[job_index]) {
        if (!passesRatioTest(best, config.ratio_test)) {
          continue;
        }
        RASSERT(static_cast<std::size_t>(best.best_index) < train.descriptor_count, 0xd36a94c1b8e20f75ULL,
                "CUDA Hamming compact reverse train index out of bounds");
        std::int32_t& slot = train_to_compact_by_job[job_index][static_cast<std::size_t>(best.best_index)];
        if (slot < 0) {
          RASSERT(compact_to_train.size() <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
                  0x7ac20e5f93b14d68ULL, "CUDA Hamming compact reverse index exceeds int");
          slot = static_cast<std::int32_t>(compact_to_train.size());
          compact_to_train.push_back(static_cast<std::uint64_t>(best.best_index));
          const std::uint8_t* row = train.packed_bytes + static_cast<std::size_t>(best.best_index) * row_bytes;
          compact_bytes[job_index].insert(compact_bytes[job_index].end(), row, row + row_bytes);
        }
      }
      if (!compact_to_train.empty()) {
        extended_sets.push_back(DescriptorView{compact_bytes[job_index].data(), compact_to_train.size(), bit_count,
                                               nullptr});
        reverse_jobs.push_back(MaskedHammingJob{extended_sets.size() - 1, jobs[job_index].query_set_index});
        reverse_job_to_forward_job.push_back(job_index);
      }
    }
    if (!reverse_jobs.empty()) {
      std::vector<std::vector<CudaTop2Match>> compact_reverse_rows;
      if (!runDenseHammingBatch(extended_sets.data(), extended_sets.size(), reverse_jobs.data(), reverse_jobs.size(),
                                bit_count, false, &compact_reverse_rows, nullptr, &result.error)) {
        return result;
      }
      const std::vector<std::vector<CudaTop2Match>>& compact_reverse_result = compact_reverse_rows;
      RASSERT(compact_reverse_result.size() == reverse_job_to_forward_job.size(), 0x15f8c3d7a0e69b42ULL,
              "CUDA Hamming compact reverse result count mismatch");
      for (std::size_t r = 0; r < reverse_jobs.size(); ++r) {
        std::vector<std::int32_t>& bests = compact_best[reverse_job_to_forward_job[r]];
        for (const CudaTop2Match& row : compact_reverse_result[r]) {
          bests.push_back(row.best_index);
        }
      }
    }
  }

  // Step 12: decode.
  result.executed = true;
  result.jobs.resize(job_count);
  for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
    RASSERT(job_index < forward.size(), 0x9e2d57b03c18f6a4ULL, "CUDA Hamming batch forward result index out of bounds");
    const DescriptorView& query = descriptor_sets[jobs[job_index].query_set_index];
    const DescriptorView& train = descriptor_sets[jobs[job_index].train_set_index];
    HammingJobResult& job = result.jobs[job_index];
    job.candidate_count = query.descriptor_count * train.descriptor_count;
    const std::vector<CudaTop2Match>& rows = forward[job_index];
    job.matches.reserve(rows.size());
    for (std::size_t q = 0; q < rows.size(); ++q) {
      const CudaTop2Match& best = rows[q];
      const GpuHammingMatch match{static_cast<std::int32_t>(q), best.best_index, best.best_distance};
      if (config.collect_nearest && best.best_index >= 0) {
        job.nearest.push_back(match);
      }
      if (!passesRatioTest(best, config.ratio_test)) {
        continue;
      }
      if (!config.bidirectional) {
        job.matches.push_back(match);
        continue;
      }
      job.ratio_matches.push_back(match);
      bool mutual = false;
      if (compact_reverse) {
        RASSERT(best.best_index >= 0 &&
                    static_cast<std::size_t>(best.best_index) < train_to_compact_by_job[job_index].size(),
                0x60b9e4a2f7c31d85ULL, "CUDA Hamming compact reverse lookup index out of bounds");
        const std::int32_t c = train_to_compact_by_job[job_index][static_cast<std::size_t>(best.best_index)];
        mutual = c >= 0 && static_cast<std::size_t>(c) < compact_best[job_index].size() &&
                 compact_best[job_index][static_cast<std::size_t>(c)] == static_cast<std::int32_t>(q);
      } else {
        RASSERT(job_index < reverse.size(), 0xc7a1f05d2e84b369ULL,
                "CUDA Hamming batch reverse result index out of bounds");
        RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < reverse[job_index].size(),
                0x38d6b2e9a05f7c14ULL, "CUDA Hamming full reverse match index out of bounds");
        mutual = reverse[job_index][static_cast<std::size_t>(best.best_index)].best_index == static_cast<std::int32_t>(q);
      }
      if (mutual) {
        job.matches.push_back(match);
      }
    }
  }
  return result;
}

// ---- Guided tiles ----

HammingMatchResult matchBinaryDescriptorsGuidedTilesCuda(const DescriptorView& query, const DescriptorView& train,
                                                         const PredictionView& forward_predictions,
                                                         const KeypointView& train_keypoints,
                                                         const PredictionView* reverse_predictions,
                                                         const KeypointView* query_keypoints_for_reverse,
                                                         const HammingMatcherConfig& config) {
  validateDescriptorView(query, 0xa4f29c0b7e316d58ULL);
  validateDescriptorView(train, 0x5d8e13a6c0f7b492ULL);
  RASSERT(query.bit_count == train.bit_count, 0x02b7f5e9d4a18c63ULL,
          "CUDA guided tile Hamming query/train bit counts differ");
  RASSERT(config.ratio_test > 0.0 && config.ratio_test <= 1.0 && std::isfinite(config.ratio_test),
          0xe6c3a0d1958b4f27ULL, "CUDA guided tile Hamming ratio test is invalid");
  RASSERT(config.max_angle_degrees >= 0.0f && std::isfinite(config.max_angle_degrees), 0x3f91b6e27ad05c84ULL,
          "CUDA guided tile angle tolerance is invalid");
  validatePredictionView(forward_predictions, query.descriptor_count, 0x8b05d7c3e1f2a946ULL);
  validateKeypointView(train_keypoints, train.descriptor_count, 0x1c7e49a5b3d6f082ULL);
  if (config.bidirectional) {
    RASSERT(reverse_predictions != nullptr && query_keypoints_for_reverse != nullptr, 0x94a3e8d06b2c7f15ULL,
            "CUDA guided tile reverse inputs are required");
    validatePredictionView(*reverse_predictions, train.descriptor_count, 0x6d2f0b9ec4a8351eULL);
    validateKeypointView(*query_keypoints_for_reverse, query.descriptor_count, 0xb72c5a1f083e9d64ULL);
  }
  static_cast<void>(rowBytes(query.bit_count));
  HammingMatchResult result;
  result.backend = backendName("cuda_hamming_guided_match_", query.bit_count);
  if (query.descriptor_count == 0 || train.descriptor_count == 0) {
    result.executed = true;
    return result;
  }
  std::vector<CudaTop2Match> forward;
  std::uint64_t forward_candidates = 0;
  if (!runGuidedTileTop2(query.packed_bytes, query.descriptor_count, train.packed_bytes, train.descriptor_count,
                         query.bit_count, forward_predictions.predictions, train_keypoints.keypoints,
                         config.max_angle_degrees, &forward, &forward_candidates, &result.error)) {
    return result;
  }
  result.directional_candidate_count = forward_candidates;
  std::vector<CudaTop2Match> reverse;
  if (config.bidirectional) {
    std::uint64_t reverse_candidates = 0;
    if (!runGuidedTileTop2(train.packed_bytes, train.descriptor_count, query.packed_bytes, query.descriptor_count,
                           query.bit_count, reverse_predictions->predictions, query_keypoints_for_reverse->keypoints,
                           config.max_angle_degrees, &reverse, &reverse_candidates, &result.error)) {
      return result;
    }
    result.directional_candidate_count += reverse_candidates;
  }
  result.executed = true;
  result.matches.reserve(forward.size());
  for (std::size_t q = 0; q < forward.size(); ++q) {
    const CudaTop2Match& best = forward[q];
    if (!passesRatioTest(best, config.ratio_test)) {
      continue;
    }
    if (config.bidirectional) {
      RASSERT(best.best_index >= 0 && static_cast<std::size_t>(best.best_index) < reverse.size(),
              0xf03d8a7b615e2c49ULL, "CUDA guided tile reverse match index out of bounds");
      const CudaTop2Match& back = reverse[static_cast<std::size_t>(best.best_index)];
      if (!passesRatioTest(back, config.ratio_test) || back.best_index != static_cast<std::int32_t>(q)) {
        continue;
      }
    }
    result.matches.push_back(GpuHammingMatch{static_cast<std::int32_t>(q), best.best_index, best.best_distance});
  }
  return result;
}

// ---- Grid-cluster filter ----

ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalCuda(const float* source_match_points,
                                                                              const float* target_match_points,
                                                                              std::uint64_t match_count,
                                                                              const ApproximateGridClusterConfig& config) {
  RASSERT(source_match_points != nullptr || match_count == 0U, 0x4e7a1c93d0b85f26ULL,
          "CUDA cluster source points are null");
  RASSERT(target_match_points != nullptr || match_count == 0U, 0xb18d6f24e9c3a570ULL,
          "CUDA cluster target points are null");
  RASSERT(config.source_image_width > 0 && config.source_image_height > 0 && config.target_image_width > 0 &&
              config.target_image_height > 0,
          0x2a95e0c7b4d16f83ULL, "CUDA cluster image dimensions are invalid");
  RASSERT(config.source_cell_size > 0 && config.target_cell_size > 0, 0xd7f3b5a8096e1c42ULL,
          "CUDA cluster cell sizes are invalid");
  RASSERT(config.cell_radius >= 0, 0x63c0a9e5f1b47d28ULL, "CUDA cluster cell radius is negative");
  RASSERT(config.neighbor_count == 5, 0x9f4e2b8d70a3c615ULL,
          "CUDA cluster wrapper currently mirrors the legacy K5 filter only");
  RASSERT(config.min_support > 0 && config.min_support <= config.neighbor_count, 0x05b8d1f36e9a4c72ULL,
          "CUDA cluster min support is invalid");
  ApproximateGridClusterMaskResult result;
  result.backend = backendName("cuda_approx_grid_cluster_k", config.neighbor_count);
  result.forward_mask.assign(match_count, 0U);
  result.reverse_mask.assign(match_count, 0U);
  if (match_count == 0) {
    result.executed = true;
    return result;
  }
  result.executed = runClusterFilterK5(source_match_points, target_match_points, match_count, config,
                                       &result.forward_mask, &result.reverse_mask, &result.error);
  return result;
}

ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count) {
  RASSERT(jobs != nullptr && job_count > 0U, 0x7e1c4a05d9b2f386ULL, "CUDA cluster mask batch is empty");
  ApproximateGridClusterMaskBatchResult result;
  result.backend = "cuda_approx_grid_cluster_k5_mask_batch";
  result.executed = runClusterFilterK5Batch(jobs, job_count, &result.kept_masks, &result.error);
  return result;
}

ApproximateGridClusterCountBatchResult approximateGridClusterCountsBidirectionalBatchCuda(
    const ApproximateGridClusterJob* jobs, std::size_t job_count) {
  RASSERT(jobs != nullptr && job_count > 0U, 0xc9a36f2e18d07b54ULL, "CUDA cluster batch is empty");
  ApproximateGridClusterCountBatchResult result;
  result.backend = "cuda_approx_grid_cluster_k5_batch";
  result.executed = countClusterFilterK5Batch(jobs, job_count, &result.kept_counts, &result.error);
  return result;
}

// ---- Scoped workspaces ----

CudaHammingBatchWorkspace::CudaHammingBatchWorkspace(std::uint64_t maximum_descriptor_bytes,
                                                     std::uint64_t maximum_query_rows,
                                                     std::uint64_t maximum_candidate_indices,
                                                     std::uint64_t maximum_candidate_ranges) {
  RASSERT(!g_retained_dense_batch_workspace.active, 0x2d6f8b1e4a3c9075ULL,
          "nested CUDA Hamming batch workspaces are forbidden");
  available_ = preallocateHammingBatchWorkspace(maximum_descriptor_bytes, maximum_query_rows,
                                                maximum_candidate_indices, maximum_candidate_ranges, &error_);
  if (available_) {
    g_retained_dense_batch_workspace = CudaHammingRetainedBatchState{
        this, true, maximum_descriptor_bytes, maximum_query_rows, maximum_candidate_indices, maximum_candidate_ranges,
        false};
  }
}

CudaHammingBatchWorkspace::~CudaHammingBatchWorkspace() {
  if (available_) {
    g_retained_dense_batch_workspace = CudaHammingRetainedBatchState{};
  }
  releaseHammingBatchWorkspace();
}

bool CudaHammingBatchWorkspace::supports(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                                         std::uint64_t maximum_candidate_indices,
                                         std::uint64_t maximum_candidate_ranges) const {
  const CudaHammingRetainedBatchState& state = g_retained_dense_batch_workspace;
  return available_ && state.owner == this && state.maximum_descriptor_bytes >= maximum_descriptor_bytes &&
         state.maximum_query_rows >= maximum_query_rows &&
         state.maximum_candidate_indices >= maximum_candidate_indices &&
         state.maximum_candidate_ranges >= maximum_candidate_ranges;
}

bool CudaHammingBatchWorkspace::prepareDescriptorPlan(const DescriptorView* descriptor_sets,
                                                      std::size_t descriptor_set_count) {
  RASSERT(available_ && g_retained_dense_batch_workspace.active &&
              !g_retained_dense_batch_workspace.descriptor_plan_prepared,
          0x8c4b09e3f6d2a157ULL, "CUDA Hamming descriptor plan lifecycle is invalid");
  const bool prepared = prepareRetainedDescriptorPlan(descriptor_sets, descriptor_set_count, &error_);
  if (prepared) {
    g_retained_dense_batch_workspace.descriptor_plan_prepared = true;
  }
  return prepared;
}

CudaHammingBatchWorkspace* currentCudaHammingBatchWorkspace() { return g_retained_dense_batch_workspace.owner; }

CudaHammingRetainedBatchState currentCudaHammingRetainedBatchState() { return g_retained_dense_batch_workspace; }

CudaScratchAllocationStats cudaScratchAllocationSnapshot() { return readCudaScratchAllocationStats(); }

CudaClusterWorkspace::CudaClusterWorkspace(std::uint64_t maximum_points, std::uint64_t maximum_cells,
                                           std::uint64_t maximum_jobs) {
  available_ = createRetainedClusterWorkspace(maximum_points, maximum_cells, maximum_jobs, &error_);
}

CudaClusterWorkspace::~CudaClusterWorkspace() {
  if (available_) {
    releaseRetainedClusterWorkspace();
  }
}

CudaGuidedWorkspace::CudaGuidedWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count) {
  available_ = createRetainedGuidedWorkspace(maximum_rows, bit_count, &error_);
}

CudaGuidedWorkspace::~CudaGuidedWorkspace() {
  if (available_) {
    releaseRetainedGuidedWorkspace();
  }
}

CudaDensePairWorkspace::CudaDensePairWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count) {
  available_ = createRetainedDensePairWorkspace(maximum_rows, bit_count, &error_);
}

CudaDensePairWorkspace::~CudaDensePairWorkspace() {
  if (available_) {
    releaseRetainedDensePairWorkspace();
  }
}

}  // namespace halvestra::base::gpu

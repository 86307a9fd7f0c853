// Masked Hamming batches over a retained descriptor plan on Vulkan: the plan (packed descriptors and
// per-signature candidate lists, uploaded once), then per batch the query rows generated on the GPU,
// the masked top-2, the exact ratio test and the mutual check, and the accepted matches compacted on
// the GPU before they are read back.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/hamming_codes.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "base/core/rassert.h"
#include "base/gpu/hamming_ratio_policy.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/work_size.h"

namespace halvestra::algorithms {
namespace {

using vulkan_matcher::DeviceWords;
using vulkan_matcher::VulkanMaskedHammingScratch;
using Clock = std::chrono::steady_clock;

// Buffers of the scratch, in their order.
enum ScratchBuffer : std::size_t {
  kDescriptorWords = 0,
  kCandidateIndices = 1,
  kRowSignatureIndex = 2,
  kCandidateRanges = 3,
  kDirectionalJobs = 4,
  kGeneratedQueries = 5,
  kNearestRow = 6,
  kNearestDistance = 7,
  kSecondDistance = 8,
  kCompactJobs = 9,
  kThresholds = 10,
  kCompactCounts = 11,
  kEmittedCounts = 12,
  kCompactMetadata = 13,
  kCompactOutput = 14,
};

struct DirectionalJob {
  std::uint32_t query_word_offset;
  std::uint32_t train_word_offset;
  std::uint32_t query_row_offset;
  std::uint32_t train_range_base;
  std::uint32_t query_row_begin;
  std::uint32_t query_count;
};
static_assert(sizeof(DirectionalJob) == 24);

struct CompactJob {
  std::uint32_t forward_begin;
  std::uint32_t forward_count;
  std::uint32_t reverse_begin;
  std::uint32_t reverse_count;
  std::uint32_t output_begin;
  std::uint32_t reserved;
};
static_assert(sizeof(CompactJob) == 24);

struct GenerateParameters {
  std::uint32_t directional_job_count;
  std::uint32_t words;
};
struct MaskedMatchParameters {
  std::uint32_t total_query_rows;
  std::uint32_t candidate_begin;
  std::uint32_t candidate_end;
};
struct CompactParameters {
  std::uint32_t job_count;
  std::uint32_t bit_count;
};
struct PrefixParameters {
  std::uint32_t job_count;
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

DeviceWords& buffer(VulkanMaskedHammingScratch& scratch, ScratchBuffer which) { return *scratch.buffers[which]; }

template <class T>
void uploadRecords(DeviceWords& target, const std::vector<T>& records) {
  if (!records.empty()) {
    static_cast<gpu::shared_device_buffer&>(target).write(records.data(), records.size() * sizeof(T));
  }
}

bool gpuTimingEnabled() { return std::getenv("HALVESTRA_VULKAN_HAMMING_GPU_TIMING") != nullptr; }

// The GPU busy time of the launches since the last reset, in milliseconds; -1 when timing is off.
double gpuMilliseconds(avk2::VulkanEngine& engine, bool timing) {
  return timing ? engine.getComputeTimingStats(true).gpu_busy_seconds * 1000.0 : -1.0;
}

// The directions of a batch as the kernels see them, with the comparisons each job stands for.
struct BatchRecords {
  std::vector<DirectionalJob> directional_jobs;
  std::vector<CompactJob> compact_jobs;
  std::vector<std::uint64_t> candidate_counts;
  std::uint64_t total_query_rows = 0;
  std::uint64_t largest_query_count = 0;
  std::uint64_t largest_forward_count = 0;
};

// Appends the direction query set q -> train set t; returns its (begin, count) of query rows and adds
// the comparisons it makes to candidate_count.
std::array<std::uint32_t, 2> appendDirectionalJob(const VulkanMaskedHammingScratch& scratch, BatchRecords& records,
                                                  std::uint64_t query_set, std::uint64_t train_set,
                                                  std::uint64_t& candidate_count) {
  const std::uint64_t total_query_rows = records.total_query_rows;
  const std::uint64_t query_count = scratch.descriptor_counts.at(query_set);
  const std::uint64_t signature_count = scratch.signatures.size();
  RASSERT(total_query_rows <= std::numeric_limits<std::uint32_t>::max() &&
              query_count <= std::numeric_limits<std::uint32_t>::max() - total_query_rows,
          0x4e9a17c3b58d20f6ULL, total_query_rows, query_count);
  RASSERT(train_set == 0U || signature_count <= std::numeric_limits<std::uint32_t>::max() / train_set,
          0x0f6b3d92e4a1c758ULL, train_set, signature_count);
  const DirectionalJob job{static_cast<std::uint32_t>(scratch.word_offsets.at(query_set)),
                           static_cast<std::uint32_t>(scratch.word_offsets.at(train_set)),
                           static_cast<std::uint32_t>(scratch.row_offsets.at(query_set)),
                           static_cast<std::uint32_t>(train_set * signature_count),
                           static_cast<std::uint32_t>(total_query_rows), static_cast<std::uint32_t>(query_count)};
  records.directional_jobs.push_back(job);
  records.largest_query_count = std::max(records.largest_query_count, query_count);
  records.total_query_rows += query_count;
  for (std::uint64_t k = 0; k < signature_count; ++k) {
    const std::uint64_t population = scratch.population.at(query_set * signature_count + k);
    const std::uint64_t candidates = scratch.candidate_ranges.at(train_set * signature_count + k)[1];
    RASSERT(population == 0U || candidates <= (std::numeric_limits<std::uint64_t>::max() - candidate_count) / population,
            0xb2c7e05f19a34d86ULL, population, candidates, candidate_count);
    candidate_count += population * candidates;
  }
  return {static_cast<std::uint32_t>(total_query_rows), static_cast<std::uint32_t>(query_count)};
}

}  // namespace

bool VulkanMaskedHammingBatchWorkspace::prepareDescriptorPlan(const DescriptorView* descriptor_sets,
                                                              std::size_t descriptor_set_count) {
  if (!available_ || descriptor_sets == nullptr || descriptor_set_count == 0) {
    error_ = "Vulkan masked descriptor plan inputs are invalid";
    return false;
  }
  try {
    const Clock::time_point start = Clock::now();
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vulkan_matcher::VulkanMatcherContext& vk = vulkan_matcher::vulkanMatcherContext();
    RASSERT(vk.ok, 0x83d61f2ae07b594cULL, vk.error);
    vk.context->activate();
    VulkanMaskedHammingScratch& scratch = vulkan_matcher::vulkanMatcherThreadState().scratch;
    const vulkan_matcher::AllocationWatch watch(&scratch.in_loop_allocations);
    RASSERT(scratch.active && !scratch.plan_ready && descriptor_set_count <= scratch.maximum_descriptor_sets,
            0xe6a0c4d93b27f815ULL, descriptor_set_count, scratch.maximum_descriptor_sets);
    RASSERT(scratch.context == vk.context, 0x72f49b1d0ce6a385ULL,
            "the thread's Vulkan context changed since the workspace was opened");
    const std::int32_t bit_count = descriptor_sets[0].bit_count;
    RASSERT(bit_count == 128 || bit_count == 256 || bit_count == 512, 0x19d8b6f2a4c07e53ULL, bit_count);

    scratch.descriptor_identities.clear();
    scratch.mask_identities.clear();
    scratch.descriptor_counts.clear();
    scratch.word_offsets.clear();
    scratch.row_offsets.clear();
    scratch.signatures.clear();
    scratch.population.clear();
    scratch.candidate_ranges.clear();
    scratch.longest_candidate_list = 0;
    std::vector<std::uint32_t> packed_descriptors;
    std::vector<std::uint64_t> masks;
    std::uint64_t cumulative_rows = 0;
    for (std::size_t i = 0; i < descriptor_set_count; ++i) {
      const DescriptorView& set = descriptor_sets[i];
      RASSERT(set.bit_count == bit_count && set.packed_bytes != nullptr && set.candidate_membership_masks != nullptr &&
                  set.descriptor_count <= std::numeric_limits<std::uint32_t>::max() - cumulative_rows,
              0x5c2e97a0b1d3f468ULL, i, set.bit_count, set.descriptor_count);
      RASSERT(packed_descriptors.size() <= std::numeric_limits<std::uint32_t>::max(), 0xa47d2b8e6f0c1935ULL,
              packed_descriptors.size());
      scratch.word_offsets.push_back(packed_descriptors.size());
      scratch.row_offsets.push_back(cumulative_rows);
      scratch.descriptor_identities.push_back(set.packed_bytes);
      scratch.mask_identities.push_back(set.candidate_membership_masks);
      scratch.descriptor_counts.push_back(set.descriptor_count);
      const std::vector<std::uint32_t> words = packDescriptorWords(set.packed_bytes, set.descriptor_count, bit_count);
      packed_descriptors.insert(packed_descriptors.end(), words.begin(), words.end());
      for (std::uint64_t j = 0; j < set.descriptor_count; ++j) {
        const std::uint64_t mask = set.candidate_membership_masks[j];
        RASSERT(mask != 0U, 0x3d0b58f7c96e2a14ULL, i, j);
        masks.push_back(mask);
      }
      cumulative_rows += set.descriptor_count;
    }

    std::vector<std::uint64_t> signatures = masks;
    std::sort(signatures.begin(), signatures.end());
    signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());
    RASSERT(!signatures.empty() && signatures.size() <= 128U, 0x8b61e4c02fd79a35ULL, signatures.size());
    scratch.signatures = signatures;
    const std::size_t signature_count = signatures.size();

    std::vector<std::uint32_t> row_signature_index(cumulative_rows);
    scratch.population.assign(descriptor_set_count * signature_count, 0);
    std::vector<std::vector<std::uint32_t>> lists(descriptor_set_count * signature_count);
    for (std::size_t i = 0; i < descriptor_set_count; ++i) {
      const std::uint64_t row_offset = scratch.row_offsets[i];
      for (std::uint64_t j = 0; j < scratch.descriptor_counts[i]; ++j) {
        const std::uint64_t mask = masks[row_offset + j];
        const auto exact = std::lower_bound(signatures.begin(), signatures.end(), mask);
        RASSERT(exact != signatures.end() && *exact == mask, 0xc05f93e1a7b62d48ULL, mask);
        const auto position = static_cast<std::size_t>(exact - signatures.begin());
        row_signature_index[row_offset + j] = static_cast<std::uint32_t>(position);
        ++scratch.population[i * signature_count + position];
        for (std::size_t k = 0; k < signature_count; ++k) {
          if ((mask & signatures[k]) != 0U) {
            lists[i * signature_count + k].push_back(static_cast<std::uint32_t>(j));
          }
        }
      }
    }
    std::vector<std::uint32_t> packed_candidates;
    scratch.candidate_ranges.reserve(lists.size());
    for (std::size_t list_index = 0; list_index < lists.size(); ++list_index) {
      RASSERT(packed_candidates.size() <= std::numeric_limits<std::uint32_t>::max() &&
                  lists.at(list_index).size() <= std::numeric_limits<std::uint32_t>::max(),
              0x6e2a0d9cb4f8357aULL, packed_candidates.size(), lists.at(list_index).size());
      const auto size = static_cast<std::uint32_t>(lists[list_index].size());
      scratch.candidate_ranges.push_back({static_cast<std::uint32_t>(packed_candidates.size()), size});
      scratch.longest_candidate_list = std::max(scratch.longest_candidate_list, size);
      packed_candidates.insert(packed_candidates.end(), lists[list_index].begin(), lists[list_index].end());
    }
    RASSERT(packed_descriptors.size() <= scratch.maximum_descriptor_words &&
                cumulative_rows <= scratch.maximum_descriptor_rows &&
                packed_candidates.size() <= scratch.maximum_candidate_indices &&
                scratch.candidate_ranges.size() <= scratch.maximum_candidate_ranges,
            0x1fb7c38e5d04a962ULL, packed_descriptors.size(), cumulative_rows, packed_candidates.size(),
            scratch.candidate_ranges.size());
    const Clock::time_point built = Clock::now();

    uploadRecords(buffer(scratch, kDescriptorWords), packed_descriptors);
    uploadRecords(buffer(scratch, kCandidateIndices), packed_candidates);
    uploadRecords(buffer(scratch, kRowSignatureIndex), row_signature_index);
    uploadRecords(buffer(scratch, kCandidateRanges), scratch.candidate_ranges);
    vk.context->vk()->waitInflightComputeLaunches();
    const Clock::time_point uploaded = Clock::now();

    scratch.bit_count = bit_count;
    scratch.plan_ready = true;
    std::ostringstream line;
    line << "[vulkan-hamming-retained-plan] descriptor_sets=" << descriptor_set_count
         << " descriptor_words=" << packed_descriptors.size() << " signatures=" << signature_count
         << " candidate_indices=" << packed_candidates.size() << " build_ms=" << millisecondsBetween(start, built)
         << " upload_ms=" << millisecondsBetween(built, uploaded) << "\n";
    std::cout << line.str() << std::flush;
    return true;
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
}

HammingBatchResult matchBinaryDescriptorMaskedBatchVulkan(const DescriptorView* descriptor_sets,
                                                          std::size_t descriptor_set_count, const MaskedHammingJob* jobs,
                                                          std::size_t job_count, const HammingMatcherConfig& config) {
  HammingBatchResult result;
  result.backend = "vulkan_hamming_retained_masked_batch";
  if (descriptor_sets == nullptr || descriptor_set_count == 0 || jobs == nullptr || job_count == 0 ||
      !config.bidirectional || !(config.ratio_test > 0.0 && config.ratio_test <= 1.0)) {
    result.error = "Vulkan masked Hamming batch arguments are invalid";
    return result;
  }
  try {
    const Clock::time_point start = Clock::now();
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vulkan_matcher::VulkanMatcherContext& vk = vulkan_matcher::vulkanMatcherContext();
    RASSERT(vk.ok, 0x2d94a6f0c83e1b57ULL, vk.error);
    vk.context->activate();
    avk2::VulkanEngine& engine = *vk.context->vk();
    VulkanMaskedHammingScratch& scratch = vulkan_matcher::vulkanMatcherThreadState().scratch;
    const vulkan_matcher::AllocationWatch watch(&scratch.in_loop_allocations);
    RASSERT(scratch.active && scratch.plan_ready && scratch.descriptor_identities.size() == descriptor_set_count,
            0x7a3e1c95d0b64f28ULL, descriptor_set_count);
    for (std::size_t set_index = 0; set_index < descriptor_set_count; ++set_index) {
      RASSERT(scratch.descriptor_identities.at(set_index) == descriptor_sets[set_index].packed_bytes &&
                  scratch.mask_identities.at(set_index) == descriptor_sets[set_index].candidate_membership_masks &&
                  scratch.descriptor_counts.at(set_index) == descriptor_sets[set_index].descriptor_count,
              0xd5b80f27e3a941c6ULL, set_index);
    }
    RASSERT(scratch.context == vk.context, 0x0ce47a2b9f5d6813ULL,
            "the thread's Vulkan context changed since the workspace was opened");
    const auto words = static_cast<std::uint32_t>(scratch.bit_count / 32);
    RASSERT(job_count <= scratch.maximum_jobs, 0x94f2b6d07c1e3a85ULL, job_count, scratch.maximum_jobs);
    ++scratch.calls;

    BatchRecords records;
    records.directional_jobs.reserve(2 * job_count);
    records.compact_jobs.reserve(job_count);
    records.candidate_counts.assign(job_count, 0);
    for (std::size_t j = 0; j < job_count; ++j) {
      const MaskedHammingJob& job = jobs[j];
      RASSERT(job.query_set_index < descriptor_set_count && job.train_set_index < descriptor_set_count,
              0x58c1e7a39b20d4f6ULL, j, job.query_set_index, job.train_set_index);
      const std::array<std::uint32_t, 2> forward = appendDirectionalJob(
          scratch, records, job.query_set_index, job.train_set_index, records.candidate_counts[j]);
      const std::array<std::uint32_t, 2> reverse = appendDirectionalJob(
          scratch, records, job.train_set_index, job.query_set_index, records.candidate_counts[j]);
      records.compact_jobs.push_back({forward[0], forward[1], reverse[0], reverse[1], 0, 0});
      records.largest_forward_count = std::max<std::uint64_t>(records.largest_forward_count, forward[1]);
    }
    const std::uint64_t total_query_rows = records.total_query_rows;
    const std::vector<DirectionalJob>& directional_jobs = records.directional_jobs;
    RASSERT(total_query_rows > 0U && total_query_rows <= scratch.maximum_query_rows &&
                directional_jobs.size() == job_count * 2U,
            0xf1a6d3c80e59b247ULL, total_query_rows, scratch.maximum_query_rows);
    const Clock::time_point record_built = Clock::now();
    uploadRecords(buffer(scratch, kDirectionalJobs), directional_jobs);
    engine.waitInflightComputeLaunches();
    const Clock::time_point uploaded = Clock::now();

    const bool timing = gpuTimingEnabled();
    if (timing) {
      engine.resetComputeTimingStats();
    }
    const auto directional_count = static_cast<std::uint32_t>(directional_jobs.size());
    vk.generate_queries.exec(avk2::PushConstant(GenerateParameters{directional_count, words}),
                             gpu::WorkSize(64, 1, std::max<std::uint64_t>(records.largest_query_count, 1),
                                           directional_count),
                             buffer(scratch, kRowSignatureIndex), buffer(scratch, kCandidateRanges),
                             buffer(scratch, kDirectionalJobs), buffer(scratch, kGeneratedQueries));
    avk2::KernelSource* selected_kernel = nullptr;
    switch (words) {
      case 4:
        selected_kernel = &vk.match_masked_128;
        break;
      case 8:
        selected_kernel = &vk.match_masked_256;
        break;
      case 16:
        selected_kernel = &vk.match_masked_512;
        break;
      default:
        RASSERT(false, 0x3be90d4c7a1f2658ULL, words);
    }
    RASSERT(selected_kernel != nullptr, 0xa0d5e37c29b1f864ULL);
    const auto total_rows = static_cast<std::uint32_t>(total_query_rows);
    const gpu::WorkSize query_work = gpu::WorkSize1DTo2D(64, total_rows);
    // Long candidate lists run as consecutive windows; the first one also initialises every row.
    std::uint32_t candidate_begin = 0;
    do {
      const std::uint32_t candidate_end =
          candidate_begin + std::min(scratch.longest_candidate_list - candidate_begin, vulkan_matcher::kCandidatesPerDispatch);
      selected_kernel->exec(avk2::PushConstant(MaskedMatchParameters{total_rows, candidate_begin, candidate_end}),
                            query_work, buffer(scratch, kDescriptorWords), buffer(scratch, kCandidateIndices),
                            buffer(scratch, kGeneratedQueries), buffer(scratch, kNearestRow),
                            buffer(scratch, kNearestDistance), buffer(scratch, kSecondDistance));
      candidate_begin = candidate_end;
    } while (candidate_begin < scratch.longest_candidate_list);
    engine.waitInflightComputeLaunches();
    const double gpu_query_ms = gpuMilliseconds(engine, timing);
    const Clock::time_point queried = Clock::now();

    const base::gpu::HammingRatioThresholds thresholds =
        base::gpu::buildExactHammingRatioThresholds(scratch.bit_count, config.ratio_test);
    const std::vector<std::uint32_t> zeros(job_count, 0);
    const auto jobs_words = static_cast<std::uint32_t>(job_count);
    uploadRecords(buffer(scratch, kCompactJobs), records.compact_jobs);
    vulkan_matcher::uploadWords(buffer(scratch, kThresholds), thresholds.data(), thresholds.size());
    uploadRecords(buffer(scratch, kCompactCounts), zeros);
    uploadRecords(buffer(scratch, kEmittedCounts), zeros);
    uploadRecords(buffer(scratch, kCompactMetadata), std::vector<std::uint32_t>(2, 0));
    engine.waitInflightComputeLaunches();
    if (timing) {
      engine.resetComputeTimingStats();
    }
    const auto bits = static_cast<std::uint32_t>(scratch.bit_count);
    const gpu::WorkSize forward_work(64, 1, std::max<std::uint64_t>(records.largest_forward_count, 1), jobs_words);
    vk.count_compact.exec(avk2::PushConstant(CompactParameters{jobs_words, bits}), forward_work,
                          buffer(scratch, kNearestRow), buffer(scratch, kNearestDistance),
                          buffer(scratch, kSecondDistance), buffer(scratch, kCompactJobs),
                          buffer(scratch, kThresholds), buffer(scratch, kCompactCounts),
                          buffer(scratch, kCompactMetadata));
    vk.prefix_compact.exec(avk2::PushConstant(PrefixParameters{jobs_words}), gpu::WorkSize(1, 1, 1, 1),
                           buffer(scratch, kCompactJobs), buffer(scratch, kCompactCounts),
                           buffer(scratch, kCompactMetadata));
    engine.waitInflightComputeLaunches();
    double gpu_compact_ms = gpuMilliseconds(engine, timing);
    const std::vector<std::uint32_t> compact_metadata = buffer(scratch, kCompactMetadata).readVector(2);
    RASSERT(compact_metadata.at(0) == 0U, 0x6c1f8e24a9d05b73ULL, compact_metadata.at(0));
    const std::uint64_t total_compact_matches = compact_metadata.at(1);
    RASSERT(total_compact_matches <= scratch.maximum_query_rows, 0xe83b0d5a17c64f92ULL, total_compact_matches);

    engine.waitInflightComputeLaunches();
    if (timing) {
      engine.resetComputeTimingStats();
    }
    vk.emit_compact.exec(avk2::PushConstant(CompactParameters{jobs_words, bits}), forward_work,
                         buffer(scratch, kNearestRow), buffer(scratch, kNearestDistance),
                         buffer(scratch, kSecondDistance), buffer(scratch, kCompactJobs), buffer(scratch, kThresholds),
                         buffer(scratch, kEmittedCounts), buffer(scratch, kCompactOutput));
    engine.waitInflightComputeLaunches();
    if (timing) {
      gpu_compact_ms += gpuMilliseconds(engine, timing);
    }
    const std::vector<std::uint32_t> compact_counts = buffer(scratch, kCompactCounts).readVector(job_count);
    const std::vector<std::uint32_t> emitted_counts = buffer(scratch, kEmittedCounts).readVector(job_count);
    RASSERT(emitted_counts == compact_counts, 0x47f2c9a3e0b16d58ULL);
    const std::vector<std::uint32_t> compact_jobs = buffer(scratch, kCompactJobs).readVector(6 * job_count);
    std::vector<std::uint32_t> compact_output;
    if (total_compact_matches > 0) {
      compact_output = buffer(scratch, kCompactOutput).readVector(4 * total_compact_matches);
    }
    const Clock::time_point compacted = Clock::now();

    result.jobs.resize(job_count);
    std::uint64_t candidates = 0;
    std::vector<std::array<std::uint32_t, 4>> matches;
    for (std::size_t job_index = 0; job_index < job_count; ++job_index) {
      HammingJobResult& job = result.jobs[job_index];
      job.candidate_count = records.candidate_counts[job_index];
      candidates += job.candidate_count;
      const std::uint64_t begin = compact_jobs.at(6 * job_index + 4);
      const std::uint64_t count = compact_counts.at(job_index);
      RASSERT(count <= records.compact_jobs.at(job_index).forward_count && begin <= total_compact_matches &&
                  count <= total_compact_matches - begin,
              0x9e05b7d34c2a1f68ULL, job_index, begin, count, total_compact_matches);
      matches.resize(count);
      for (std::uint64_t m = 0; m < count; ++m) {
        std::copy_n(compact_output.begin() + static_cast<std::ptrdiff_t>(4 * (begin + m)), 4, matches[m].begin());
      }
      std::sort(matches.begin(), matches.end(),
                [](const auto& a, const auto& b) { return a[0] < b[0]; });
      job.ratio_matches.reserve(count);
      for (const std::array<std::uint32_t, 4>& m : matches) {
        const GpuHammingMatch match{static_cast<std::int32_t>(m[0]), static_cast<std::int32_t>(m[1]),
                                    static_cast<std::int32_t>(m[2])};
        job.ratio_matches.push_back(match);
        if (m[3] != 0U) {
          job.matches.push_back(match);
        }
      }
    }
    const Clock::time_point converted = Clock::now();

    std::ostringstream line;
    line << "[vulkan-hamming-masked-batch] jobs=" << job_count << " queries=" << total_query_rows
         << " candidates=" << candidates << " compact_matches=" << total_compact_matches
         << " gpu_generated_queries=1 gpu_compacted_results=1"
         << " pair_job_upload_bytes=" << directional_jobs.size() * sizeof(DirectionalJob)
         << " record_build_ms=" << millisecondsBetween(start, record_built)
         << " upload_ms=" << millisecondsBetween(record_built, uploaded)
         << " query_hamming_wall_ms=" << millisecondsBetween(uploaded, queried) << " gpu_query_hamming_ms=" << gpu_query_ms
         << " compact_wall_ms=" << millisecondsBetween(queried, compacted) << " gpu_compact_ms=" << gpu_compact_ms
         << " convert_ms=" << millisecondsBetween(compacted, converted)
         << " total_ms=" << millisecondsBetween(start, converted) << "\n";
    std::cout << line.str() << std::flush;
    result.executed = true;
  } catch (const std::exception& e) {
    result.executed = false;
    result.error = e.what();
  }
  return result;
}

}  // namespace halvestra::algorithms

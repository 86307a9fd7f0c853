#include "base/gpu/hamming_matcher_cuda_kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/guided_window.h"
#include "base/gpu/hamming_codes.h"
#include "base/gpu/hamming_ratio_policy.h"

namespace halvestra::base::gpu {

namespace ch = cuda_hamming;

namespace {

constexpr std::uint64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kMaximumGridY = 65535;

thread_local CudaScratchAllocationStats t_stats;

// The thread's retained workspaces and batch state; freed when the thread ends.
struct ThreadSlots {
  std::unique_ptr<CudaDensePairDeviceWorkspace> dense;
  std::unique_ptr<CudaHammingBatchDeviceState> batch;
  std::unique_ptr<CudaGuidedDeviceWorkspace> guided;
  std::unique_ptr<CudaClusterDeviceWorkspace> cluster;
};

ThreadSlots& threadSlots() {
  thread_local ThreadSlots slots;
  return slots;
}

void setError(std::string* error, const std::string& message) {
  if (error != nullptr) {
    *error = message;
  }
}

bool fail(std::string* error, const std::string& message) {
  setError(error, message);
  return false;
}

using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

bool upload(void* destination, const void* source, std::uint64_t bytes, const char* what, std::string* error) {
  if (bytes == 0) {
    return true;
  }
  return checkCuda(threadCudaHammingDevice().copyToDevice(destination, source, bytes), what, error);
}

bool download(void* destination, const void* source, std::uint64_t bytes, const char* what, std::string* error) {
  if (bytes == 0) {
    return true;
  }
  return checkCuda(threadCudaHammingDevice().copyToHost(destination, source, bytes), what, error);
}

bool fillBytes(void* destination, int value, std::uint64_t bytes, const char* what, std::string* error) {
  if (bytes == 0) {
    return true;
  }
  return checkCuda(threadCudaHammingDevice().fill(destination, value, bytes), what, error);
}

// A launch status, then the synchronisation, each tested with its own text.
bool launched(int status, const char* launch_what, const char* synchronize_what, std::string* error) {
  if (!checkCuda(status, launch_what, error)) {
    return false;
  }
  return synchronize_what == nullptr ||
         checkCuda(threadCudaHammingDevice().synchronize(), synchronize_what, error);
}

template <class T>
T* as(const CudaDeviceBuffer& buffer) {
  return static_cast<T*>(buffer.device_pointer);
}

std::uint32_t ceilDiv(std::uint64_t value, std::uint64_t divisor) {
  return static_cast<std::uint32_t>((value + divisor - 1) / divisor);
}

CudaTop2Match toHostRow(const ch::DeviceCompactTop2Match& row) {
  return CudaTop2Match{row.best_index, row.best_distance, row.second_distance};
}

// Sizes a guided or cluster workspace's buffers in order: a fixed-capacity workspace that is too small
// for any of them fails with `exceeded` and changes nothing; the others grow. Then counts the call and
// sums the capacities and allocation calls.
template <class Workspace, std::size_t N>
bool sizeWorkspace(Workspace& workspace, const std::uint64_t (&sizes)[N], const char* exceeded, const char* what,
                   std::string* error) {
  static_assert(N == std::size(decltype(workspace.buffers){}));
  if (workspace.fixed_capacity) {
    for (std::size_t b = 0; b < N; ++b) {
      if (workspace.buffers[b].capacity_bytes < sizes[b]) {
        return fail(error, exceeded);
      }
    }
  }
  for (std::size_t b = 0; b < N; ++b) {
    if (!reserve(workspace.buffers[b], sizes[b], what, error)) {
      return false;
    }
  }
  ++workspace.calls;
  workspace.allocated_bytes = 0;
  workspace.allocation_calls = 0;
  for (const CudaDeviceBuffer& buffer : workspace.buffers) {
    workspace.allocated_bytes += buffer.capacity_bytes;
    workspace.allocation_calls += buffer.allocation_calls;
  }
  return true;
}

}  // namespace

// ---- Scratch buffers and status ----

bool reserve(CudaDeviceBuffer& buffer, std::uint64_t required_bytes, const char* what, std::string* error) {
  if (buffer.capacity_bytes >= required_bytes) {
    return true;
  }
  release(buffer);
  if (required_bytes == 0) {
    return true;
  }
  CudaHammingDevice& device = threadCudaHammingDevice();
  void* pointer = nullptr;
  if (!checkCuda(device.allocate(&pointer, required_bytes), what, error)) {
    return false;
  }
  buffer.device_pointer = pointer;
  buffer.capacity_bytes = required_bytes;
  buffer.owner = &device;
  ++buffer.allocation_calls;
  ++t_stats.allocation_calls;
  t_stats.live_bytes += required_bytes;
  t_stats.peak_live_bytes = std::max(t_stats.peak_live_bytes, t_stats.live_bytes);
  return true;
}

void release(CudaDeviceBuffer& buffer) {
  if (buffer.device_pointer != nullptr) {
    buffer.owner->release(buffer.device_pointer);
    t_stats.live_bytes -= buffer.capacity_bytes;
  }
  buffer.device_pointer = nullptr;
  buffer.capacity_bytes = 0;
  buffer.owner = nullptr;
}

std::string formatCudaFailure(int status, const char* what) {
  return std::string(what) + " failed: " + threadCudaHammingDevice().errorText(status);
}

bool checkCuda(int status, const char* what, std::string* error) {
  if (status == 0) {
    return true;
  }
  setError(error, formatCudaFailure(status, what));
  return false;
}

bool ensureCudaDeviceAvailable(std::string* error) {
  int count = 0;
  const int status = threadCudaHammingDevice().getDeviceCount(&count);
  if (status != 0) {
    return fail(error, formatCudaFailure(status, "cudaGetDeviceCount"));
  }
  if (count <= 0) {
    return fail(error, "no CUDA device is available");
  }
  return true;
}

CudaScratchAllocationStats readCudaScratchAllocationStats() { return t_stats; }

// ---- Dense pair top-2 ----

CudaDensePairDeviceWorkspace::~CudaDensePairDeviceWorkspace() {
  release(dense_query);
  release(dense_train);
  release(dense_output);
}

bool createRetainedDensePairWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count, std::string* error) {
  ThreadSlots& slots = threadSlots();
  if (slots.dense != nullptr) {
    return fail(error, "Nested CUDA dense pair workspaces are forbidden");
  }
  if (maximum_rows == 0 || maximum_rows > 2147483647ULL || !isSupportedHammingBitCount(bit_count) ||
      maximum_rows > std::numeric_limits<std::uint64_t>::max() / (static_cast<std::uint64_t>(bit_count) / 8 * 2 + 32)) {
    return fail(error, "Invalid CUDA dense pair maximum dimensions");
  }
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  auto workspace = std::make_unique<CudaDensePairDeviceWorkspace>();
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8;
  if (!reserve(workspace->dense_query, maximum_rows * row_bytes, "cudaMalloc(dense_query_max)", error) ||
      !reserve(workspace->dense_train, maximum_rows * row_bytes, "cudaMalloc(dense_train_max)", error) ||
      !reserve(workspace->dense_output, maximum_rows * sizeof(ch::DeviceTop2Match), "cudaMalloc(dense_output_max)",
               error)) {
    return false;
  }
  slots.dense = std::move(workspace);
  return true;
}

void releaseRetainedDensePairWorkspace() { threadSlots().dense.reset(); }

bool computeDenseTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                      std::uint64_t train_count, std::int32_t bit_count, std::vector<CudaTop2Match>* output,
                      std::string* error) {
  // Rows are returned as 32-bit indices and launched one block each.
  if (query_count > 2147483647ULL || train_count > 2147483647ULL) {
    return fail(error, "CUDA dense pair row count exceeds int32");
  }
  const std::int32_t words = bit_count / 64;
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8;
  const std::uint64_t query_bytes = query_count * row_bytes;
  const std::uint64_t train_bytes = train_count * row_bytes;
  const std::uint64_t output_bytes = query_count * sizeof(ch::DeviceTop2Match);
  ThreadSlots& slots = threadSlots();
  CudaDensePairDeviceWorkspace temporary;
  CudaDensePairDeviceWorkspace* workspace = &temporary;
  if (slots.dense != nullptr) {
    workspace = slots.dense.get();
    if (workspace->dense_query.capacity_bytes < query_bytes || workspace->dense_train.capacity_bytes < train_bytes ||
        workspace->dense_output.capacity_bytes < output_bytes) {
      std::ostringstream message;
      message << "CUDA dense pair preallocation bound exceeded: query_bytes=" << query_bytes
              << " train_bytes=" << train_bytes << " output_bytes=" << output_bytes;
      return fail(error, message.str());
    }
  }
  if (!reserve(workspace->dense_query, query_bytes, "cudaMalloc(dense_query)", error) ||
      !reserve(workspace->dense_train, train_bytes, "cudaMalloc(dense_train)", error) ||
      !reserve(workspace->dense_output, output_bytes, "cudaMalloc(dense_output)", error)) {
    return false;
  }
  if (!upload(workspace->dense_query.device_pointer, query, query_bytes, "cudaMemcpy(query)", error) ||
      !upload(workspace->dense_train.device_pointer, train, train_bytes, "cudaMemcpy(train)", error)) {
    return false;
  }
  CudaHammingDevice& device = threadCudaHammingDevice();
  if (!launched(device.launchComputeTop2(static_cast<std::uint32_t>(query_count),
                                         as<const std::uint64_t>(workspace->dense_query), query_count,
                                         as<const std::uint64_t>(workspace->dense_train), train_count, words,
                                         as<ch::DeviceTop2Match>(workspace->dense_output)),
                "computeTop2Kernel launch", "computeTop2Kernel synchronize", error)) {
    return false;
  }
  std::vector<ch::DeviceTop2Match> rows(query_count);
  if (!download(rows.data(), workspace->dense_output.device_pointer, output_bytes, "cudaMemcpy(output)", error)) {
    return false;
  }
  output->resize(query_count);
  for (std::uint64_t q = 0; q < query_count; ++q) {
    (*output)[q] = CudaTop2Match{rows[q].best_index, rows[q].best_distance, rows[q].second_distance};
  }
  return true;
}

bool runDensePairTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                      std::uint64_t train_count, std::int32_t bit_count, std::vector<CudaTop2Match>* forward,
                      std::vector<CudaTop2Match>* reverse, std::string* error) {
  if (forward == nullptr) {
    return fail(error, "forward output pointer is null");
  }
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  if (query_count == 0 || train_count == 0) {
    forward->clear();
    if (reverse != nullptr) {
      reverse->clear();
    }
    return true;
  }
  if (query == nullptr || train == nullptr) {
    return fail(error, "CUDA Hamming descriptor bytes are null");
  }
  if (!isSupportedHammingBitCount(bit_count)) {
    return fail(error, "CUDA Hamming descriptor bit count is unsupported");
  }
  if (!computeDenseTop2(query, query_count, train, train_count, bit_count, forward, error)) {
    return false;
  }
  return reverse == nullptr || computeDenseTop2(train, train_count, query, query_count, bit_count, reverse, error);
}

// ---- Descriptor plan and batch workspace ----

bool buildHammingDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                                std::int32_t bit_count, HammingDescriptorPlan* plan, std::string* error) {
  if (descriptor_sets == nullptr || descriptor_set_count == 0 || plan == nullptr) {
    return fail(error, "CUDA Hamming descriptor plan inputs are invalid");
  }
  *plan = HammingDescriptorPlan{};
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8;
  plan->bit_count = bit_count;
  std::uint64_t total_bytes = 0;
  bool any_masks = false;
  for (std::size_t s = 0; s < descriptor_set_count; ++s) {
    const DescriptorView& set = descriptor_sets[s];
    if (set.bit_count != bit_count || set.descriptor_count > kUint32Max ||
        (set.packed_bytes == nullptr && set.descriptor_count != 0) || row_bytes == 0 ||
        set.descriptor_count > std::numeric_limits<std::uint64_t>::max() / row_bytes) {
      return fail(error, "CUDA Hamming descriptor plan set is invalid");
    }
    const std::uint64_t bytes = set.descriptor_count * row_bytes;
    if (bytes > std::numeric_limits<std::uint64_t>::max() - total_bytes) {
      return fail(error, "CUDA Hamming descriptor plan bytes overflow");
    }
    total_bytes += bytes;
    plan->set_packed_bytes.push_back(set.packed_bytes);
    plan->set_membership_masks.push_back(set.candidate_membership_masks);
    plan->set_descriptor_counts.push_back(set.descriptor_count);
    any_masks = any_masks || set.candidate_membership_masks != nullptr;
  }
  if (total_bytes >= (std::uint64_t{1} << 32)) {
    return fail(error, "CUDA Hamming descriptor plan offsets exceed uint32");
  }
  plan->descriptor_bytes.reserve(total_bytes);
  for (std::size_t s = 0; s < descriptor_set_count; ++s) {
    plan->set_byte_offsets.push_back(static_cast<std::uint32_t>(plan->descriptor_bytes.size()));
    const DescriptorView& set = descriptor_sets[s];
    if (set.descriptor_count > 0) {
      plan->descriptor_bytes.insert(plan->descriptor_bytes.end(), set.packed_bytes,
                                    set.packed_bytes + set.descriptor_count * row_bytes);
    }
  }
  if (!any_masks) {
    return true;
  }
  std::vector<std::uint64_t>& signatures = plan->membership_signatures;
  for (std::size_t s = 0; s < descriptor_set_count; ++s) {
    const DescriptorView& set = descriptor_sets[s];
    if (set.candidate_membership_masks != nullptr) {
      signatures.insert(signatures.end(), set.candidate_membership_masks,
                        set.candidate_membership_masks + set.descriptor_count);
    }
  }
  std::sort(signatures.begin(), signatures.end());
  signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());
  if (signatures.empty() || signatures.size() > kMaximumHammingSignatures ||
      descriptor_set_count > std::numeric_limits<std::uint64_t>::max() / signatures.size()) {
    return fail(error, "CUDA masked Hamming signature plan is invalid");
  }
  plan->candidate_ranges.assign(descriptor_set_count * signatures.size(), ch::CandidateListRange{0, 0});
  for (std::size_t s = 0; s < descriptor_set_count; ++s) {
    const DescriptorView& set = descriptor_sets[s];
    if (set.candidate_membership_masks == nullptr) {
      continue;
    }
    for (std::size_t g = 0; g < signatures.size(); ++g) {
      if (plan->candidate_indices.size() >= (std::uint64_t{1} << 32)) {
        return fail(error, "CUDA masked Hamming candidate offsets exceed uint32");
      }
      ch::CandidateListRange& range = plan->candidate_ranges[s * signatures.size() + g];
      range.offset = static_cast<std::uint32_t>(plan->candidate_indices.size());
      std::uint64_t count = 0;
      for (std::uint64_t k = 0; k < set.descriptor_count; ++k) {
        if ((set.candidate_membership_masks[k] & signatures[g]) != 0U) {
          plan->candidate_indices.push_back(static_cast<std::uint32_t>(k));
          ++count;
        }
      }
      if (count > kUint32Max) {
        return fail(error, "CUDA masked Hamming candidate count exceeds uint32");
      }
      range.count = static_cast<std::uint32_t>(count);
    }
  }
  std::uint64_t rows = 0;
  for (std::size_t s = 0; s < descriptor_set_count; ++s) {
    if (descriptor_sets[s].descriptor_count > std::numeric_limits<std::uint64_t>::max() - rows) {
      return fail(error, "CUDA masked Hamming signature-row count overflows");
    }
    rows += descriptor_sets[s].descriptor_count;
  }
  plan->row_signature_indices.reserve(rows);
  for (std::size_t s = 0; s < descriptor_set_count; ++s) {
    const DescriptorView& set = descriptor_sets[s];
    if (set.candidate_membership_masks == nullptr) {
      return fail(error, "CUDA retained masked plan requires every mask set");
    }
    for (std::uint64_t k = 0; k < set.descriptor_count; ++k) {
      const auto position =
          std::lower_bound(signatures.begin(), signatures.end(), set.candidate_membership_masks[k]) -
          signatures.begin();
      plan->row_signature_indices.push_back(static_cast<std::uint8_t>(position));
    }
  }
  return true;
}

bool descriptorPlanMatches(const HammingDescriptorPlan& plan, const DescriptorView* descriptor_sets,
                           std::size_t descriptor_set_count, std::int32_t bit_count) {
  if (plan.bit_count != bit_count || plan.set_packed_bytes.size() != descriptor_set_count ||
      plan.set_membership_masks.size() != descriptor_set_count ||
      plan.set_descriptor_counts.size() != descriptor_set_count) {
    return false;
  }
  for (std::size_t s = 0; s < descriptor_set_count; ++s) {
    const DescriptorView& set = descriptor_sets[s];
    if (set.descriptor_count != plan.set_descriptor_counts[s] || set.packed_bytes != plan.set_packed_bytes[s] ||
        set.candidate_membership_masks != plan.set_membership_masks[s] || set.bit_count != bit_count) {
      return false;
    }
  }
  return true;
}

namespace {

std::array<CudaDeviceBuffer*, 12> batchBuffers(CudaHammingBatchDeviceState& state) {
  return {&state.batch_descriptors,       &state.batch_candidate_indices,    &state.batch_candidate_ranges,
          &state.batch_signature_indices, &state.batch_queries,              &state.batch_output,
          &state.batch_compact_jobs,      &state.batch_ratio_thresholds,     &state.batch_compact_counts,
          &state.batch_compact_write_counts, &state.batch_compact_metadata, &state.batch_compact_matches};
}

}  // namespace

CudaHammingBatchDeviceState::~CudaHammingBatchDeviceState() {
  for (CudaDeviceBuffer* buffer : batchBuffers(*this)) {
    release(*buffer);
  }
}

CudaHammingBatchDeviceState& threadHammingBatchState() {
  ThreadSlots& slots = threadSlots();
  if (slots.batch == nullptr) {
    slots.batch = std::make_unique<CudaHammingBatchDeviceState>();
  }
  return *slots.batch;
}

bool preallocateHammingBatchWorkspace(std::uint64_t maximum_descriptor_bytes, std::uint64_t maximum_query_rows,
                                      std::uint64_t maximum_candidate_indices,
                                      std::uint64_t maximum_candidate_ranges, std::string* error) {
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  if (maximum_query_rows > 0x0AAAAAAAAAAAAAAAULL) {
    return fail(error, "CUDA Hamming batch workspace byte count overflows");
  }
  if (maximum_candidate_indices >= (std::uint64_t{1} << 62)) {
    return fail(error, "CUDA Hamming candidate-index byte count overflows");
  }
  if (maximum_candidate_ranges >= (std::uint64_t{1} << 61)) {
    return fail(error, "CUDA Hamming candidate-range byte count overflows");
  }
  CudaHammingBatchDeviceState& state = threadHammingBatchState();
  const std::uint64_t q = maximum_query_rows;
  const std::pair<std::uint64_t, const char*> sizes[12] = {
      {maximum_descriptor_bytes, "cudaMalloc(batch_descriptors_max)"},
      {maximum_candidate_indices * 4, "cudaMalloc(batch_candidate_indices_max)"},
      {maximum_candidate_ranges * 8, "cudaMalloc(batch_candidate_ranges_max)"},
      {maximum_descriptor_bytes, "cudaMalloc(batch_signature_indices_max)"},
      {q * sizeof(ch::DeviceBinaryBatchQuery), "cudaMalloc(batch_queries_max)"},
      {q * sizeof(ch::DeviceCompactTop2Match), "cudaMalloc(batch_output_max)"},
      {q * sizeof(ch::DeviceBasicCompactJob), "cudaMalloc(batch_compact_jobs_max)"},
      {kHammingRatioThresholdEntries * sizeof(std::uint32_t), "cudaMalloc(batch_ratio_thresholds)"},
      {q * 4, "cudaMalloc(batch_compact_counts_max)"},
      {q * 4, "cudaMalloc(batch_compact_write_counts_max)"},
      {8, "cudaMalloc(batch_compact_metadata)"},
      {q * sizeof(ch::DeviceCompactedBasicMatch), "cudaMalloc(batch_compact_matches_max)"}};
  const auto buffers = batchBuffers(state);
  for (std::size_t b = 0; b < buffers.size(); ++b) {
    if (!reserve(*buffers[b], sizes[b].first, sizes[b].second, error)) {
      return false;
    }
  }
  return true;
}

bool prepareRetainedDescriptorPlan(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                                   std::string* error) {
  const bool device_ready = ensureCudaDeviceAvailable(error);
  if (descriptor_sets == nullptr || descriptor_set_count == 0) {
    if (error != nullptr && error->empty()) {
      *error = "CUDA Hamming retained descriptor plan is empty";
    }
    return false;
  }
  if (!device_ready) {
    return false;
  }
  const auto start = Clock::now();
  HammingDescriptorPlan plan;
  if (!buildHammingDescriptorPlan(descriptor_sets, descriptor_set_count, descriptor_sets[0].bit_count, &plan, error)) {
    return false;
  }
  const auto built = Clock::now();
  CudaHammingBatchDeviceState& state = threadHammingBatchState();
  if (state.retained_plan_ready || state.batch_descriptors.capacity_bytes < plan.descriptor_bytes.size() ||
      state.batch_candidate_indices.capacity_bytes / 4 < plan.candidate_indices.size() ||
      state.batch_candidate_ranges.capacity_bytes / 8 < plan.candidate_ranges.size() ||
      state.batch_signature_indices.capacity_bytes < plan.row_signature_indices.size()) {
    return fail(error, "CUDA retained descriptor plan capacity/lifecycle is invalid");
  }
  if (!upload(state.batch_descriptors.device_pointer, plan.descriptor_bytes.data(), plan.descriptor_bytes.size(),
              "cudaMemcpy(retained_batch_descriptors)", error) ||
      !upload(state.batch_candidate_indices.device_pointer, plan.candidate_indices.data(),
              plan.candidate_indices.size() * 4, "cudaMemcpy(retained_batch_candidate_indices)", error) ||
      !upload(state.batch_candidate_ranges.device_pointer, plan.candidate_ranges.data(),
              plan.candidate_ranges.size() * sizeof(ch::CandidateListRange),
              "cudaMemcpy(retained_batch_candidate_ranges)", error) ||
      !upload(state.batch_signature_indices.device_pointer, plan.row_signature_indices.data(),
              plan.row_signature_indices.size(), "cudaMemcpy(retained_batch_signature_indices)", error)) {
    return false;
  }
  const auto uploaded = Clock::now();
  std::ostringstream line;
  line << "[cuda-hamming-retained-plan] descriptor_sets=" << static_cast<std::uint64_t>(descriptor_set_count)
       << " descriptor_bytes=" << static_cast<std::uint64_t>(plan.descriptor_bytes.size())
       << " signatures=" << static_cast<std::uint64_t>(plan.membership_signatures.size())
       << " candidate_indices=" << static_cast<std::uint64_t>(plan.candidate_indices.size())
       << " candidate_ranges=" << static_cast<std::uint64_t>(plan.candidate_ranges.size())
       << " signature_rows=" << static_cast<std::uint64_t>(plan.row_signature_indices.size())
       << " build_ms=" << millisecondsBetween(start, built) << " upload_ms=" << millisecondsBetween(built, uploaded)
       << "\n";
  state.retained_plan = std::move(plan);
  state.retained_plan_ready = true;
  std::cout << line.str() << std::flush;
  return true;
}

void releaseHammingBatchWorkspace() {
  CudaHammingBatchDeviceState& state = threadHammingBatchState();
  for (CudaDeviceBuffer* buffer : batchBuffers(state)) {
    release(*buffer);
  }
  state.retained_plan_ready = false;
  state.retained_plan = HammingDescriptorPlan{};
}

namespace {

// Where a job's forward and reverse query rows sit in the top-2 output.
struct HammingJobQuerySpan {
  std::uint64_t forward_offset = 0;
  std::uint64_t forward_count = 0;
  std::uint64_t reverse_offset = 0;
  std::uint64_t reverse_count = 0;
};

// The compaction pass after the top-2 kernel: ratio test and reciprocity on the device, survivors back.
bool compactBasicMatches(CudaHammingBatchDeviceState& state, const std::vector<ch::DeviceBasicCompactJob>& compact_jobs,
                         std::uint32_t largest_forward, std::int32_t bit_count, double ratio_test,
                         std::vector<std::vector<CudaCompactedBasicMatch>>* compacted, std::uint64_t* total_matches,
                         std::string* error) {
  CudaHammingDevice& device = threadCudaHammingDevice();
  const std::uint64_t job_count = compact_jobs.size();
  const HammingRatioThresholds thresholds = buildExactHammingRatioThresholds(bit_count, ratio_test);
  if (!upload(state.batch_compact_jobs.device_pointer, compact_jobs.data(), job_count * sizeof(ch::DeviceBasicCompactJob),
              "cudaMemcpy(batch_compact_jobs)", error) ||
      !upload(state.batch_ratio_thresholds.device_pointer, thresholds.data(), sizeof(thresholds),
              "cudaMemcpy(batch_ratio_thresholds)", error) ||
      !fillBytes(state.batch_compact_counts.device_pointer, 0, job_count * 4, "cudaMemset(batch_compact_counts)",
                 error) ||
      !fillBytes(state.batch_compact_write_counts.device_pointer, 0, job_count * 4,
                 "cudaMemset(batch_compact_write_counts)", error) ||
      !fillBytes(state.batch_compact_metadata.device_pointer, 0, 8, "cudaMemset(batch_compact_metadata)", error)) {
    return false;
  }
  const auto* top2 = as<const ch::DeviceCompactTop2Match>(state.batch_output);
  auto* jobs = as<ch::DeviceBasicCompactJob>(state.batch_compact_jobs);
  const auto* table = as<const std::uint32_t>(state.batch_ratio_thresholds);
  auto* counts = as<std::uint32_t>(state.batch_compact_counts);
  auto* write_counts = as<std::uint32_t>(state.batch_compact_write_counts);
  const std::uint32_t bits = static_cast<std::uint32_t>(bit_count);
  const std::uint32_t blocks_x = ceilDiv(largest_forward, ch::kCompactThreads);
  // Jobs go on the grid's y dimension, at most 65535 per launch.
  if (largest_forward > 0) {
    for (std::uint64_t first = 0; first < job_count; first += kMaximumGridY) {
      const auto group = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaximumGridY, job_count - first));
      if (!checkCuda(device.launchCountCompactedBasicMatches(blocks_x, group, top2, jobs + first, group, table, bits,
                                                             counts + first),
                     "countCompactedBasicMatchesKernel launch", error)) {
        return false;
      }
    }
  }
  if (!launched(device.launchPrefixCompactedBasicMatches(jobs, counts, static_cast<std::uint32_t>(job_count),
                                                         as<std::uint32_t>(state.batch_compact_metadata)),
                "prefixCompactedBasicMatchesKernel launch", "prefixCompactedBasicMatchesKernel synchronize", error)) {
    return false;
  }
  std::uint32_t metadata[2] = {0, 0};
  if (!download(metadata, state.batch_compact_metadata.device_pointer, 8, "cudaMemcpy(batch_compact_metadata)",
                error)) {
    return false;
  }
  if (metadata[0] != 0) {
    return fail(error, "CUDA compact Basic GPU prefix exceeds uint32");
  }
  const std::uint64_t total = metadata[1];
  if (largest_forward > 0) {
    for (std::uint64_t first = 0; first < job_count; first += kMaximumGridY) {
      const auto group = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaximumGridY, job_count - first));
      if (!checkCuda(device.launchEmitCompactedBasicMatches(blocks_x, group, top2, jobs + first, group, table, bits,
                                                            write_counts + first,
                                                            as<ch::DeviceCompactedBasicMatch>(state.batch_compact_matches)),
                     "emitCompactedBasicMatchesKernel launch", error)) {
        return false;
      }
    }
    if (!checkCuda(device.synchronize(), "emitCompactedBasicMatchesKernel synchronize", error)) {
      return false;
    }
  }
  std::vector<ch::DeviceBasicCompactJob> placed(job_count);
  std::vector<std::uint32_t> host_counts(job_count);
  std::vector<std::uint32_t> host_write_counts(job_count);
  if (!download(placed.data(), jobs, job_count * sizeof(ch::DeviceBasicCompactJob),
                "cudaMemcpy(batch_compact_jobs_with_gpu_offsets)", error) ||
      !download(host_counts.data(), counts, job_count * 4, "cudaMemcpy(batch_compact_counts)", error) ||
      !download(host_write_counts.data(), write_counts, job_count * 4, "cudaMemcpy(batch_compact_write_counts)",
                error)) {
    return false;
  }
  for (std::uint64_t j = 0; j < job_count; ++j) {
    if (host_counts[j] != host_write_counts[j]) {
      return fail(error, "CUDA compact Basic count/emit mismatch");
    }
  }
  std::vector<ch::DeviceCompactedBasicMatch> matches(total);
  if (total > 0 && !download(matches.data(), state.batch_compact_matches.device_pointer,
                             total * sizeof(ch::DeviceCompactedBasicMatch), "cudaMemcpy(batch_compact_matches)",
                             error)) {
    return false;
  }
  for (std::uint64_t j = 0; j < job_count; ++j) {
    const std::uint64_t count = host_counts[j];
    const std::uint64_t offset = placed[j].output_offset;
    if (count > placed[j].forward_count || offset > total || total - offset < count) {
      return fail(error, "CUDA compact Basic GPU prefix range is invalid");
    }
    std::vector<CudaCompactedBasicMatch>& list = (*compacted)[j];
    list.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const ch::DeviceCompactedBasicMatch& m = matches[offset + k];
      list.push_back(CudaCompactedBasicMatch{static_cast<std::int32_t>(m.query_index),
                                             static_cast<std::int32_t>(m.train_index),
                                             static_cast<std::int32_t>(m.distance), m.reciprocal != 0U});
    }
    std::sort(list.begin(), list.end(), [](const CudaCompactedBasicMatch& a, const CudaCompactedBasicMatch& b) {
      return a.query_index < b.query_index;
    });
  }
  *total_matches = total;
  return true;
}

}  // namespace

bool launchHammingBatch(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                        const MaskedHammingJob* jobs, std::size_t job_count, std::int32_t bit_count,
                        bool compute_reverse, std::vector<std::vector<CudaTop2Match>>* forward,
                        std::vector<std::vector<CudaTop2Match>>* reverse, double ratio_test,
                        std::vector<std::vector<CudaCompactedBasicMatch>>* compacted, std::string* error) {
  const auto start = Clock::now();
  const bool timing = std::getenv("HALVESTRA_CUDA_HAMMING_TIMING") != nullptr;
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8;
  const std::int32_t words = static_cast<std::int32_t>(row_bytes / 4);
  CudaHammingBatchDeviceState& state = threadHammingBatchState();

  // The plan: the retained one, or one built for this call.
  HammingDescriptorPlan local_plan;
  const HammingDescriptorPlan* plan = &local_plan;
  const bool retained = state.retained_plan_ready;
  if (retained) {
    if (!descriptorPlanMatches(state.retained_plan, descriptor_sets, descriptor_set_count, bit_count)) {
      return fail(error, "CUDA retained Hamming descriptor plan identity changed");
    }
    plan = &state.retained_plan;
  } else if (!buildHammingDescriptorPlan(descriptor_sets, descriptor_set_count, bit_count, &local_plan, error)) {
    return false;
  }
  const std::uint64_t signature_count = plan->membership_signatures.size();
  const bool masked = signature_count > 0;
  const bool generated = retained && masked;

  // Query records, job by job: forward, then reverse.
  std::vector<HammingJobQuerySpan> spans(job_count);
  std::vector<ch::DeviceBinaryBatchQuery> queries;
  std::vector<ch::DeviceMaskedBatchJob> masked_jobs;
  std::uint64_t total = 0;
  std::uint64_t largest_job_rows = 0;
  const auto direction = [&](std::uint64_t query_set, std::uint64_t train_set, std::uint64_t* offset,
                             std::uint64_t* count) {
    *offset = total;
    *count = descriptor_sets[query_set].descriptor_count;
    if (*count == 0) {
      return true;
    }
    if (*count > kUint32Max - total) {
      return fail(error, "CUDA Hamming batch query count exceeds uint32");
    }
    const std::uint64_t query_offset = plan->set_byte_offsets[query_set];
    const std::uint64_t train_offset = plan->set_byte_offsets[train_set];
    if (generated) {
      const std::uint64_t range_base = train_set * signature_count;
      if (range_base > kUint32Max || total > kUint32Max) {
        return fail(error, "CUDA retained masked pair-job offset exceeds uint32");
      }
      masked_jobs.push_back(ch::DeviceMaskedBatchJob{
          static_cast<std::uint32_t>(query_offset / 4), static_cast<std::uint32_t>(train_offset / 4),
          static_cast<std::uint32_t>(query_offset / row_bytes), static_cast<std::uint32_t>(range_base),
          static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(*count)});
      largest_job_rows = std::max(largest_job_rows, *count);
    } else {
      const auto train_count = static_cast<std::uint32_t>(descriptor_sets[train_set].descriptor_count);
      for (std::uint64_t r = 0; r < *count; ++r) {
        const std::uint64_t byte = query_offset + r * row_bytes;
        if (byte > 0x3FFFFFFFFULL) {
          return fail(error, "CUDA Hamming batch word offset exceeds uint32");
        }
        ch::DeviceBinaryBatchQuery record{static_cast<std::uint32_t>(byte / 4),
                                          static_cast<std::uint32_t>(train_offset / 4), train_count, 0, 0, 0};
        if (masked) {
          const std::uint8_t signature = plan->row_signature_indices[query_offset / row_bytes + r];
          const ch::CandidateListRange& range = plan->candidate_ranges[train_set * signature_count + signature];
          record.candidate_offset = range.offset;
          record.candidate_count = range.count;
          record.use_candidates = 1;
        }
        queries.push_back(record);
      }
    }
    total += *count;
    return true;
  };
  for (std::size_t j = 0; j < job_count; ++j) {
    if (jobs[j].query_set_index >= descriptor_set_count || jobs[j].train_set_index >= descriptor_set_count) {
      return fail(error, "CUDA Hamming batch job descriptor index is invalid");
    }
    if (!direction(jobs[j].query_set_index, jobs[j].train_set_index, &spans[j].forward_offset,
                   &spans[j].forward_count)) {
      return false;
    }
    if (compute_reverse && !direction(jobs[j].train_set_index, jobs[j].query_set_index, &spans[j].reverse_offset,
                                      &spans[j].reverse_count)) {
      return false;
    }
  }

  // Compacted mode: one compact job per job.
  std::vector<ch::DeviceBasicCompactJob> compact_jobs;
  std::uint64_t forward_queries = 0;
  std::uint64_t largest_forward = 0;
  if (compacted != nullptr) {
    if (!compute_reverse || !(ratio_test > 0.0 && ratio_test <= 1.0 && std::isfinite(ratio_test))) {
      return fail(error, "CUDA compact Basic batch configuration is invalid");
    }
    for (const HammingJobQuerySpan& span : spans) {
      if (span.forward_offset > kUint32Max || span.forward_count > kUint32Max || span.reverse_offset > kUint32Max) {
        return fail(error, "CUDA compact Basic metadata exceeds uint32");
      }
      compact_jobs.push_back(ch::DeviceBasicCompactJob{static_cast<std::uint32_t>(span.forward_offset),
                                                       static_cast<std::uint32_t>(span.forward_count),
                                                       static_cast<std::uint32_t>(span.reverse_offset), 0});
      forward_queries += span.forward_count;
      largest_forward = std::max(largest_forward, span.forward_count);
    }
  }
  const auto planned = Clock::now();

  forward->assign(job_count, {});
  if (compute_reverse) {
    reverse->assign(job_count, {});
  }
  if (compacted != nullptr) {
    compacted->assign(job_count, {});
  }
  if (total == 0) {
    return true;
  }

  // Every buffer was sized before the call; nothing is allocated here.
  const std::uint64_t record_count = generated ? masked_jobs.size() : queries.size();
  const std::uint64_t record_bytes = record_count * sizeof(ch::DeviceBinaryBatchQuery);
  bool fits = state.batch_descriptors.capacity_bytes >= plan->descriptor_bytes.size() &&
              state.batch_candidate_indices.capacity_bytes >= plan->candidate_indices.size() * 4 &&
              state.batch_queries.capacity_bytes >= record_bytes &&
              state.batch_output.capacity_bytes >= total * sizeof(ch::DeviceCompactTop2Match);
  if (compacted != nullptr) {
    fits = fits && state.batch_compact_jobs.capacity_bytes >= job_count * sizeof(ch::DeviceBasicCompactJob) &&
           state.batch_compact_counts.capacity_bytes >= job_count * 4 &&
           state.batch_compact_write_counts.capacity_bytes >= job_count * 4 &&
           state.batch_compact_matches.capacity_bytes >= forward_queries * sizeof(ch::DeviceCompactedBasicMatch) &&
           state.batch_ratio_thresholds.capacity_bytes >= kHammingRatioThresholdEntries * 4 &&
           state.batch_compact_metadata.capacity_bytes >= 8;
  }
  if (!fits) {
    return fail(error, "CUDA Hamming batch workspace was not conservatively preallocated");
  }

  if (!retained) {
    if (!upload(state.batch_descriptors.device_pointer, plan->descriptor_bytes.data(), plan->descriptor_bytes.size(),
                "cudaMemcpy(batch_descriptors)", error) ||
        !upload(state.batch_candidate_indices.device_pointer, plan->candidate_indices.data(),
                plan->candidate_indices.size() * 4, "cudaMemcpy(batch_candidate_indices)", error)) {
      return false;
    }
  }
  if (generated) {
    if (!upload(state.batch_queries.device_pointer, masked_jobs.data(), record_bytes,
                "cudaMemcpy(batch_masked_pair_jobs)", error)) {
      return false;
    }
  } else if (!upload(state.batch_queries.device_pointer, queries.data(), record_bytes, "cudaMemcpy(batch_queries)",
                     error)) {
    return false;
  }
  const auto uploaded = Clock::now();

  if (words != 4 && words != 8 && words != 16) {
    return fail(error, "unsupported CUDA Hamming batch descriptor word count");
  }
  CudaHammingDevice& device = threadCudaHammingDevice();
  const auto* descriptors = as<const std::uint32_t>(state.batch_descriptors);
  const auto* candidates = as<const std::uint32_t>(state.batch_candidate_indices);
  auto* output = as<ch::DeviceCompactTop2Match>(state.batch_output);
  if (generated) {
    // Job records go on the grid's y dimension, at most 65535 per launch.
    const std::uint32_t blocks_x = ceilDiv(largest_job_rows, ch::kBatchQueriesPerBlock);
    const auto* records = as<const ch::DeviceMaskedBatchJob>(state.batch_queries);
    for (std::uint64_t first = 0; first < masked_jobs.size(); first += kMaximumGridY) {
      const auto group = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaximumGridY, masked_jobs.size() - first));
      if (!checkCuda(device.launchRetainedMaskedBatchTop2(
                         words, blocks_x, group, descriptors, candidates,
                         as<const std::uint8_t>(state.batch_signature_indices),
                         as<const ch::CandidateListRange>(state.batch_candidate_ranges), records + first, group, output),
                     "computeBatchTop2Kernel launch", error)) {
        return false;
      }
    }
    if (!checkCuda(device.synchronize(), "computeBatchTop2Kernel synchronize", error)) {
      return false;
    }
  } else if (!launched(device.launchBatchTop2(words, ceilDiv(total, ch::kBatchQueriesPerBlock), descriptors, candidates,
                                              as<const ch::DeviceBinaryBatchQuery>(state.batch_queries),
                                              static_cast<std::uint32_t>(total), output),
                       "computeBatchTop2Kernel launch", "computeBatchTop2Kernel synchronize", error)) {
    return false;
  }
  const auto kernel_done = Clock::now();

  if (compacted == nullptr) {
    std::vector<ch::DeviceCompactTop2Match> rows(total);
    if (!download(rows.data(), output, total * sizeof(ch::DeviceCompactTop2Match), "cudaMemcpy(batch_output)",
                  error)) {
      return false;
    }
    const auto read_back = Clock::now();
    for (std::size_t j = 0; j < job_count; ++j) {
      const HammingJobQuerySpan& span = spans[j];
      std::vector<CudaTop2Match>& forward_rows = (*forward)[j];
      forward_rows.reserve(span.forward_count);
      for (std::uint64_t r = 0; r < span.forward_count; ++r) {
        forward_rows.push_back(toHostRow(rows[span.forward_offset + r]));
      }
      if (compute_reverse) {
        std::vector<CudaTop2Match>& reverse_rows = (*reverse)[j];
        reverse_rows.reserve(span.reverse_count);
        for (std::uint64_t r = 0; r < span.reverse_count; ++r) {
          reverse_rows.push_back(toHostRow(rows[span.reverse_offset + r]));
        }
      }
    }
    const auto decoded = Clock::now();
    if (timing) {
      std::ostringstream line;
      line << "cuda_hamming_dense_batch_timing jobs=" << static_cast<std::uint64_t>(job_count) << " queries=" << total
           << " masked=" << (masked ? 1 : 0)
           << " expanded_descriptor_bytes=" << static_cast<std::uint64_t>(plan->descriptor_bytes.size())
           << " candidate_indices=" << static_cast<std::uint64_t>(plan->candidate_indices.size())
           << " retained_plan=" << (retained ? 1 : 0) << " plan_ms=" << millisecondsBetween(start, planned)
           << " upload_ms=" << millisecondsBetween(planned, uploaded)
           << " kernel_ms=" << millisecondsBetween(uploaded, kernel_done)
           << " readback_ms=" << millisecondsBetween(kernel_done, read_back)
           << " decode_ms=" << millisecondsBetween(read_back, decoded)
           << " total_ms=" << millisecondsBetween(start, decoded) << "\n";
      std::cerr << line.str() << std::flush;
    }
    return true;
  }

  std::uint64_t compact_matches = 0;
  if (!compactBasicMatches(state, compact_jobs, static_cast<std::uint32_t>(largest_forward), bit_count, ratio_test,
                           compacted, &compact_matches, error)) {
    return false;
  }
  const auto compacted_done = Clock::now();
  if (timing) {
    std::ostringstream line;
    line << "cuda_hamming_compacted_batch_timing jobs=" << static_cast<std::uint64_t>(job_count)
         << " queries=" << total << " forward_queries=" << forward_queries << " compact_matches=" << compact_matches
         << " masked=" << (masked ? 1 : 0) << " retained_plan=" << (retained ? 1 : 0)
         << " gpu_generated_queries=" << (generated ? 1 : 0) << " query_upload_bytes=" << record_bytes
         << " plan_ms=" << millisecondsBetween(start, planned) << " upload_ms=" << millisecondsBetween(planned, uploaded)
         << " kernel_ms=" << millisecondsBetween(uploaded, kernel_done)
         << " compact_ms=" << millisecondsBetween(kernel_done, compacted_done)
         << " total_ms=" << millisecondsBetween(start, compacted_done) << "\n";
    std::cerr << line.str() << std::flush;
  }
  return true;
}

bool runDenseHammingBatch(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                          const MaskedHammingJob* jobs, std::size_t job_count, std::int32_t bit_count,
                          bool compute_reverse, std::vector<std::vector<CudaTop2Match>>* forward,
                          std::vector<std::vector<CudaTop2Match>>* reverse, std::string* error) {
  if (forward == nullptr) {
    return fail(error, "batch forward output pointer is null");
  }
  if (compute_reverse && reverse == nullptr) {
    return fail(error, "batch reverse output pointer is null");
  }
  if (descriptor_set_count != 0 && descriptor_sets == nullptr) {
    return fail(error, "batch descriptor set pointer is null");
  }
  if (job_count != 0 && jobs == nullptr) {
    return fail(error, "batch job pointer is null");
  }
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  if (job_count == 0) {
    forward->clear();
    if (reverse != nullptr) {
      reverse->clear();
    }
    return true;
  }
  if (!isSupportedHammingBitCount(bit_count)) {
    return fail(error, "CUDA Hamming batch descriptor bit count is unsupported");
  }
  return launchHammingBatch(descriptor_sets, descriptor_set_count, jobs, job_count, bit_count, compute_reverse,
                            forward, reverse, 0.0, nullptr, error);
}

bool runCompactBasicBatch(const DescriptorView* descriptor_sets, std::size_t descriptor_set_count,
                          const MaskedHammingJob* jobs, std::size_t job_count, std::int32_t bit_count,
                          double ratio_test, std::vector<std::vector<CudaCompactedBasicMatch>>* compacted,
                          std::string* error) {
  if (compacted == nullptr || descriptor_sets == nullptr || jobs == nullptr || job_count == 0 ||
      descriptor_set_count == 0 || !(ratio_test > 0.0 && ratio_test <= 1.0 && std::isfinite(ratio_test))) {
    return fail(error, "CUDA compact Basic batch arguments are invalid");
  }
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  std::vector<std::vector<CudaTop2Match>> forward;
  std::vector<std::vector<CudaTop2Match>> reverse;
  return launchHammingBatch(descriptor_sets, descriptor_set_count, jobs, job_count, bit_count, true, &forward, &reverse,
                            ratio_test, compacted, error);
}

// ---- Guided tiles ----

CudaGuidedDeviceWorkspace::~CudaGuidedDeviceWorkspace() {
  for (CudaDeviceBuffer& buffer : buffers) {
    release(buffer);
  }
}

bool ensureGuidedWorkspace(CudaGuidedDeviceWorkspace& workspace, std::uint64_t query_count, std::uint64_t train_count,
                           std::int32_t bit_count, std::string* error) {
  const std::uint64_t query_tiles = (query_count + ch::kGuidedTile - 1) / ch::kGuidedTile;
  const std::uint64_t train_tiles = (train_count + ch::kGuidedTile - 1) / ch::kGuidedTile;
  if (!isSupportedHammingBitCount(bit_count) || query_count > 0x03FFFFFFFFFFFFFFULL ||
      train_count > 0x03FFFFFFFFFFFFFFULL ||
      (train_tiles != 0 && query_tiles > kUint32Max / train_tiles)) {
    return fail(error, "CUDA guided workspace capacity overflow");
  }
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8;
  const std::uint64_t sizes[9] = {query_count * row_bytes,
                                  train_count * row_bytes,
                                  query_count * sizeof(CudaGuidedHammingPrediction),
                                  train_count * sizeof(CudaKeypoint),
                                  train_tiles * sizeof(ch::GuidedTrainTileAabb),
                                  4,
                                  query_tiles * train_tiles * sizeof(ch::GuidedActiveTile),
                                  query_count * 8,
                                  query_count * 4};
  return sizeWorkspace(workspace, sizes, "CUDA guided preallocated capacity exceeded", "cudaMalloc(guided_workspace)",
                       error);
}

bool createRetainedGuidedWorkspace(std::uint64_t maximum_rows, std::int32_t bit_count, std::string* error) {
  ThreadSlots& slots = threadSlots();
  if (slots.guided != nullptr) {
    return fail(error, "Nested CUDA guided workspaces are forbidden");
  }
  auto workspace = std::make_unique<CudaGuidedDeviceWorkspace>();
  if (!ensureGuidedWorkspace(*workspace, maximum_rows, std::min<std::uint64_t>(maximum_rows, ch::kGuidedChunkRows),
                             bit_count, error)) {
    return false;
  }
  workspace->fixed_capacity = true;
  workspace->calls = 0;
  std::ostringstream line;
  line << "stage=guided_workspace backend=cuda buffers=9 allocated_bytes=" << workspace->allocated_bytes
       << " maximum_rows=" << maximum_rows << "\n";
  std::cerr << line.str() << std::flush;
  slots.guided = std::move(workspace);
  return true;
}

void releaseRetainedGuidedWorkspace() {
  ThreadSlots& slots = threadSlots();
  if (slots.guided == nullptr) {
    return;
  }
  std::ostringstream line;
  line << "stage=guided_workspace backend=cuda calls=" << slots.guided->calls
       << " allocation_calls=" << slots.guided->allocation_calls
       << " fixed_capacity=1 allocated_bytes=" << slots.guided->allocated_bytes << "\n";
  std::cerr << line.str() << std::flush;
  slots.guided.reset();
}

bool computeGuidedTileTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                           std::uint64_t train_count, std::int32_t bit_count,
                           const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* train_keypoints,
                           float max_angle_degrees, std::vector<CudaTop2Match>* output,
                           std::uint64_t* candidate_count, std::string* error) {
  const bool timing = std::getenv("HALVESTRA_CUDA_GUIDED_TIMING") != nullptr;
  const auto start = Clock::now();
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8;
  const std::uint64_t query_tiles = (query_count + ch::kGuidedTile - 1) / ch::kGuidedTile;
  const std::uint64_t train_tiles = (train_count + ch::kGuidedTile - 1) / ch::kGuidedTile;
  const std::vector<float> boxes = buildGuidedTileBounds(train_keypoints, train_count);
  ThreadSlots& slots = threadSlots();
  CudaGuidedDeviceWorkspace temporary;
  CudaGuidedDeviceWorkspace& workspace = slots.guided != nullptr ? *slots.guided : temporary;
  if (!ensureGuidedWorkspace(workspace, query_count, train_count, bit_count, error)) {
    return false;
  }
  const auto allocated = Clock::now();
  CudaDeviceBuffer* b = workspace.buffers;
  if (!upload(b[0].device_pointer, query, query_count * row_bytes, "cudaMemcpy(query)", error) ||
      !upload(b[1].device_pointer, train, train_count * row_bytes, "cudaMemcpy(train)", error) ||
      !upload(b[2].device_pointer, predictions, query_count * sizeof(CudaGuidedHammingPrediction),
              "cudaMemcpy(predictions)", error) ||
      !upload(b[3].device_pointer, train_keypoints, train_count * sizeof(CudaKeypoint), "cudaMemcpy(train_keypoints)",
              error) ||
      !upload(b[4].device_pointer, boxes.data(), boxes.size() * sizeof(float), "cudaMemcpy(train_aabbs)", error) ||
      !fillBytes(b[5].device_pointer, 0, 4, "cudaMemset(active_tile_count)", error) ||
      !fillBytes(b[7].device_pointer, 0xFF, query_count * 8, "cudaMemset(packed_top2)", error) ||
      !fillBytes(b[8].device_pointer, 0, query_count * 4, "cudaMemset(valid_counts)", error)) {
    return false;
  }
  const auto uploaded = Clock::now();
  CudaHammingDevice& device = threadCudaHammingDevice();
  const auto n = static_cast<std::uint32_t>(query_count);
  const auto m = static_cast<std::uint32_t>(train_count);
  if (!launched(device.launchCollectGuidedActiveTiles(
                    static_cast<std::uint32_t>(query_tiles), as<const CudaGuidedHammingPrediction>(b[2]), n,
                    as<const CudaKeypoint>(b[3]), m, as<const ch::GuidedTrainTileAabb>(b[4]), as<std::uint32_t>(b[5]),
                    as<ch::GuidedActiveTile>(b[6])),
                "collectGuidedActiveTilesKernel launch", "collectGuidedActiveTilesKernel synchronize", error)) {
    return false;
  }
  const auto collected = Clock::now();
  std::uint32_t active_tile_count = 0;
  if (!download(&active_tile_count, b[5].device_pointer, 4, "cudaMemcpy(active_tile_count)", error)) {
    return false;
  }
  const std::uint64_t max_active_tile_count = query_tiles * train_tiles;
  RASSERT(active_tile_count <= max_active_tile_count, 0x5c0e2a97d31f64b8ULL, "CUDA guided active tile count",
          active_tile_count, max_active_tile_count);
  const auto active_read = Clock::now();
  if (active_tile_count > 0) {
    const std::int32_t words = bit_count / 32;
    if (words != 4 && words != 8 && words != 16) {
      return fail(error, "unsupported guided tile Hamming descriptor bit count");
    }
    if (!launched(device.launchMatchGuidedActiveTiles(
                      words, ceilDiv(active_tile_count, ch::kGuidedHalfWarps), as<const std::uint32_t>(b[0]), n,
                      as<const std::uint32_t>(b[1]), m, as<const CudaGuidedHammingPrediction>(b[2]),
                      as<const CudaKeypoint>(b[3]), max_angle_degrees, as<const std::uint32_t>(b[5]),
                      as<const ch::GuidedActiveTile>(b[6]), as<std::uint64_t>(b[7]), as<std::uint32_t>(b[8])),
                  "matchGuidedActiveTilesKernel launch", "matchGuidedActiveTilesKernel synchronize", error)) {
      return false;
    }
  }
  const auto matched = Clock::now();
  std::vector<std::uint64_t> packed(query_count);
  std::vector<std::uint32_t> valid(query_count);
  if (!download(packed.data(), b[7].device_pointer, query_count * 8, "cudaMemcpy(packed_top2)", error) ||
      !download(valid.data(), b[8].device_pointer, query_count * 4, "cudaMemcpy(valid_counts)", error)) {
    return false;
  }
  const auto read_back = Clock::now();
  output->resize(query_count);
  std::uint64_t candidates = 0;
  for (std::uint64_t q = 0; q < query_count; ++q) {
    (*output)[q] = ch::decodeGuidedWord(packed[q]);
    candidates += valid[q];
  }
  if (candidate_count != nullptr) {
    *candidate_count = candidates;
  }
  if (timing) {
    std::ostringstream line;
    line << "cuda_guided_tile q=" << query_count << " t=" << train_count << " active_tiles=" << active_tile_count
         << " candidates=" << candidates << " alloc_ms=" << millisecondsBetween(start, allocated)
         << " upload_ms=" << millisecondsBetween(allocated, uploaded)
         << " collect_ms=" << millisecondsBetween(uploaded, collected)
         << " active_read_ms=" << millisecondsBetween(collected, active_read)
         << " match_ms=" << millisecondsBetween(active_read, matched)
         << " readback_ms=" << millisecondsBetween(matched, read_back)
         << " total_ms=" << millisecondsBetween(start, read_back) << "\n";
    std::cerr << line.str() << std::flush;
  }
  return true;
}

bool runGuidedTileTop2(const std::uint8_t* query, std::uint64_t query_count, const std::uint8_t* train,
                       std::uint64_t train_count, std::int32_t bit_count,
                       const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* train_keypoints,
                       float max_angle_degrees, std::vector<CudaTop2Match>* output, std::uint64_t* candidate_count,
                       std::string* error) {
  if (output == nullptr) {
    return fail(error, "guided tile output pointer is null");
  }
  if (candidate_count != nullptr) {
    *candidate_count = 0;
  }
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  if (query_count == 0 || train_count == 0) {
    output->clear();
    return true;
  }
  if (query == nullptr || train == nullptr || predictions == nullptr || train_keypoints == nullptr) {
    return fail(error, "CUDA guided tile Hamming input pointer is null");
  }
  if (!isSupportedHammingBitCount(bit_count)) {
    return fail(error, "CUDA guided tile Hamming descriptor bit count is unsupported");
  }
  if (query_count > kUint32Max || train_count > 2147483647ULL) {
    return fail(error, "CUDA guided tile Hamming matcher requires query_count <= uint32 and train_count <= INT_MAX");
  }
  if (!(max_angle_degrees >= 0.0F)) {
    return fail(error, "CUDA guided tile angle tolerance is invalid");
  }
  if (train_count <= ch::kGuidedChunkRows) {
    return computeGuidedTileTop2(query, query_count, train, train_count, bit_count, predictions, train_keypoints,
                                 max_angle_degrees, output, candidate_count, error);
  }

  // The packed words name rows in 16 bits: larger train sets run in chunks of 65535 rows.
  static std::atomic<bool> chunking_reported{false};
  if (!chunking_reported.exchange(true)) {
    std::ostringstream line;
    line << "[cuda-guided] train_chunking=enabled first_query_count=" << query_count
         << " first_train_count=" << train_count << " chunk_size=" << ch::kGuidedChunkRows
         << " first_chunks=" << (train_count + ch::kGuidedChunkRows - 1) / ch::kGuidedChunkRows
         << " reason=packed_uint16_local_train_index\n";
    std::cerr << line.str() << std::flush;
  }
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(bit_count) / 8;
  output->assign(query_count, CudaTop2Match{});
  std::uint64_t candidate_sum = 0;
  std::vector<CudaTop2Match> chunk;
  for (std::uint64_t first = 0; first < train_count; first += ch::kGuidedChunkRows) {
    const std::uint64_t rows = std::min(ch::kGuidedChunkRows, train_count - first);
    std::uint64_t chunk_candidates = 0;
    if (!computeGuidedTileTop2(query, query_count, train + first * row_bytes, rows, bit_count, predictions,
                               train_keypoints + first, max_angle_degrees, &chunk, &chunk_candidates, error)) {
      return false;
    }
    if (chunk.size() != query_count || chunk_candidates > std::numeric_limits<std::uint64_t>::max() - candidate_sum) {
      return fail(error, "CUDA guided tile chunk output size or candidate count is invalid");
    }
    candidate_sum += chunk_candidates;
    for (std::uint64_t q = 0; q < query_count; ++q) {
      const CudaTop2Match& part = chunk[q];
      CudaTop2Match& merged = (*output)[q];
      if (part.best_index < 0) {
        continue;
      }
      if (merged.best_index < 0) {
        merged = CudaTop2Match{static_cast<std::int32_t>(first) + part.best_index, part.best_distance,
                               part.second_distance};
      } else if (part.best_distance < merged.best_distance) {
        merged.second_distance = std::min(merged.best_distance, part.second_distance);
        merged.best_index = static_cast<std::int32_t>(first) + part.best_index;
        merged.best_distance = part.best_distance;
      } else {
        merged.second_distance = std::min(merged.second_distance, part.best_distance);
      }
    }
  }
  if (candidate_count != nullptr) {
    *candidate_count = candidate_sum;
  }
  return true;
}

// ---- K5 grid-cluster filter ----

CudaClusterDeviceWorkspace::~CudaClusterDeviceWorkspace() {
  for (CudaDeviceBuffer& buffer : buffers) {
    release(buffer);
  }
}

ClusterGrid buildClusterGrid(const float* points, std::uint64_t count, std::int32_t image_width,
                             std::int32_t image_height, std::int32_t cell_size, std::string* error) {
  if (image_width <= 0 || image_height <= 0 || cell_size <= 0) {
    setError(error, "CUDA cluster grid dimensions are invalid");
    return {};
  }
  if (clusterGridCellCount(image_width, image_height, cell_size) >= (std::uint64_t{1} << 32)) {
    setError(error, "CUDA cluster grid cell count exceeds uint32");
    return {};
  }
  if (count == 0) {
    ClusterGrid grid;
    grid.cols = static_cast<std::int32_t>(std::max<std::int64_t>(1, (std::int64_t{image_width} + cell_size - 1) / cell_size));
    grid.rows = static_cast<std::int32_t>(std::max<std::int64_t>(1, (std::int64_t{image_height} + cell_size - 1) / cell_size));
    grid.cell_start.assign(static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows), 0U);
    grid.cell_count = grid.cell_start;
    return grid;
  }
  return buildClusterGrid(points, count, image_width, image_height, cell_size);
}

bool ensureClusterWorkspace(CudaClusterDeviceWorkspace& workspace, std::uint64_t points, std::uint64_t source_cells,
                            std::uint64_t target_cells, std::uint64_t jobs, std::string* error) {
  if (points > kUint32Max || source_cells > kUint32Max || target_cells > kUint32Max || jobs > kUint32Max) {
    return fail(error, "CUDA cluster workspace exceeds uint32 capacity");
  }
  const std::uint64_t sizes[10] = {points * 8,       points * 8,       source_cells * 4,
                                   source_cells * 4, points * 4,       target_cells * 4,
                                   target_cells * 4, points * 4,       jobs * sizeof(ch::DeviceClusterBatchJob),
                                   points * 4};
  return sizeWorkspace(workspace, sizes, "CUDA cluster preallocated capacity exceeded", "cudaMalloc(cluster_workspace)",
                       error);
}

bool createRetainedClusterWorkspace(std::uint64_t maximum_points, std::uint64_t maximum_cells,
                                    std::uint64_t maximum_jobs, std::string* error) {
  ThreadSlots& slots = threadSlots();
  if (slots.cluster != nullptr) {
    return fail(error, "Nested CUDA cluster workspaces are forbidden");
  }
  auto workspace = std::make_unique<CudaClusterDeviceWorkspace>();
  if (!ensureClusterWorkspace(*workspace, maximum_points, maximum_cells, maximum_cells, maximum_jobs, error)) {
    return false;
  }
  workspace->fixed_capacity = true;
  workspace->calls = 0;
  std::ostringstream line;
  line << "stage=cluster_workspace backend=cuda buffers=10 allocated_bytes=" << workspace->allocated_bytes
       << " points=" << maximum_points << " cells=" << maximum_cells << " jobs=" << maximum_jobs << "\n";
  std::cerr << line.str() << std::flush;
  slots.cluster = std::move(workspace);
  return true;
}

void releaseRetainedClusterWorkspace() {
  ThreadSlots& slots = threadSlots();
  if (slots.cluster == nullptr) {
    return;
  }
  std::ostringstream line;
  line << "stage=cluster_workspace backend=cuda calls=" << slots.cluster->calls
       << " allocation_calls=" << slots.cluster->allocation_calls
       << " fixed_capacity=1 allocated_bytes=" << slots.cluster->allocated_bytes << "\n";
  std::cerr << line.str() << std::flush;
  slots.cluster.reset();
}

namespace {

// The concatenated arrays of one cluster call.
struct ClusterArrays {
  std::vector<float> source_points;
  std::vector<float> target_points;
  std::vector<std::uint32_t> source_offsets;
  std::vector<std::uint32_t> source_counts;
  std::vector<std::uint32_t> source_indices;
  std::vector<std::uint32_t> target_offsets;
  std::vector<std::uint32_t> target_counts;
  std::vector<std::uint32_t> target_indices;
  std::vector<ch::DeviceClusterBatchJob> jobs;
};

bool clusterConfigValid(const ApproximateGridClusterConfig& c) {
  return c.source_image_width > 0 && c.source_image_height > 0 && c.target_image_width > 0 &&
         c.target_image_height > 0 && c.source_cell_size > 0 && c.target_cell_size > 0 && c.cell_radius >= 0 &&
         c.neighbor_count == 5 && c.min_support >= 1 && c.min_support <= 5;
}

// Appends one match set: its points, both grids and its job record.
bool appendClusterJob(ClusterArrays& arrays, const float* source, const float* target, std::uint64_t count,
                      const ApproximateGridClusterConfig& config, std::string* error) {
  const ClusterGrid source_grid = buildClusterGrid(source, count, config.source_image_width,
                                                   config.source_image_height, config.source_cell_size, error);
  if (source_grid.cols == 0 || source_grid.rows == 0) {
    return false;
  }
  const ClusterGrid target_grid = buildClusterGrid(target, count, config.target_image_width,
                                                   config.target_image_height, config.target_cell_size, error);
  if (target_grid.cols == 0 || target_grid.rows == 0) {
    return false;
  }
  const std::uint64_t lengths[5] = {arrays.source_points.size() / 2 + count,
                                    arrays.source_offsets.size() + source_grid.cellCount(),
                                    arrays.source_indices.size() + count,
                                    arrays.target_offsets.size() + target_grid.cellCount(),
                                    arrays.target_indices.size() + count};
  for (const std::uint64_t length : lengths) {
    if (length >= (std::uint64_t{1} << 32)) {
      return fail(error, "CUDA cluster batch arrays exceed uint32");
    }
  }
  ch::DeviceClusterBatchJob job{};
  job.match_offset = static_cast<std::uint32_t>(arrays.source_points.size() / 2);
  job.match_count = static_cast<std::uint32_t>(count);
  job.source_cell_offset = static_cast<std::uint32_t>(arrays.source_offsets.size());
  job.source_index_offset = static_cast<std::uint32_t>(arrays.source_indices.size());
  job.target_cell_offset = static_cast<std::uint32_t>(arrays.target_offsets.size());
  job.target_index_offset = static_cast<std::uint32_t>(arrays.target_indices.size());
  job.source_columns = source_grid.cols;
  job.source_rows = source_grid.rows;
  job.target_columns = target_grid.cols;
  job.target_rows = target_grid.rows;
  job.source_cell_size = static_cast<float>(config.source_cell_size);
  job.target_cell_size = static_cast<float>(config.target_cell_size);
  job.cell_radius = config.cell_radius;
  job.min_support = static_cast<std::uint32_t>(config.min_support);
  arrays.jobs.push_back(job);
  arrays.source_points.insert(arrays.source_points.end(), source, source + 2 * count);
  arrays.target_points.insert(arrays.target_points.end(), target, target + 2 * count);
  const auto append = [](std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  append(arrays.source_offsets, source_grid.cell_start);
  append(arrays.source_counts, source_grid.cell_count);
  append(arrays.source_indices, source_grid.point_indices);
  append(arrays.target_offsets, target_grid.cell_start);
  append(arrays.target_counts, target_grid.cell_count);
  append(arrays.target_indices, target_grid.point_indices);
  return true;
}

// Sizes the thread's (or a temporary) workspace and uploads the arrays with the given copy texts.
bool uploadClusterArrays(CudaClusterDeviceWorkspace& workspace, const ClusterArrays& arrays, bool batch,
                         std::string* error) {
  if (!ensureClusterWorkspace(workspace, arrays.source_points.size() / 2, arrays.source_offsets.size(),
                              arrays.target_offsets.size(), arrays.jobs.size(), error)) {
    return false;
  }
  const struct {
    const void* data;
    std::uint64_t bytes;
    const char* single;
    const char* many;
  } parts[9] = {
      {arrays.source_points.data(), arrays.source_points.size() * 4, "cudaMemcpy(cluster_source_points)",
       "cudaMemcpy(cluster_batch_source_points)"},
      {arrays.target_points.data(), arrays.target_points.size() * 4, "cudaMemcpy(cluster_target_points)",
       "cudaMemcpy(cluster_batch_target_points)"},
      {arrays.source_offsets.data(), arrays.source_offsets.size() * 4, "cudaMemcpy(cluster_source_offsets)",
       "cudaMemcpy(cluster_batch_source_offsets)"},
      {arrays.source_counts.data(), arrays.source_counts.size() * 4, "cudaMemcpy(cluster_source_counts)",
       "cudaMemcpy(cluster_batch_source_counts)"},
      {arrays.source_indices.data(), arrays.source_indices.size() * 4, "cudaMemcpy(cluster_source_indices)",
       "cudaMemcpy(cluster_batch_source_indices)"},
      {arrays.target_offsets.data(), arrays.target_offsets.size() * 4, "cudaMemcpy(cluster_target_offsets)",
       "cudaMemcpy(cluster_batch_target_offsets)"},
      {arrays.target_counts.data(), arrays.target_counts.size() * 4, "cudaMemcpy(cluster_target_counts)",
       "cudaMemcpy(cluster_batch_target_counts)"},
      {arrays.target_indices.data(), arrays.target_indices.size() * 4, "cudaMemcpy(cluster_target_indices)",
       "cudaMemcpy(cluster_batch_target_indices)"},
      {arrays.jobs.data(), arrays.jobs.size() * sizeof(ch::DeviceClusterBatchJob), "cudaMemcpy(cluster_jobs)",
       "cudaMemcpy(cluster_batch_jobs)"}};
  for (std::size_t p = 0; p < 9; ++p) {
    if (!upload(workspace.buffers[p].device_pointer, parts[p].data, parts[p].bytes,
                batch ? parts[p].many : parts[p].single, error)) {
      return false;
    }
  }
  return fillBytes(workspace.buffers[9].device_pointer, 0, arrays.source_points.size() / 2 * 4,
                   batch ? "cudaMemset(cluster_batch_mask)" : "cudaMemset(cluster_keep_mask)", error);
}

ch::ClusterKernelArguments clusterArguments(const CudaClusterDeviceWorkspace& workspace) {
  const CudaDeviceBuffer* b = workspace.buffers;
  return ch::ClusterKernelArguments{as<const float>(b[0]),         as<const float>(b[1]),
                                    as<const std::uint32_t>(b[2]), as<const std::uint32_t>(b[3]),
                                    as<const std::uint32_t>(b[4]), as<const std::uint32_t>(b[5]),
                                    as<const std::uint32_t>(b[6]), as<const std::uint32_t>(b[7]),
                                    as<const ch::DeviceClusterBatchJob>(b[8]), 0, as<std::uint32_t>(b[9])};
}

}  // namespace

bool runClusterFilterK5(const float* source_match_points, const float* target_match_points, std::uint64_t match_count,
                        const ApproximateGridClusterConfig& config, std::vector<std::uint32_t>* forward_mask,
                        std::vector<std::uint32_t>* reverse_mask, std::string* error) {
  if (forward_mask == nullptr || reverse_mask == nullptr) {
    return fail(error, "CUDA cluster mask output pointer is null");
  }
  forward_mask->assign(match_count, 0U);
  reverse_mask->assign(match_count, 0U);
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  if (match_count == 0) {
    return true;
  }
  if (source_match_points == nullptr || target_match_points == nullptr) {
    return fail(error, "CUDA cluster point pointer is null");
  }
  if (match_count >= (std::uint64_t{1} << 32)) {
    return fail(error, "CUDA cluster match count exceeds uint32");
  }
  if (!clusterConfigValid(config)) {
    return fail(error, "CUDA cluster K5 configuration is invalid");
  }
  ClusterArrays arrays;
  if (!appendClusterJob(arrays, source_match_points, target_match_points, match_count, config, error)) {
    return false;
  }
  ThreadSlots& slots = threadSlots();
  CudaClusterDeviceWorkspace temporary;
  CudaClusterDeviceWorkspace& workspace = slots.cluster != nullptr ? *slots.cluster : temporary;
  if (!uploadClusterArrays(workspace, arrays, false, error)) {
    return false;
  }
  CudaHammingDevice& device = threadCudaHammingDevice();
  ch::ClusterKernelArguments arguments = clusterArguments(workspace);
  arguments.job_count = 1;
  const std::uint32_t blocks = ceilDiv(match_count, ch::kClusterThreads);
  const struct {
    bool reverse;
    const char* launch;
    const char* synchronize;
    const char* read;
    std::vector<std::uint32_t>* mask;
  } directions[2] = {{false, "cluster forward kernel launch", "cluster forward kernel synchronize",
                      "cudaMemcpy(cluster_forward_mask)", forward_mask},
                     {true, "cluster reverse kernel launch", "cluster reverse kernel synchronize",
                      "cudaMemcpy(cluster_reverse_mask)", reverse_mask}};
  for (const auto& direction : directions) {
    if (!fillBytes(arguments.mask, 0, match_count * 4, "cudaMemset(cluster_direction_mask)", error) ||
        !launched(device.launchClusterFilterK5(direction.reverse, blocks, 1, arguments), direction.launch,
                  direction.synchronize, error) ||
        !download(direction.mask->data(), arguments.mask, match_count * 4, direction.read, error)) {
      return false;
    }
  }
  return true;
}

bool runClusterFilterK5Batch(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                             std::vector<std::vector<std::uint32_t>>* kept_masks, std::string* error) {
  if (jobs == nullptr || kept_masks == nullptr || job_count == 0) {
    return fail(error, "CUDA cluster mask batch arguments are invalid");
  }
  if (!ensureCudaDeviceAvailable(error)) {
    return false;
  }
  ClusterArrays arrays;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  for (std::size_t j = 0; j < job_count; ++j) {
    const ApproximateGridClusterJob& job = jobs[j];
    if (job.match_count == 0 || job.match_count > kUint32Max || job.source_match_points == nullptr ||
        job.target_match_points == nullptr || !clusterConfigValid(job.config) ||
        job.match_count > kUint32Max - total) {
      return fail(error, "CUDA cluster count batch job is invalid");
    }
    if (!appendClusterJob(arrays, job.source_match_points, job.target_match_points, job.match_count, job.config,
                          error)) {
      return false;
    }
    total += job.match_count;
    largest = std::max(largest, job.match_count);
  }
  ThreadSlots& slots = threadSlots();
  CudaClusterDeviceWorkspace temporary;
  CudaClusterDeviceWorkspace& workspace = slots.cluster != nullptr ? *slots.cluster : temporary;
  if (!uploadClusterArrays(workspace, arrays, true, error)) {
    return false;
  }
  CudaHammingDevice& device = threadCudaHammingDevice();
  const ch::ClusterKernelArguments arguments = clusterArguments(workspace);
  const std::uint32_t blocks_x = ceilDiv(largest, ch::kClusterThreads);
  for (const bool reverse : {false, true}) {
    for (std::uint64_t first = 0; first < job_count; first += kMaximumGridY) {
      const auto group = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaximumGridY, job_count - first));
      ch::ClusterKernelArguments part = arguments;
      part.jobs = arguments.jobs + first;
      part.job_count = group;
      if (!checkCuda(device.launchClusterFilterK5(reverse, blocks_x, group, part),
                     reverse ? "cluster batch reverse launch" : "cluster batch forward launch", error)) {
        return false;
      }
    }
  }
  if (!checkCuda(device.synchronize(), "cluster batch synchronize", error)) {
    return false;
  }
  std::vector<std::uint32_t> mask(total);
  if (!download(mask.data(), arguments.mask, total * 4, "cudaMemcpy(cluster_batch_mask)", error)) {
    return false;
  }
  kept_masks->assign(job_count, {});
  for (std::size_t j = 0; j < job_count; ++j) {
    const ch::DeviceClusterBatchJob& job = arrays.jobs[j];
    (*kept_masks)[j].assign(mask.begin() + job.match_offset, mask.begin() + job.match_offset + job.match_count);
  }
  return true;
}

bool countClusterFilterK5Batch(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                               std::vector<std::uint32_t>* kept_counts, std::string* error) {
  if (kept_counts == nullptr) {
    return fail(error, "CUDA cluster count batch output is null");
  }
  std::vector<std::vector<std::uint32_t>> masks;
  if (!runClusterFilterK5Batch(jobs, job_count, &masks, error)) {
    return false;
  }
  kept_counts->clear();
  for (const std::vector<std::uint32_t>& mask : masks) {
    kept_counts->push_back(static_cast<std::uint32_t>(
        std::count_if(mask.begin(), mask.end(), [](std::uint32_t flag) { return flag != 0U; })));
  }
  return true;
}

}  // namespace halvestra::base::gpu

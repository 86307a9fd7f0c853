#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>

#include "algorithms/keypoints_matching/quantization/kernels/quantization_kernels.h"
#include "algorithms/keypoints_matching/quantization/quantization_log.h"
#include "base/core/rassert.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/math/numeric.h"

namespace halvestra::algorithms {

namespace {

// The push constants of all three kernels.
struct ItqParameters {
  std::uint32_t rows;            // rows of the segment
  std::uint32_t first_chunk;     // the segment's first chunk among all chunks
  std::uint32_t partial_chunks;  // chunks of the whole sample
};

constexpr std::uint64_t kColumns = kItqMaximumDimension;
constexpr std::uint64_t kSquare = kColumns * kColumns;
// Work-group sizes: the rotate-and-sign and partial kernels give an invocation four columns.
constexpr std::uint64_t kColumnGroup = kColumns / 4;
constexpr std::uint64_t kReduceGroup = 64;
// Rows that one work group of the rotate-and-sign kernel takes (its kRowsPerGroup).
constexpr std::uint64_t kRotateRowsPerGroup = 256;
// Sign words of a row.
constexpr std::uint64_t kSignWords = kColumns / 32;

std::int32_t chunksFor(std::int32_t rows) {
  return static_cast<std::int32_t>(base::math::divideRoundUp(static_cast<std::uint64_t>(rows),
                                                              static_cast<std::uint64_t>(kItqCorrelationChunkRows)));
}

void activate(const std::shared_ptr<gpu::Context>& context) {
  gpu::Context handle = *context;
  handle.activate();
}

// The kernels broadcast within quads and shuffle within groups of 8 lanes.
void checkSubgroupSupport(avk2::VulkanEngine& engine) {
  const auto properties =
      engine.getPhysicalDevice().getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupProperties>();
  const auto& subgroup = properties.get<vk::PhysicalDeviceSubgroupProperties>();
  const vk::SubgroupFeatureFlags needed = vk::SubgroupFeatureFlagBits::eBasic | vk::SubgroupFeatureFlagBits::eQuad |
                                          vk::SubgroupFeatureFlagBits::eShuffle;
  RASSERT(subgroup.subgroupSize >= 8 && subgroup.subgroupSize % 8 == 0 &&
              (subgroup.supportedStages & vk::ShaderStageFlagBits::eCompute) &&
              (subgroup.supportedOperations & needed) == needed,
          0x5f0b3c8e1d7a4296ULL, subgroup.subgroupSize, static_cast<std::uint32_t>(subgroup.supportedOperations),
          "ITQ training needs compute subgroups of 8 or more invocations with quad and shuffle operations");
}

double millisecondsSince(std::chrono::steady_clock::time_point* since) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double, std::milli>(now - *since).count();
  *since = now;
  return elapsed;
}

}  // namespace

std::uint64_t itqTrainingDeviceBytes(std::int32_t rows, std::int32_t segment_rows) {
  const auto n = static_cast<std::uint64_t>(rows);
  const std::uint64_t signed_rows = std::min(n, static_cast<std::uint64_t>(segment_rows));
  return 4U * (n * kColumns + signed_rows * kSignWords + kSquare * (static_cast<std::uint64_t>(chunksFor(rows)) + 2U));
}

VulkanItqTraining::VulkanItqTraining(const float* input, std::int32_t rows, std::int32_t dim,
                                     std::int32_t segment_rows) {
  RASSERT(input && rows>0 && rows<=16*65535 && dim>0 && dim<=128, 0xc16b061cdc583fa7ULL, rows, dim);
  RASSERT(segment_rows > 0 && segment_rows % kItqCorrelationChunkRows == 0 && segment_rows <= kItqSegmentRows,
          0x93d7a2e05b1c46f8ULL, segment_rows);
  std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
  gpu::SharedVulkanContext* shared = gpu::acquireSharedVulkanContext();
  RASSERT(shared != nullptr && shared->context != nullptr, 0xbc23e2cef0e24e33ULL);
  context_ = shared->context;
  checkSubgroupSupport(*context_->vk());
  rows_ = rows;
  dimension_ = dim;
  partial_chunks_ = chunksFor(rows);

  const auto d = static_cast<std::size_t>(dim);
  auto buffers = std::make_unique<Buffers>();
  std::vector<float> padded;
  for (std::int32_t first = 0; first < rows; first += segment_rows) {
    Segment segment;
    segment.rows = std::min(segment_rows, rows - first);
    segment.first_chunk = first / kItqCorrelationChunkRows;
    const auto count = static_cast<std::size_t>(segment.rows);
    const float* source = input + static_cast<std::size_t>(first) * d;
    segment.projected.resize(count * kColumns);
    if (d == kColumns) {
      segment.projected.write(source, count * kColumns);
    } else {
      padded.assign(count * kColumns, 0.0F);
      for (std::size_t r = 0; r < count; ++r) {
        std::copy(source + r * d, source + (r + 1) * d, padded.begin() + static_cast<std::ptrdiff_t>(r * kColumns));
      }
      segment.projected.write(padded.data(), padded.size());
    }
    buffers->segments.push_back(std::move(segment));
  }
  buffers->rotation.resize(kSquare);
  buffers->signs.resize(static_cast<std::size_t>(std::min(rows, segment_rows)) * kSignWords);
  buffers->partials.resize(static_cast<std::size_t>(partial_chunks_) * kSquare);
  buffers->correlation.resize(kSquare);
  buffers_ = std::move(buffers);
  if (d != kColumns) {
    padded_rotation_.assign(kSquare, 0.0F);
  }
  rotate_sign_ = std::make_unique<avk2::KernelSource>(avk2::kernels::quantization::program_050_itq_rotate_sign);
  correlation_partial_ =
      std::make_unique<avk2::KernelSource>(avk2::kernels::quantization::program_060_itq_correlation_partial);
  correlation_reduce_ =
      std::make_unique<avk2::KernelSource>(avk2::kernels::quantization::program_070_itq_correlation_reduce);
  // Compiled here, so that every correlation costs the same.
  for (avk2::KernelSource* kernel : {rotate_sign_.get(), correlation_partial_.get(), correlation_reduce_.get()}) {
    kernel->getKernel(context_->vk());
  }

  std::ostringstream line;
  line << "stage=itq_vulkan_preallocation rows=" << rows << " dimension=" << dim
       << " partial_chunks=" << partial_chunks_ << " bytes=" << itqTrainingDeviceBytes(rows, segment_rows)
       << " seed=caller_owned reduction=ordered512 no_float_atomics=1\n";
  detail::emitLine(std::cout, line.str());
}

VulkanItqTraining::~VulkanItqTraining() {
  std::ostringstream line;
  line << "stage=itq_vulkan_correlation calls=" << calls_
       << " upload_dispatch_readback_ms=" << upload_dispatch_readback_ms_ << '\n';
  detail::emitLine(std::cout, line.str());
  try {
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    rotate_sign_.reset();
    correlation_partial_.reset();
    correlation_reduce_.reset();
    buffers_.reset();
    context_.reset();
  } catch (...) {
    gpu::reportCleanupError("itq_vulkan_training_release");
  }
}

void VulkanItqTraining::correlation(const float* rotation, std::vector<float>* out) { run(rotation, out, nullptr); }

void VulkanItqTraining::profiledCorrelation(const float* rotation, std::vector<float>* out,
                                            ItqCorrelationProfile* profile) {
  RASSERT(profile != nullptr, 0x2e9d41c6a07b5f13ULL);
  *profile = ItqCorrelationProfile{};
  run(rotation, out, profile);
}

void VulkanItqTraining::run(const float* rotation, std::vector<float>* out, ItqCorrelationProfile* profile) {
  RASSERT(rotation!=nullptr, 0x1b03667aadd4cb77ULL);
  RASSERT(out != nullptr, 0x66930c068081af2dULL);
  std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
  activate(context_);
  const auto started = std::chrono::steady_clock::now();
  auto lap = started;
  // With a profile every part is waited for and timed on its own.
  const auto stage = [&](double ItqCorrelationProfile::*field) {
    if (profile != nullptr) {
      context_->vk()->waitInflightComputeLaunches();
      profile->*field += millisecondsSince(&lap);
    }
  };
  const auto d = static_cast<std::size_t>(dimension_);
  Buffers& buffers = *buffers_;
  if (d == kColumns) {
    buffers.rotation.write(rotation, kSquare);
  } else {
    for (std::size_t j = 0; j < d; ++j) {
      std::copy(rotation + j * d, rotation + (j + 1) * d, padded_rotation_.begin() + static_cast<std::ptrdiff_t>(j * kColumns));
    }
    buffers.rotation.write(padded_rotation_.data(), kSquare);
  }
  stage(&ItqCorrelationProfile::upload_ms);
  for (const Segment& segment : buffers.segments) {
    const avk2::PushConstant parameters(ItqParameters{static_cast<std::uint32_t>(segment.rows),
                                                      static_cast<std::uint32_t>(segment.first_chunk),
                                                      static_cast<std::uint32_t>(partial_chunks_)});
    const auto groups = base::math::divideRoundUp(static_cast<std::uint64_t>(segment.rows), kRotateRowsPerGroup);
    rotate_sign_->exec(parameters, gpu::WorkSize(kColumnGroup, 1, kColumnGroup * groups, 1), segment.projected,
                       buffers.rotation, buffers.signs);
    stage(&ItqCorrelationProfile::rotate_sign_ms);
    correlation_partial_->exec(parameters,
                               gpu::WorkSize(kColumnGroup, 1, kColumnGroup * kSignWords,
                                             static_cast<std::uint64_t>(chunksFor(segment.rows))),
                               buffers.signs, segment.projected, buffers.partials);
    stage(&ItqCorrelationProfile::partial_ms);
  }
  const avk2::PushConstant totals(ItqParameters{static_cast<std::uint32_t>(rows_), 0U,
                                                static_cast<std::uint32_t>(partial_chunks_)});
  correlation_reduce_->exec(totals, gpu::WorkSize(kReduceGroup, 1, kSquare / 4, 1), buffers.partials,
                            buffers.correlation);
  context_->vk()->waitInflightComputeLaunches();
  stage(&ItqCorrelationProfile::reduce_ms);
  padded_correlation_.resize(kSquare);
  buffers.correlation.read(padded_correlation_.data(), kSquare);
  out->resize(d * d);
  for (std::size_t a = 0; a < d; ++a) {
    std::copy(padded_correlation_.begin() + static_cast<std::ptrdiff_t>(a * kColumns),
              padded_correlation_.begin() + static_cast<std::ptrdiff_t>(a * kColumns + d),
              out->begin() + static_cast<std::ptrdiff_t>(a * d));
  }
  stage(&ItqCorrelationProfile::readback_ms);
  if (profile != nullptr) {
    profile->dispatches = static_cast<std::uint32_t>(2 * buffers.segments.size() + 1);
    profile->bytes_in = kSquare * sizeof(float);
    profile->bytes_out = kSquare * sizeof(float);
  }
  ++calls_;
  upload_dispatch_readback_ms_ +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace halvestra::algorithms

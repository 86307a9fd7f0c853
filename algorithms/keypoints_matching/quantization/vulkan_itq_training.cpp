#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"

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
#include "base/gpu/libgpu/work_size.h"
#include "base/math/numeric.h"

namespace halvestra::algorithms {

namespace {

// The push constants of all three kernels.
struct ItqParameters {
  std::uint32_t rows;
  std::uint32_t dimension;
  std::uint32_t partial_chunks;
};

// Rows and columns of the tiles of the rotate-and-sign and partial kernels.
constexpr std::uint64_t kTile = 16;
constexpr std::uint64_t kReduceGroup = 256;

std::int32_t chunksFor(std::int32_t rows) {
  return static_cast<std::int32_t>(base::math::divideRoundUp(static_cast<std::uint64_t>(rows),
                                                              static_cast<std::uint64_t>(kItqCorrelationChunkRows)));
}

void activate(const std::shared_ptr<gpu::Context>& context) {
  gpu::Context handle = *context;
  handle.activate();
}

}  // namespace

std::uint64_t itqTrainingDeviceBytes(std::int32_t rows, std::int32_t dim) {
  const auto d = static_cast<std::uint64_t>(dim);
  const auto n = static_cast<std::uint64_t>(rows);
  return 4U * (d * d * (static_cast<std::uint64_t>(chunksFor(rows)) + 2U) + 2U * n * d);
}

VulkanItqTraining::VulkanItqTraining(const float* input, std::int32_t rows, std::int32_t dim) {
  RASSERT(input && rows>0 && rows<=16*65535 && dim>0 && dim<=128, 0xc16b061cdc583fa7ULL, rows, dim);
  std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
  gpu::SharedVulkanContext* shared = gpu::acquireSharedVulkanContext();
  RASSERT(shared != nullptr && shared->context != nullptr, 0xbc23e2cef0e24e33ULL);
  context_ = shared->context;
  rows_ = rows;
  dimension_ = dim;
  partial_chunks_ = chunksFor(rows);

  const auto n = static_cast<std::size_t>(rows);
  const auto d = static_cast<std::size_t>(dim);
  auto buffers = std::make_unique<Buffers>();
  buffers->projected.resize(n * d);
  buffers->rotation.resize(d * d);
  buffers->signs.resize(n * d);
  buffers->partials.resize(static_cast<std::size_t>(partial_chunks_) * d * d);
  buffers->correlation.resize(d * d);
  buffers->projected.write(input, n * d);
  buffers_ = std::move(buffers);
  rotate_sign_ = std::make_unique<avk2::KernelSource>(avk2::kernels::quantization::program_050_itq_rotate_sign);
  correlation_partial_ =
      std::make_unique<avk2::KernelSource>(avk2::kernels::quantization::program_060_itq_correlation_partial);
  correlation_reduce_ =
      std::make_unique<avk2::KernelSource>(avk2::kernels::quantization::program_070_itq_correlation_reduce);

  std::ostringstream line;
  line << "stage=itq_vulkan_preallocation rows=" << rows << " dimension=" << dim
       << " partial_chunks=" << partial_chunks_ << " bytes=" << itqTrainingDeviceBytes(rows, dim)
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

void VulkanItqTraining::correlation(const float* rotation, std::vector<float>* out) {
  RASSERT(rotation!=nullptr, 0x1b03667aadd4cb77ULL);
  RASSERT(out != nullptr, 0x66930c068081af2dULL);
  std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
  activate(context_);
  const auto started = std::chrono::steady_clock::now();
  const auto d = static_cast<std::uint64_t>(dimension_);
  const auto n = static_cast<std::uint64_t>(rows_);
  Buffers& buffers = *buffers_;
  buffers.rotation.write(rotation, d * d);
  const avk2::PushConstant parameters(ItqParameters{static_cast<std::uint32_t>(rows_),
                                                    static_cast<std::uint32_t>(dimension_),
                                                    static_cast<std::uint32_t>(partial_chunks_)});
  rotate_sign_->exec(parameters, gpu::WorkSize(kTile, kTile, d, n), buffers.projected, buffers.rotation, buffers.signs);
  correlation_partial_->exec(parameters,
                             gpu::WorkSize(kTile, kTile, 1, d, d, static_cast<std::uint64_t>(partial_chunks_)),
                             buffers.signs, buffers.projected, buffers.partials);
  correlation_reduce_->exec(parameters, gpu::WorkSize(kReduceGroup, 1, d * d, 1), buffers.partials,
                            buffers.correlation);
  context_->vk()->waitInflightComputeLaunches();
  out->resize(static_cast<std::size_t>(d * d));
  buffers.correlation.read(out->data(), static_cast<std::size_t>(d * d));
  ++calls_;
  upload_dispatch_readback_ms_ +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace halvestra::algorithms

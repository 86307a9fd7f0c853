#include "algorithms/keypoints_matching/quantization/vulkan_apply_workspace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "algorithms/keypoints_matching/quantization/kernels/quantization_kernels.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"
#include "base/gpu/libgpu/work_size.h"

namespace halvestra::algorithms::detail {

namespace {

constexpr std::uint64_t kGroupSize = 256;

struct CenterProjectParameters {
  std::uint32_t rows;
  std::uint32_t d;
  std::uint32_t k;
};

struct RotateParameters {
  std::uint32_t rows;
  std::uint32_t k;
};

struct PackBinaryParameters {
  std::uint32_t rows;
  std::uint32_t in_stride;
  std::uint32_t offset;
  std::uint32_t count;
  std::uint32_t code_bytes;
};

std::size_t codeBytes(std::int32_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

// The pack kernel writes a row's code as whole 32-bit words.
bool packableWidth(std::int32_t bits) { return codeBytes(bits) % 4U == 0U; }

void activate(const std::shared_ptr<gpu::Context>& context) {
  gpu::Context handle = *context;
  handle.activate();
}

}  // namespace

VulkanQuantizerContext::VulkanQuantizerContext() = default;
VulkanQuantizerContext::~VulkanQuantizerContext() = default;

VulkanQuantizerContext& currentVulkanQuantizerContext() {
  thread_local std::unique_ptr<VulkanQuantizerContext> state;
  try {
    gpu::SharedVulkanContext* shared = gpu::acquireSharedVulkanContext();
    std::shared_ptr<gpu::Context> context = shared != nullptr ? shared->context : nullptr;
    if (!state || !state->ok || state->context != context) {
      auto fresh = std::make_unique<VulkanQuantizerContext>();
      fresh->context = context;
      if (context == nullptr) {
        fresh->error = "Vulkan quantizer context is null";
      } else {
        namespace kernels = avk2::kernels::quantization;
        fresh->center_project = std::make_unique<avk2::KernelSource>(kernels::program_020_center_project);
        fresh->rotate = std::make_unique<avk2::KernelSource>(kernels::program_030_rotate);
        fresh->pack_binary = std::make_unique<avk2::KernelSource>(kernels::program_040_pack_binary);
        fresh->ok = true;
      }
      state = std::move(fresh);
    }
  } catch (const std::exception& e) {
    if (!state) {
      state = std::make_unique<VulkanQuantizerContext>();
    }
    state->ok = false;
    state->error = e.what();
  }
  return *state;
}

std::unique_ptr<PcaItqApplyWorkspace> createVulkanApplyWorkspace(std::int64_t maximum_rows,
                                                                 std::int32_t descriptor_dim, std::int32_t block_bits,
                                                                 std::int32_t maximum_bits) {
  return VulkanApplyWorkspace::create(maximum_rows, descriptor_dim, block_bits, maximum_bits);
}

VulkanApplyWorkspace::VulkanApplyWorkspace(std::shared_ptr<gpu::Context> context, std::int64_t maximum_rows,
                                           std::int32_t descriptor_dim, std::int32_t block_bits,
                                           std::int32_t maximum_bits)
    : context_(std::move(context)),
      maximum_rows_(static_cast<std::uint64_t>(maximum_rows)),
      descriptor_dim_(descriptor_dim),
      block_bits_(block_bits),
      maximum_bits_(maximum_bits) {}

std::unique_ptr<VulkanApplyWorkspace> VulkanApplyWorkspace::create(std::int64_t maximum_rows,
                                                                   std::int32_t descriptor_dim,
                                                                   std::int32_t block_bits,
                                                                   std::int32_t maximum_bits) {
  if (!applyWorkspaceShapeAccepted(maximum_rows, descriptor_dim, block_bits, maximum_bits)) {
    return nullptr;
  }
  if (!packableWidth(maximum_bits)) {
    std::fprintf(stderr, "ERROR [VK quantize]: code bytes per row must be a multiple of 4 (maximum_bits=%d)\n",
                 maximum_bits);
    return nullptr;
  }
  // The kernels index rows * max(d, k) values and rows * code bytes with 32-bit integers.
  const auto rows = static_cast<std::uint64_t>(maximum_rows);
  const auto widest = static_cast<std::uint64_t>(std::max({descriptor_dim, block_bits, maximum_bits / 8}));
  if (rows * widest > std::numeric_limits<std::uint32_t>::max()) {
    std::fprintf(stderr, "ERROR [VK quantize]: maximum_rows=%lld passes the kernels' 32-bit indices\n",
                 static_cast<long long>(maximum_rows));
    return nullptr;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    VulkanQuantizerContext& quantizer = currentVulkanQuantizerContext();
    if (!quantizer.ok) {
      std::fprintf(stderr, "ERROR [VK quantize]: %s\n", quantizer.error.c_str());
      return nullptr;
    }
    activate(quantizer.context);
    std::unique_ptr<VulkanApplyWorkspace> workspace(
        new VulkanApplyWorkspace(quantizer.context, maximum_rows, descriptor_dim, block_bits, maximum_bits));
    const auto d = static_cast<std::uint64_t>(descriptor_dim);
    const auto k = static_cast<std::uint64_t>(block_bits);
    auto buffers = std::make_unique<Buffers>();
    buffers->descriptors.resize(rows * d);
    buffers->mean.resize(d);
    buffers->components.resize(d * k);
    buffers->projected.resize(rows * k);
    buffers->rotation.resize(k * k);
    buffers->rotated.resize(rows * k);
    buffers->packed.resize(rows * codeBytes(maximum_bits) / 4U + 1U);
    workspace->buffers_ = std::move(buffers);
    return workspace;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR [VK quantize]: preallocation failed: %s\n", e.what());
    return nullptr;
  }
}

VulkanApplyWorkspace::~VulkanApplyWorkspace() {
  try {
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    buffers_.reset();
  } catch (...) {
    gpu::reportCleanupError("vulkan_apply_workspace_release");
  }
}

std::vector<std::uint8_t> VulkanApplyWorkspace::apply(const float* descriptors, std::int64_t rows,
                                                      std::int32_t descriptor_dim, const std::vector<float>& mean,
                                                      const std::vector<float>& components,
                                                      const std::vector<std::vector<float>>& rotations,
                                                      std::int32_t block_bits, std::int32_t bits) {
  if (!applyRequestHasWork("VK", rows, descriptor_dim, block_bits, bits)) {
    return {};
  }
  VulkanQuantizerContext& quantizer = currentVulkanQuantizerContext();
  if (!quantizer.ok) {
    std::fprintf(stderr, "ERROR [VK quantize]: %s\n", quantizer.error.c_str());
    return {};
  }
  if (static_cast<std::uint64_t>(rows) > maximum_rows_ || descriptor_dim != descriptor_dim_ ||
      block_bits != block_bits_ || bits > maximum_bits_ || quantizer.context != context_) {
    std::fprintf(stderr, "ERROR [VK quantize]: preallocated workspace bounds/context mismatch\n");
    return {};
  }
  if (!packableWidth(bits)) {
    std::fprintf(stderr, "ERROR [VK quantize]: code bytes per row must be a multiple of 4 (bits=%d)\n", bits);
    return {};
  }
  if (!applyModelShapeMatches("VK", descriptors, mean, components, descriptor_dim, block_bits)) {
    return {};
  }
  const auto d = static_cast<std::size_t>(descriptor_dim);
  const auto k = static_cast<std::size_t>(block_bits);
  try {
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    activate(context_);
    const auto row_count = static_cast<std::uint64_t>(rows);
    const auto rows32 = static_cast<std::uint32_t>(rows);
    const std::size_t code_bytes = codeBytes(bits);
    const std::size_t packed_bytes = row_count * code_bytes;
    const std::size_t words = packed_bytes / 4U + 1U;
    Buffers& buffers = *buffers_;
    buffers.descriptors.write(descriptors, row_count * d);
    buffers.mean.write(mean.data(), d);
    const std::vector<float> components_t = transposeComponents(components, descriptor_dim, block_bits);
    buffers.components.write(components_t.data(), components_t.size());
    const std::vector<std::uint32_t> zeros(words, 0U);
    buffers.packed.write(zeros.data(), words);

    const gpu::WorkSize projection_size = gpu::WorkSize1DTo2D(kGroupSize, row_count * k);
    const auto d32 = static_cast<std::uint32_t>(d);
    const auto k32 = static_cast<std::uint32_t>(k);
    quantizer.center_project->exec(avk2::PushConstant(CenterProjectParameters{rows32, d32, k32}), projection_size,
                                   buffers.descriptors, buffers.mean, buffers.components, buffers.projected);
    std::int32_t offset = 0;
    for (std::size_t block = 0; block < rotations.size(); ++block) {
      const std::vector<float>& rotation = rotations[block];
      if (rotation.size() != k * k) {
        std::fprintf(stderr, "ERROR [VK quantize]: rotation[%zu] size mismatch (%zu)\n", block, rotation.size());
        return {};
      }
      buffers.rotation.write(rotation.data(), rotation.size());
      quantizer.rotate->exec(avk2::PushConstant(RotateParameters{rows32, k32}), projection_size, buffers.projected,
                             buffers.rotation, buffers.rotated);
      const std::int32_t count = std::min(bits - offset, block_bits);
      if (count < 1) {
        break;
      }
      const PackBinaryParameters pack{rows32, k32, static_cast<std::uint32_t>(offset),
                                      static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(code_bytes)};
      quantizer.pack_binary->exec(avk2::PushConstant(pack), gpu::WorkSize1DTo2D(kGroupSize, row_count),
                                  buffers.rotated, buffers.packed);
      offset += count;
      if (offset >= bits) {
        break;
      }
    }
    context_->vk()->waitInflightComputeLaunches();
    std::vector<std::uint32_t> packed_words(words);
    buffers.packed.read(packed_words.data(), words);
    std::vector<std::uint8_t> packed(packed_bytes);
    std::memcpy(packed.data(), packed_words.data(), packed_bytes);
    return packed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR [VK quantize]: GPU exception: %s\n", e.what());
    return {};
  }
}

}  // namespace halvestra::algorithms::detail

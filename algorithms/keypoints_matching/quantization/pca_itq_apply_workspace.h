#pragma once

// The GPU applies of a quantization model: every device buffer for a maximum row count, reused by
// every call. A call turns rows x descriptor_dim floats into rows x ceil(bits / 8) bytes of codes in
// the layout of descriptors_quantization.h, the same bytes as the CPU applyPcaItq except where a
// rotated value lies within rounding of 0.
//
//   std::unique_ptr<PcaItqApplyWorkspace> gpu = createVulkanApplyWorkspace(rows, 128, 128, 256);
//   std::vector<std::uint8_t> codes = gpu->apply(floats, rows, 128, mean, components, rotations, 128, 256);
//
// Failures never throw out of apply: the GPU side prints one line beginning "ERROR [GPU quantize]: "
// (CUDA) or "ERROR [VK quantize]: " (Vulkan) on standard error and returns an empty vector. The
// factories return null for shapes outside 1 .. 2147483647 rows, 1 .. 128 for descriptor_dim and
// block bits and 1 .. 512 maximum bits, and after printing such a line when the device fails.

#include <cstdint>
#include <memory>
#include <vector>

namespace halvestra::algorithms::detail {

class PcaItqApplyWorkspace {
 public:
  virtual ~PcaItqApplyWorkspace() = default;

  // rotations holds one block_bits^2 row-major matrix per block; blocks are used in order until bits
  // are reached (the last in part), further blocks are ignored.
  virtual std::vector<std::uint8_t> apply(const float* descriptors, std::int64_t rows, std::int32_t descriptor_dim,
                                          const std::vector<float>& mean, const std::vector<float>& components,
                                          const std::vector<std::vector<float>>& rotations, std::int32_t block_bits,
                                          std::int32_t bits) = 0;
};

// The largest shapes a GPU apply accepts.
inline constexpr std::int64_t kMaximumApplyRows = 2147483647;
inline constexpr std::int32_t kMaximumApplyDimension = 128;
inline constexpr std::int32_t kMaximumApplyBits = 512;

// Whether a factory accepts the shape.
bool applyWorkspaceShapeAccepted(std::int64_t maximum_rows, std::int32_t descriptor_dim, std::int32_t block_bits,
                                 std::int32_t maximum_bits);

std::unique_ptr<PcaItqApplyWorkspace> createCudaApplyWorkspace(std::int64_t maximum_rows, std::int32_t descriptor_dim,
                                                               std::int32_t block_bits, std::int32_t maximum_bits);
// On the calling thread's Vulkan context (its worker context, else the process-wide one). Also refuses,
// with a message, code widths whose bytes per row are not a multiple of 4: the pack kernel writes
// whole 32-bit words per row.
std::unique_ptr<PcaItqApplyWorkspace> createVulkanApplyWorkspace(std::int64_t maximum_rows, std::int32_t descriptor_dim,
                                                                 std::int32_t block_bits, std::int32_t maximum_bits);

// A workspace of exactly rows rows and bits bits, applied once and destroyed; empty for rows <= 0 or a
// refused workspace.
std::vector<std::uint8_t> applyPcaItqCudaOnce(const float* descriptors, std::int64_t rows, std::int32_t descriptor_dim,
                                              const std::vector<float>& mean, const std::vector<float>& components,
                                              const std::vector<std::vector<float>>& rotations, std::int32_t block_bits,
                                              std::int32_t bits);
std::vector<std::uint8_t> applyPcaItqVulkanOnce(const float* descriptors, std::int64_t rows,
                                                std::int32_t descriptor_dim, const std::vector<float>& mean,
                                                const std::vector<float>& components,
                                                const std::vector<std::vector<float>>& rotations,
                                                std::int32_t block_bits, std::int32_t bits);

// The first check of every apply call: false for no rows (silently) and for a dimension below 1, after
// printing "ERROR [<tag> quantize]: invalid dims" (tag "GPU" on CUDA, "VK" on Vulkan).
bool applyRequestHasWork(const char* tag, std::int64_t rows, std::int32_t descriptor_dim, std::int32_t block_bits,
                         std::int32_t bits);
// Whether the descriptors exist and mean and components have descriptor_dim and block_bits x
// descriptor_dim values; false after printing "ERROR [<tag> quantize]: model shape mismatch (...)".
bool applyModelShapeMatches(const char* tag, const float* descriptors, const std::vector<float>& mean,
                            const std::vector<float>& components, std::int32_t descriptor_dim, std::int32_t block_bits);

// The components k x d transposed to d x k (components_t[j * k + c] = components[c * d + j]), the
// layout the GPU kernels read.
std::vector<float> transposeComponents(const std::vector<float>& components, std::int32_t descriptor_dim,
                                       std::int32_t block_bits);

}  // namespace halvestra::algorithms::detail

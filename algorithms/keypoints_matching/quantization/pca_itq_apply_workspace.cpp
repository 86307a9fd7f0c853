#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"

#include <cstddef>
#include <cstdio>

namespace halvestra::algorithms::detail {

bool applyWorkspaceShapeAccepted(std::int64_t maximum_rows, std::int32_t descriptor_dim, std::int32_t block_bits,
                                 std::int32_t maximum_bits) {
  return maximum_rows >= 1 && maximum_rows <= kMaximumApplyRows && descriptor_dim >= 1 &&
         descriptor_dim <= kMaximumApplyDimension && block_bits >= 1 && block_bits <= kMaximumApplyDimension &&
         maximum_bits >= 1 && maximum_bits <= kMaximumApplyBits;
}

std::vector<float> transposeComponents(const std::vector<float>& components, std::int32_t descriptor_dim,
                                       std::int32_t block_bits) {
  const auto d = static_cast<std::size_t>(descriptor_dim);
  const auto k = static_cast<std::size_t>(block_bits);
  std::vector<float> transposed(d * k);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < d; ++j) {
      transposed[j * k + c] = components[c * d + j];
    }
  }
  return transposed;
}

namespace {

using ApplyWorkspaceFactory = std::unique_ptr<PcaItqApplyWorkspace> (*)(std::int64_t, std::int32_t, std::int32_t,
                                                                        std::int32_t);

std::vector<std::uint8_t> applyOnce(ApplyWorkspaceFactory create, const float* descriptors, std::int64_t rows,
                                    std::int32_t descriptor_dim, const std::vector<float>& mean,
                                    const std::vector<float>& components,
                                    const std::vector<std::vector<float>>& rotations, std::int32_t block_bits,
                                    std::int32_t bits) {
  if (rows <= 0) {
    return {};
  }
  const std::unique_ptr<PcaItqApplyWorkspace> workspace = create(rows, descriptor_dim, block_bits, bits);
  if (!workspace) {
    return {};
  }
  return workspace->apply(descriptors, rows, descriptor_dim, mean, components, rotations, block_bits, bits);
}

}  // namespace

bool applyRequestHasWork(const char* tag, std::int64_t rows, std::int32_t descriptor_dim, std::int32_t block_bits,
                         std::int32_t bits) {
  if (rows <= 0) {
    return false;
  }
  if (descriptor_dim < 1 || block_bits < 1 || bits < 1) {
    std::fprintf(stderr, "ERROR [%s quantize]: invalid dims\n", tag);
    return false;
  }
  return true;
}

bool applyModelShapeMatches(const char* tag, const float* descriptors, const std::vector<float>& mean,
                            const std::vector<float>& components, std::int32_t descriptor_dim,
                            std::int32_t block_bits) {
  const auto d = static_cast<std::size_t>(descriptor_dim);
  const auto k = static_cast<std::size_t>(block_bits);
  if (descriptors != nullptr && mean.size() == d && components.size() == k * d) {
    return true;
  }
  std::fprintf(stderr, "ERROR [%s quantize]: model shape mismatch (mean %zu, components %zu)\n", tag, mean.size(),
               components.size());
  return false;
}

std::vector<std::uint8_t> applyPcaItqCudaOnce(const float* descriptors, std::int64_t rows, std::int32_t descriptor_dim,
                                              const std::vector<float>& mean, const std::vector<float>& components,
                                              const std::vector<std::vector<float>>& rotations,
                                              std::int32_t block_bits, std::int32_t bits) {
  return applyOnce(createCudaApplyWorkspace, descriptors, rows, descriptor_dim, mean, components, rotations,
                   block_bits, bits);
}

std::vector<std::uint8_t> applyPcaItqVulkanOnce(const float* descriptors, std::int64_t rows,
                                                std::int32_t descriptor_dim, const std::vector<float>& mean,
                                                const std::vector<float>& components,
                                                const std::vector<std::vector<float>>& rotations,
                                                std::int32_t block_bits, std::int32_t bits) {
  return applyOnce(createVulkanApplyWorkspace, descriptors, rows, descriptor_dim, mean, components, rotations,
                   block_bits, bits);
}

}  // namespace halvestra::algorithms::detail

// Applying a quantization model: the CPU mapping, the empty result, and the per-worker workspace that
// keeps one GPU apply allocated.

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/quantization_log.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"
#include "base/gpu/libgpu/environment.h"

namespace halvestra::algorithms {

namespace {

using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The device buffers of a GPU apply (descriptors, mean, components, projected, rotation, rotated,
// packed).
constexpr std::int32_t kGpuApplyBufferCount = 7;
// The widest code a GPU apply is ever sized for.
constexpr std::int32_t kLargestCodeBits = 512;

std::size_t codeBytes(std::int32_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

std::int32_t apiNumber(base::gpu::GpuExecutionApi api) { return static_cast<std::int32_t>(api); }

std::vector<std::vector<std::uint8_t>> splitRows(const std::vector<std::uint8_t>& packed, std::size_t rows,
                                                 std::size_t bytes_per_row) {
  std::vector<std::vector<std::uint8_t>> codes(rows);
  for (std::size_t row = 0; row < rows; ++row) {
    const auto first = packed.begin() + static_cast<std::ptrdiff_t>(row * bytes_per_row);
    codes[row].assign(first, first + static_cast<std::ptrdiff_t>(bytes_per_row));
  }
  return codes;
}

std::uint64_t codesHash(const std::vector<std::vector<std::uint8_t>>& codes) {
  base::Fnv1a64 hash;
  for (const std::vector<std::uint8_t>& code : codes) {
    hash.add(code);
  }
  return hash.value();
}

void printPackedIdentityLine(std::span<const SiftDescriptor> descriptors, const QuantizedDescriptorSet& set) {
  std::ostringstream line;
  line << "stage=diagnostic_packed_identity rows=" << descriptors.size()
       << " raw_fp16_hash=" << detail::trainingRowsHash(descriptors) << " primary_bits=" << set.primary_bits
       << " primary_hash=" << codesHash(set.primary_codes) << " additional_bits=" << set.additional_bits
       << " additional_hash=" << codesHash(set.additional_codes) << '\n';
  detail::emitLine(std::cout, line.str());
}

bool multiplyFits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  std::uint64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && product <= limit;
}

}  // namespace

void packSignBits(const float* values, std::int32_t count, std::int32_t bit_offset, std::uint8_t* code) noexcept {
  for (std::int32_t j = 0; j < count; ++j) {
    if (values[j] >= 0.0F) {
      const std::int32_t bit = bit_offset + j;
      code[bit / 8] = static_cast<std::uint8_t>(code[bit / 8] | (1U << static_cast<unsigned>(bit % 8)));
    }
  }
}

std::vector<std::uint8_t> applyPcaItq(const float* descriptors, std::int64_t rows, std::int32_t descriptor_dim,
                                      const std::vector<float>& mean, const std::vector<float>& components,
                                      const std::vector<std::vector<float>>& rotations, std::int32_t block_bit_count,
                                      std::int32_t bits) {
  if (rows <= 0) {
    return {};
  }
  RASSERT(static_cast<long>(mean.size()) == descriptor_dim, 0x2237a8541f5e5324ULL, mean.size(), descriptor_dim);
  RASSERT(components.size() == static_cast<std::size_t>(block_bit_count) * static_cast<std::size_t>(descriptor_dim),
          0xa12b3892347415dcULL, components.size(), block_bit_count, descriptor_dim);
  RASSERT(descriptors != nullptr && block_bit_count > 0 && bits > 0, 0x5e98aed539346396ULL, block_bit_count, bits);

  const std::size_t bytes_per_row = codeBytes(bits);
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(rows) * bytes_per_row, 0U);
  const Eigen::Map<const RowMajorMatrixXf> x(descriptors, rows, descriptor_dim);
  const Eigen::Map<const Eigen::RowVectorXf> mean_row(mean.data(), descriptor_dim);
  const Eigen::Map<const RowMajorMatrixXf> axes(components.data(), block_bit_count, descriptor_dim);
  const Eigen::MatrixXf centred = x.rowwise() - mean_row;
  Eigen::MatrixXf projected(rows, block_bit_count);
  projected.noalias() = centred * axes.transpose();

  std::int32_t done = 0;
  RowMajorMatrixXf rotated(rows, block_bit_count);
  for (std::size_t block = 0; block < rotations.size() && done < bits; ++block) {
    const std::vector<float>& rotation = rotations[block];
    RASSERT(rotation.size() == static_cast<std::size_t>(block_bit_count) * static_cast<std::size_t>(block_bit_count),
            0xef7f708d30bf990cULL, block, rotation.size(), block_bit_count);
    rotated.noalias() =
        projected * Eigen::Map<const RowMajorMatrixXf>(rotation.data(), block_bit_count, block_bit_count);
    const std::int32_t count = std::min(block_bit_count, bits - done);
    for (std::int64_t row = 0; row < rows; ++row) {
      packSignBits(rotated.row(row).data(), count, done, packed.data() + static_cast<std::size_t>(row) * bytes_per_row);
    }
    done += count;
  }
  return packed;
}

QuantizedDescriptorSet emptyQuantizedDescriptorSet(std::int32_t bit_count) {
  RASSERT(isSupportedDescriptorBitCount(bit_count), 0xf3ae21d50ac8ad02ULL, bit_count);
  QuantizedDescriptorSet set;
  set.primary_bits = bit_count;
  set.additional_bits = bit_count == 256 ? 128 : 0;
  return set;
}

// The quoted invariants compare the 32-bit model fields with the unsigned descriptor dimension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

QuantizedDescriptorSet applyDescriptorQuantizationModelImpl(std::span<const SiftDescriptor> descriptors,
                                                            const DescriptorQuantizationModel& model,
                                                            detail::PcaItqApplyWorkspace* workspace) {
  RASSERT(model.descriptor_dim == kSiftDescriptorDimension && model.block_bit_count > 0 &&
              model.mean.size() == static_cast<std::size_t>(model.descriptor_dim) &&
              model.components.size() ==
                  static_cast<std::size_t>(model.block_bit_count) * static_cast<std::size_t>(model.descriptor_dim) &&
              !model.rotations.empty() && !model.generated_bit_counts.empty() &&
              model.generated_bit_counts.front() == model.config.bit_count,
          0xa9a5c37905a2ce27ULL, model.descriptor_dim, model.block_bit_count, model.mean.size(),
          model.components.size(), model.rotations.size(), model.generated_bit_counts.size(), model.config.bit_count);
  for (std::size_t block = 0; block < model.rotations.size(); ++block) {
    RASSERT(model.rotations.at(block).size() ==
                static_cast<std::size_t>(model.block_bit_count) * static_cast<std::size_t>(model.block_bit_count),
            0x13c8204a8d293987ULL, block, model.rotations.at(block).size(), model.block_bit_count);
  }
  for (const std::int32_t bitCount : model.generated_bit_counts) {
    RASSERT(isSupportedDescriptorBitCount(bitCount) &&
                static_cast<std::size_t>( std::max(1, (bitCount + model.block_bit_count - 1) / model.block_bit_count)) <=
                    model.rotations.size(),
            0xc20672f8b3a01207ULL, bitCount, model.block_bit_count, model.rotations.size());
  }

  QuantizedDescriptorSet set;
  set.primary_bits = model.config.bit_count;
  if (descriptors.empty()) {
    set.additional_bits = model.generated_bit_counts.size() >= 2 ? model.generated_bit_counts.back() : 0;
  } else {
    const std::vector<float> decoded = decodeHalfDescriptorRows(descriptors);
    const auto rows = static_cast<std::int64_t>(descriptors.size());
    for (std::size_t index = 0; index < model.generated_bit_counts.size(); ++index) {
      const std::int32_t bits = model.generated_bit_counts[index];
      std::vector<std::uint8_t> packed;
      if (model.cpu_apply) {
        packed = applyPcaItq(decoded.data(), rows, model.descriptor_dim, model.mean, model.components, model.rotations,
                             model.block_bit_count, bits);
      } else if (workspace != nullptr) {
        packed = workspace->apply(decoded.data(), rows, model.descriptor_dim, model.mean, model.components,
                                  model.rotations, model.block_bit_count, bits);
      } else if (model.config.gpu_api == base::gpu::GpuExecutionApi::Cuda) {
        packed = detail::applyPcaItqCudaOnce(decoded.data(), rows, model.descriptor_dim, model.mean, model.components,
                                             model.rotations, model.block_bit_count, bits);
      } else if (model.config.gpu_api == base::gpu::GpuExecutionApi::Vulkan) {
        packed = detail::applyPcaItqVulkanOnce(decoded.data(), rows, model.descriptor_dim, model.mean,
                                               model.components, model.rotations, model.block_bit_count, bits);
      }
      const std::size_t expected = descriptors.size() * codeBytes(bits);
      RASSERT(packed.size() == expected, 0xf3a6a57e5a29f9f1ULL, packed.size(), expected);
      std::vector<std::vector<std::uint8_t>> codes = splitRows(packed, descriptors.size(), codeBytes(bits));
      if (index == 0) {
        set.primary_bits = bits;
        set.primary_codes = std::move(codes);
      } else {
        set.additional_bits = bits;
        set.additional_codes = std::move(codes);
      }
    }
  }
  if (gpu::isSwitchOn("HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS")) {
    printPackedIdentityLine(descriptors, set);
  }
  return set;
}

DescriptorQuantizationApplyWorkspace::DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationModel& model,
                                                                           std::uint64_t maximum_rows,
                                                                           base::gpu::GpuExecutionApi gpu_api)
    : model_(&model), maximum_rows_(maximum_rows) {
  RASSERT(maximum_rows<=static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
              model.descriptor_dim==kSiftDescriptorDimension && model.block_bit_count>0 &&
              model.block_bit_count<=kSiftDescriptorDimension && !model.generated_bit_counts.empty() &&
              (maximum_rows==0 ||
               detail::pcaItqWorkspaceShapeFits(maximum_rows,model.descriptor_dim,model.block_bit_count,512)),
          0x0c2dc971621bed42ULL, maximum_rows, model.descriptor_dim, model.block_bit_count);
  std::int32_t maximum_bits = 0;
  for (const std::int32_t bits : model.generated_bit_counts) {
    RASSERT(isSupportedDescriptorBitCount(bits), 0xa922c8908af4a8bdULL, bits);
    maximum_bits = std::max(maximum_bits, bits);
  }
  const std::uint64_t total = detail::pcaItqWorkspaceDeviceBytes(maximum_rows, model.descriptor_dim,
                                                                 model.block_bit_count, maximum_bits, gpu_api);
  {
    std::ostringstream line;
    line << "stage=quantization_workspace_plan maximum_rows=" << maximum_rows
         << " explicit_device_buffer_bytes=" << total << " gpu_api=" << apiNumber(gpu_api)
         << " cpu_apply=" << (model.cpu_apply ? 1 : 0) << '\n';
    detail::emitLine(std::cout, line.str());
  }
  if (!model.cpu_apply && maximum_rows > 0) {
    const auto rows = static_cast<std::int64_t>(maximum_rows);
    if (gpu_api == base::gpu::GpuExecutionApi::Cuda) {
      workspace_ = detail::createCudaApplyWorkspace(rows, model.descriptor_dim, model.block_bit_count, maximum_bits);
    } else if (gpu_api == base::gpu::GpuExecutionApi::Vulkan) {
      workspace_ = detail::createVulkanApplyWorkspace(rows, model.descriptor_dim, model.block_bit_count, maximum_bits);
    }
    RASSERT(workspace_!=nullptr, 0x6a9d4ff9dc3907eeULL, maximum_rows, total, apiNumber(gpu_api));
  }
  std::ostringstream line;
  line << "stage=quantization_workspace preallocated=1 maximum_rows=" << maximum_rows
       << " descriptor_dim=" << model.descriptor_dim << " block_bits=" << model.block_bit_count
       << " maximum_bits=" << maximum_bits << " gpu_api=" << apiNumber(gpu_api)
       << " training_gpu_api=" << apiNumber(model.config.gpu_api)
       << " device_buffers=" << (workspace_ != nullptr ? kGpuApplyBufferCount : 0)
       << " device_buffer_bytes=" << (workspace_ != nullptr ? total : 0)
       << " reuse=all_images_and_bundles cpu_apply=" << (model.cpu_apply ? 1 : 0) << '\n';
  detail::emitLine(std::cout, line.str());
}

#pragma GCC diagnostic pop

DescriptorQuantizationApplyWorkspace::~DescriptorQuantizationApplyWorkspace() = default;

QuantizedDescriptorSet DescriptorQuantizationApplyWorkspace::apply(std::span<const SiftDescriptor> descriptors) const {
  RASSERT(descriptors.size()<=maximum_rows_, 0x88d19b512314ffc9ULL, descriptors.size(), maximum_rows_);
  return applyDescriptorQuantizationModelImpl(descriptors, *model_, workspace_.get());
}

QuantizedDescriptorSet applyDescriptorQuantizationModel(std::span<const SiftDescriptor> descriptors,
                                                        const DescriptorQuantizationModel& model) {
  return applyDescriptorQuantizationModelImpl(descriptors, model, nullptr);
}

namespace detail {

bool pcaItqWorkspaceShapeFits(std::uint64_t maximum_rows, std::int32_t descriptor_dim, std::int32_t block_bits,
                              std::int32_t maximum_bits) {
  if (descriptor_dim <= 0 || block_bits <= 0 || maximum_bits <= 0) {
    return false;
  }
  const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / sizeof(float);
  const auto d = static_cast<std::uint64_t>(descriptor_dim);
  const auto b = static_cast<std::uint64_t>(block_bits);
  return multiplyFits(maximum_rows, d, limit) && multiplyFits(maximum_rows, b, limit) &&
         multiplyFits(b, d, limit) && multiplyFits(b, b, limit) &&
         multiplyFits(maximum_rows, codeBytes(maximum_bits), std::numeric_limits<std::size_t>::max());
}

std::uint64_t pcaItqWorkspaceDeviceBytes(std::uint64_t maximum_rows, std::int32_t descriptor_dim,
                                         std::int32_t block_bits, std::int32_t maximum_bits,
                                         base::gpu::GpuExecutionApi gpu_api) {
  const std::uint64_t r = maximum_rows;
  const auto d = static_cast<std::uint64_t>(descriptor_dim);
  const auto b = static_cast<std::uint64_t>(block_bits);
  const auto m = static_cast<std::uint64_t>(maximum_bits);
  const std::uint64_t total = r * (m / 8U) + 4U * (b * (2U * r + b + d) + d * (r + 1U));
  return gpu_api == base::gpu::GpuExecutionApi::Vulkan ? total + 4U : total;
}

}  // namespace detail

}  // namespace halvestra::algorithms

#pragma once

// Binary codes for SIFT descriptors, so that the GPU Hamming matchers can compare them. A model holds
// a mean, the principal axes of a PCA and one ITQ rotation per block of 128 bits; the code of a
// descriptor x is the sign pattern of (x - mean) * components^T * R_b over the blocks b.
//
//   DescriptorQuantizationTrainingPlan plan = planDescriptorQuantizationTrainingRows(counts, config);
//   ... fetch the planned rows (collectDescriptorQuantizationTrainingSample) ...
//   DescriptorQuantizationModel model = trainDescriptorQuantizationModel(sample.rows, config);
//   DescriptorQuantizationApplyWorkspace workspace(model, largest_image_rows, worker_api);
//   QuantizedDescriptorSet codes = workspace.apply(image.descriptors);
//
// Training runs PCA and the ITQ loop on the CPU with Eigen; the correlation step of every ITQ
// iteration runs on the CPU only for a CUDA run with CUDA ITQ switched off, and otherwise on the
// Vulkan ITQ training accelerator. Applying runs on the CPU for models trained on the CPU route, else
// through the GPU apply of the model's (or the worker's) API.
//
// Code layout: bit p of a code is bit p mod 8 of byte p / 8 (least significant first); it is 1 exactly
// when rotated value p (value p mod 128 of rotation block p / 128) is >= 0, so -0.0 gives 1 and NaN 0.

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_matching/quantization/descriptor_training_plan.h"
#include "base/gpu/gpu_execution_api.h"

namespace gpu {
struct Device;
}  // namespace gpu

namespace halvestra::algorithms {

class ItqTrainingAccelerator;

namespace detail {
class PcaItqApplyWorkspace;
}  // namespace detail

// True exactly for 64, 128, 192, 256 and 512.
bool isSupportedDescriptorBitCount(std::int32_t bits) noexcept;

struct DescriptorQuantizationConfig {
  // API of the run: chooses the training route and the default apply back end.
  base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;
  // Bits of the primary code; must satisfy isSupportedDescriptorBitCount.
  std::int32_t bit_count = 256;
  // ITQ iterations per rotation block; must be > 0.
  std::int32_t itq_iterations = 50;
  // Most rows the training-row plan takes; must be > 0.
  std::int32_t training_sample_cap = 50000;
  // Most rows taken from one image; 0: HALVESTRA_ITQ_TRAINING_PER_IMAGE_CAP, else no cap.
  std::int32_t training_per_image_cap = 0;
};

struct DescriptorQuantizationModel {
  // The configuration the model was trained with.
  DescriptorQuantizationConfig config;
  // Values per descriptor; always kSiftDescriptorDimension.
  std::int32_t descriptor_dim = static_cast<std::int32_t>(kSiftDescriptorDimension);
  // Bits per rotation block = PCA components kept.
  std::int32_t block_bit_count = 128;
  // Code widths produced: config.bit_count first, and 128 after it for a 256-bit model.
  std::vector<std::int32_t> generated_bit_counts;
  // descriptor_dim values: the mean descriptor of the sample.
  std::vector<float> mean;
  // block_bit_count x descriptor_dim, row-major, one component per row, by decreasing singular value.
  std::vector<float> components;
  // One block_bit_count^2 rotation per block, row-major (R(r, c) at r * block_bit_count + c).
  std::vector<std::vector<float>> rotations;
  // Codes are computed on the CPU; true exactly for models trained on the CPU route.
  bool cpu_apply = false;
  // "cpu_eigen_diagnostic" or the accelerator's back-end name.
  std::string training_backend;
};

// --- Half precision ------------------------------------------------------------------------------

// IEEE 754 binary16 to float; every NaN becomes the positive quiet NaN (bits 0x7FC00000).
float halfToFloat(std::uint16_t half) noexcept;
// rows.size() x kSiftDescriptorDimension floats, row after row.
std::vector<float> decodeHalfDescriptorRows(std::span<const SiftDescriptor> rows);

// --- Training ------------------------------------------------------------------------------------

struct PcaFit {
  std::vector<float> mean;           // descriptor_dim values
  std::vector<float> components;     // component_count x descriptor_dim, row-major
  std::int32_t component_count = 0;  // min(descriptor_dim, num_components)
};

// PCA of rows x descriptor_dim values (row after row) by a single-precision divide-and-conquer SVD of
// the centred rows scaled by 1 / sqrt(rows - 1). Axes keep the sign the SVD gives them.
PcaFit fitPca(std::span<const float> values, std::int64_t rows, std::int32_t descriptor_dim,
              std::int32_t num_components);

// binary = +1 where projected >= 0, -1 elsewhere (NaN included), resized to projected's shape.
void fillSignMatrix(const Eigen::MatrixXf& projected, Eigen::MatrixXf* binary);

// The CPU route of one ITQ correlation: rotated = V R, binary = its signs, correlation = binary^T V.
// rotated and binary are work matrices (rows x block_dim) that a loop passes again to every call.
void itqCorrelationOnCpu(const Eigen::MatrixXf& projected, const Eigen::MatrixXf& rotation, Eigen::MatrixXf* rotated,
                         Eigen::MatrixXf* binary, Eigen::MatrixXf* correlation);

// One ITQ rotation (block_dim x block_dim) of the projected sample (rows x block_dim), started from a
// random orthogonal matrix seeded with 1337 + block_index. The correlation of every iteration comes
// from the accelerator when one is given, else from the CPU.
Eigen::MatrixXf fitOneRotationBlock(const Eigen::MatrixXf& projected, std::int32_t block_dim, std::int32_t block_index,
                                    std::int32_t iterations, ItqTrainingAccelerator* accelerator);

// Chooses the route (see the header comment) and trains; a CUDA run with CUDA ITQ on trains on a joined
// worker thread bound to the Vulkan device of the same physical GPU. Exceptions reach the caller.
DescriptorQuantizationModel trainDescriptorQuantizationModel(std::span<const SiftDescriptor> sampled_training_rows,
                                                             const DescriptorQuantizationConfig& config);
// Trains on the calling thread with its current GPU context.
DescriptorQuantizationModel trainDescriptorQuantizationModelImpl(std::span<const SiftDescriptor> sampled_training_rows,
                                                                 const DescriptorQuantizationConfig& config);

// --- Training-row sampling -----------------------------------------------------------------------

// Plans the training rows of an image set from its per-image descriptor counts: each image's first
// min(count, cap) rows, thinned by the stride, then at most training_sample_cap of them drawn
// uniformly without replacement (seed 2391), in canonical image-row order. Prints one line.
DescriptorQuantizationTrainingPlan planDescriptorQuantizationTrainingRows(
    const std::vector<std::uint64_t>& per_image_counts, const DescriptorQuantizationConfig& config);

// --- Applying ------------------------------------------------------------------------------------

struct QuantizedDescriptorSet {
  // Width of the primary codes: the model's config.bit_count.
  std::int32_t primary_bits = 0;
  // One code per input row, in input order, ceil(primary_bits / 8) bytes each.
  std::vector<std::vector<std::uint8_t>> primary_codes;
  // Width of the second codes; 0 when the model generates one width (128 for a 256-bit model).
  std::int32_t additional_bits = 0;
  // One code per input row when additional_bits > 0, else empty.
  std::vector<std::vector<std::uint8_t>> additional_codes;
};

// {bit_count, no codes, 128 for 256 bits else 0, no codes}.
QuantizedDescriptorSet emptyQuantizedDescriptorSet(std::int32_t bit_count);

// One matching worker's apply: the GPU apply, when the model needs one, is allocated once for
// maximum_rows rows and reused for every call.
class DescriptorQuantizationApplyWorkspace {
 public:
  // model must outlive the workspace. Prints the plan and workspace lines.
  DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationModel& model, std::uint64_t maximum_rows,
                                       base::gpu::GpuExecutionApi gpu_api);
  ~DescriptorQuantizationApplyWorkspace();
  DescriptorQuantizationApplyWorkspace(const DescriptorQuantizationApplyWorkspace&) = delete;
  DescriptorQuantizationApplyWorkspace& operator=(const DescriptorQuantizationApplyWorkspace&) = delete;

  QuantizedDescriptorSet apply(std::span<const SiftDescriptor> descriptors) const;

  std::uint64_t maximumRows() const noexcept { return maximum_rows_; }
  // Whether a GPU apply is held.
  bool holdsGpuApply() const noexcept { return workspace_ != nullptr; }

 private:
  const DescriptorQuantizationModel* model_;
  std::uint64_t maximum_rows_;
  std::unique_ptr<detail::PcaItqApplyWorkspace> workspace_;
};

// The codes of one image without a caller's workspace (a GPU model makes a GPU apply per width).
QuantizedDescriptorSet applyDescriptorQuantizationModel(std::span<const SiftDescriptor> descriptors,
                                                        const DescriptorQuantizationModel& model);
QuantizedDescriptorSet applyDescriptorQuantizationModelImpl(std::span<const SiftDescriptor> descriptors,
                                                            const DescriptorQuantizationModel& model,
                                                            detail::PcaItqApplyWorkspace* workspace);

// The CPU mapping: rows x ceil(bits / 8) bytes of codes from rows x descriptor_dim floats.
std::vector<std::uint8_t> applyPcaItq(const float* descriptors, std::int64_t rows, std::int32_t descriptor_dim,
                                      const std::vector<float>& mean, const std::vector<float>& components,
                                      const std::vector<std::vector<float>>& rotations, std::int32_t block_bit_count,
                                      std::int32_t bits);

// Sets bit bit_offset + j of code for every values[j] >= 0, j < count; other bits stay as they are.
void packSignBits(const float* values, std::int32_t count, std::int32_t bit_offset, std::uint8_t* code) noexcept;

namespace detail {

// HALVESTRA_DISABLE_CUDA_ITQ set, not empty and not "0"; or else HALVESTRA_ENABLE_CUDA_ITQ exactly "0".
bool cudaItqSwitchedOff();

// The Vulkan device id of the inventory entry that is CUDA device cuda_ordinal and also a Vulkan
// device; fails "vulkanId.has_value()" without one and "!vulkanId.has_value()" on a second.
std::uint64_t samePhysicalGpuVulkanDeviceId(const std::vector<gpu::Device>& devices, int cuda_ordinal);

// trainDescriptorQuantizationModelImpl on a worker thread of its own, bound to its own Vulkan context
// for the device, with the caller's OpenMP thread count; joined before returning, its exception
// rethrown here.
DescriptorQuantizationModel trainOnJoinedVulkanWorker(std::span<const SiftDescriptor> sampled_training_rows,
                                                      const DescriptorQuantizationConfig& config,
                                                      std::uint64_t vulkan_device_id);

// Rotation blocks a set of code widths needs: the largest max(1, ceil(max(bits, 128) / 128)).
std::int32_t rotationBlocksFor(const std::vector<std::int32_t>& generated_bit_counts);

// FNV-1a (program basis) over the rows' bytes, row after row.
std::uint64_t trainingRowsHash(std::span<const SiftDescriptor> rows);
// FNV-1a (program basis) over the element count (8 bytes, lowest first) and the floats' bytes.
std::uint64_t floatVectorHash(const std::vector<float>& values);

// Whether every buffer of a GPU apply of this shape has a byte count that fits std::size_t.
bool pcaItqWorkspaceShapeFits(std::uint64_t maximum_rows, std::int32_t descriptor_dim, std::int32_t block_bits,
                              std::int32_t maximum_bits);
// The device bytes of a GPU apply: R * (m / 8) + 4 * (b * (2R + b + d) + d * (R + 1)), plus 4 on Vulkan.
std::uint64_t pcaItqWorkspaceDeviceBytes(std::uint64_t maximum_rows, std::int32_t descriptor_dim,
                                         std::int32_t block_bits, std::int32_t maximum_bits,
                                         base::gpu::GpuExecutionApi gpu_api);

// The normal values of the random ITQ start: the polar method over a 32-bit engine, single precision,
// with one cached value. A uniform is (output >> 8) * 2^-24; pairs (2u - 1, 2u - 1) are drawn until
// s = x1^2 + x2^2 < 1 with neither 0; below s = 1e-4 both are rescaled by 2^-ilogb(max |x|) first.
template <class Engine>
class PolarNormalSampler {
 public:
  explicit PolarNormalSampler(Engine& engine) : engine_(engine) {}

  float next();

 private:
  float uniform() { return static_cast<float>(static_cast<std::uint32_t>(engine_()) >> 8U) * 0x1.0p-24F; }

  Engine& engine_;
  bool cached_ = false;
  float cached_value_ = 0.0F;
};

// The two normal values of an accepted pair (0 < x1^2 + x2^2 < 1): returns the first, stores the second.
float polarNormalPair(float x1, float x2, float* second) noexcept;

template <class Engine>
float PolarNormalSampler<Engine>::next() {
  if (cached_) {
    cached_ = false;
    return cached_value_ * 1.0F + 0.0F;
  }
  float x1 = 0.0F;
  float x2 = 0.0F;
  float s = 0.0F;
  do {
    x1 = 2.0F * uniform() - 1.0F;
    x2 = 2.0F * uniform() - 1.0F;
    s = x1 * x1 + x2 * x2;
  } while (!(s < 1.0F && x1 != 0.0F && x2 != 0.0F));
  const float first = polarNormalPair(x1, x2, &cached_value_);
  cached_ = true;
  return first * 1.0F + 0.0F;
}

}  // namespace detail

}  // namespace halvestra::algorithms

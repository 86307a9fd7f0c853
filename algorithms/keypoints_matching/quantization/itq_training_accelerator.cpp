#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"

#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {

struct ItqTrainingAccelerator::Impl {
  std::string backend = "unavailable";
  std::string unavailable_reason;
  std::int32_t block_dimension = 0;
  std::unique_ptr<VulkanItqTraining> vulkan;
};

ItqTrainingAccelerator::ItqTrainingAccelerator(base::gpu::GpuExecutionApi api, const float* projected_row_major,
                                               std::int32_t row_count, std::int32_t block_dimension)
    : impl_(std::make_unique<Impl>()) {
  RASSERT(projected_row_major != nullptr, 0x27f25f113b1ac982ULL);
  RASSERT(row_count > 0 && block_dimension > 0, 0x7583068038027ad1ULL, row_count, block_dimension);
  impl_->block_dimension = block_dimension;
  if (api == base::gpu::GpuExecutionApi::Cuda) {
    impl_->unavailable_reason = "CUDA ITQ training accelerator is not compiled";
  } else if (api == base::gpu::GpuExecutionApi::Vulkan) {
    impl_->vulkan = std::make_unique<VulkanItqTraining>(projected_row_major, row_count, block_dimension);
    impl_->backend = "vulkan_itq_tiled_ordered512";
  } else {
    RASSERT(false, 0x80581a480ff71d0dULL, "invalid GPU API for ITQ training acceleration");
  }
}

ItqTrainingAccelerator::~ItqTrainingAccelerator() = default;

bool ItqTrainingAccelerator::available() const noexcept { return impl_->vulkan != nullptr; }

const std::string& ItqTrainingAccelerator::backend() const noexcept { return impl_->backend; }

const std::string& ItqTrainingAccelerator::unavailableReason() const noexcept { return impl_->unavailable_reason; }

bool ItqTrainingAccelerator::computeCorrelation(const float* rotation_row_major, std::int32_t block_dimension,
                                                std::vector<float>* correlation_row_major) {
  RASSERT(rotation_row_major != nullptr && correlation_row_major != nullptr, 0xa86e5146054ef814ULL);
  RASSERT(block_dimension == impl_->block_dimension, 0xcbbb8782a1bcb5a6ULL, block_dimension, impl_->block_dimension);
  if (!available()) {
    return false;
  }
  impl_->vulkan->correlation(rotation_row_major, correlation_row_major);
  return true;
}

}  // namespace halvestra::algorithms

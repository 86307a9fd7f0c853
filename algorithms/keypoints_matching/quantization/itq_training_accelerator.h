#pragma once

// Keeps the projected ITQ training sample V (rows x block dimension) resident on a GPU and returns the
// correlation C = B^T V, B = sign(V R) (+1 for values >= 0, -1 otherwise, NaN included), for each new
// rotation R of the ITQ loop. Only a Vulkan route exists ("vulkan_itq_tiled_ordered512"): a tiled
// rotate-and-sign kernel, per-chunk products over 512-row chunks and a reduction over the chunks in
// fixed order, without float atomics, so C is repeatable bit for bit on one device and driver.
//
//   ItqTrainingAccelerator accelerator(GpuExecutionApi::Vulkan, projected.data(), rows, 128);
//   if (accelerator.available()) accelerator.computeCorrelation(rotation.data(), 128, &correlation);
//
// The Vulkan route runs on the calling thread's Vulkan context (its worker context, else the
// process-wide one) and holds the current Vulkan context mutex for all its device work.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/gpu_execution_api.h"

namespace halvestra::algorithms {

class VulkanItqTraining;

class ItqTrainingAccelerator {
 public:
  // projected_row_major: row_count x block_dimension floats, copied to the device during construction.
  // The CUDA route gives an accelerator that is not available; Vulkan errors propagate.
  ItqTrainingAccelerator(base::gpu::GpuExecutionApi api, const float* projected_row_major, std::int32_t row_count,
                         std::int32_t block_dimension);
  ~ItqTrainingAccelerator();
  ItqTrainingAccelerator(const ItqTrainingAccelerator&) = delete;
  ItqTrainingAccelerator& operator=(const ItqTrainingAccelerator&) = delete;

  bool available() const noexcept;
  // "unavailable" until the Vulkan route is built, then "vulkan_itq_tiled_ordered512".
  const std::string& backend() const noexcept;
  // Empty, or why the accelerator is not available.
  const std::string& unavailableReason() const noexcept;

  // Fills correlation_row_major with block_dimension^2 values, C(a, b) at a * block_dimension + b, for
  // the row-major rotation; false (output untouched) when not available.
  bool computeCorrelation(const float* rotation_row_major, std::int32_t block_dimension,
                          std::vector<float>* correlation_row_major);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::algorithms

// The CUDA runtime behind CudaApplyDevice: the calling thread's current device, its default stream and
// synchronous copies.

#include <cuda_runtime_api.h>

#include "algorithms/keypoints_matching/quantization/cuda_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization/kernels/pca_itq_apply_kernels.h"

namespace halvestra::algorithms::detail {

namespace {

// The status of a runtime call; a failure is also taken off the thread's last-error slot, so that the
// next launch check reports its own launch.
int status(cudaError_t result) {
  if (result != cudaSuccess) {
    static_cast<void>(cudaGetLastError());
  }
  return static_cast<int>(result);
}

class CudaRuntimeApplyDevice final : public CudaApplyDevice {
 public:
  int allocate(void** pointer, std::size_t bytes) override { return status(cudaMalloc(pointer, bytes)); }
  void release(void* pointer) noexcept override { static_cast<void>(cudaFree(pointer)); }
  int copyToDevice(void* destination, const void* source, std::size_t bytes) override {
    return status(cudaMemcpy(destination, source, bytes, cudaMemcpyHostToDevice));
  }
  int copyToHost(void* destination, const void* source, std::size_t bytes) override {
    return status(cudaMemcpy(destination, source, bytes, cudaMemcpyDeviceToHost));
  }
  int clear(void* destination, std::size_t bytes) override {
    return status(cudaMemset(destination, 0, bytes));
  }
  int launchCenterProject(const float* descriptors, const float* mean, const float* components_t, float* projected,
                          std::int32_t rows, std::int32_t d, std::int32_t k) override {
    detail::launchCenterProject(descriptors, mean, components_t, projected, rows, d, k);
    return static_cast<int>(cudaGetLastError());
  }
  int launchRotate(const float* projected, const float* rotation, float* rotated, std::int32_t rows,
                   std::int32_t k) override {
    detail::launchRotate(projected, rotation, rotated, rows, k);
    return static_cast<int>(cudaGetLastError());
  }
  int launchPackBinary(const float* rotated, std::int32_t rows, std::int32_t in_stride, std::int32_t bit_offset,
                       std::int32_t count, std::int32_t out_stride, std::uint8_t* packed) override {
    detail::launchPackBinary(rotated, rows, in_stride, bit_offset, count, out_stride, packed);
    return static_cast<int>(cudaGetLastError());
  }
  int synchronize() override { return status(cudaDeviceSynchronize()); }
  std::string errorText(int status) const override {
    return cudaGetErrorString(static_cast<cudaError_t>(status));
  }
};

}  // namespace

CudaApplyDevice& cudaRuntimeApplyDevice() {
  static CudaRuntimeApplyDevice device;
  return device;
}

}  // namespace halvestra::algorithms::detail

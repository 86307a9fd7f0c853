#pragma once

// The CUDA GPU apply. Its host side (allocation, shape checks, copies, launches, synchronisation and
// error lines) talks to the device through CudaApplyDevice: the CUDA runtime in production, an
// emulated device over host memory in the tests.
//
//   std::unique_ptr<CudaApplyWorkspace> gpu =
//       CudaApplyWorkspace::create(cudaRuntimeApplyDevice(), rows, 128, 128, 256);
//
// Every failed CUDA call prints "ERROR [GPU quantize]: <step> — <CUDA error text>" on standard error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/pca_itq_apply_workspace.h"

namespace halvestra::algorithms::detail {

// The device calls of a CUDA apply. A status of 0 is success; any other is the runtime's error code.
class CudaApplyDevice {
 public:
  virtual ~CudaApplyDevice() = default;

  virtual int allocate(void** pointer, std::size_t bytes) = 0;
  // Frees an allocation; failures are ignored.
  virtual void release(void* pointer) noexcept = 0;
  virtual int copyToDevice(void* destination, const void* source, std::size_t bytes) = 0;
  virtual int copyToHost(void* destination, const void* source, std::size_t bytes) = 0;
  // Sets bytes to 0.
  virtual int clear(void* destination, std::size_t bytes) = 0;
  // The launchers of pca_itq_apply_kernels.h, each returning the launch status.
  virtual int launchCenterProject(const float* descriptors, const float* mean, const float* components_t,
                                  float* projected, std::int32_t rows, std::int32_t d, std::int32_t k) = 0;
  virtual int launchRotate(const float* projected, const float* rotation, float* rotated, std::int32_t rows,
                           std::int32_t k) = 0;
  virtual int launchPackBinary(const float* rotated, std::int32_t rows, std::int32_t in_stride, std::int32_t bit_offset,
                               std::int32_t count, std::int32_t out_stride, std::uint8_t* packed) = 0;
  // Waits until the device has finished all work.
  virtual int synchronize() = 0;
  // The runtime's text of a status.
  virtual std::string errorText(int status) const = 0;
};

// The CUDA runtime on the calling thread's current device and default stream.
CudaApplyDevice& cudaRuntimeApplyDevice();

class CudaApplyWorkspace final : public PcaItqApplyWorkspace {
 public:
  // Null for a refused shape (silently) or a failed allocation (after its error line, with everything
  // allocated so far released). device must outlive the workspace.
  static std::unique_ptr<CudaApplyWorkspace> create(CudaApplyDevice& device, std::int64_t maximum_rows,
                                                    std::int32_t descriptor_dim, std::int32_t block_bits,
                                                    std::int32_t maximum_bits);
  ~CudaApplyWorkspace() override;
  CudaApplyWorkspace(const CudaApplyWorkspace&) = delete;
  CudaApplyWorkspace& operator=(const CudaApplyWorkspace&) = delete;

  std::vector<std::uint8_t> apply(const float* descriptors, std::int64_t rows, std::int32_t descriptor_dim,
                                  const std::vector<float>& mean, const std::vector<float>& components,
                                  const std::vector<std::vector<float>>& rotations, std::int32_t block_bits,
                                  std::int32_t bits) override;

 private:
  // The device allocations, in allocation order.
  enum Buffer : std::size_t {
    kDescriptors,
    kMean,
    kComponents,
    kProjected,
    kRotation,
    kRotated,
    kPacked,
    kBufferCount
  };

  CudaApplyWorkspace(CudaApplyDevice& device, std::int64_t maximum_rows, std::int32_t descriptor_dim,
                     std::int32_t block_bits, std::int32_t maximum_bits);

  float* floats(Buffer buffer) const { return static_cast<float*>(buffers_[buffer]); }
  // Prints the error line of a failed call; true when status is a failure.
  bool failed(int status, const char* step) const;

  CudaApplyDevice& device_;
  std::uint64_t maximum_rows_ = 0;
  std::int32_t descriptor_dim_ = 0;
  std::int32_t block_bits_ = 0;
  std::int32_t maximum_bits_ = 0;
  void* buffers_[kBufferCount] = {};
};

}  // namespace halvestra::algorithms::detail

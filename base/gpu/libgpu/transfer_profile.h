#pragma once

// Process-wide counters of GPU allocations and copies per back end, resource kind and direction.
// On only when HALVESTRA_GPU_TRANSFER_PROFILE is exactly "1"; the report is printed on standard
// error when the process exits. Disabled, a record costs one test of a static flag.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace gpu::profiling {

enum TransferResource : int {
  kResourceBuffer = 0,
  kResourceImage = 1,
  kResourceStagingBuffer = 2,
};

enum TransferOperation : int {
  kOperationAlloc = 0,
  kOperationHostToDevice = 1,
  kOperationDeviceToHost = 2,
  kOperationDeviceToDevice = 3,
  kOperationHostToDevice2d = 4,
  kOperationDeviceToHost2d = 5,
  kOperationBufferToImage = 6,
  kOperationHostToImage = 7,
  kOperationImageToHost = 8,
};

inline constexpr int kTransferBackendSlots = 4;
inline constexpr int kTransferResources = 3;
inline constexpr int kTransferOperations = 9;

// The counter table. The process-wide instance prints its report when it is destroyed at exit.
class GpuTransferProfile {
 public:
  GpuTransferProfile() = default;
  GpuTransferProfile(const GpuTransferProfile&) = delete;
  GpuTransferProfile& operator=(const GpuTransferProfile&) = delete;
  ~GpuTransferProfile();

  // Counts one call of bytes in the cell; context types 2 (CUDA), 1 (OpenCL) and 3 (Vulkan) have
  // slots of their own, anything else counts as "unknown". Out-of-range resources or operations
  // are ignored.
  void record(int context_type, int resource, int operation, std::uint64_t bytes) noexcept;
  // The framed report; empty sections are left out.
  std::string report() const;

 private:
  friend GpuTransferProfile& processTransferProfile();

  struct Cell {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> bytes{0};
  };

  std::array<std::array<std::array<Cell, kTransferOperations>, kTransferResources>, kTransferBackendSlots>
      cells_{};
  bool print_at_exit_ = false;
};

bool isTransferProfileEnabled();
void recordTransfer(int context_type, int resource, int operation, std::uint64_t bytes);

}  // namespace gpu::profiling

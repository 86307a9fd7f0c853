// Records the transfers of one guarded 1 MiB Vulkan buffer that is allocated and written once, and one
// zero-byte CUDA copy, then exits; the profile report (when enabled) is printed during exit.
#include "base/gpu/libgpu/transfer_profile.h"

int main() {
  using namespace gpu::profiling;
  constexpr int kVulkan = 3;
  constexpr int kCuda = 2;
  recordTransfer(kVulkan, kResourceBuffer, kOperationAlloc, 1048576);
  recordTransfer(kVulkan, kResourceBuffer, kOperationHostToDevice, 256);  // prefix guard
  recordTransfer(kVulkan, kResourceBuffer, kOperationHostToDevice, 1048576);
  recordTransfer(kVulkan, kResourceBuffer, kOperationHostToDevice, 256);  // suffix guard
  recordTransfer(kCuda, kResourceBuffer, kOperationDeviceToDevice, 0);
  return isTransferProfileEnabled() ? 0 : 3;
}

#include "base/gpu/libgpu/cuda/launch_check.h"

#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/environment.h"

namespace cuda {

bool launchSyncEnabled() { return gpu::isSwitchOn("HALVESTRA_CUDA_LAUNCH_SYNC"); }

void checkKernelLaunch(CUstream_st* stream, int line) {
  const bool synchronize = launchSyncEnabled();
  reportError(cudaGetLastError(), line, "Kernel failed: ");
  if (synchronize) {
    reportError(cudaStreamSynchronize(stream), line, "Kernel failed: ");
  }
}

}  // namespace cuda

#include "base/gpu/libgpu/gpu_test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "base/gpu/libgpu/cuda/cuda_api.h"

namespace halvestra::testing {

bool cudaDriverPresent() {
  void* library = dlopen(cuda::driverLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return false;
  }
  dlclose(library);
  return true;
}

std::vector<ocl::OpenCLDeviceRecord> openCLDevices() {
  ::testing::internal::CaptureStdout();
  ocl::OpenCLInventory inventory;
  inventory.init(true);
  ::testing::internal::GetCapturedStdout();
  return inventory.devices;
}

}  // namespace halvestra::testing

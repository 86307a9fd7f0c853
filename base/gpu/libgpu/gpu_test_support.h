#pragma once

// Test helpers of the GPU layer: what the machine offers. The generic helpers (failure texts,
// environment overrides, checks in a fresh process) are in base/testing/.

#include <vector>

#include "base/gpu/libgpu/opencl/inventory.h"

namespace halvestra::testing {

// Whether the CUDA driver library can be loaded on this machine.
bool cudaDriverPresent();

// The process's OpenCL devices, discovered quietly (the first discovery's summary line is swallowed).
std::vector<ocl::OpenCLDeviceRecord> openCLDevices();

}  // namespace halvestra::testing

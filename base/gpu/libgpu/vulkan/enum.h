#pragma once

// The usable Vulkan devices of the process-wide instance (no validation), in the order of their names.

#include <vector>

#include "base/gpu/libgpu/vulkan/device.h"

namespace avk2 {

// Appends every device that passes the acceptance rules (refusals are printed unless quiet), sorted by
// name, then index. On a Vulkan or runtime error prints "Vulkan devices enumeration failed: <text>"
// unless quiet and returns false, keeping what was appended so far.
bool enumDevices(std::vector<Device>& result, bool quiet);

}  // namespace avk2

#pragma once

#include <cstdint>

namespace halvestra::base::gpu {

// The GPU API a stage or worker runs on.
enum class GpuExecutionApi : std::int32_t {
  Cuda = 0,
  Vulkan = 1,
};

}  // namespace halvestra::base::gpu

#pragma once

// The Vulkan device the GPU benchmarks run on: the first one the engine accepts (software devices
// when HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1).

#include <cstdint>
#include <exception>
#include <optional>

#include "base/gpu/libgpu/vulkan/device.h"
#include "base/gpu/libgpu/vulkan/utils.h"

namespace halvestra::bench {

inline std::optional<std::uint64_t> firstUsableVulkanDevice() {
  try {
    for (std::uint64_t index = 0; index < 16; ++index) {
      avk2::Device device(index);
      if (device.init(true) && !avk2::isRefusedSoftwareDevice(device.vendor_id)) {
        return index;
      }
    }
  } catch (const std::exception&) {
    // No loader, no driver, or the index ran past the list.
  }
  return std::nullopt;
}

}  // namespace halvestra::bench

#include "base/gpu/libgpu/vulkan/utils.h"

#include <vulkan/vulkan.hpp>

#include "base/gpu/libgpu/gpu_exceptions.h"

namespace avk2 {

std::string resultName(std::int64_t result) {
  return vk::to_string(static_cast<vk::Result>(static_cast<std::int32_t>(result)));
}

void checkResult(std::int64_t result, std::uint64_t code, int line, const std::string& prefix) {
  if (result == 0) {
    return;
  }
  std::string message = prefix + resultName(result) + " (" + std::to_string(result) + ") with code " +
                        std::to_string(code) + " at line " + std::to_string(line);
  if (result == static_cast<std::int64_t>(VK_ERROR_OUT_OF_DEVICE_MEMORY)) {
    throw vk_bad_alloc(message);
  }
  throw vk_exception(message);
}

}  // namespace avk2

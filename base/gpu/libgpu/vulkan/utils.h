#pragma once

#include <cstdint>
#include <string>

namespace avk2 {

// Nothing for a zero (success) result. Otherwise throws vk_bad_alloc for out-of-device-memory (-2)
// and vk_exception for anything else, with the text
//   <prefix><result name> (<result>) with code <code> at line <line>
// where the result name is the Vulkan result's enumerator name without its "e" ("ErrorDeviceLost").
void checkResult(std::int64_t result, std::uint64_t code, int line, const std::string& prefix);

// The name Vulkan-Hpp gives a result ("Success", "ErrorOutOfDeviceMemory", "invalid ( 0x... )").
std::string resultName(std::int64_t result);

}  // namespace avk2

#pragma once

// Vulkan-Hpp with the RAII wrappers, for the few translation units of the GPU layer that talk to
// Vulkan. The library is built with VULKAN_HPP_DISPATCH_LOADER_DYNAMIC=1; the default dispatcher's
// storage is defined once, in instance.cpp. Costly to compile: keep it out of public headers.

#include <vulkan/vulkan_raii.hpp>

// The process-wide default dispatcher, used for the calls made outside the RAII objects.
#define VKF VULKAN_HPP_DEFAULT_DISPATCHER

namespace avk2 {

// Runs a Vulkan-Hpp call and rethrows a failed result as the same result exception with the given
// call text ("PhysicalDevice::createDevice"), which the RAII constructors do not name that way.
template <class Call>
auto withCallText(const char* text, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const vk::SystemError& e) {
    vk::throwResultException(static_cast<vk::Result>(e.code().value()), text);
  }
}

}  // namespace avk2

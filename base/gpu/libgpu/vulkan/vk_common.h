#pragma once

// Vulkan-Hpp with the RAII wrappers, for the few translation units of the GPU layer that talk to
// Vulkan. The library is built with VULKAN_HPP_DISPATCH_LOADER_DYNAMIC=1; the default dispatcher's
// storage is defined once, in instance.cpp. Costly to compile: keep it out of public headers.

#include <vulkan/vulkan_raii.hpp>

// The process-wide default dispatcher, used for the calls made outside the RAII objects.
#define VKF VULKAN_HPP_DEFAULT_DISPATCHER

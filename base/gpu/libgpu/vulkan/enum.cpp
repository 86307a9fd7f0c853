#include "base/gpu/libgpu/vulkan/enum.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/instance.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

namespace avk2 {

namespace {

void appendUsableDevices(std::vector<Device>& result, bool quiet) {
  ensureVulkanLoaderEntryPoints();
  const std::shared_ptr<InstanceContext> instance_context = getGlobalInstanceContext(false);
  const std::vector<vk::raii::PhysicalDevice> devices = instance_context->instance().enumeratePhysicalDevices();
  for (std::size_t device_index = 0; device_index < devices.size(); ++device_index) {
    Device device(device_index);
    if (!device.init(instance_context, quiet)) {
      continue;
    }
    RASSERT(device.name == devices[device_index].getProperties().deviceName, 0x1d7efd01694fULL);
    result.push_back(std::move(device));
  }
}

}  // namespace

bool enumDevices(std::vector<Device>& result, bool quiet) {
  const std::size_t first = result.size();
  const auto fail = [quiet](const char* text) {
    if (!quiet) {
      std::cerr << "Vulkan devices enumeration failed: " << text << std::endl;
    }
    return false;
  };
  try {
    appendUsableDevices(result, quiet);
  } catch (const vk::Error& e) {
    return fail(e.what());
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  std::stable_sort(result.begin() + static_cast<std::ptrdiff_t>(first), result.end(),
                   [](const Device& a, const Device& b) {
                     if (a.name != b.name) {
                       return a.name < b.name;
                     }
                     return a.device_id_vulkan < b.device_id_vulkan;
                   });
  return true;
}

}  // namespace avk2

#include "base/gpu/libgpu/opencl/device.h"

#include <CL/cl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/gpu/libgpu/opencl/utils.h"
#include "base/gpu/libgpu/query_timing.h"

namespace ocl {

namespace {

constexpr std::size_t kTextBufferBytes = 1024;

template <class T>
T deviceValue(cl_device_id device, cl_device_info parameter, int line) {
  T value{};
  checkResult(clGetDeviceInfo(device, parameter, sizeof(T), &value, nullptr), line, "");
  return value;
}

std::string deviceText(cl_device_id device, cl_device_info parameter, int line) {
  std::vector<char> buffer(kTextBufferBytes, '\0');
  checkResult(clGetDeviceInfo(device, parameter, buffer.size(), buffer.data(), nullptr), line, "");
  return textUpToNul(buffer);
}

// A text asked for its length first, then read whole; getter is clGetDeviceInfo or clGetPlatformInfo.
template <class Getter, class Handle, class Parameter>
std::string textOfAnyLength(Getter getter, Handle handle, Parameter parameter, int line) {
  std::size_t size = 0;
  checkResult(getter(handle, parameter, 0, nullptr, &size), line, "");
  std::vector<char> buffer(size, '\0');
  checkResult(getter(handle, parameter, buffer.size(), buffer.data(), nullptr), line, "");
  return textUpToNul(buffer);
}

// atoi: leading blanks, an optional sign, then the digits up to the first other character.
std::int32_t leadingInteger(std::string_view text) {
  return static_cast<std::int32_t>(std::atoi(std::string(text).c_str()));
}

std::uint64_t estimatedFreeMemory(std::uint64_t global_mem_size) { return global_mem_size - global_mem_size / 5; }

std::uint64_t mebibytes(std::uint64_t bytes) { return bytes >> 20U; }

}  // namespace

std::pair<std::int32_t, std::int32_t> parseOpenCLVersion(std::string_view text) {
  text = text.substr(0, std::min(text.size(), kTextBufferBytes));
  const std::size_t first_space = text.find(' ');
  std::string_view version = first_space == std::string_view::npos ? text : text.substr(first_space + 1);
  const std::size_t second_space = version.find(' ');
  if (second_space != std::string_view::npos) {
    version = version.substr(0, second_space);
  }
  const std::size_t dot = version.find('.');
  const std::int32_t major = leadingInteger(version);
  const std::int32_t minor = leadingInteger(dot == std::string_view::npos ? text : version.substr(dot + 1));
  return {major, minor};
}

void OpenCLDevice::init(DeviceHandle device) {
  device_id = device;
  const auto platform = deviceValue<cl_platform_id>(device, CL_DEVICE_PLATFORM, __LINE__);
  {
    std::vector<char> buffer(kTextBufferBytes, '\0');
    checkResult(clGetPlatformInfo(platform, CL_PLATFORM_VERSION, buffer.size(), buffer.data(), nullptr), __LINE__, "");
    platform_version = textUpToNul(buffer);
  }

  name = deviceText(device, CL_DEVICE_NAME, __LINE__);
  vendor = deviceText(device, CL_DEVICE_VENDOR, __LINE__);
  driver_version = deviceText(device, CL_DRIVER_VERSION, __LINE__);
  device_type = deviceValue<cl_device_type>(device, CL_DEVICE_TYPE, __LINE__);
  compute_units = deviceValue<cl_uint>(device, CL_DEVICE_MAX_COMPUTE_UNITS, __LINE__);
  max_mem_alloc_size = deviceValue<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, __LINE__);
  work_item_dimensions = deviceValue<cl_uint>(device, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, __LINE__);
  max_work_group_size = deviceValue<std::size_t>(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, __LINE__);
  global_mem_size = deviceValue<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_SIZE, __LINE__);
  vendor_id = deviceValue<cl_uint>(device, CL_DEVICE_VENDOR_ID, __LINE__);
  image_support = deviceValue<cl_bool>(device, CL_DEVICE_IMAGE_SUPPORT, __LINE__) == CL_TRUE;
  if (image_support) {
    image2d_max_width = deviceValue<std::size_t>(device, CL_DEVICE_IMAGE2D_MAX_WIDTH, __LINE__);
    image2d_max_height = deviceValue<std::size_t>(device, CL_DEVICE_IMAGE2D_MAX_HEIGHT, __LINE__);
  }
  {
    std::vector<std::size_t> sizes(work_item_dimensions, 0);
    checkResult(clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizes.size() * sizeof(std::size_t),
                                sizes.data(), nullptr),
                __LINE__, "");
    for (std::size_t axis = 0; axis < max_work_item_sizes.size(); ++axis) {
      max_work_item_sizes[axis] = axis < sizes.size() ? sizes[axis] : 0;
    }
  }

  extensions = splitExtensions(textOfAnyLength(clGetPlatformInfo, platform, CL_PLATFORM_EXTENSIONS, __LINE__), false);
  for (const std::string& extension : splitExtensions(textOfAnyLength(clGetDeviceInfo, device, CL_DEVICE_EXTENSIONS, __LINE__), false)) {
    extensions.insert(extension);
  }

  const auto platform_pair = parseOpenCLVersion(platform_version);
  const auto device_pair = parseOpenCLVersion(deviceText(device, CL_DEVICE_VERSION, __LINE__));
  const auto lower = std::min(platform_pair, device_pair);
  opencl_major = lower.first;
  opencl_minor = lower.second;

  const bool gpu = device_type == kDeviceTypeGpu;
  if (gpu && vendor_id == kVendorIdAmd && hasExtension(kAmdAttributeQueryExtension)) {
    name = deviceText(device, kDeviceBoardNameAmd, __LINE__) + " (" + name + ")";
  }
  if (gpu && vendor_id == kVendorIdNvidia && hasExtension(kNvAttributeQueryExtension)) {
    warp_size = deviceValue<cl_uint>(device, kDeviceWarpSizeNv, __LINE__);
  }
  if (gpu && vendor_id == kVendorIdAmd && hasExtension(kAmdAttributeQueryExtension)) {
    wavefront_width = deviceValue<cl_uint>(device, kDeviceWavefrontWidthAmd, __LINE__);
  }
}

bool OpenCLDevice::hasExtension(const std::string& extension) const { return extensions.count(extension) != 0; }

bool OpenCLDevice::isIntel() const {
  return device_type == kDeviceTypeGpu &&
         (vendor_id == kVendorIdIntel || vendor.find("Intel") != std::string::npos);
}

bool OpenCLDevice::supportsAmdFreeMemoryQuery() const {
  return device_type == kDeviceTypeGpu && vendor_id == kVendorIdAmd && hasExtension(kAmdAttributeQueryExtension);
}

std::uint64_t freeMemoryFromAmdAnswer(std::uint64_t global_mem_size, const std::vector<unsigned char>& answer) {
  std::uint64_t kibibytes = 0;
  if (answer.size() == sizeof(std::uint32_t)) {
    std::uint32_t value = 0;
    std::memcpy(&value, answer.data(), sizeof(value));
    kibibytes = value;
  } else if (answer.size() == sizeof(std::uint64_t)) {
    std::memcpy(&kibibytes, answer.data(), sizeof(kibibytes));
  } else {
    std::cerr << "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD returned unexpected size: " << answer.size() << std::endl;
    return estimatedFreeMemory(global_mem_size);
  }
  if (kibibytes > global_mem_size / 1024) {
    return estimatedFreeMemory(global_mem_size);
  }
  return kibibytes * 1024;
}

std::uint64_t OpenCLDevice::freeMemory() const {
  if (!supportsAmdFreeMemoryQuery()) {
    return estimatedFreeMemory(global_mem_size);
  }
  std::size_t size = 0;
  cl_int result = clGetDeviceInfo(device_id, kDeviceGlobalFreeMemoryAmd, 0, nullptr, &size);
  if (result != CL_SUCCESS) {
    std::cerr << "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD has failed (error " << result << ") #1" << std::endl;
  }
  std::vector<unsigned char> answer(size, 0xEF);
  if (result == CL_SUCCESS) {
    result = clGetDeviceInfo(device_id, kDeviceGlobalFreeMemoryAmd, answer.size(), answer.data(), nullptr);
  }
  if (result != CL_SUCCESS) {
    std::cerr << "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD has failed (error " << result << ") #2" << std::endl;
    return estimatedFreeMemory(global_mem_size);
  }
  return freeMemoryFromAmdAnswer(global_mem_size, answer);
}

void OpenCLDevice::printInfo(std::uint64_t free_bytes) const {
  std::cout << "Using device: " << name << ", " << compute_units << " compute units";
  if (free_bytes == kUnknownFreeMemory) {
    std::cout << ", " << mebibytes(global_mem_size) << " MB global memory";
  } else {
    std::cout << ", free memory: " << mebibytes(free_bytes) << "/" << mebibytes(global_mem_size) << " MB";
  }
  std::cout << ", OpenCL " << opencl_major << "." << opencl_minor << std::endl;
  std::cout << "  driver version: " << driver_version << ", platform version: " << platform_version << std::endl;
  std::cout << "  max work group size " << max_work_group_size << std::endl;
  std::cout << "  max work item sizes [" << max_work_item_sizes[0] << ", " << max_work_item_sizes[1] << ", "
            << max_work_item_sizes[2] << "]" << std::endl;
  std::cout << "  max mem alloc size " << mebibytes(max_mem_alloc_size) << " MB" << std::endl;
  if (warp_size != 0) {
    std::cout << "  warp size " << warp_size << std::endl;
  }
  if (wavefront_width != 0) {
    std::cout << "  wavefront width " << wavefront_width << std::endl;
  }
}

bool printDeviceInfo(DeviceHandle device) {
  const auto properties_start = std::chrono::steady_clock::now();
  OpenCLDevice description;
  description.init(device);
  const auto properties_end = std::chrono::steady_clock::now();
  const auto memory_start = std::chrono::steady_clock::now();
  const std::uint64_t free_bytes =
      description.supportsAmdFreeMemoryQuery() ? description.freeMemory() : kUnknownFreeMemory;
  const auto memory_end = std::chrono::steady_clock::now();
  description.printInfo(free_bytes);
  gpu::printSlowDeviceQueries(gpu::secondsBetween(properties_start, properties_end),
                              gpu::secondsBetween(memory_start, memory_end));
  return true;
}

}  // namespace ocl

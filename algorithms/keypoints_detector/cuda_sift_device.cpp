#include "algorithms/keypoints_detector/cuda_sift_device.h"

#include <stdexcept>

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

namespace {

// "CUDA <what> failed", with ": <text>" of the pending error, which it takes.
[[noreturn]] void throwFailure(CudaSiftDevice& device, const char* what) {
  std::string text = std::string("CUDA ") + what + " failed";
  if (const std::optional<std::string> pending = device.takeLastError()) {
    text += ": " + *pending;
  }
  throw std::runtime_error(text);
}

bool copyChecked(CudaSiftDevice& device, void* destination, const void* source, std::size_t bytes,
                 CopyDirection direction, const char* null_destination, const char* null_source, const char* what) {
  if (bytes == 0U) {
    return true;
  }
  if (destination == nullptr) {
    throwFailure(device, null_destination);
  }
  if (source == nullptr) {
    throwFailure(device, null_source);
  }
  if (!device.copy(destination, source, bytes, direction)) {
    throwFailure(device, what);
  }
  return true;
}

}  // namespace

void* deviceAlloc(CudaSiftDevice& device, std::size_t bytes) {
  if (bytes == 0U) {
    return nullptr;
  }
  return device.allocate(bytes);
}

void deviceFree(CudaSiftDevice& device, void* pointer) noexcept {
  if (pointer != nullptr) {
    device.release(pointer);
  }
}

bool copyToDevice(CudaSiftDevice& device, void* destination, const void* source, std::size_t bytes) {
  return copyChecked(device, destination, source, bytes, CopyDirection::HostToDevice, "copy_to_device(dst=null)",
                     "copy_to_device(src=null)", "copy_to_device");
}

bool copyToHost(CudaSiftDevice& device, void* destination, const void* source, std::size_t bytes) {
  return copyChecked(device, destination, source, bytes, CopyDirection::DeviceToHost, "copy_to_host(dst=null)",
                     "copy_to_host(src=null)", "copy_to_host");
}

bool deviceMemset(CudaSiftDevice& device, void* destination, int value, std::size_t bytes) {
  if (bytes == 0U) {
    return true;
  }
  if (destination == nullptr) {
    throwFailure(device, "memset(dst=null)");
  }
  if (!device.clear(destination, value, bytes)) {
    throwFailure(device, "memset");
  }
  return true;
}

bool deviceSync(CudaSiftDevice& device) {
  if (!device.synchronize()) {
    throwFailure(device, "sync");
  }
  return true;
}

std::optional<std::string> lastErrorText(CudaSiftDevice& device) { return device.takeLastError(); }

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift

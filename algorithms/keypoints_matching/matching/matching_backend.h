#pragma once

// The calling thread's matching back end: which GPU Hamming matcher (CUDA or Vulkan) the pair-matching
// dispatch sends this thread's requests to. Every thread starts at CUDA; a worker sets its device's API
// for its whole life:
//
//   ScopedMatchingBackend backend(base::gpu::GpuExecutionApi::Vulkan);
//   ... isVulkanMatchingBackend() is true here ...
//
// Code that starts threads of its own sets the back end on each of them.

#include "base/gpu/gpu_execution_api.h"

namespace halvestra::algorithms {

base::gpu::GpuExecutionApi currentMatchingBackend();
// Sets the thread's back end without remembering the previous one.
void setCurrentMatchingBackend(base::gpu::GpuExecutionApi api);
bool isVulkanMatchingBackend();

// Sets the thread's back end for its lifetime; the destructor restores the one it replaced, so nested
// scopes unwind in reverse order.
class ScopedMatchingBackend {
 public:
  explicit ScopedMatchingBackend(base::gpu::GpuExecutionApi api);
  ScopedMatchingBackend(const ScopedMatchingBackend&) = delete;
  ScopedMatchingBackend& operator=(const ScopedMatchingBackend&) = delete;
  ~ScopedMatchingBackend();

 private:
  base::gpu::GpuExecutionApi previous_;
};

}  // namespace halvestra::algorithms

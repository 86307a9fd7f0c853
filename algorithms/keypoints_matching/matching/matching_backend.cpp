#include "algorithms/keypoints_matching/matching/matching_backend.h"

namespace halvestra::algorithms {
namespace {

thread_local base::gpu::GpuExecutionApi current_backend = base::gpu::GpuExecutionApi::Cuda;

}  // namespace

base::gpu::GpuExecutionApi currentMatchingBackend() { return current_backend; }

void setCurrentMatchingBackend(base::gpu::GpuExecutionApi api) { current_backend = api; }

bool isVulkanMatchingBackend() { return current_backend == base::gpu::GpuExecutionApi::Vulkan; }

ScopedMatchingBackend::ScopedMatchingBackend(base::gpu::GpuExecutionApi api) : previous_(current_backend) {
  current_backend = api;
}

ScopedMatchingBackend::~ScopedMatchingBackend() { current_backend = previous_; }

}  // namespace halvestra::algorithms

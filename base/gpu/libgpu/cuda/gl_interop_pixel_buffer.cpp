#include "base/gpu/libgpu/cuda/gl_interop_pixel_buffer.h"

// The CUDA OpenGL interop declarations need the OpenGL types.
#include <GL/gl.h>
#include <cuda_gl_interop.h>
#include <cuda_runtime_api.h>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace gpu::cuda {

namespace {

void setError(std::string* error, std::string text) {
  if (error != nullptr) {
    *error = std::move(text);
  }
}

// False after setting "<step>:<error name>:<error text>" for a failed call.
bool succeeded(cudaError_t result, const char* step, std::string* error) {
  if (result == cudaSuccess) {
    return true;
  }
  setError(error, std::string(step) + ":" + cudaGetErrorName(result) + ":" + cudaGetErrorString(result));
  return false;
}

}  // namespace

GlInteropPixelBuffer::GlInteropPixelBuffer(int device, std::uint32_t gl_buffer, std::size_t color_bytes,
                                           std::size_t depth_bytes, cudaGraphicsResource* resource)
    : device_(device), gl_buffer_(gl_buffer), color_bytes_(color_bytes), depth_bytes_(depth_bytes), resource_(resource) {}

std::shared_ptr<GlInteropPixelBuffer> GlInteropPixelBuffer::create(int device, std::uint32_t gl_buffer,
                                                                   std::size_t color_bytes, std::size_t depth_bytes,
                                                                   std::string* error) {
  setError(error, {});
  if (device < 0 || gl_buffer == 0 || color_bytes == 0 || depth_bytes == 0) {
    setError(error, "INVALID_INTEROP_INPUT");
    return {};
  }
  if (!succeeded(cudaSetDevice(device), "cudaSetDevice", error)) {
    return {};
  }
  cudaGraphicsResource* resource = nullptr;
  if (!succeeded(cudaGraphicsGLRegisterBuffer(&resource, static_cast<GLuint>(gl_buffer),
                                              cudaGraphicsRegisterFlagsWriteDiscard),
                 "cudaGraphicsGLRegisterBuffer", error)) {
    return {};
  }
  return std::shared_ptr<GlInteropPixelBuffer>(
      new GlInteropPixelBuffer(device, gl_buffer, color_bytes, depth_bytes, resource));
}

GlInteropPixelBuffer::~GlInteropPixelBuffer() {
  if (resource_ != nullptr) {
    static_cast<void>(cudaSetDevice(device_));
    static_cast<void>(cudaGraphicsUnregisterResource(resource_));
    resource_ = nullptr;
  }
}

bool GlInteropPixelBuffer::copyFromDevice(const shared_device_buffer& packed_rgba,
                                          const shared_device_buffer& view_depth, std::string* error) {
  setError(error, {});
  RASSERT(packed_rgba.size() >= color_bytes_, 0x9d692a8f648d6ba4ULL, packed_rgba.size(), color_bytes_);
  RASSERT(view_depth.size() >= depth_bytes_, 0xb7c6cec8cf6c39a8ULL, view_depth.size(), depth_bytes_);
  RASSERT(resource_ != nullptr, 0x1ca4204b4e67c7d3ULL);

  if (!succeeded(cudaSetDevice(device_), "cudaSetDevice", error) ||
      !succeeded(cudaDeviceSynchronize(), "cudaDeviceSynchronize", error) ||
      !succeeded(cudaGraphicsMapResources(1, &resource_, nullptr), "cudaGraphicsMapResources", error)) {
    return false;
  }
  const auto unmap = [this] { static_cast<void>(cudaGraphicsUnmapResources(1, &resource_, nullptr)); };

  void* mapped = nullptr;
  std::size_t mapped_bytes = 0;
  const cudaError_t pointer_result = cudaGraphicsResourceGetMappedPointer(&mapped, &mapped_bytes, resource_);
  if (pointer_result != cudaSuccess) {
    unmap();
    return succeeded(pointer_result, "cudaGraphicsResourceGetMappedPointer", error);
  }
  const std::size_t required = color_bytes_ + depth_bytes_;
  if (mapped == nullptr || mapped_bytes < required) {
    unmap();
    setError(error, "CUDA_GL_MAPPED_SIZE_MISMATCH:mapped=" + std::to_string(mapped_bytes) +
                        ":required=" + std::to_string(required));
    return false;
  }
  const cudaError_t color_result =
      cudaMemcpy(mapped, packed_rgba.cuptr(), color_bytes_, cudaMemcpyDeviceToDevice);
  if (color_result != cudaSuccess) {
    unmap();
    return succeeded(color_result, "cudaMemcpyColor", error);
  }
  const cudaError_t depth_result = cudaMemcpy(static_cast<char*>(mapped) + color_bytes_, view_depth.cuptr(),
                                              depth_bytes_, cudaMemcpyDeviceToDevice);
  if (depth_result != cudaSuccess) {
    unmap();
    return succeeded(depth_result, "cudaMemcpyDepth", error);
  }
  return succeeded(cudaGraphicsUnmapResources(1, &resource_, nullptr), "cudaGraphicsUnmapResources", error);
}

}  // namespace gpu::cuda

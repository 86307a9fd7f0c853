#pragma once

// Copies CUDA colour and depth results on the GPU into an OpenGL buffer object, so that the 3D view
// can draw a CUDA render without a trip through host memory. The buffer holds color_bytes of packed
// RGBA from offset 0, then depth_bytes of view depth.
//
//   // on the thread with the OpenGL context current:
//   auto pixels = gpu::cuda::GlInteropPixelBuffer::create(device, gl_buffer, w * h * 4, w * h * 4, &error);
//   // on the renderer's thread, after each render:
//   if (!pixels->copyFromDevice(rgba, depth, &error)) { ... error names the failed step ... }
//
// Failures are results: the functions return empty or false and, when given an error string, set it
// to "INVALID_INTEROP_INPUT", "<step>:<CUDA error name>:<CUDA error text>" or
// "CUDA_GL_MAPPED_SIZE_MISMATCH:mapped=<bytes>:required=<bytes>".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct cudaGraphicsResource;

namespace gpu {

class shared_device_buffer;

namespace cuda {

class GlInteropPixelBuffer {
 public:
  // Registers the OpenGL buffer with CUDA on the device; empty on failure.
  static std::shared_ptr<GlInteropPixelBuffer> create(int device, std::uint32_t gl_buffer, std::size_t color_bytes,
                                                      std::size_t depth_bytes, std::string* error = nullptr);

  GlInteropPixelBuffer(const GlInteropPixelBuffer&) = delete;
  GlInteropPixelBuffer& operator=(const GlInteropPixelBuffer&) = delete;
  // Unregisters the resource; failures are ignored.
  ~GlInteropPixelBuffer();

  // Maps the buffer, copies exactly color_bytes and depth_bytes from the device buffers and unmaps.
  // Waits for all work on the device first. Leaves the thread's current CUDA device on the buffer's.
  bool copyFromDevice(const shared_device_buffer& packed_rgba, const shared_device_buffer& view_depth,
                      std::string* error = nullptr);

  int device() const { return device_; }
  std::uint32_t glBuffer() const { return gl_buffer_; }
  std::size_t colorBytes() const { return color_bytes_; }
  std::size_t depthBytes() const { return depth_bytes_; }

 private:
  friend struct GlInteropPixelBufferTestAccess;

  GlInteropPixelBuffer(int device, std::uint32_t gl_buffer, std::size_t color_bytes, std::size_t depth_bytes,
                       cudaGraphicsResource* resource);

  std::int32_t device_ = 0;                     // CUDA device the buffer is registered on
  std::uint32_t gl_buffer_ = 0;                 // OpenGL buffer object name
  std::size_t color_bytes_ = 0;                 // packed colour bytes at offset 0
  std::size_t depth_bytes_ = 0;                 // depth bytes after the colour
  cudaGraphicsResource* resource_ = nullptr;    // the registration; null once released
};

}  // namespace cuda
}  // namespace gpu

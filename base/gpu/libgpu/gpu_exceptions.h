#pragma once

// The exceptions of the GPU layer. Out-of-memory classes derive from gpu_bad_alloc, not from their
// back end's failure class, so one handler for gpu_bad_alloc sees exhausted memory of every back end.

#include <stdexcept>
#include <string>

namespace gpu {

class gpu_exception : public std::runtime_error {
 public:
  explicit gpu_exception(const std::string& message) : std::runtime_error(message) {}
  explicit gpu_exception(const char* message) : std::runtime_error(message) {}
};

class gpu_bad_alloc : public gpu_exception {
 public:
  explicit gpu_bad_alloc(const std::string& message) : gpu_exception(message) {}
};

// Throws gpu_exception with "Failure at <file>:<line>" and ": <message>" when the message is not empty.
[[noreturn]] void raiseFailure(const std::string& file, int line, const std::string& message);

}  // namespace gpu

namespace cuda {

class cuda_exception : public gpu::gpu_exception {
 public:
  explicit cuda_exception(const std::string& message) : gpu::gpu_exception(message) {}
  explicit cuda_exception(const char* message) : gpu::gpu_exception(message) {}
};

class cuda_bad_alloc : public gpu::gpu_bad_alloc {
 public:
  explicit cuda_bad_alloc(const std::string& message) : gpu::gpu_bad_alloc(message) {}
};

}  // namespace cuda

namespace ocl {

class ocl_exception : public gpu::gpu_exception {
 public:
  explicit ocl_exception(const std::string& message) : gpu::gpu_exception(message) {}
};

class ocl_bad_alloc : public gpu::gpu_bad_alloc {
 public:
  explicit ocl_bad_alloc(const std::string& message) : gpu::gpu_bad_alloc(message) {}
};

}  // namespace ocl

namespace avk2 {

class vk_exception : public gpu::gpu_exception {
 public:
  explicit vk_exception(const std::string& message) : gpu::gpu_exception(message) {}
};

class vk_bad_alloc : public gpu::gpu_bad_alloc {
 public:
  explicit vk_bad_alloc(const std::string& message) : gpu::gpu_bad_alloc(message) {}
};

}  // namespace avk2

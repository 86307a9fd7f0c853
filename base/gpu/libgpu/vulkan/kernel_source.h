#pragma once

// Launching an embedded compute kernel on the calling thread's active Vulkan context:
//
//   struct ScaleParameters { std::uint32_t count; float factor; };
//   avk2::KernelSource scale(avk2::kernels::gpu_test::program_010_scale);
//   scale.exec(avk2::PushConstant(ScaleParameters{n, 2.0F}), gpu::WorkSize1DTo2D(256, n), source, destination);
//
// Arguments are device buffers or images in binding order of descriptor set 0; an empty
// avk2::KernelArgument{} ends the list. exec compiles the kernel on its first launch on an engine,
// records one command buffer, submits it and returns without waiting: the launch keeps its
// arguments alive until it is retired, so callers may drop them at once. A kernel's failure on the
// GPU surfaces where its launch is examined (a later exec, a wait, a release of one of its buffers).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/gpu/libgpu/work_size.h"

namespace gpu {
class shared_device_buffer;
class shared_device_image;
}  // namespace gpu

namespace avk2 {

class EmbeddedShaderProgram;
class VulkanEngine;
class VulkanKernel;

// Argument slots of one launch (bindings 0 to 40).
inline constexpr std::size_t kMaxKernelArguments = 41;

// One argument slot: a buffer, an image, or empty. It points at the caller's object; exec keeps a
// reference of its own.
struct KernelArgument {
  KernelArgument() = default;
  KernelArgument(const gpu::shared_device_buffer& argument) : is_null(false), buffer(&argument) {}  // NOLINT
  KernelArgument(const gpu::shared_device_image& argument) : is_null(false), image(&argument) {}    // NOLINT

  bool is_null = true;                                // an empty slot
  const gpu::shared_device_buffer* buffer = nullptr;  // the argument when it is a buffer
  const gpu::shared_device_image* image = nullptr;    // the argument when it is an image
};

// The push-constant block of one launch: a byte copy of the caller's parameter struct, which mirrors
// the kernel's push-constant block.
class PushConstant {
 public:
  PushConstant() = default;
  template <class Parameters>
  requires(!std::is_same_v<Parameters, PushConstant>) explicit PushConstant(const Parameters& parameters)
      : bytes_(sizeof(Parameters)) {
    static_assert(std::is_trivially_copyable_v<Parameters>, "push constants are copied byte by byte");
    std::memcpy(bytes_.data(), &parameters, sizeof(Parameters));
  }

  const void* data() const { return bytes_.data(); }
  std::uint64_t size() const { return bytes_.size(); }
  bool isEmpty() const { return bytes_.empty(); }

 private:
  std::vector<unsigned char> bytes_;
};

class KernelSource {
 public:
  explicit KernelSource(const EmbeddedShaderProgram& program);
  KernelSource(const KernelSource&) = delete;
  KernelSource& operator=(const KernelSource&) = delete;

  // Exactly one program.
  bool isCompute() const;
  std::string getProgramName() const;
  // The engine's compiled kernels are cached by program name, then by entry point.
  std::string getComputeCacheFamilyKey() const;
  std::string getComputeCacheVariantKey() const;
  // The kernel compiled for the engine, compiling it on first use.
  std::shared_ptr<VulkanKernel> getKernel(const std::shared_ptr<VulkanEngine>& engine);
  std::shared_ptr<VulkanKernel> compileComputeKernel(const std::shared_ptr<VulkanEngine>& engine);

  template <class... Arguments>
  void exec(const PushConstant& push_constant, const gpu::WorkSize& ws, const Arguments&... arguments) {
    static_assert(sizeof...(Arguments) <= kMaxKernelArguments, "a launch takes at most 41 arguments");
    const std::array<KernelArgument, sizeof...(Arguments)> list{KernelArgument(arguments)...};
    execArguments(push_constant, ws, list.data(), list.size());
  }
  void execArguments(const PushConstant& push_constant, const gpu::WorkSize& ws, const KernelArgument* arguments,
                     std::size_t count);

  const std::vector<const EmbeddedShaderProgram*>& programs() const { return programs_; }
  const std::string& entryPoint() const { return entry_point_; }

  double last_exec_seconds = 0.0;    // the whole of the most recent exec
  double last_record_seconds = 0.0;  // its preparation and recording
  double last_submit_seconds = 0.0;  // its capacity wait and submission

 private:
  std::vector<const EmbeddedShaderProgram*> programs_;
  std::string entry_point_ = "main";
};

}  // namespace avk2

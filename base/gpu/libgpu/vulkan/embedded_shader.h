#pragma once

// The compute kernels built into the executable. The build compiles each kernel source with glslang
// to a SPIR-V 1.5 module and generates one translation unit per module that defines its blob and its
// program object (see cmake/HalvestraKernels.cmake); the programs register themselves in the
// catalogue during static initialisation, before main. Users refer to a program by address:
//
//   #include "base/gpu/libgpu/vulkan/test_kernels/halvestra_gpu_test_kernels.h"  // generated
//   avk2::KernelSource scale(avk2::kernels::gpu_test::program_010_scale);
//
// Kernel names: an optional three-digit step number with an optional letter, a snake-case stem, the
// settings of the kernel's build switches ("_NAME_0"), and the compute suffix "_comp".

#include <cstddef>
#include <string>
#include <vector>

namespace avk2 {

// One embedded SPIR-V module in the executable's read-only data.
struct EmbeddedShaderBlob {
  const unsigned char* data = nullptr;  // the module's first byte
  std::size_t size = 0;                 // its length in bytes, a multiple of 4
};

class EmbeddedShaderProgram {
 public:
  EmbeddedShaderProgram(std::vector<const EmbeddedShaderBlob*> binaries, std::string name);
  EmbeddedShaderProgram(const EmbeddedShaderProgram&) = delete;
  EmbeddedShaderProgram& operator=(const EmbeddedShaderProgram&) = delete;

  // The first module; every program has exactly one.
  const EmbeddedShaderBlob& getBinary() const;
  const std::string& name() const { return name_; }
  // Byte-wise suffix test; an empty suffix matches every name.
  bool isProgramNameEndsWith(const std::string& suffix) const;

 private:
  std::vector<const EmbeddedShaderBlob*> binaries_;
  std::string name_;
};

// Every program that the generated sources registered, in registration order. Programs built for
// tests of the engine's refusals are left out of the catalogue.
const std::vector<const EmbeddedShaderProgram*>& embeddedShaderCatalogue();

// Adds a program to the catalogue; the generated sources hold one of these per listed program.
class EmbeddedShaderRegistration {
 public:
  explicit EmbeddedShaderRegistration(const EmbeddedShaderProgram* program);
};

}  // namespace avk2

#pragma once

// The rules every kernel of the catalogue obeys, for the tests of each binary that links kernels:
//
//   for (const avk2::EmbeddedShaderProgram* program : avk2::embeddedShaderCatalogue()) {
//     EXPECT_THAT(halvestra::testing::catalogueRuleViolations(*program), ::testing::IsEmpty());
//   }
//
// A module is SPIR-V 1.5 from glslang without debug information, Logical addressing with the GLSL450
// memory model, one GLCompute entry point "main" with a literal local size and no specialisation
// constants, one push-constant block, and storage buffers in set 0 numbered from 0 without gaps; the
// only other resource allowed is the GPU assertion slot (set 1, binding 0, a storage buffer).

#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/embedded_shader.h"

namespace halvestra::testing {

// One line per broken rule; empty when the program obeys them all.
std::vector<std::string> catalogueRuleViolations(const avk2::EmbeddedShaderProgram& program);

}  // namespace halvestra::testing

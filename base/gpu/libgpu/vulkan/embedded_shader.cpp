#include "base/gpu/libgpu/vulkan/embedded_shader.h"

#include <utility>

#include "base/core/rassert.h"

namespace avk2 {

namespace {

// Filled during static initialisation, by the constructors of the registrations, before main.
std::vector<const EmbeddedShaderProgram*>& mutableCatalogue() {
  static std::vector<const EmbeddedShaderProgram*> catalogue;
  return catalogue;
}

}  // namespace

EmbeddedShaderProgram::EmbeddedShaderProgram(std::vector<const EmbeddedShaderBlob*> binaries, std::string name)
    : binaries_(std::move(binaries)), name_(std::move(name)) {}

const EmbeddedShaderBlob& EmbeddedShaderProgram::getBinary() const {
  RASSERT(binaries_.size() > 0, 0xf1169f4c5a85d119ULL);
  return *binaries_.front();
}

bool EmbeddedShaderProgram::isProgramNameEndsWith(const std::string& suffix) const {
  return suffix.size() <= name_.size() && name_.compare(name_.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::vector<const EmbeddedShaderProgram*>& embeddedShaderCatalogue() { return mutableCatalogue(); }

EmbeddedShaderRegistration::EmbeddedShaderRegistration(const EmbeddedShaderProgram* program) {
  mutableCatalogue().push_back(program);
}

}  // namespace avk2

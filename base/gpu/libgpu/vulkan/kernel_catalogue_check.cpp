#include "base/gpu/libgpu/vulkan/kernel_catalogue_check.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <regex>

#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

namespace halvestra::testing {

namespace {

constexpr std::uint32_t kSpirvMagic = 0x07230203U;
constexpr std::uint32_t kSpirvVersion15 = 0x00010500U;
constexpr std::uint32_t kGlslangGeneratorId = 8;

// Opcodes the rules look at.
constexpr std::uint32_t kOpSourceContinued = 2;
constexpr std::uint32_t kOpSource = 3;
constexpr std::uint32_t kOpSourceExtension = 4;
constexpr std::uint32_t kOpName = 5;
constexpr std::uint32_t kOpMemberName = 6;
constexpr std::uint32_t kOpString = 7;
constexpr std::uint32_t kOpLine = 8;
constexpr std::uint32_t kOpMemoryModel = 14;
constexpr std::uint32_t kOpEntryPoint = 15;
constexpr std::uint32_t kOpExecutionMode = 16;
constexpr std::uint32_t kOpSpecConstantTrue = 48;
constexpr std::uint32_t kOpSpecConstantOp = 52;
constexpr std::uint32_t kOpNoLine = 317;
constexpr std::uint32_t kOpModuleProcessed = 330;
constexpr std::uint32_t kOpExecutionModeId = 331;
constexpr std::uint32_t kExecutionModelGLCompute = 5;
constexpr std::uint32_t kExecutionModeLocalSize = 17;
constexpr std::uint32_t kAddressingLogical = 0;
constexpr std::uint32_t kMemoryModelGlsl450 = 1;

void checkWords(const std::vector<std::uint32_t>& words, std::vector<std::string>& problems) {
  if (words.size() < 5 || words[0] != kSpirvMagic) {
    problems.push_back("not a SPIR-V module");
    return;
  }
  if (words[1] != kSpirvVersion15) {
    problems.push_back("SPIR-V version word " + std::to_string(words[1]) + " is not 1.5");
  }
  if ((words[2] >> 16U) != kGlslangGeneratorId) {
    problems.push_back("generator " + std::to_string(words[2] >> 16U) + " is not glslang");
  }
  std::size_t entry_points = 0;
  bool local_size = false;
  bool memory_model = false;
  for (std::size_t at = 5; at < words.size();) {
    const std::uint32_t opcode = words[at] & 0xFFFFU;
    const std::uint32_t count = words[at] >> 16U;
    if (count == 0 || at + count > words.size()) {
      problems.push_back("malformed instruction at word " + std::to_string(at));
      return;
    }
    switch (opcode) {
      case kOpSourceContinued:
      case kOpSource:
      case kOpSourceExtension:
      case kOpName:
      case kOpMemberName:
      case kOpString:
      case kOpLine:
      case kOpNoLine:
      case kOpModuleProcessed:
        problems.push_back("debug or source instruction " + std::to_string(opcode));
        break;
      case kOpMemoryModel:
        memory_model = count == 3 && words[at + 1] == kAddressingLogical && words[at + 2] == kMemoryModelGlsl450;
        break;
      case kOpEntryPoint: {
        ++entry_points;
        const char* name = reinterpret_cast<const char*>(&words[at + 3]);
        if (words[at + 1] != kExecutionModelGLCompute || std::strncmp(name, "main", 5) != 0) {
          problems.push_back("entry point is not a GLCompute \"main\"");
        }
        break;
      }
      case kOpExecutionMode:
        local_size = local_size || words[at + 2] == kExecutionModeLocalSize;
        break;
      case kOpExecutionModeId:
        problems.push_back("execution mode with id operands (LocalSizeId)");
        break;
      default:
        if (opcode >= kOpSpecConstantTrue && opcode <= kOpSpecConstantOp) {
          problems.push_back("specialisation constant");
        }
        break;
    }
    at += count;
  }
  if (entry_points != 1) {
    problems.push_back(std::to_string(entry_points) + " entry points");
  }
  if (!local_size) {
    problems.push_back("no literal local size");
  }
  if (!memory_model) {
    problems.push_back("memory model is not Logical GLSL450");
  }
}

void checkResources(const std::string& bytes, const std::string& name, std::vector<std::string>& problems) {
  const avk2::ShaderModuleInfo info(bytes, name);
  if (info.getPushConstantSize() == 0) {
    problems.push_back("no push-constant block");
  }
  for (const std::uint32_t set : info.getDescriptorsSets()) {
    const std::vector<vk::DescriptorType> types = avk2::ensureNoEmptyDescriptorTypes(info.getDescriptorsTypes(set));
    const bool assertion_slot = set == 1 && types.size() == 1;
    if (set != avk2::VK_MAIN_BINDING_SET && !assertion_slot) {
      problems.push_back("resources in set " + std::to_string(set));
    }
    for (const vk::DescriptorType type : types) {
      if (type != vk::DescriptorType::eStorageBuffer) {
        problems.push_back("set " + std::to_string(set) + " holds a " + vk::to_string(type));
      }
    }
  }
  if (info.getDescriptorsSets().count(avk2::VK_MAIN_BINDING_SET) == 0) {
    problems.push_back("no resource in set 0");
  }
}

}  // namespace

std::vector<std::string> catalogueRuleViolations(const avk2::EmbeddedShaderProgram& program) {
  std::vector<std::string> problems;
  static const std::regex name_format("^([0-9]{3}[a-z]?_)?[A-Za-z][A-Za-z0-9]*(_[A-Za-z0-9]+)*_comp$");
  if (!std::regex_match(program.name(), name_format)) {
    problems.push_back("name does not have the kernel name format");
  }
  const avk2::EmbeddedShaderBlob& blob = program.getBinary();
  if (blob.size == 0 || blob.size % 4 != 0) {
    problems.push_back("length " + std::to_string(blob.size) + " is not a positive multiple of 4");
    return problems;
  }
  std::vector<std::uint32_t> words(blob.size / 4);
  std::memcpy(words.data(), blob.data, blob.size);
  checkWords(words, problems);
  try {
    checkResources(std::string(reinterpret_cast<const char*>(blob.data), blob.size), program.name(), problems);
  } catch (const std::exception& e) {
    problems.push_back(std::string("reflection refuses the module: ") + e.what());
  }
  return problems;
}

}  // namespace halvestra::testing

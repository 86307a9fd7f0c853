#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <spirv_cross/spirv_cross.hpp>
#include <unordered_set>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

namespace avk2 {

// Descriptor type numbers as Vulkan defines them.
namespace {

constexpr std::uint32_t kSampler = 0;
constexpr std::uint32_t kCombinedImageSampler = 1;
constexpr std::uint32_t kSampledImage = 2;
constexpr std::uint32_t kStorageImage = 3;
constexpr std::uint32_t kUniformTexelBuffer = 4;
constexpr std::uint32_t kStorageTexelBuffer = 5;
constexpr std::uint32_t kUniformBuffer = 6;
constexpr std::uint32_t kStorageBuffer = 7;
constexpr std::uint32_t kInputAttachment = 10;
constexpr std::uint32_t kAccelerationStructure = 1000150000;

}  // namespace

// One descriptor binding as the module declares it.
struct ReflectedBinding {
  std::uint32_t variable_id = 0;                          // the OpVariable, which orders the enumeration
  std::uint32_t set = 0;                                  // DescriptorSet decoration
  std::uint32_t binding = 0;                              // Binding decoration
  std::uint32_t descriptor_type = 0;                      // Vulkan descriptor type number
  DescriptorAccess access = DescriptorAccess::ReadWrite;  // how the kernel may use it
  bool accessed = false;                                  // statically used by the entry point
  bool image_arrayed = false;                             // an image array
};

struct ReflectedModule {
  std::vector<ReflectedBinding> bindings;                                        // in declaration order
  std::vector<std::uint32_t> push_constant_sizes;                                // one per push-constant block
  std::vector<std::vector<PushConstantMember>> push_constant_members;            // one list per block
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> entry_points;  // name, local size
};

DescriptorAccess descriptorAccess(bool read_only_resource, bool non_writable, bool non_readable) {
  if (read_only_resource) {
    return DescriptorAccess::ReadOnly;
  }
  if (non_writable && non_readable) {
    return DescriptorAccess::NoAccess;
  }
  if (non_writable) {
    return DescriptorAccess::ReadOnly;
  }
  if (non_readable) {
    return DescriptorAccess::WriteOnly;
  }
  return DescriptorAccess::ReadWrite;
}

namespace {

enum class ResourceClass { StorageBuffer, UniformBuffer, StorageImage, CombinedImage, SeparateImage, Sampler, Other };

ReflectedBinding reflectBinding(const spirv_cross::Compiler& compiler, const spirv_cross::Resource& resource,
                                ResourceClass kind, std::uint32_t other_type,
                                const std::unordered_set<spirv_cross::VariableID>& active) {
  ReflectedBinding binding;
  binding.variable_id = resource.id;
  binding.set = compiler.get_decoration(resource.id, spv::DecorationDescriptorSet);
  binding.binding = compiler.get_decoration(resource.id, spv::DecorationBinding);
  binding.accessed = active.count(resource.id) > 0;

  const spirv_cross::SPIRType& type = compiler.get_type(resource.type_id);
  const bool is_image =
      type.basetype == spirv_cross::SPIRType::Image || type.basetype == spirv_cross::SPIRType::SampledImage;
  const bool texel_buffer = is_image && type.image.dim == spv::DimBuffer;
  binding.image_arrayed = is_image && type.image.arrayed;

  const spirv_cross::Bitset& own = compiler.get_decoration_bitset(resource.id);
  bool non_writable = own.get(spv::DecorationNonWritable);
  bool non_readable = own.get(spv::DecorationNonReadable);
  bool read_only_resource = false;
  switch (kind) {
    case ResourceClass::StorageBuffer: {
      binding.descriptor_type = kStorageBuffer;
      // glslang decorates the block's members, not the variable: the block is non-writable (or
      // non-readable) when every member is.
      const spirv_cross::SPIRType& block = compiler.get_type(resource.base_type_id);
      const spirv_cross::Bitset& block_own = compiler.get_decoration_bitset(resource.base_type_id);
      bool members_non_writable = !block.member_types.empty();
      bool members_non_readable = !block.member_types.empty();
      for (std::uint32_t member = 0; member < block.member_types.size(); ++member) {
        const spirv_cross::Bitset& flags = compiler.get_member_decoration_bitset(resource.base_type_id, member);
        members_non_writable = members_non_writable && flags.get(spv::DecorationNonWritable);
        members_non_readable = members_non_readable && flags.get(spv::DecorationNonReadable);
      }
      const bool block_non_writable = members_non_writable || block_own.get(spv::DecorationNonWritable);
      read_only_resource = block_non_writable;
      non_writable = non_writable || block_non_writable;
      non_readable = non_readable || members_non_readable || block_own.get(spv::DecorationNonReadable);
      break;
    }
    case ResourceClass::UniformBuffer:
      binding.descriptor_type = kUniformBuffer;
      break;
    case ResourceClass::StorageImage:
      binding.descriptor_type = texel_buffer ? kStorageTexelBuffer : kStorageImage;
      break;
    case ResourceClass::CombinedImage:
      binding.descriptor_type = texel_buffer ? kUniformTexelBuffer : kCombinedImageSampler;
      read_only_resource = texel_buffer;
      break;
    case ResourceClass::SeparateImage:
      binding.descriptor_type = texel_buffer ? kUniformTexelBuffer : kSampledImage;
      read_only_resource = true;
      break;
    case ResourceClass::Sampler:
      binding.descriptor_type = kSampler;
      break;
    case ResourceClass::Other:
      binding.descriptor_type = other_type;
      break;
  }
  binding.access = descriptorAccess(read_only_resource, non_writable, non_readable);
  return binding;
}

std::shared_ptr<const ReflectedModule> reflectModule(const std::string& program_data) {
  std::vector<std::uint32_t> words(program_data.size() / sizeof(std::uint32_t));
  std::memcpy(words.data(), program_data.data(), words.size() * sizeof(std::uint32_t));
  const spirv_cross::Compiler compiler(std::move(words));

  auto module = std::make_shared<ReflectedModule>();
  const spirv_cross::ShaderResources resources = compiler.get_shader_resources();
  const std::unordered_set<spirv_cross::VariableID> active = compiler.get_active_interface_variables();
  const auto add = [&](const spirv_cross::SmallVector<spirv_cross::Resource>& list, ResourceClass kind,
                       std::uint32_t other_type) {
    for (const spirv_cross::Resource& resource : list) {
      module->bindings.push_back(reflectBinding(compiler, resource, kind, other_type, active));
    }
  };
  add(resources.storage_buffers, ResourceClass::StorageBuffer, 0);
  add(resources.uniform_buffers, ResourceClass::UniformBuffer, 0);
  add(resources.storage_images, ResourceClass::StorageImage, 0);
  add(resources.sampled_images, ResourceClass::CombinedImage, 0);
  add(resources.separate_images, ResourceClass::SeparateImage, 0);
  add(resources.separate_samplers, ResourceClass::Sampler, 0);
  add(resources.subpass_inputs, ResourceClass::Other, kInputAttachment);
  add(resources.acceleration_structures, ResourceClass::Other, kAccelerationStructure);
  std::sort(module->bindings.begin(), module->bindings.end(),
            [](const ReflectedBinding& a, const ReflectedBinding& b) { return a.variable_id < b.variable_id; });

  for (const spirv_cross::Resource& block : resources.push_constant_buffers) {
    const spirv_cross::SPIRType& block_type = compiler.get_type(block.base_type_id);
    module->push_constant_sizes.push_back(static_cast<std::uint32_t>(compiler.get_declared_struct_size(block_type)));
    std::vector<PushConstantMember> members;
    for (std::uint32_t index = 0; index < block_type.member_types.size(); ++index) {
      const spirv_cross::SPIRType& member_type = compiler.get_type(block_type.member_types[index]);
      PushConstantMember member;
      member.offset = compiler.type_struct_member_offset(block_type, index);
      member.size = static_cast<std::uint32_t>(compiler.get_declared_struct_member_size(block_type, index));
      const bool scalar_or_vector = member_type.columns == 1 && member_type.array.empty() &&
                                    member_type.basetype != spirv_cross::SPIRType::Struct;
      member.components = scalar_or_vector ? member_type.vecsize : 0;
      member.unsigned_integer = member_type.basetype == spirv_cross::SPIRType::UInt && member_type.width == 32;
      members.push_back(member);
    }
    module->push_constant_members.push_back(std::move(members));
  }
  for (const spirv_cross::EntryPoint& entry : compiler.get_entry_points_and_stages()) {
    const spirv_cross::SPIREntryPoint& point = compiler.get_entry_point(entry.name, entry.execution_model);
    module->entry_points.emplace_back(
        entry.name, std::vector<std::uint64_t>{point.workgroup_size.x, point.workgroup_size.y, point.workgroup_size.z});
  }
  return module;
}

// The bindings of one set as a table indexed by binding number.
template <class Value, class Get>
std::vector<std::optional<Value>> setTable(const std::vector<ReflectedBinding>& bindings, std::uint32_t set, Get get) {
  std::size_t set_size = 0;
  for (const ReflectedBinding& binding : bindings) {
    if (binding.set == set) {
      set_size = std::max<std::size_t>(set_size, std::size_t{binding.binding} + 1);
    }
  }
  std::vector<std::optional<Value>> table(set_size);
  for (const ReflectedBinding& binding : bindings) {
    if (binding.set != set) {
      continue;
    }
    RASSERT(binding.binding < set_size, 0xad90ff2b20b1ed65ULL);
    table[binding.binding] = get(binding);
  }
  return table;
}

}  // namespace

ShaderModuleInfo::ShaderModuleInfo(const std::string& program_data, std::string name) : name_(std::move(name)) {
  std::string failure;
  try {
    module_ = reflectModule(program_data);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  RASSERT(module_ != nullptr, 0xb22c5e36a0b11796ULL, "SPIRV-Cross cannot parse kernel", name_ + ":", failure);
}

std::set<std::uint32_t> ShaderModuleInfo::getDescriptorsSets() const {
  std::set<std::uint32_t> sets;
  for (const ReflectedBinding& binding : module_->bindings) {
    sets.insert(binding.set);
  }
  return sets;
}

std::vector<std::optional<vk::DescriptorType>> ShaderModuleInfo::getDescriptorsTypes(std::uint32_t set) const {
  std::vector<const ReflectedBinding*> descriptor_bindings;
  for (const ReflectedBinding& binding : module_->bindings) {
    descriptor_bindings.push_back(&binding);
  }
  for (std::size_t i = 0; i < descriptor_bindings.size(); ++i) {
    for (std::size_t j = i + 1; j < descriptor_bindings.size(); ++j) {
      RASSERT(descriptor_bindings[i]->binding != descriptor_bindings[j]->binding ||
                  descriptor_bindings[i]->set != descriptor_bindings[j]->set,
              0x59ebb94d46e5437ULL,
              "Two descriptors with the same binding=" + std::to_string(descriptor_bindings[i]->binding) +
                  " and set=" + std::to_string(descriptor_bindings[i]->set) + " found, kernel=" + name_);
    }
  }
  return setTable<vk::DescriptorType>(module_->bindings, set, [](const ReflectedBinding& binding) {
    const std::uint32_t type = binding.descriptor_type;
    if (type != kCombinedImageSampler && type != kStorageImage && type != kStorageBuffer) {
      RASSERT(false, 0x433a0923575fc8dcULL, "unsupported descriptor type " + std::to_string(type));
    }
    return std::optional<vk::DescriptorType>(static_cast<vk::DescriptorType>(type));
  });
}

std::vector<std::optional<DescriptorAccess>> ShaderModuleInfo::getDescriptorsAccesses(std::uint32_t set) const {
  return setTable<DescriptorAccess>(module_->bindings, set, [](const ReflectedBinding& binding) {
    return std::optional<DescriptorAccess>(binding.access);
  });
}

std::vector<std::uint64_t> ShaderModuleInfo::getGroupSize(const std::string& entry_point_name) const {
  const std::vector<std::uint64_t>* entry_point = nullptr;
  for (const auto& [name, group_size] : module_->entry_points) {
    if (name == entry_point_name) {
      entry_point = &group_size;
      break;
    }
  }
  RASSERT(entry_point != nullptr, 0xbcdfa764b080cb10ULL, entry_point_name);
  return *entry_point;
}

std::uint32_t ShaderModuleInfo::getPushConstantSize() const {
  const std::size_t push_constants_count = module_->push_constant_sizes.size();
  if (push_constants_count == 0) {
    return 0;
  }
  RASSERT(push_constants_count <= 1, 0xd87505284c7d344bULL, push_constants_count);
  return module_->push_constant_sizes.front();
}

std::vector<PushConstantMember> ShaderModuleInfo::getPushConstantMembers() const {
  static_cast<void>(getPushConstantSize());  // refuses modules with several blocks
  if (module_->push_constant_members.empty()) {
    return {};
  }
  return module_->push_constant_members.front();
}

bool ShaderModuleInfo::isDescriptorUsed(std::uint32_t set, std::uint32_t binding) const {
  bool binding_found = false;
  bool used = false;
  for (const ReflectedBinding& candidate : module_->bindings) {
    if (candidate.set != set || candidate.binding != binding) {
      continue;
    }
    RASSERT(!binding_found, 0x602dc51d147be3cULL, set, binding);
    binding_found = true;
    used = candidate.accessed;
  }
  return used;
}

bool ShaderModuleInfo::isImageArrayed(std::uint32_t set, std::uint32_t binding) const {
  bool binding_found = false;
  bool arrayed = false;
  for (const ReflectedBinding& candidate : module_->bindings) {
    if (candidate.set != set || candidate.binding != binding) {
      continue;
    }
    RASSERT(!binding_found, 0x23a18d9e9ccee786ULL, set, binding);
    binding_found = true;
    arrayed = candidate.image_arrayed;
  }
  RASSERT(binding_found, 0xd046c8e7ca17d34dULL, set, binding);
  return arrayed;
}

std::vector<vk::DescriptorType> ensureNoEmptyDescriptorTypes(
    const std::vector<std::optional<vk::DescriptorType>>& descriptor_types) {
  std::vector<vk::DescriptorType> result;
  for (std::size_t i = 0; i < descriptor_types.size(); ++i) {
    RASSERT(descriptor_types[i].has_value(), 0xe129b5b5bc1e99c2ULL, "binding", i);
    result.push_back(*descriptor_types[i]);
  }
  return result;
}

std::vector<DescriptorAccess> ensureNoEmptyDescriptorAccesses(
    const std::vector<std::optional<DescriptorAccess>>& descriptor_accesses) {
  std::vector<DescriptorAccess> result;
  for (std::size_t i = 0; i < descriptor_accesses.size(); ++i) {
    RASSERT(descriptor_accesses[i].has_value(), 0xa483e3ff3dfc52efULL, "binding", i);
    result.push_back(*descriptor_accesses[i]);
  }
  return result;
}

}  // namespace avk2

#pragma once

// Reflection of one embedded compute kernel: what the engine reads from the SPIR-V module itself to
// build the kernel's descriptor-set layouts, push-constant range and pipeline, and to check each
// launch against it (descriptor types and accesses per binding, work-group size, image arrayness,
// whether the GPU assertion slot is used). The module is parsed once, with SPIRV-Cross, when the
// object is built; the queries only read the parsed record and may run on several threads at once.
//
// A set is a descriptor-set number, a binding a binding number in it, both as the module declares
// them. Set 0 carries the kernel arguments; set 1, binding 0 is the GPU assertion slot.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vk {
enum class DescriptorType;
}  // namespace vk

namespace avk2 {

// The main descriptor set: every kernel argument is bound in it.
inline constexpr std::uint32_t VK_MAIN_BINDING_SET = 0;

enum class DescriptorAccess : std::uint32_t {
  ReadOnly = 0,   // the kernel only reads the binding
  WriteOnly = 1,  // the kernel only writes it
  ReadWrite = 2,  // the kernel may read and write it
  NoAccess = 3,   // declared neither readable nor writable
};

// The access of one binding. A read-only resource (a sampled image, a uniform texel buffer, or a
// storage buffer whose block members are all non-writable) is ReadOnly whatever its decorations say;
// otherwise the NonWritable and NonReadable decorations decide (for storage buffers those of the
// variable together with those every block member carries, as glslang puts readonly and writeonly on
// the members).
DescriptorAccess descriptorAccess(bool read_only_resource, bool non_writable, bool non_readable);

// One member of the push-constant block, in declaration order.
struct PushConstantMember {
  std::uint32_t offset = 0;       // byte offset in the block
  std::uint32_t size = 0;         // declared byte size
  bool unsigned_integer = false;  // its scalars are 32-bit unsigned integers
  std::uint32_t components = 0;   // 1 for a scalar, 2 to 4 for a vector, 0 for anything else
};

struct ReflectedModule;

class ShaderModuleInfo {
 public:
  // program_data holds the module's bytes (a multiple of 4); name is the kernel's, for messages.
  ShaderModuleInfo(const std::string& program_data, std::string name);

  // Every set number at least one binding declares, ascending.
  std::set<std::uint32_t> getDescriptorsSets() const;
  // One slot per binding number up to the set's highest; undeclared numbers stay empty. Refuses two
  // bindings with the same set and binding anywhere in the module, and descriptor types other than
  // combined image sampler, storage image and storage buffer in the set.
  std::vector<std::optional<vk::DescriptorType>> getDescriptorsTypes(std::uint32_t set) const;
  std::vector<std::optional<DescriptorAccess>> getDescriptorsAccesses(std::uint32_t set) const;
  // The entry point's local size x, y, z.
  std::vector<std::uint64_t> getGroupSize(const std::string& entry_point) const;
  // Byte size of the push-constant block (to the end of its last member), 0 without one.
  std::uint32_t getPushConstantSize() const;
  // The members of the push-constant block, empty without one.
  std::vector<PushConstantMember> getPushConstantMembers() const;
  // Whether the entry point statically uses the binding; false when it does not exist.
  bool isDescriptorUsed(std::uint32_t set, std::uint32_t binding) const;
  // Whether the binding is an image array; the binding must exist.
  bool isImageArrayed(std::uint32_t set, std::uint32_t binding) const;

  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<const ReflectedModule> module_;
  std::string name_;
};

// The values of a per-binding table; a hole is an assertion failure.
std::vector<vk::DescriptorType> ensureNoEmptyDescriptorTypes(
    const std::vector<std::optional<vk::DescriptorType>>& descriptor_types);
std::vector<DescriptorAccess> ensureNoEmptyDescriptorAccesses(
    const std::vector<std::optional<DescriptorAccess>>& descriptor_accesses);

}  // namespace avk2

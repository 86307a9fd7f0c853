#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/test_kernels/fixture_kernels.h"
#include "base/gpu/libgpu/vulkan/test_kernels/test_kernels.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"

namespace {

using avk2::DescriptorAccess;
using avk2::ShaderModuleInfo;
using halvestra::testing::assertCondition;
using halvestra::testing::assertMessage;
using halvestra::testing::expectRaise;
using ::testing::ElementsAre;
using ::testing::Optional;

namespace fixture = avk2::kernels::gpu_fixture;
namespace test_kernels = avk2::kernels::gpu_test;

ShaderModuleInfo reflect(const avk2::EmbeddedShaderProgram& program) {
  const avk2::EmbeddedShaderBlob& blob = program.getBinary();
  return ShaderModuleInfo(std::string(reinterpret_cast<const char*>(blob.data), blob.size), program.name());
}

TEST(DescriptorAccessTest, ReadOnlyResourcesIgnoreDecorations) {
  struct Row {
    bool read_only_resource;
    bool non_writable;
    bool non_readable;
    DescriptorAccess expected;
  };
  const Row rows[] = {
      {true, false, false, DescriptorAccess::ReadOnly},   {true, true, true, DescriptorAccess::ReadOnly},
      {false, false, false, DescriptorAccess::ReadWrite}, {false, true, false, DescriptorAccess::ReadOnly},
      {false, false, true, DescriptorAccess::WriteOnly},  {false, true, true, DescriptorAccess::NoAccess},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(avk2::descriptorAccess(row.read_only_resource, row.non_writable, row.non_readable), row.expected)
        << row.read_only_resource << row.non_writable << row.non_readable;
  }
}

TEST(ShaderModuleInfoTest, AccessesFollowResourceKindsAndGlslangMemberDecorations) {
  const ShaderModuleInfo info = reflect(fixture::program_904_access_kinds);
  EXPECT_THAT(info.getDescriptorsSets(), ElementsAre(0U, 1U, 2U));
  // Bindings: combined sampler, sampled image, images read / written / both / neither, buffers read /
  // written / both, an image array, an unused buffer.
  EXPECT_THAT(info.getDescriptorsAccesses(0),
              ElementsAre(Optional(DescriptorAccess::ReadWrite), Optional(DescriptorAccess::ReadOnly),
                          Optional(DescriptorAccess::ReadOnly), Optional(DescriptorAccess::WriteOnly),
                          Optional(DescriptorAccess::ReadWrite), Optional(DescriptorAccess::NoAccess),
                          Optional(DescriptorAccess::ReadOnly), Optional(DescriptorAccess::WriteOnly),
                          Optional(DescriptorAccess::ReadWrite), Optional(DescriptorAccess::ReadWrite),
                          Optional(DescriptorAccess::ReadWrite)));
  EXPECT_EQ(info.getPushConstantSize(), 0U);
  EXPECT_THAT(info.getGroupSize("main"), ElementsAre(16U, 16U, 1U));

  EXPECT_TRUE(info.isImageArrayed(0, 9));
  EXPECT_FALSE(info.isImageArrayed(0, 2));
  EXPECT_FALSE(info.isImageArrayed(0, 6));
  EXPECT_EQ(assertCondition([&] { info.isImageArrayed(0, 11); }), "binding_found");
  EXPECT_TRUE(info.isDescriptorUsed(0, 8));
  EXPECT_FALSE(info.isDescriptorUsed(0, 10));
  EXPECT_FALSE(info.isDescriptorUsed(1, 5));
}

TEST(ShaderModuleInfoTest, UnsupportedTypesAreRefusedOnlyInTheAskedSet) {
  const ShaderModuleInfo access_kinds = reflect(fixture::program_904_access_kinds);
  // Set 0 holds a sampled image (2), set 1 a uniform buffer (6), set 2 a plain sampler (0).
  EXPECT_EQ(expectRaise([&] { access_kinds.getDescriptorsTypes(0); }, "false"), "unsupported descriptor type 2");
  EXPECT_EQ(assertMessage([&] { access_kinds.getDescriptorsTypes(1); }), "unsupported descriptor type 6");
  EXPECT_EQ(assertMessage([&] { access_kinds.getDescriptorsTypes(2); }), "unsupported descriptor type 0");

  const ShaderModuleInfo other_sets = reflect(fixture::program_905_other_sets);
  EXPECT_THAT(other_sets.getDescriptorsTypes(0),
              ElementsAre(Optional(vk::DescriptorType::eStorageBuffer), Optional(vk::DescriptorType::eStorageImage),
                          Optional(vk::DescriptorType::eCombinedImageSampler)));
  EXPECT_THAT(other_sets.getDescriptorsTypes(1), ElementsAre(Optional(vk::DescriptorType::eStorageBuffer)));
  EXPECT_EQ(assertMessage([&] { other_sets.getDescriptorsTypes(2); }), "unsupported descriptor type 6");
  EXPECT_TRUE(other_sets.getDescriptorsTypes(3).empty());
  EXPECT_TRUE(other_sets.getDescriptorsAccesses(3).empty());
  EXPECT_FALSE(other_sets.isDescriptorUsed(1, 0));
  EXPECT_FALSE(other_sets.isDescriptorUsed(4, 0));
  // The block's size up to the end of its last member: 4 + 4 + 4 bytes.
  EXPECT_EQ(other_sets.getPushConstantSize(), 12U);
}

TEST(ShaderModuleInfoTest, GapsDuplicatesAndPushBlocks) {
  const ShaderModuleInfo gap = reflect(fixture::program_902_binding_gap);
  const std::vector<std::optional<vk::DescriptorType>> types = gap.getDescriptorsTypes(0);
  ASSERT_EQ(types.size(), 3U);
  EXPECT_FALSE(types[1].has_value());
  EXPECT_EQ(assertCondition([&] { avk2::ensureNoEmptyDescriptorTypes(types); }),
            "descriptor_types[i].has_value()");
  EXPECT_EQ(assertCondition([&] { avk2::ensureNoEmptyDescriptorAccesses(gap.getDescriptorsAccesses(0)); }),
            "descriptor_accesses[i].has_value()");

  const ShaderModuleInfo duplicate = reflect(fixture::program_906_duplicate_binding);
  EXPECT_EQ(expectRaise([&] { duplicate.getDescriptorsTypes(1); },
                        "descriptor_bindings[i]->binding != descriptor_bindings[j]->binding || "
                        "descriptor_bindings[i]->set != descriptor_bindings[j]->set"),
            "Two descriptors with the same binding=0 and set=0 found, kernel=906_duplicate_binding_comp");
  EXPECT_EQ(assertCondition([&] { duplicate.isDescriptorUsed(0, 0); }), "!binding_found");
  // The access table has no duplicate check: one of the two fills the slot.
  EXPECT_EQ(duplicate.getDescriptorsAccesses(0).size(), 1U);

  const ShaderModuleInfo two_blocks = reflect(fixture::program_907_two_push_blocks);
  EXPECT_EQ(assertCondition([&] { two_blocks.getPushConstantSize(); }), "push_constants_count <= 1");
}

TEST(ShaderModuleInfoTest, GroupSizesAndEntryPoints) {
  EXPECT_THAT(reflect(test_kernels::program_010_scale).getGroupSize("main"), ElementsAre(256U, 1U, 1U));
  const ShaderModuleInfo chunks = reflect(test_kernels::program_040_group_chunks);
  EXPECT_THAT(chunks.getGroupSize("main"), ElementsAre(1U, 1U, 1U));
  EXPECT_EQ(assertCondition([&] { chunks.getGroupSize("other"); }), "entry_point != nullptr");

  const ShaderModuleInfo assertion = reflect(test_kernels::program_030_assert);
  EXPECT_TRUE(assertion.isDescriptorUsed(1, 0));
  EXPECT_FALSE(reflect(test_kernels::program_010_scale).isDescriptorUsed(1, 0));
}

// Members of the push-constant block with their offsets, sizes and kinds: the scale kernel's two
// parameters and its dispatch base at byte 112, a fixture's three scalars, nothing without a block.
TEST(ShaderModuleInfoTest, PushConstantMembers) {
  const auto describe = [](const ShaderModuleInfo& info) {
    std::vector<std::string> members;
    for (const avk2::PushConstantMember& member : info.getPushConstantMembers()) {
      members.push_back(std::to_string(member.offset) + "+" + std::to_string(member.size) +
                        (member.unsigned_integer ? " uint" : " other") + "x" + std::to_string(member.components));
    }
    return members;
  };
  const ShaderModuleInfo scale = reflect(test_kernels::program_010_scale);
  EXPECT_THAT(describe(scale), ElementsAre("0+4 uintx1", "4+4 otherx1", "112+16 uintx4"));
  EXPECT_EQ(scale.getPushConstantSize(), 128U);
  EXPECT_THAT(describe(reflect(fixture::program_905_other_sets)),
              ElementsAre("0+4 uintx1", "4+4 uintx1", "8+4 otherx1"));
  EXPECT_TRUE(reflect(fixture::program_904_access_kinds).getPushConstantMembers().empty());
  const ShaderModuleInfo two_blocks = reflect(fixture::program_907_two_push_blocks);
  EXPECT_EQ(assertCondition([&] { two_blocks.getPushConstantMembers(); }), "push_constants_count <= 1");
}

TEST(ShaderModuleInfoTest, UnreadableModuleIsRefused) {
  const std::string garbage(64, '\x11');
  EXPECT_THAT(expectRaise([&] { ShaderModuleInfo info(garbage, "garbage_comp"); }, "module_ != nullptr"),
              ::testing::StartsWith("SPIRV-Cross cannot parse kernel garbage_comp:"));
}

}  // namespace

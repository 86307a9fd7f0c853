#include "base/gpu/libgpu/vulkan/embedded_shader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/kernel_catalogue_check.h"
#include "base/gpu/libgpu/vulkan/test_kernels/fixture_kernels.h"
#include "base/gpu/libgpu/vulkan/test_kernels/test_kernels.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fixture = avk2::kernels::gpu_fixture;
namespace test_kernels = avk2::kernels::gpu_test;

TEST(EmbeddedShaderCatalogueTest, EveryRegisteredModuleObeysTheRules) {
  const auto& catalogue = avk2::embeddedShaderCatalogue();
  std::set<std::string> names;
  for (const avk2::EmbeddedShaderProgram* program : catalogue) {
    EXPECT_TRUE(names.insert(program->name()).second) << "duplicate " << program->name();
    EXPECT_THAT(halvestra::testing::catalogueRuleViolations(*program), IsEmpty()) << program->name();
  }
  // This binary links the GPU layer's test kernels, each combination of the switches once.
  EXPECT_EQ(catalogue.size(), 8U);
  EXPECT_THAT(names, Contains("050_switched_TEST_FIRST_1_TEST_SECOND_0_comp"));
  // The fixtures are linked but left out.
  EXPECT_EQ(names.count(fixture::program_902_binding_gap.name()), 0U);
}

TEST(EmbeddedShaderCatalogueTest, RuleCheckFindsBrokenModules) {
  using halvestra::testing::catalogueRuleViolations;
  EXPECT_THAT(catalogueRuleViolations(fixture::program_902_binding_gap),
              Contains(HasSubstr("descriptor_types[i].has_value()")));
  EXPECT_THAT(catalogueRuleViolations(fixture::program_903_set_one_only), Contains("no resource in set 0"));
  EXPECT_THAT(catalogueRuleViolations(fixture::program_904_access_kinds), Contains("no push-constant block"));
  EXPECT_THAT(catalogueRuleViolations(fixture::program_905_other_sets), Contains("set 0 holds a StorageImage"));
  const auto assembled = catalogueRuleViolations(fixture::program_907_two_push_blocks);
  EXPECT_THAT(assembled, Contains("generator 7 is not glslang"));
  EXPECT_THAT(assembled, Contains(HasSubstr("push_constants_count <= 1")));

  const avk2::EmbeddedShaderProgram renamed({&test_kernels::blob_010_scale}, "scale.comp");
  EXPECT_THAT(catalogueRuleViolations(renamed), Contains("name does not have the kernel name format"));
}

TEST(EmbeddedShaderProgramTest, NamesAndBinaries) {
  const avk2::EmbeddedShaderProgram& scale = test_kernels::program_010_scale;
  EXPECT_EQ(scale.name(), "010_scale_comp");
  EXPECT_EQ(&scale.getBinary(), &test_kernels::blob_010_scale);
  EXPECT_EQ(scale.getBinary().size % 4, 0U);
  EXPECT_TRUE(scale.isProgramNameEndsWith("_comp"));
  EXPECT_TRUE(scale.isProgramNameEndsWith(""));
  EXPECT_TRUE(scale.isProgramNameEndsWith("010_scale_comp"));
  EXPECT_FALSE(scale.isProgramNameEndsWith("x010_scale_comp"));
  EXPECT_FALSE(scale.isProgramNameEndsWith("_Comp"));

  const avk2::EmbeddedShaderProgram empty({}, "empty_comp");
  try {
    static_cast<void>(empty.getBinary());
    FAIL();
  } catch (const halvestra::base::rassert::RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "binaries_.size() > 0");
  }
}

}  // namespace

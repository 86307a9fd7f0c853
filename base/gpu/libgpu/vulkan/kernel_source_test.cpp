#include "base/gpu/libgpu/vulkan/kernel_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel.h"
#include "base/gpu/libgpu/vulkan/test_kernels/fixture_kernels.h"
#include "base/gpu/libgpu/vulkan/test_kernels/test_kernels.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"

namespace {

using halvestra::testing::assertCondition;
using halvestra::testing::expectRaise;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fixture = avk2::kernels::gpu_fixture;
namespace test_kernels = avk2::kernels::gpu_test;

struct ScaleParameters {
  std::uint32_t count;
  float factor;
};

struct CountParameters {
  std::uint32_t count;
};

TEST(DispatchPlanTest, GridsAreSplitIntoTheFewestNearlyEqualCommands) {
  const auto counts = [](const std::vector<avk2::DispatchCommand>& commands) {
    std::vector<std::uint32_t> values;
    for (const avk2::DispatchCommand& command : commands) {
      values.push_back(command.count[0]);
    }
    return values;
  };
  const auto bases = [](const std::vector<avk2::DispatchCommand>& commands) {
    std::vector<std::uint32_t> values;
    for (const avk2::DispatchCommand& command : commands) {
      values.push_back(command.base[0]);
    }
    return values;
  };
  const auto within = avk2::planDispatchCommands({65535, 1, 1});
  EXPECT_THAT(counts(within), ElementsAre(65535U));
  EXPECT_THAT(bases(within), ElementsAre(0U));
  EXPECT_THAT(counts(avk2::planDispatchCommands({65536, 1, 1})), ElementsAre(32768U, 32768U));
  EXPECT_THAT(bases(avk2::planDispatchCommands({65536, 1, 1})), ElementsAre(0U, 32768U));
  EXPECT_THAT(counts(avk2::planDispatchCommands({70000, 1, 1})), ElementsAre(35000U, 35000U));
  const auto three = avk2::planDispatchCommands({131071, 1, 1});
  EXPECT_THAT(counts(three), ElementsAre(43691U, 43691U, 43689U));
  EXPECT_THAT(bases(three), ElementsAre(0U, 43691U, 87382U));

  // x innermost, then y: (2 x 2) commands for a grid past the limit on both axes.
  const auto both = avk2::planDispatchCommands({70000, 65536, 3});
  ASSERT_EQ(both.size(), 4U);
  EXPECT_THAT(both[1].base, ElementsAre(35000U, 0U, 0U));
  EXPECT_THAT(both[2].base, ElementsAre(0U, 32768U, 0U));
  EXPECT_THAT(both[3].count, ElementsAre(35000U, 32768U, 3U));

  EXPECT_EQ(assertCondition([] { avk2::planDispatchCommands({10, 0, 1}); }), "divisor > 0");
}

// A kernel takes the dispatch base when its push-constant block has an unsigned 4-vector at byte 112.
TEST(DispatchBaseTest, DeclaredByAnUnsignedFourVectorAtItsOffset) {
  using Member = avk2::PushConstantMember;
  EXPECT_TRUE(avk2::declaresDispatchBase({Member{0, 4, true, 1}, Member{112, 16, true, 4}}));
  EXPECT_FALSE(avk2::declaresDispatchBase({Member{0, 4, true, 1}}));
  EXPECT_FALSE(avk2::declaresDispatchBase({Member{112, 16, false, 4}}));
  EXPECT_FALSE(avk2::declaresDispatchBase({Member{112, 12, true, 3}}));
  EXPECT_FALSE(avk2::declaresDispatchBase({Member{96, 16, true, 4}}));
  EXPECT_FALSE(avk2::declaresDispatchBase({}));
}

TEST(SubgroupRequirementTest, OnlyDevicesThatRunExactlyThirtyTwoGetIt) {
  avk2::SubgroupSizeControlFacts capable;
  capable.extension = true;
  capable.subgroup_size_control = true;
  capable.compute_full_subgroups = true;
  capable.compute_stage_required = true;
  capable.min_subgroup_size = 32;
  capable.max_subgroup_size = 64;
  EXPECT_TRUE(avk2::requiresFullSubgroupsOf32(256, capable));
  EXPECT_TRUE(avk2::requiresFullSubgroupsOf32(64, capable));
  EXPECT_FALSE(avk2::requiresFullSubgroupsOf32(16, capable));
  EXPECT_FALSE(avk2::requiresFullSubgroupsOf32(1, capable));

  avk2::SubgroupSizeControlFacts narrow = capable;
  narrow.min_subgroup_size = 8;
  narrow.max_subgroup_size = 16;
  EXPECT_FALSE(avk2::requiresFullSubgroupsOf32(256, narrow));
  avk2::SubgroupSizeControlFacts no_extension = capable;
  no_extension.extension = false;
  EXPECT_FALSE(avk2::requiresFullSubgroupsOf32(256, no_extension));
  avk2::SubgroupSizeControlFacts partial = capable;
  partial.compute_full_subgroups = false;
  EXPECT_FALSE(avk2::requiresFullSubgroupsOf32(256, partial));
  avk2::SubgroupSizeControlFacts other_stages = capable;
  other_stages.compute_stage_required = false;
  EXPECT_FALSE(avk2::requiresFullSubgroupsOf32(256, other_stages));
}

TEST(KernelSourceTest, KeysAndRefusalsWithoutADevice) {
  avk2::KernelSource scale(test_kernels::program_010_scale);
  EXPECT_TRUE(scale.isCompute());
  EXPECT_EQ(scale.getProgramName(), "010_scale_comp");
  EXPECT_EQ(scale.getComputeCacheFamilyKey(), "010_scale_comp");
  EXPECT_EQ(scale.getComputeCacheVariantKey(), "entry=main|dispatch_base=1");
  EXPECT_EQ(scale.entryPoint(), "main");
  EXPECT_EQ(sizeof(avk2::KernelArgument), 24U);

  const avk2::PushConstant parameters(ScaleParameters{7, 2.0F});
  EXPECT_EQ(parameters.size(), 8U);
  EXPECT_FALSE(parameters.isEmpty());
  EXPECT_TRUE(avk2::PushConstant().isEmpty());

  // Without an active context nothing is compiled or recorded.
  EXPECT_EQ(assertCondition([&] { scale.exec(parameters, gpu::WorkSize1DTo2D(256, 7)); }),
            "context.type() == gpu::Context::TypeVulkan");
}

class KernelSourceOnVulkanTest : public halvestra::testing::VulkanContextTest {
 protected:
  avk2::VulkanEngine& engine() { return *context().vk(); }
};

TEST_F(KernelSourceOnVulkanTest, ScalesTwentyMillionElementsExactly) {
  constexpr std::uint32_t kCount = 20000000;
  std::vector<float> host(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    host[i] = static_cast<float>(i % 65536U);
  }
  gpu::shared_device_buffer_typed<float> source(kCount);
  source.write(host.data(), kCount);
  gpu::shared_device_buffer_typed<float> destination(kCount);
  avk2::KernelSource scale(test_kernels::program_010_scale);
  const gpu::WorkSize ws = gpu::WorkSize1DTo2D(256, kCount);
  ASSERT_THAT(ws.group_count, ElementsAre(65535U, 2U, 1U));
  scale.exec(avk2::PushConstant(ScaleParameters{kCount, 3.0F}), ws, source, destination);
  EXPECT_GT(scale.last_exec_seconds, 0.0);
  EXPECT_GE(scale.last_exec_seconds, scale.last_record_seconds);

  const std::vector<float> scaled = destination.readVector();
  std::size_t wrong = 0;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    wrong += scaled[i] == host[i] * 3.0F ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0U);
  EXPECT_TRUE(destination.checkMagicGuards("scaled"));
}

// 131071 groups run as three plain dispatch commands of 43691, 43691 and 43689 groups, each preceded
// by the push of its dispatch base; no command reaches past the device's group-count limit (a base
// given to vkCmdDispatchBase would have to, base plus count being bounded by it).
TEST_F(KernelSourceOnVulkanTest, LargeGridRunsAsThreeDispatchCommandsWithBases) {
  using halvestra::testing::RecordedCommand;
  constexpr std::uint32_t kGroups = 131071;
  gpu::shared_device_buffer_typed<std::uint32_t> seen(kGroups);
  seen.fill(0U);
  avk2::KernelSource chunks(test_kernels::program_040_group_chunks);
  std::vector<RecordedCommand> commands;
  {
    halvestra::testing::CommandRecording recording(engine());
    chunks.exec(avk2::PushConstant(CountParameters{kGroups}), gpu::WorkSize(1, 1, kGroups, 1), seen);
    commands = recording.commands();
  }
  const std::vector<std::uint32_t> values = seen.readVector();
  std::vector<std::uint32_t> expected(kGroups, 43689U);
  std::fill(expected.begin(), expected.begin() + 2 * 43691, 43691U);
  EXPECT_TRUE(values == expected);

  const auto limits = engine().getPhysicalDevice().getProperties().limits.maxComputeWorkGroupCount;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> bases;
  avk2::DispatchBase pushed;
  for (const RecordedCommand& command : commands) {
    EXPECT_NE(command.kind, RecordedCommand::Kind::DispatchBase);
    if (command.kind == RecordedCommand::Kind::PushConstants && command.offset == avk2::kDispatchBaseOffsetBytes) {
      ASSERT_EQ(command.bytes.size(), sizeof(pushed));
      std::memcpy(&pushed, command.bytes.data(), sizeof(pushed));
    }
    if (command.kind == RecordedCommand::Kind::Dispatch) {
      for (std::size_t d = 0; d < 3; ++d) {
        EXPECT_LE(command.count[d], limits[d]);
      }
      counts.push_back(command.count[0]);
      bases.push_back(pushed.first_group[0]);
      EXPECT_EQ(pushed.first_group[1], 0U);
      EXPECT_EQ(pushed.grid_groups_x, kGroups);
    }
  }
  EXPECT_THAT(counts, ElementsAre(43691U, 43691U, 43689U));
  EXPECT_THAT(bases, ElementsAre(0U, 43691U, 87382U));
}

// One invocation of the spin kernel: LCG steps from seed + its linear index.
std::uint32_t spun(std::uint32_t state, std::uint32_t iterations) {
  for (std::uint32_t step = 0; step < iterations; ++step) {
    state = state * 1664525U + 1013904223U;
  }
  return state;
}

// Grids past the per-command limit on x and on y run as several dispatch commands, and every
// invocation still finds its own place in the whole grid: all 4.48 million results are right.
TEST_F(KernelSourceOnVulkanTest, SplitGridsComputeEveryElement) {
  struct SpinParameters {
    std::uint32_t iterations;
    std::uint32_t seed;
  };
  constexpr std::uint64_t kGroups = 70000;
  avk2::KernelSource spin(test_kernels::program_020_spin);
  gpu::shared_device_buffer_typed<std::uint32_t> results(64 * kGroups);
  struct Grid {
    gpu::WorkSize ws;
    std::uint32_t seed;
  };
  for (const Grid& grid : {Grid{gpu::WorkSize(64, 1, 64 * kGroups, 1), 11}, Grid{gpu::WorkSize(64, 1, 64, kGroups), 5}}) {
    ASSERT_EQ(avk2::planDispatchCommands(grid.ws.group_count).size(), 2U);
    results.fill(0U);
    spin.exec(avk2::PushConstant(SpinParameters{3, grid.seed}), grid.ws, results);
    const std::vector<std::uint32_t> values = results.readVector();
    std::size_t wrong = 0;
    for (std::uint32_t index = 0; index < values.size(); ++index) {
      wrong += values[index] == spun(grid.seed + index, 3) ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0U) << grid.ws.group_count[0] << " x " << grid.ws.group_count[1];
  }
}

// A kernel without the dispatch base runs grids that fit one command and refuses larger ones; a
// kernel with it refuses parameters that reach into the base. Neither leaves a launch behind.
TEST_F(KernelSourceOnVulkanTest, GridsThatNeedTheDispatchBaseAreRefusedWithoutIt) {
  avk2::KernelSource switched(test_kernels::program_050_switched_TEST_FIRST_0_TEST_SECOND_1);
  gpu::shared_device_buffer_typed<std::uint32_t> output(64 * 65536);
  EXPECT_EQ(expectRaise(
                [&] {
                  switched.exec(avk2::PushConstant(CountParameters{64 * 65536}), gpu::WorkSize(64, 1, 64 * 65536, 1),
                                output);
                },
                "dispatch_base || commands.size() == 1"),
            "kernel 050_switched_TEST_FIRST_0_TEST_SECOND_1_comp declares no dispatch base, so its grid of 65536 x 1 x "
            "1 work groups cannot run as the 2 dispatch commands it needs");
  switched.exec(avk2::PushConstant(CountParameters{64 * 65535}), gpu::WorkSize(64, 1, 64 * 65535, 1), output);
  EXPECT_EQ(output.readVector()[64 * 65535 - 1], 1U);
  engine().waitInflightComputeLaunches();

  struct Oversized {
    std::uint32_t count;
    float factor;
    std::uint32_t unused[27];
  };
  static_assert(sizeof(Oversized) == 116);
  avk2::KernelSource scale(test_kernels::program_010_scale);
  gpu::shared_device_buffer_typed<float> values(64);
  EXPECT_EQ(expectRaise(
                [&] {
                  scale.exec(avk2::PushConstant(Oversized{64, 2.0F, {}}), gpu::WorkSize1DTo2D(256, 64), values,
                             values);
                },
                "push_constant.size() <= kDispatchBaseOffsetBytes"),
            "010_scale_comp 116 112");
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);
}

TEST_F(KernelSourceOnVulkanTest, SwitchedModulesCarryTheirSwitchValues) {
  const avk2::EmbeddedShaderProgram* programs[] = {&test_kernels::program_050_switched_TEST_FIRST_0_TEST_SECOND_0,
                                                   &test_kernels::program_050_switched_TEST_FIRST_0_TEST_SECOND_1,
                                                   &test_kernels::program_050_switched_TEST_FIRST_1_TEST_SECOND_0,
                                                   &test_kernels::program_050_switched_TEST_FIRST_1_TEST_SECOND_1};
  gpu::shared_device_buffer_typed<std::uint32_t> output(64 * 4);
  for (std::uint32_t variant = 0; variant < 4; ++variant) {
    avk2::KernelSource kernel(*programs[variant]);
    const gpu::shared_device_buffer part(output, variant * 64 * sizeof(std::uint32_t));
    kernel.exec(avk2::PushConstant(CountParameters{64}), gpu::WorkSize1DTo2D(64, 64), part);
  }
  const std::vector<std::uint32_t> values = output.readVector();
  for (std::uint32_t variant = 0; variant < 4; ++variant) {
    EXPECT_EQ(values[variant * 64], variant);
    EXPECT_EQ(values[variant * 64 + 63], variant);
  }
}

TEST_F(KernelSourceOnVulkanTest, LaunchChecksLeaveNoLaunchBehind) {
  gpu::shared_device_buffer_typed<float> source(1000);
  gpu::shared_device_buffer_typed<float> destination(1000);
  avk2::KernelSource scale(test_kernels::program_010_scale);
  const avk2::PushConstant parameters(ScaleParameters{1000, 2.0F});
  const gpu::WorkSize linear = gpu::WorkSize1DTo2D(256, 1000);

  // Arguments behind the first empty slot are ignored.
  EXPECT_EQ(expectRaise([&] { scale.exec(parameters, linear, source, avk2::KernelArgument(), destination); },
                        "nargs == descriptor_accesses.size()"),
            "1 2");
  avk2::KernelArgument hollow;
  hollow.is_null = false;
  EXPECT_EQ(assertCondition([&] { scale.exec(parameters, linear, source, hollow); }), "arg.is_null && false");
  EXPECT_EQ(assertCondition([&] { scale.exec(avk2::PushConstant(), linear, source, destination); }),
            "!push_constant.isEmpty()");
  EXPECT_EQ(expectRaise([&] { scale.exec(parameters, gpu::WorkSize(256, 1000), source, destination); }, "false"),
            "Vulkan raw 1D dispatch via gpu::WorkSize(groupSizeX, workSizeX) is not supported. Use "
            "gpu::WorkSize1DTo2D(256, 1024) on host side and workSize2DTo1D(gl_GlobalInvocationID) in the kernel "
            "instead.");
  EXPECT_EQ(assertCondition([&] { scale.exec(parameters, gpu::WorkSize(128, 2, 1000, 2), source, destination); }),
            "spirv_group_size[d] == ws.vkGroupSize()[d]");
  EXPECT_EQ(assertCondition([&] { scale.exec(parameters, gpu::WorkSize(256, 1, 0, 1), source, destination); }),
            "divisor > 0");
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);

  // The same kernel source launches normally afterwards.
  source.fill(1.5F);
  scale.exec(parameters, linear, source, destination);
  EXPECT_EQ(destination.readVector(), std::vector<float>(1000, 3.0F));
}

TEST_F(KernelSourceOnVulkanTest, ChainedLaunchesSeeTheResultsBeforeThem) {
  constexpr std::uint32_t kCount = 100000;
  gpu::shared_device_buffer_typed<float> first(kCount);
  first.fill(1.0F);
  gpu::shared_device_buffer_typed<float> second(kCount);
  avk2::KernelSource scale(test_kernels::program_010_scale);
  const gpu::WorkSize ws = gpu::WorkSize1DTo2D(256, kCount);
  // Each launch reads what the one before wrote and overwrites what it read; no host wait between.
  for (int round = 0; round < 4; ++round) {
    scale.exec(avk2::PushConstant(ScaleParameters{kCount, 2.0F}), ws, first, second);
    scale.exec(avk2::PushConstant(ScaleParameters{kCount, 3.0F}), ws, second, first);
  }
  EXPECT_EQ(first.readVector(), std::vector<float>(kCount, 1296.0F));
}

TEST_F(KernelSourceOnVulkanTest, ArgumentsMayBeDroppedRightAfterExec) {
  gpu::shared_device_buffer_typed<float> destination(4096);
  avk2::KernelSource scale(test_kernels::program_010_scale);
  {
    gpu::shared_device_buffer_typed<float> source(4096);
    source.fill(-2.0F);
    scale.exec(avk2::PushConstant(ScaleParameters{4096, 4.0F}), gpu::WorkSize1DTo2D(256, 4096), source, destination);
  }
  EXPECT_EQ(destination.readVector(), std::vector<float>(4096, -8.0F));
  engine().waitInflightComputeLaunches();
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);
}

TEST_F(KernelSourceOnVulkanTest, KernelsAreCompiledOncePerEngine) {
  avk2::KernelSource first(test_kernels::program_010_scale);
  avk2::KernelSource second(test_kernels::program_010_scale);
  const std::shared_ptr<avk2::VulkanKernel> compiled = first.getKernel(context().vk());
  EXPECT_EQ(second.getKernel(context().vk()), compiled);
  EXPECT_EQ(first.getKernel(context().vk()), compiled);
  EXPECT_EQ(engine().computeCacheFamilyCount(), 1U);
  EXPECT_EQ(compiled->name(), "010_scale_comp");
  EXPECT_EQ(compiled->descriptorTypes().size(), 2U);
  EXPECT_THAT(compiled->descriptorAccesses(),
              ElementsAre(avk2::DescriptorAccess::ReadOnly, avk2::DescriptorAccess::WriteOnly));
  EXPECT_FALSE(compiled->isRassertUsed());

  auto other = makeContext(deviceIndex(), false);
  other->makeCurrent();
  const std::shared_ptr<avk2::VulkanKernel> elsewhere = first.getKernel(other->vk());
  EXPECT_NE(elsewhere, compiled);
  gpu::detachCurrentContext();
  other.reset();
  context().activate();
}

TEST_F(KernelSourceOnVulkanTest, ModulesThatBreakTheRulesAreRefusedAndRetried) {
  const gpu::WorkSize linear = gpu::WorkSize1DTo2D(64, 64);
  gpu::shared_device_buffer_typed<std::uint32_t> values(64);
  const avk2::PushConstant parameters(CountParameters{64});

  avk2::KernelSource gap(fixture::program_902_binding_gap);
  EXPECT_EQ(assertCondition([&] { gap.exec(parameters, linear, values, values); }),
            "descriptor_types[i].has_value()");
  // Nothing was cached, so the next launch compiles again and fails the same way.
  EXPECT_EQ(engine().computeCacheFamilyCount(), 1U);
  EXPECT_EQ(assertCondition([&] { gap.getKernel(context().vk()); }), "descriptor_types[i].has_value()");

  avk2::KernelSource set_one(fixture::program_903_set_one_only);
  EXPECT_EQ(expectRaise([&] { set_one.exec(parameters, linear, values); },
                        "descriptors_sets.count(VK_MAIN_BINDING_SET) > 0"),
            "No main descriptors set=0 for kernel layout found");

  const avk2::EmbeddedShaderProgram renamed({&test_kernels::blob_010_scale}, "010_scale");
  avk2::KernelSource unnamed(renamed);
  EXPECT_EQ(assertCondition([&] { unnamed.getKernel(context().vk()); }),
            "compute_program->isProgramNameEndsWith(\"_comp\")");
  EXPECT_EQ(engine().inflightComputeLaunchCount(), 0U);
}

TEST_F(KernelSourceOnVulkanTest, ImagesBindAsLayerOrAsArray) {
  constexpr std::uint32_t kWidth = 19;
  constexpr std::uint32_t kHeight = 7;
  std::vector<float> pixels(kWidth * kHeight);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<float>(i) * 0.25F;
  }
  gpu::shared_device_buffer_typed<float> staged(pixels.size());
  staged.write(pixels.data(), pixels.size());
  gpu::shared_device_image_typed<float> image(kWidth, kHeight);
  image.write(staged, kWidth, kHeight, 0, 0, 0, false);

  struct Size {
    std::uint32_t width;
    std::uint32_t height;
  };
  struct Layers {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t layers;
  };
  gpu::shared_device_buffer_typed<float> copied(pixels.size());
  avk2::KernelSource plain(fixture::program_900_image_plain);
  plain.exec(avk2::PushConstant(Size{kWidth, kHeight}), gpu::WorkSize(8, 8, kWidth, kHeight), image, copied);
  EXPECT_EQ(copied.readVector(), pixels);

  copied.fill(0.0F);
  avk2::KernelSource layers(fixture::program_901_image_layers);
  layers.exec(avk2::PushConstant(Layers{kWidth, kHeight, 1}), gpu::WorkSize(8, 8, kWidth, kHeight), image, copied);
  EXPECT_EQ(copied.readVector(), pixels);

  gpu::shared_device_image_typed<float> three(kWidth, kHeight, 3);
  EXPECT_EQ(
      assertCondition([&] {
        plain.exec(avk2::PushConstant(Size{kWidth, kHeight}), gpu::WorkSize(8, 8, kWidth, kHeight), three, copied);
      }),
      "args[i].image->cn() == 1");
  gpu::shared_device_buffer_typed<float> all_layers(pixels.size() * 3);
  layers.exec(avk2::PushConstant(Layers{kWidth, kHeight, 3}), gpu::WorkSize(8, 8, 1, kWidth, kHeight, 3), three,
              all_layers);
  engine().waitInflightComputeLaunches();
  EXPECT_EQ(
      assertCondition([&] {
        plain.exec(avk2::PushConstant(Size{kWidth, kHeight}), gpu::WorkSize(8, 8, kWidth, kHeight), copied, copied);
      }),
      "vk::DescriptorType::eStorageBuffer == descriptor_types[i]");
  EXPECT_EQ(assertCondition([&] {
              plain.exec(avk2::PushConstant(Size{kWidth, kHeight}), gpu::WorkSize(8, 8, kWidth, kHeight), image, image);
            }),
            "vk::DescriptorType::eStorageImage == descriptor_types[i] || vk::DescriptorType::eSampledImage == "
            "descriptor_types[i] || vk::DescriptorType::eCombinedImageSampler == descriptor_types[i]");
}

// Buffers and images of a launch must belong to the active context's device; the launch is refused
// before anything is recorded otherwise.
TEST_F(KernelSourceOnVulkanTest, ArgumentsOfAnotherContextAreRefused) {
  struct Size {
    std::uint32_t width;
    std::uint32_t height;
  };
  gpu::shared_device_buffer_typed<float> source(64);
  gpu::shared_device_image_typed<float> image(8, 8);
  auto other = makeContext(deviceIndex(), false);
  other->makeCurrent();
  gpu::shared_device_buffer_typed<float> theirs(64);
  avk2::KernelSource scale(test_kernels::program_010_scale);
  EXPECT_EQ(assertCondition([&] {
              scale.exec(avk2::PushConstant(ScaleParameters{64, 2.0F}), gpu::WorkSize1DTo2D(256, 64), source, theirs);
            }),
            "buffer.vkbuffer()->isFrom(engine.get())");
  avk2::KernelSource plain(fixture::program_900_image_plain);
  EXPECT_EQ(assertCondition([&] {
              plain.exec(avk2::PushConstant(Size{8, 8}), gpu::WorkSize(8, 8, 8, 8), image, theirs);
            }),
            "data.isFrom(engine.get())");
  EXPECT_EQ(other->vk()->inflightComputeLaunchCount(), 0U);
  theirs.decref();
  gpu::detachCurrentContext();
  other.reset();
  context().activate();
}

}  // namespace

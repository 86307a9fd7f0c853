#include "base/gpu/libgpu/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"

namespace {

using halvestra::base::rassert::RuntimeAssertError;
using halvestra::testing::assertCondition;
using halvestra::testing::thrownText;
using ::testing::HasSubstr;

TEST(GpuContextTest, DefaultHandleWithoutActiveContext) {
  gpu::Context context;
  EXPECT_FALSE(gpu::Context::hasActiveContext());
  EXPECT_EQ(context.type(), gpu::Context::TypeNone);
  EXPECT_EQ(assertCondition([&] { context.data(); }), "data_");
  EXPECT_EQ(assertCondition([&] { context.setMemoryGuards(true); }), "data_ref_");
  EXPECT_EQ(assertCondition([&] { context.setVKValidationLayers(true); }), "data_ref_");
  EXPECT_EQ(assertCondition([&] { context.cudaDevice(); }), "data_ref_ && data_ref_->type == TypeCUDA");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { context.activate(); }), "Unexpected GPU context activate call");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { context.makeCurrent(); }), "Cannot switch to an uninitialized GPU context");
  try {
    static_cast<void>(context.freeMemory());
    FAIL();
  } catch (const gpu::gpu_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failure at gpu/context:"));
    EXPECT_THAT(e.what(), HasSubstr(": No GPU context"));
  }
  gpu::detachCurrentContext();
}

TEST(GpuContextTest, InitCudaWithoutDriverThrowsAndLeavesTheHandle) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "the CUDA driver is installed here";
  }
  gpu::Context context;
  context.initVulkan(7);
  for (const bool primary : {false, true}) {
    try {
      context.initCUDA(0, primary);
      FAIL();
    } catch (const cuda::cuda_exception& e) {
      EXPECT_STREQ(e.what(), "Can't load nvcuda library");
    }
    EXPECT_EQ(context.type(), gpu::Context::TypeVulkan);
  }
}

TEST(GpuContextTest, ComputeModesRefusedOnTheOwnContextPath) {
  EXPECT_EQ(gpu::unsupportedComputeModeMessage("X", 0), "");
  EXPECT_EQ(gpu::unsupportedComputeModeMessage("X", 3), "");
  EXPECT_EQ(gpu::unsupportedComputeModeMessage("RTX", 2), "GPU device RTX is in unsupported ComputeMode=PROHIBITED");
  EXPECT_EQ(gpu::unsupportedComputeModeMessage("RTX", 1), "GPU device RTX is in unsupported ComputeMode=EXCLUSIVE");
}

class GpuContextOnVulkanTest : public halvestra::testing::VulkanContextTest {};

TEST_F(GpuContextOnVulkanTest, ActivationRules) {
  gpu::Context::Data* const active = context().data();
  EXPECT_EQ(context().activate(), active);
  EXPECT_TRUE(context().isMemoryGuardsEnabled());

  const gpu::Context view;
  EXPECT_EQ(view.type(), gpu::Context::TypeVulkan);
  EXPECT_EQ(view.vk(), context().vk());
  EXPECT_EQ(assertCondition([&] { view.cudaDevice(); }), "data_ref_ && data_ref_->type == TypeCUDA");
  try {
    static_cast<void>(view.freeMemory());
    FAIL();
  } catch (const gpu::gpu_exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(": No GPU context"));
  }

  auto second = makeContext(deviceIndex(), false);
  EXPECT_EQ(thrownText<std::runtime_error>([&] { second->activate(); }), "Another GPU context is already active");
  EXPECT_EQ(gpu::Context().data(), active);
  second->makeCurrent();
  EXPECT_EQ(gpu::Context().data(), second->data());
  EXPECT_NE(second->vk(), context().vk());

  // Destroying a context that is not active keeps the active one.
  context().makeCurrent();
  second.reset();
  EXPECT_EQ(gpu::Context().data(), active);
}

TEST_F(GpuContextOnVulkanTest, DestroyingTheActiveContextLeavesNone) {
  gpu::detachCurrentContext();
  EXPECT_FALSE(gpu::Context::hasActiveContext());
  auto own = makeContext(deviceIndex(), false);
  own->activate();
  const std::weak_ptr<avk2::VulkanEngine> engine = own->vk();
  own.reset();
  EXPECT_FALSE(gpu::Context::hasActiveContext());
  EXPECT_TRUE(engine.expired());
  context().activate();
}

TEST_F(GpuContextOnVulkanTest, ContextDestroyedElsewhereIsNoLongerActive) {
  auto shared = makeContext(deviceIndex(), false);
  std::promise<void> activated;
  std::promise<void> destroyed;
  std::future<void> destroyed_future = destroyed.get_future();
  bool active_before = false;
  bool active_after = true;
  gpu::Context::Type type_after = gpu::Context::TypeVulkan;
  std::thread user([&] {
    shared->activate();
    active_before = gpu::Context::hasActiveContext();
    activated.set_value();
    destroyed_future.wait();
    active_after = gpu::Context::hasActiveContext();
    type_after = gpu::Context().type();
  });
  activated.get_future().wait();
  shared.reset();
  destroyed.set_value();
  user.join();
  EXPECT_TRUE(active_before);
  EXPECT_FALSE(active_after);
  EXPECT_EQ(type_after, gpu::Context::TypeNone);
  EXPECT_TRUE(gpu::Context::hasActiveContext());
}

}  // namespace

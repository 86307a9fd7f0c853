#include "base/gpu/libgpu/context.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"

namespace {

using halvestra::base::rassert::RuntimeAssertError;
using ::testing::HasSubstr;

std::string assertCondition(const std::function<void()>& action) {
  try {
    action();
  } catch (const RuntimeAssertError& e) {
    return e.condition();
  }
  return "no assertion";
}

std::string runtimeErrorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(GpuContextTest, DefaultHandleWithoutActiveContext) {
  gpu::Context context;
  EXPECT_FALSE(gpu::Context::hasActiveContext());
  EXPECT_EQ(context.type(), gpu::Context::TypeNone);
  EXPECT_EQ(assertCondition([&] { context.data(); }), "data_");
  EXPECT_EQ(assertCondition([&] { context.setMemoryGuards(true); }), "data_ref_");
  EXPECT_EQ(assertCondition([&] { context.setVKValidationLayers(true); }), "data_ref_");
  EXPECT_EQ(assertCondition([&] { context.cudaDevice(); }), "data_ref_ && data_ref_->type == TypeCUDA");
  EXPECT_EQ(runtimeErrorText([&] { context.activate(); }), "Unexpected GPU context activate call");
  EXPECT_EQ(runtimeErrorText([&] { context.makeCurrent(); }), "Cannot switch to an uninitialized GPU context");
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
  void* library = dlopen(cuda::driverLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) {
    dlclose(library);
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
  EXPECT_EQ(runtimeErrorText([&] { second->activate(); }), "Another GPU context is already active");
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

}  // namespace

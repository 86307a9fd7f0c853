#include "base/gpu/libgpu/gpu_exceptions.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace {

struct Caught {
  bool gpu_exception = false;
  bool gpu_bad_alloc = false;
  bool backend_exception = false;
};

template <class BackendException>
Caught catchAs(const std::function<void()>& thrower) {
  Caught caught;
  try {
    thrower();
  } catch (const gpu::gpu_exception&) {
    caught.gpu_exception = true;
  }
  try {
    thrower();
  } catch (const gpu::gpu_bad_alloc&) {
    caught.gpu_bad_alloc = true;
  } catch (...) {
  }
  try {
    thrower();
  } catch (const BackendException&) {
    caught.backend_exception = true;
  } catch (...) {
  }
  return caught;
}

TEST(GpuExceptionFamilyTest, OutOfMemoryIsSeparateFromBackendFailures) {
  const auto check = [](Caught caught, bool bad_alloc, bool backend) {
    EXPECT_TRUE(caught.gpu_exception);
    EXPECT_EQ(caught.gpu_bad_alloc, bad_alloc);
    EXPECT_EQ(caught.backend_exception, backend);
  };
  check(catchAs<cuda::cuda_exception>([] { throw cuda::cuda_exception("e"); }), false, true);
  check(catchAs<cuda::cuda_exception>([] { throw cuda::cuda_bad_alloc("e"); }), true, false);
  check(catchAs<ocl::ocl_exception>([] { throw ocl::ocl_exception("e"); }), false, true);
  check(catchAs<ocl::ocl_exception>([] { throw ocl::ocl_bad_alloc("e"); }), true, false);
  check(catchAs<avk2::vk_exception>([] { throw avk2::vk_exception("e"); }), false, true);
  check(catchAs<avk2::vk_exception>([] { throw avk2::vk_bad_alloc("e"); }), true, false);
}

TEST(GpuExceptionFamilyTest, CopiesAndExceptionPointersKeepTheText) {
  const cuda::cuda_bad_alloc original("out of memory 2");
  const cuda::cuda_bad_alloc copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_STREQ(copy.what(), original.what());
  const std::exception_ptr carried = std::make_exception_ptr(avk2::vk_exception("lost"));
  try {
    std::rethrow_exception(carried);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "lost");
  }
}

TEST(GpuExceptionFamilyTest, RaiseFailureText) {
  try {
    gpu::raiseFailure("shared_device_buffer", 42, "bad buffer type");
    FAIL();
  } catch (const gpu::gpu_exception& e) {
    EXPECT_STREQ(e.what(), "Failure at shared_device_buffer:42: bad buffer type");
  }
  try {
    gpu::raiseFailure("shared_device_image", 7, "");
    FAIL();
  } catch (const gpu::gpu_exception& e) {
    EXPECT_STREQ(e.what(), "Failure at shared_device_image:7");
  }
}

}  // namespace

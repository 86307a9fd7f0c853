#include "base/gpu/libgpu/cuda/cuda_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/gpu_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CudaDriverErrorTest, NamesFollowTheDriverTable) {
  struct Row {
    int code;
    const char* name;
  };
  const Row rows[] = {
      {0, "CUDA_SUCCESS"},
      {2, "CUDA_ERROR_OUT_OF_MEMORY"},
      {3, "CUDA_ERROR_NOT_INITIALIZED"},
      {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
      {101, "CUDA_ERROR_INVALID_DEVICE"},
      {201, "CUDA_ERROR_INVALID_CONTEXT"},
      {217, "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED"},
      {304, "CUDA_ERROR_OPERATING_SYSTEM"},
      {713, "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED"},
      {719, "CUDA_ERROR_LAUNCH_FAILED"},
      {801, "CUDA_ERROR_NOT_SUPPORTED"},
      {999, "CUDA_ERROR_UNKNOWN"},
      // Outside the named set, including codes newer drivers define.
      {9, "CUDA_ERROR_UNKNOWN_CODE_9"},
      {203, "CUDA_ERROR_UNKNOWN_CODE_203"},
      {218, "CUDA_ERROR_UNKNOWN_CODE_218"},
      {700, "CUDA_ERROR_UNKNOWN_CODE_700"},
      {-1, "CUDA_ERROR_UNKNOWN_CODE_-1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cuda::driverErrorName(row.code), row.name) << row.code;
  }
  EXPECT_EQ(cuda::driverErrorText(218), "CUDA_ERROR_UNKNOWN_CODE_218 (218)");
}

TEST(CudaDriverErrorTest, CheckDriverCallThrowsByCode) {
  EXPECT_NO_THROW(cuda::checkDriverCall(0, 1, "never"));
  try {
    cuda::checkDriverCall(2, 77, "cuCtxCreate failed: ");
    FAIL();
  } catch (const cuda::cuda_bad_alloc& e) {
    EXPECT_STREQ(e.what(), "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (2) at line 77");
  }
  try {
    cuda::checkDriverCall(201, 5, "");
    FAIL();
  } catch (const gpu::gpu_bad_alloc&) {
    FAIL() << "not an allocation failure";
  } catch (const cuda::cuda_exception& e) {
    EXPECT_STREQ(e.what(), "CUDA_ERROR_INVALID_CONTEXT (201) at line 5");
  }
}

TEST(CudaRuntimeErrorTest, ReportErrorAddsTheMemoryNoteOnlyForAllocationFailures) {
  EXPECT_NO_THROW(cuda::reportError(0, 1, "never"));
  try {
    cuda::reportError(1, 12, "p: ");
    FAIL();
  } catch (const gpu::gpu_bad_alloc&) {
    FAIL() << "not an allocation failure";
  } catch (const cuda::cuda_exception& e) {
    EXPECT_EQ(std::string(e.what()), "p: " + cuda::runtimeErrorText(1) + " at line 12");
    EXPECT_THAT(e.what(), HasSubstr("(1) at line 12"));
  }
  try {
    cuda::reportError(2, 34, "");
    FAIL();
  } catch (const cuda::cuda_bad_alloc& e) {
    const std::string prefix = cuda::runtimeErrorText(2) + " at line 34(free memory";
    EXPECT_THAT(e.what(), StartsWith(prefix));
    if (!halvestra::testing::cudaDriverPresent()) {
      // Without a driver the runtime cannot tell the memory; the note says why.
      EXPECT_THAT(e.what(), StartsWith(prefix + " unknown: "));
    }
  }
}

TEST(CudaDriverLoaderTest, WithoutTheDriverEveryPathFailsCleanly) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "the CUDA driver is installed here";
  }
  EXPECT_FALSE(cuda::loadDriverEntryPoints());
  EXPECT_FALSE(cuda::loadDriverEntryPoints());
  cuda::DriverContext context = nullptr;
  EXPECT_EQ(cuda::ctxGetCurrent(&context), cuda::kDriverNotInitialized);
  EXPECT_EQ(cuda::ctxSetCurrent(nullptr), cuda::kDriverNotInitialized);
  cuda::DriverDevice device = 0;
  EXPECT_EQ(cuda::deviceGet(&device, 0), cuda::kDriverNotInitialized);
  EXPECT_EQ(cuda::ctxCreate(&context, 0, 0), cuda::kDriverNotInitialized);
  EXPECT_EQ(cuda::ctxDestroy(nullptr), cuda::kDriverNotInitialized);
  try {
    cuda::checkDriverCall(cuda::ctxSetCurrent(nullptr), 9, "");
    FAIL();
  } catch (const cuda::cuda_exception& e) {
    EXPECT_STREQ(e.what(), "CUDA_ERROR_NOT_INITIALIZED (3) at line 9");
  }
}

}  // namespace

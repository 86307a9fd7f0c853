#include "base/gpu/libgpu/cuda/launch_check.h"

#include <gtest/gtest.h>

#include <string>

#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace {

using halvestra::testing::ScopedEnvironment;
using halvestra::testing::thrownText;

TEST(CudaLaunchCheckTest, SyncSwitchIsExactlyOne) {
  struct Row {
    const char* value;
    bool expected;
  };
  for (const Row row : {Row{"1", true}, Row{"0", false}, Row{"true", false}, Row{"1 ", false}, Row{"", false},
                        Row{nullptr, false}}) {
    ScopedEnvironment sync("HALVESTRA_CUDA_LAUNCH_SYNC", row.value);
    EXPECT_EQ(cuda::launchSyncEnabled(), row.expected) << (row.value != nullptr ? row.value : "unset");
  }
}

TEST(CudaLaunchCheckTest, ReportsTheThreadsLastErrorWithTheLaunchLine) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "the CUDA driver is installed here";
  }
  // Without a driver the runtime's initialisation error is the last error of every call.
  const std::string expected = "Kernel failed: " + cuda::runtimeErrorText(35) + " at line 42";
  for (const char* sync : {"0", "1"}) {
    ScopedEnvironment environment("HALVESTRA_CUDA_LAUNCH_SYNC", sync);
    EXPECT_EQ(thrownText<cuda::cuda_exception>([] { cuda::checkKernelLaunch(nullptr, 42); }), expected) << sync;
  }
}

}  // namespace

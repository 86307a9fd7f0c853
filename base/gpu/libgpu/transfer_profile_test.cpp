#include "base/gpu/libgpu/transfer_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/command.h"

namespace {

using halvestra::testing::CommandResult;
using halvestra::testing::runCommand;
using halvestra::testing::shellQuote;

using namespace gpu::profiling;

const char* const kProbeReport =
    "\n=== HALVESTRA_GPU_TRANSFER_PROFILE ===\n"
    "backend=cuda total_calls=1 total_bytes=0 total_mib=0.000\n"
    "  resource=buffer         op=device_to_device calls=1 bytes=0 mib=0.000 avg_bytes=0.0\n"
    "backend=vulkan total_calls=4 total_bytes=2097664 total_mib=2.000\n"
    "  resource=buffer         op=alloc            calls=1 bytes=1048576 mib=1.000 avg_bytes=1048576.0\n"
    "  resource=buffer         op=host_to_device   calls=3 bytes=1049088 mib=1.000 avg_bytes=349696.0\n"
    "grand_total_calls=5 grand_total_bytes=2097664 grand_total_mib=2.000\n"
    "=== END HALVESTRA_GPU_TRANSFER_PROFILE ===\n\n";

TEST(GpuTransferProfileTest, ReportListsOnlyRecordedCells) {
  GpuTransferProfile profile;
  profile.record(3, kResourceBuffer, kOperationAlloc, 1048576);
  for (const std::uint64_t bytes : {256, 1048576, 256}) {
    profile.record(3, kResourceBuffer, kOperationHostToDevice, bytes);
  }
  profile.record(2, kResourceBuffer, kOperationDeviceToDevice, 0);
  EXPECT_EQ(profile.report(), kProbeReport);
}

TEST(GpuTransferProfileTest, ContextTypesMapToSlots) {
  GpuTransferProfile profile;
  profile.record(1, kResourceStagingBuffer, kOperationImageToHost, 10);
  profile.record(0, kResourceImage, kOperationBufferToImage, 3);
  profile.record(7, kResourceImage, kOperationBufferToImage, 3);
  profile.record(3, 3, 0, 99);   // unknown resource: ignored
  profile.record(3, 0, 9, 99);   // unknown operation: ignored
  EXPECT_EQ(profile.report(),
            "\n=== HALVESTRA_GPU_TRANSFER_PROFILE ===\n"
            "backend=unknown total_calls=2 total_bytes=6 total_mib=0.000\n"
            "  resource=image          op=buffer_to_image  calls=2 bytes=6 mib=0.000 avg_bytes=3.0\n"
            "backend=opencl total_calls=1 total_bytes=10 total_mib=0.000\n"
            "  resource=staging_buffer op=image_to_host    calls=1 bytes=10 mib=0.000 avg_bytes=10.0\n"
            "grand_total_calls=3 grand_total_bytes=16 grand_total_mib=0.000\n"
            "=== END HALVESTRA_GPU_TRANSFER_PROFILE ===\n\n");
}

// Runs the probe with the variable set to value (or unset) and returns what it printed on stderr.
std::string probeStderr(const char* value) {
  std::string command = value != nullptr ? "env HALVESTRA_GPU_TRANSFER_PROFILE=" + shellQuote(value) + " "
                                         : std::string("env -u HALVESTRA_GPU_TRANSFER_PROFILE ");
  command += shellQuote(HALVESTRA_TRANSFER_PROFILE_PROBE) + " 2>&1 >/dev/null";
  const CommandResult probe = runCommand(command);
  EXPECT_NE(probe.status, -1) << "cannot run " << command;
  return probe.output;
}

TEST(GpuTransferProfileTest, ReportIsPrintedAtExitOnlyWhenEnabledWithExactlyOne) {
  EXPECT_EQ(probeStderr("1"), kProbeReport);
  for (const char* value : {"yes", "true", "01", "", " 1"}) {
    EXPECT_EQ(probeStderr(value), "") << "'" << value << "'";
  }
  EXPECT_EQ(probeStderr(nullptr), "");
}

}  // namespace

#include "base/gpu/libgpu/opencl/device.h"

#include <CL/cl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/opencl/utils.h"
#include "base/testing/failure_text.h"

namespace {

using halvestra::testing::thrownText;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::uint64_t kEightGiB = 8589934592ULL;

TEST(OpenCLErrorTest, NamesCoverTheStandardRangesOnly) {
  struct Row {
    std::int32_t code;
    const char* name;
  };
  const Row rows[] = {
      {0, "CL_SUCCESS"},
      {-1, "CL_DEVICE_NOT_FOUND"},
      {-4, "CL_MEM_OBJECT_ALLOCATION_FAILURE"},
      {-12, "CL_MAP_FAILURE"},
      {-13, "CL_UNKNOWN_ERROR_CODE_-13"},
      {-29, "CL_UNKNOWN_ERROR_CODE_-29"},
      {-30, "CL_INVALID_VALUE"},
      {-45, "CL_INVALID_PROGRAM_EXECUTABLE"},
      {-63, "CL_INVALID_GLOBAL_WORK_SIZE"},
      {-64, "CL_UNKNOWN_ERROR_CODE_-64"},
      {-1001, "CL_UNKNOWN_ERROR_CODE_-1001"},
      {1, "CL_UNKNOWN_ERROR_CODE_1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ocl::errorName(row.code), row.name) << row.code;
  }
}

TEST(OpenCLErrorTest, CheckResultThrowsByResult) {
  EXPECT_NO_THROW(ocl::checkResult(0, 1, "never"));
  EXPECT_EQ(thrownText<ocl::ocl_bad_alloc>([] { ocl::checkResult(-4, 7, "p: "); }),
            "p: CL_MEM_OBJECT_ALLOCATION_FAILURE (-4) at line 7");
  try {
    ocl::checkResult(-5, 9, "");
    FAIL();
  } catch (const gpu::gpu_bad_alloc&) {
    FAIL() << "not an allocation failure";
  } catch (const ocl::ocl_exception& e) {
    EXPECT_STREQ(e.what(), "CL_OUT_OF_RESOURCES (-5) at line 9");
  }
}

TEST(OpenCLTextTest, ExtensionListsSplitAtSpaces) {
  EXPECT_THAT(ocl::splitExtensions("cl_khr_icd cl_khr_fp64", false), ElementsAre("cl_khr_fp64", "cl_khr_icd"));
  // The NUL that ends a query's text is not part of the last name.
  const char with_nul[] = "cl_a cl_b";
  EXPECT_THAT(ocl::splitExtensions(std::string_view(with_nul, sizeof(with_nul)), false), ElementsAre("cl_a", "cl_b"));
  EXPECT_THAT(ocl::splitExtensions(" cl_a  cl_b ", false), ElementsAre("cl_a", "cl_b"));
  EXPECT_THAT(ocl::splitExtensions(" cl_a  cl_b ", true), ElementsAre("", "cl_a", "cl_b"));
  EXPECT_EQ(ocl::textUpToNul({'a', 'b', '\0', 'c'}), "ab");
  EXPECT_EQ(ocl::textUpToNul({'a', 'b'}), "ab");
}

TEST(OpenCLTextTest, VersionTexts) {
  struct Row {
    const char* text;
    std::int32_t major;
    std::int32_t minor;
  };
  const Row rows[] = {
      {"OpenCL 1.2 CUDA 12.4.99", 1, 2},
      {"OpenCL 3.0 PoCL HSTR: pthread-x86_64", 3, 0},
      {"OpenCL 2.10", 2, 10},
      // Without a space the number starts the text; without a dot the minor is read from the start.
      {"2.1", 2, 1},
      {"OpenCL 12", 12, 0},
      {"", 0, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ocl::parseOpenCLVersion(row.text), std::make_pair(row.major, row.minor)) << row.text;
  }
}

TEST(OpenCLFreeMemoryTest, AmdAnswersInKibibytes) {
  const auto answer32 = [](std::uint32_t value) {
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
  };
  const auto answer64 = [](std::uint64_t value) {
    std::vector<unsigned char> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
  };
  EXPECT_EQ(ocl::freeMemoryFromAmdAnswer(kEightGiB, answer32(4194304)), 4294967296ULL);
  EXPECT_EQ(ocl::freeMemoryFromAmdAnswer(kEightGiB, answer64(4194304)), 4294967296ULL);
  EXPECT_EQ(ocl::freeMemoryFromAmdAnswer(kEightGiB, answer64(8388608)), kEightGiB);
  // More than the device has: four fifths of its memory.
  EXPECT_EQ(ocl::freeMemoryFromAmdAnswer(kEightGiB, answer64(8388609)), 6871947674ULL);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ocl::freeMemoryFromAmdAnswer(kEightGiB, std::vector<unsigned char>(3, 0)), 6871947674ULL);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD returned unexpected size: 3\n");
}

ocl::OpenCLDevice describedDevice() {
  ocl::OpenCLDevice device;
  device.name = "Board (gfx1100)";
  device.compute_units = 48;
  device.global_mem_size = kEightGiB;
  device.max_mem_alloc_size = 4294967296ULL;
  device.max_work_group_size = 1024;
  device.max_work_item_sizes = {1024, 512, 64};
  device.driver_version = "3625.0";
  device.platform_version = "OpenCL 1.2 AMD-APP";
  device.opencl_major = 1;
  device.opencl_minor = 2;
  return device;
}

TEST(OpenCLDevicePrintTest, PrintsSizesInMebibytes) {
  ocl::OpenCLDevice device = describedDevice();
  ::testing::internal::CaptureStdout();
  device.printInfo(ocl::kUnknownFreeMemory);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Using device: Board (gfx1100), 48 compute units, 8192 MB global memory, OpenCL 1.2\n"
            "  driver version: 3625.0, platform version: OpenCL 1.2 AMD-APP\n"
            "  max work group size 1024\n"
            "  max work item sizes [1024, 512, 64]\n"
            "  max mem alloc size 4096 MB\n");

  device.warp_size = 32;
  device.wavefront_width = 64;
  ::testing::internal::CaptureStdout();
  device.printInfo(4294967296ULL + 1048575);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, StartsWith("Using device: Board (gfx1100), 48 compute units, free memory: 4096/8192 MB, "
                                  "OpenCL 1.2\n"));
  EXPECT_THAT(printed, ::testing::EndsWith("  warp size 32\n  wavefront width 64\n"));
}

TEST(OpenCLDevicePrintTest, VendorRules) {
  ocl::OpenCLDevice device = describedDevice();
  device.device_type = ocl::kDeviceTypeGpu;
  device.vendor_id = ocl::kVendorIdAmd;
  EXPECT_FALSE(device.supportsAmdFreeMemoryQuery());
  // Without the query the estimate is used and no driver is asked.
  EXPECT_EQ(device.freeMemory(), 6871947674ULL);
  device.extensions.insert(ocl::kAmdAttributeQueryExtension);
  EXPECT_TRUE(device.supportsAmdFreeMemoryQuery());
  device.device_type = 2;  // a CPU device
  EXPECT_FALSE(device.supportsAmdFreeMemoryQuery());

  device.vendor_id = 0;
  device.vendor = "Intel(R) Corporation";
  EXPECT_FALSE(device.isIntel());
  device.device_type = ocl::kDeviceTypeGpu;
  EXPECT_TRUE(device.isIntel());
  device.vendor = "intel";
  EXPECT_FALSE(device.isIntel());
  device.vendor_id = ocl::kVendorIdIntel;
  EXPECT_TRUE(device.isIntel());
}

// The first device of the first OpenCL platform (pocl on the test machines), or null.
cl_device_id firstOpenCLDevice() {
  cl_platform_id platform = nullptr;
  cl_uint platforms = 0;
  if (clGetPlatformIDs(1, &platform, &platforms) != CL_SUCCESS || platforms == 0) {
    return nullptr;
  }
  cl_device_id device = nullptr;
  cl_uint devices = 0;
  if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, &devices) != CL_SUCCESS || devices == 0) {
    return nullptr;
  }
  return device;
}

TEST(OpenCLDeviceOnPlatformTest, ReadsTheDriversAnswers) {
  cl_device_id handle = firstOpenCLDevice();
  if (handle == nullptr) {
    GTEST_SKIP() << "no OpenCL platform with a device";
  }
  ASSERT_TRUE(ocl::isOpenCLAvailable());
  ocl::OpenCLDevice device;
  device.init(handle);
  char name[1024] = {};
  ASSERT_EQ(clGetDeviceInfo(handle, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
  EXPECT_EQ(device.name, name);
  EXPECT_EQ(device.device_id, handle);
  EXPECT_GE(device.opencl_major, 1);
  EXPECT_GT(device.global_mem_size, 0U);
  EXPECT_GE(device.work_item_dimensions, 3U);
  EXPECT_GT(device.max_work_item_sizes[0], 0U);
  // Platform and device extensions together.
  EXPECT_TRUE(device.hasExtension("cl_khr_icd"));
  EXPECT_FALSE(device.hasExtension(""));
  if (!device.supportsAmdFreeMemoryQuery()) {
    EXPECT_EQ(device.freeMemory(), device.global_mem_size - device.global_mem_size / 5);
  }

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ocl::printDeviceInfo(handle));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              StartsWith("Using device: " + device.name + ", " + std::to_string(device.compute_units) +
                         " compute units, "));
}

}  // namespace

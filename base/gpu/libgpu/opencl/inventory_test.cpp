#include "base/gpu/libgpu/opencl/inventory.h"

#include <CL/cl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/testing/fresh_process.h"
#include "base/testing/temp_dir.h"

namespace {

using halvestra::testing::ChildChecks;
using halvestra::testing::ScopedTempDir;

ocl::OpenCLDeviceRecord recordNamed(const std::string& name, std::size_t max_work_group_size, std::uintptr_t id = 0) {
  ocl::OpenCLDeviceRecord record;
  record.name = name;
  record.max_work_group_size = max_work_group_size;
  record.id = reinterpret_cast<ocl::DeviceHandle>(id);
  return record;
}

TEST(OpenCLInventoryTest, WhichDevicesDiscoveryKeeps) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ocl::isUsableDevice(recordNamed("Tiny", 255), false));
  EXPECT_FALSE(ocl::isUsableDevice(recordNamed("Tiny", 255), true));
  EXPECT_TRUE(ocl::isUsableDevice(recordNamed("Enough", 256), false));
  EXPECT_FALSE(ocl::isUsableDevice(recordNamed("Microsoft Basic Render Driver", 1024), false));
  EXPECT_TRUE(ocl::isUsableDevice(recordNamed("Microsoft Basic Render Driver 2", 1024), false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tiny: too small max workgroup size 255 (at least 256 required)\n");
}

TEST(OpenCLInventoryTest, SortedByNameThenHandle) {
  std::vector<ocl::OpenCLDeviceRecord> devices = {recordNamed("b", 256, 0x10), recordNamed("a", 256, 0x30),
                                                  recordNamed("B", 256, 0x40), recordNamed("a", 256, 0x20)};
  ocl::sortDeviceRecords(devices);
  std::vector<std::pair<std::string, std::uintptr_t>> order;
  for (const auto& device : devices) {
    order.emplace_back(device.name, reinterpret_cast<std::uintptr_t>(device.id));
  }
  EXPECT_THAT(order, ::testing::ElementsAre(std::make_pair("B", 0x40), std::make_pair("a", 0x20),
                                            std::make_pair("a", 0x30), std::make_pair("b", 0x10)));
}

// A fresh process: the inventory is discovered at its first use only.
TEST(OpenCLInventoryTest, DiscoveredOnceWithOneSummaryLine) {
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    ::testing::internal::CaptureStdout();
    ocl::OpenCLInventory first;
    const bool available = first.init(false);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string expected = "OpenCL inventory initialized. platforms=" + std::to_string(first.platforms.size()) +
                                 " devices=" + std::to_string(first.devices.size()) +
                                 " available=" + (available ? "1" : "0") +
                                 " discovery_scope=process_lifetime memory_queries=on_demand\n";
    checks.expect(printed.size() >= expected.size() &&
                      printed.compare(printed.size() - expected.size(), expected.size(), expected) == 0,
                  "summary line, got: " + printed);
    if (std::filesystem::exists("/etc/OpenCL/vendors/pocl.icd")) {
      checks.expect(available && !first.platforms.empty() && !first.devices.empty(), "the pocl platform is found");
      for (const auto& device : first.devices) {
        checks.expect(device.max_work_group_size >= 256 && !device.name.empty() && device.model_name == device.name,
                      "described device " + device.name);
      }
    }

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ocl::OpenCLInventory second;
    checks.expect(second.init(true) == available, "the first call's flag");
    checks.expect(::testing::internal::GetCapturedStdout().empty(), "second call prints nothing");
    checks.expect(::testing::internal::GetCapturedStderr().empty(), "second call reports nothing");
    checks.expect(second.devices.size() == first.devices.size() && second.platforms.size() == first.platforms.size(),
                  "the same records");
  });
}

TEST(OpenCLInventoryTest, WithoutPlatformsNothingIsAvailable) {
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    const ScopedTempDir vendors;  // an empty vendor folder
    setenv("OCL_ICD_VENDORS", vendors.path().c_str(), 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ocl::OpenCLInventory inventory;
    const bool available = inventory.init(false);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    checks.expect(!available && inventory.devices.empty() && inventory.platforms.empty(), "nothing available");
    checks.expect(reported == "Can't load OpenCL library\n", "reported: " + reported);
    checks.expect(printed ==
                      "OpenCL inventory initialized. platforms=0 devices=0 available=0 "
                      "discovery_scope=process_lifetime memory_queries=on_demand\n",
                  "printed: " + printed);
  });
}

TEST(OpenCLInventoryTest, RecordOfARealDevice) {
  const std::vector<ocl::OpenCLDeviceRecord> devices = halvestra::testing::openCLDevices();
  if (devices.empty()) {
    GTEST_SKIP() << "no OpenCL device";
  }
  const ocl::OpenCLDeviceRecord& stored = devices.front();
  ocl::OpenCLDeviceRecord fresh;
  fresh.id = stored.id;
  fresh.platform = stored.platform;
  ocl::queryDeviceInfo(fresh);
  EXPECT_EQ(fresh.name, stored.name);
  EXPECT_EQ(fresh.version, stored.version);
  EXPECT_EQ(fresh.global_mem_size, stored.global_mem_size);
  cl_device_type type = 0;
  ASSERT_EQ(clGetDeviceInfo(stored.id, CL_DEVICE_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(fresh.device_type, type);
  std::size_t extensions_size = 0;
  ASSERT_EQ(clGetDeviceInfo(stored.id, CL_DEVICE_EXTENSIONS, 0, nullptr, &extensions_size), CL_SUCCESS);
  std::string extensions(extensions_size, '\0');
  ASSERT_EQ(clGetDeviceInfo(stored.id, CL_DEVICE_EXTENSIONS, extensions.size(), extensions.data(), nullptr), CL_SUCCESS);
  EXPECT_EQ(fresh.supports_spir, extensions.find("cl_khr_spir") != std::string::npos);
  EXPECT_TRUE(fresh.version.rfind("OpenCL ", 0) == 0) << fresh.version;
}

}  // namespace

#include "base/gpu/libgpu/device.h"

#include <CL/cl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/gpu/libgpu/opencl/inventory.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/scoped_environment.h"

namespace {

using halvestra::testing::assertCondition;
using halvestra::testing::expectRaise;
using halvestra::testing::ScopedEnvironment;
using ::testing::ElementsAre;

constexpr std::uint64_t kEightGiB = 8589934592ULL;

gpu::Device cudaEntry(const std::string& name, std::uint32_t bus, std::uint32_t device, int ordinal) {
  gpu::Device entry;
  entry.name = name;
  entry.model_name = name;
  entry.device_type = 4;
  entry.vendor_id = avk2::kVendorIdNvidia;
  entry.vendor = "Nvidia Corporation";
  entry.pci_bus = bus;
  entry.pci_device = device;
  entry.supports_cuda = true;
  entry.device_id_cuda = ordinal;
  return entry;
}

gpu::Device openClEntry(const std::string& name, std::uint32_t bus, std::uint32_t device, std::uintptr_t handle) {
  gpu::Device entry;
  entry.name = name;
  entry.device_type = 4;
  entry.opencl_version = "OpenCL 3.0 CUDA";
  entry.driver_version = "555.85";
  entry.host_unified_memory = false;
  entry.pci_bus = bus;
  entry.pci_device = device;
  entry.supports_opencl = true;
  entry.device_id_opencl = reinterpret_cast<_cl_device_id*>(handle);
  return entry;
}

gpu::Device vulkanEntry(const std::string& name, std::uint32_t bus, std::uint32_t device, std::uint64_t index) {
  gpu::Device entry;
  entry.name = name;
  entry.device_type = 2;
  entry.vulkan_api_version = "1.3.277";
  entry.vulkan_driver_version = "555.85.0.0";
  entry.pci_bus = bus;
  entry.pci_device = device;
  entry.supports_vulkan = true;
  entry.device_id_vulkan = index;
  return entry;
}

TEST(DeviceMergeTest, OneCardSeenByThreeApisBecomesOneRecord) {
  std::vector<gpu::Device> devices = {vulkanEntry("RTX", 1, 0, 0), openClEntry("RTX", 1, 0, 0x50),
                                      cudaEntry("RTX", 1, 0, 1)};
  gpu::mergeApisOnDevices(devices);
  ASSERT_EQ(devices.size(), 1U);
  const gpu::Device& merged = devices.front();
  EXPECT_TRUE(merged.supports_cuda && merged.supports_opencl && merged.supports_vulkan);
  EXPECT_EQ(merged.device_id_cuda, 1);
  EXPECT_EQ(merged.device_id_opencl, reinterpret_cast<_cl_device_id*>(0x50));
  EXPECT_EQ(merged.driver_version, "555.85");
  EXPECT_EQ(merged.device_id_vulkan, 0U);
  EXPECT_EQ(merged.vulkan_api_version, "1.3.277");
  EXPECT_EQ(merged.vulkan_driver_version, "555.85.0.0");
  // The CUDA entry's own fields stay; the OpenCL version is not taken over.
  EXPECT_EQ(merged.vendor, "Nvidia Corporation");
  EXPECT_EQ(merged.opencl_version, "");
  EXPECT_EQ(merged.device_type, 4U);
}

TEST(DeviceMergeTest, WhatStaysApart) {
  // Two cards of one model at different PCI locations.
  std::vector<gpu::Device> devices = {cudaEntry("RTX", 2, 0, 1), vulkanEntry("RTX", 1, 0, 0), cudaEntry("RTX", 1, 0, 0),
                                      vulkanEntry("RTX", 2, 0, 1)};
  gpu::mergeApisOnDevices(devices);
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[0].pci_bus, 1U);
  EXPECT_EQ(devices[0].device_id_vulkan, 0U);
  EXPECT_EQ(devices[1].device_id_cuda, 1);
  EXPECT_EQ(devices[1].device_id_vulkan, 1U);

  // Two same-named entries of one API at 0 and 0.
  devices = {vulkanEntry("llvmpipe", 0, 0, 1), vulkanEntry("llvmpipe", 0, 0, 0)};
  gpu::mergeApisOnDevices(devices);
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[0].device_id_vulkan, 0U);

  // An OpenCL entry without a PCI location and the Vulkan entry of the same card.
  devices = {openClEntry("Arc A770", 0, 0, 0x60), vulkanEntry("Arc A770", 3, 0, 0)};
  gpu::mergeApisOnDevices(devices);
  EXPECT_EQ(devices.size(), 2U);
}

TEST(DeviceMergeTest, ContradictoryEntriesFailTheirAssertions) {
  const auto with = [](gpu::Device entry, bool cuda, bool opencl, bool vulkan) {
    entry.supports_cuda = cuda;
    entry.supports_opencl = opencl;
    entry.supports_vulkan = vulkan;
    return entry;
  };
  const gpu::Device base = cudaEntry("X", 1, 0, 0);
  struct Row {
    std::vector<gpu::Device> devices;
    const char* condition;
  };
  const std::vector<Row> rows = {
      {{with(base, true, false, false), with(base, true, true, true)},
       "!devices[k + 1].supports_cuda || !devices[k + 1].supports_vulkan"},
      {{with(base, false, false, false), with(base, false, false, true)},
       "devices[k].supports_cuda || devices[k].supports_opencl"},
      {{with(base, false, true, false), with(base, true, true, true)},
       "!devices[k + 1].supports_cuda || !devices[k + 1].supports_opencl"},
      {{with(base, false, false, false), with(base, true, false, false)},
       "(devices[k].supports_opencl && devices[k + 1].supports_opencl) || (devices[k].supports_cuda && devices[k + "
       "1].supports_cuda) || (devices[k].supports_vulkan && devices[k + 1].supports_vulkan)"},
  };
  for (const Row& row : rows) {
    std::vector<gpu::Device> devices = row.devices;
    EXPECT_EQ(assertCondition([&] { gpu::mergeApisOnDevices(devices); }), row.condition);
  }
}

TEST(VisibleDevicesTest, ParsedIndices) {
  EXPECT_TRUE(gpu::parseVisibleDeviceIndices("").empty());
  EXPECT_THAT(gpu::parseVisibleDeviceIndices("1,0"), ElementsAre(1U, 0U));
  EXPECT_THAT(gpu::parseVisibleDeviceIndices("  2 "), ElementsAre(2U));
  EXPECT_THAT(gpu::parseVisibleDeviceIndices("3, 1 ,0"), ElementsAre(3U, 1U, 0U));
  EXPECT_THAT(gpu::parseVisibleDeviceIndices("18446744073709551615"), ElementsAre(18446744073709551615ULL));

  struct Row {
    const char* text;
    const char* condition;
    const char* message;
  };
  for (const Row row : {Row{"0,,1", "!part.empty()", "0,,1"}, Row{"0,", "!part.empty()", "0,"},
                        Row{" ", "!part.empty()", " "}, Row{"0,0", "!seen_indices[index]", "0,0 0"},
                        Row{"-1", "ch >= '0' && ch <= '9'", "-1 -1"}, Row{"1a", "ch >= '0' && ch <= '9'", "1a 1a"},
                        Row{"\t1", "ch >= '0' && ch <= '9'", "\t1 \t1"},
                        // A duplicate found by value, however large the index.
                        Row{"18446744073709551615,18446744073709551615", "!seen_indices[index]",
                            "18446744073709551615,18446744073709551615 18446744073709551615"}}) {
    EXPECT_EQ(expectRaise([&] { gpu::parseVisibleDeviceIndices(row.text); }, row.condition), row.message) << row.text;
  }
  try {
    gpu::parseVisibleDeviceIndices("18446744073709551616");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoull argument out of range");
  }
}

TEST(VisibleDevicesTest, FilterHidesAndReorders) {
  const std::vector<gpu::Device> devices = {cudaEntry("A", 1, 0, 0), cudaEntry("B", 2, 0, 1)};
  EXPECT_TRUE(gpu::applyVisibleDeviceFilter(devices, "").empty());
  const std::vector<gpu::Device> swapped = gpu::applyVisibleDeviceFilter(devices, "1,0");
  ASSERT_EQ(swapped.size(), 2U);
  EXPECT_EQ(swapped[0].name, "B");
  EXPECT_EQ(swapped[1].name, "A");
  EXPECT_EQ(expectRaise([&] { gpu::applyVisibleDeviceFilter(devices, "5"); }, "index < devices.size()"), "5 5 2");
}

TEST(DeviceRulesTest, GpuTestFollowsTheRecordsSource) {
  gpu::Device opencl_gpu = openClEntry("gfx", 0, 0, 1);
  gpu::Device opencl_gpu_default = opencl_gpu;
  opencl_gpu_default.device_type = 4 | 1;  // GPU and default bits
  gpu::Device opencl_cpu = opencl_gpu;
  opencl_cpu.device_type = 2;
  gpu::Device nameless;
  nameless.device_type = 4;
  struct Row {
    gpu::Device device;
    bool expected;
    const char* what;
  };
  std::vector<Row> rows = {{cudaEntry("c", 0, 0, 0), true, "CUDA"},
                           {opencl_gpu, true, "OpenCL GPU"},
                           {opencl_gpu_default, true, "OpenCL GPU with the default bit"},
                           {opencl_cpu, false, "OpenCL CPU"},
                           {nameless, false, "no identity"}};
  for (std::uint64_t vk_type = 0; vk_type <= 4; ++vk_type) {
    gpu::Device vulkan = vulkanEntry("v", 0, 0, 0);
    vulkan.device_type = vk_type;
    rows.push_back({vulkan, vk_type >= 1 && vk_type <= 3, "Vulkan type"});
  }
  for (const Row& row : rows) {
    EXPECT_EQ(row.device.isGpu(), row.expected) << row.what << " " << row.device.device_type;
  }
}

TEST(DeviceRulesTest, DefaultMaskAndVendors) {
  gpu::Device amd = openClEntry("gfx1100", 3, 0, 1);
  amd.vendor_id = avk2::kVendorIdAmd;
  gpu::Device amd_integrated = amd;
  amd_integrated.host_unified_memory = true;
  gpu::Device apple = openClEntry("M2", 0, 0, 2);
  apple.vendor = "Apple";
  gpu::Device intel = openClEntry("Arc", 0, 0, 3);
  intel.vendor_id = avk2::kVendorIdIntel;
  gpu::Device amd_cpu = amd;
  amd_cpu.device_type = 2;
  gpu::Device vulkan_nvidia = vulkanEntry("RTX", 1, 0, 0);
  vulkan_nvidia.vendor = "Nvidia Corporation";
  vulkan_nvidia.vendor_id = avk2::kVendorIdNvidia;
  gpu::Device vulkan_software = vulkanEntry("llvmpipe", 0, 0, 1);
  vulkan_software.device_type = 4;
  vulkan_software.vendor_id = avk2::kVendorIdMesa;
  vulkan_software.vendor = "Mesa";

  EXPECT_TRUE(amd.isAmd());
  EXPECT_TRUE(apple.isApple());
  EXPECT_TRUE(vulkan_software.isMesa());
  gpu::Device by_text = intel;
  by_text.vendor_id = 0;
  by_text.vendor = "NVIDIA Corporation";
  EXPECT_TRUE(by_text.isNvidia());
  by_text.vendor = "Advanced Micro Devices, Inc.";
  EXPECT_TRUE(by_text.isAmd());
  by_text.vendor = "Mesa/X.org";
  EXPECT_TRUE(by_text.isMesa());
  EXPECT_FALSE(intel.isAmd() || intel.isNvidia() || intel.isApple() || intel.isMesa());

  const std::vector<gpu::Device> devices = {amd,      amd_integrated, cudaEntry("RTX", 1, 0, 0), apple, intel,
                                            amd_cpu,  vulkan_nvidia,  vulkan_software};
  // A discrete GPU known only to Vulkan counts as a GPU; a software device does not.
  EXPECT_EQ(gpu::defaultDeviceMask(devices), 0b01001101U);

  std::vector<gpu::Device> many(40, cudaEntry("RTX", 1, 0, 0));
  EXPECT_EQ(gpu::defaultDeviceMask(many), 0xFFFFFFFFU);
}

TEST(DeviceRulesTest, FreeMemoryEstimateWithoutAQueryableApi) {
  gpu::Device nameless;
  nameless.memory_size = kEightGiB;
  EXPECT_EQ(nameless.freeMemory(), 6871947674ULL);
  EXPECT_FALSE(nameless.supportsFreeMemoryQuery());
  EXPECT_FALSE(nameless.printInfo());

  // An OpenCL device of a vendor other than AMD has no free-memory query.
  const std::vector<ocl::OpenCLDeviceRecord> opencl_devices = halvestra::testing::openCLDevices();
  if (opencl_devices.empty()) {
    GTEST_SKIP() << "no OpenCL device";
  }
  gpu::Device opencl = openClEntry("pocl", 0, 0, 0);
  opencl.device_id_opencl = opencl_devices.front().id;
  opencl.vendor_id = opencl_devices.front().vendor_id;
  opencl.memory_size = kEightGiB;
  ASSERT_NE(opencl.vendor_id, avk2::kVendorIdAmd);
  EXPECT_EQ(opencl.freeMemory(), 6871947674ULL);
  EXPECT_FALSE(opencl.supportsFreeMemoryQuery());
}

TEST(DeviceSelectionTest, EmptyMaskEnumeratesNothing) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(gpu::selectDevices(0, false).empty());
  EXPECT_TRUE(gpu::selectVulkanDevices(0, false).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

class DeviceInventoryOnVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    [[maybe_unused]] std::uint64_t index = 0;
    HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  }

  // Enumerates quietly and returns the summary line and the devices.
  static std::pair<std::string, std::vector<gpu::Device>> enumerate() {
    ::testing::internal::CaptureStdout();
    std::vector<gpu::Device> devices = gpu::enumAllDevices(true, true, true);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::size_t found = printed.find("Found ");
    return {found == std::string::npos ? printed : printed.substr(found), std::move(devices)};
  }
};

TEST_F(DeviceInventoryOnVulkanTest, SummaryLineAndMergedList) {
  const auto [line, devices] = enumerate();
  const std::regex summary(
      "Found ([0-9]+) GPUs in [0-9.e+-]+ sec \\(CUDA: [0-9.e+-]+ sec, OpenCL: [0-9.e+-]+ sec, Vulkan: [0-9.e+-]+ "
      "sec\\)\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, summary)) << line;
  EXPECT_EQ(match[1].str(), std::to_string(devices.size()));

  const std::size_t opencl_devices = halvestra::testing::openCLDevices().size();
  std::size_t vulkan = 0;
  std::size_t opencl = 0;
  for (const gpu::Device& device : devices) {
    vulkan += device.supports_vulkan ? 1 : 0;
    opencl += device.supports_opencl ? 1 : 0;
    EXPECT_FALSE(device.supports_cuda) << "no CUDA driver here";
  }
  EXPECT_GE(vulkan, 1U);
  EXPECT_EQ(opencl, opencl_devices);
  const auto software = std::find_if(devices.begin(), devices.end(), [](const gpu::Device& d) { return d.isMesa(); });
  ASSERT_NE(software, devices.end());
  EXPECT_TRUE(software->supports_vulkan);
  EXPECT_EQ(software->vendor, "Mesa");

  // Only the Vulkan-capable devices, in inventory order; the mask counts inventory positions.
  ::testing::internal::CaptureStdout();
  const std::vector<gpu::Device> vulkan_devices = gpu::selectVulkanDevices(0xFFFFFFFFU, true);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(vulkan_devices.size(), vulkan);

  // Chosen devices are printed through their first API when it is not quiet.
  ::testing::internal::CaptureStdout();
  const std::uint32_t software_bit = 1U << static_cast<unsigned>(software - devices.begin());
  const std::vector<gpu::Device> chosen = gpu::selectDevices(software_bit, true, true, false);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(chosen.size(), 1U);
  EXPECT_EQ(chosen.front().name, software->name);
  EXPECT_NE(printed.find("Using device: " + software->name), std::string::npos) << printed;
}

TEST_F(DeviceInventoryOnVulkanTest, VisibleDevicesVariable) {
  const auto all = enumerate().second;
  {
    ScopedEnvironment visible("GPGPU_VISIBLE_DEVICES", "");
    const auto [line, devices] = enumerate();
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(line.rfind("Found 0 GPUs in ", 0), 0U) << line;
  }
  if (all.size() >= 2) {
    ScopedEnvironment visible("GPGPU_VISIBLE_DEVICES", "1,0");
    const auto devices = enumerate().second;
    ASSERT_EQ(devices.size(), 2U);
    EXPECT_EQ(devices[0].name, all[1].name);
    EXPECT_EQ(devices[1].name, all[0].name);
  }
}

}  // namespace

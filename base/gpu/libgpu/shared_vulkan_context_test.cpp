#include "base/gpu/libgpu/shared_vulkan_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/vulkan_test_support.h"
#include "base/testing/failure_text.h"
#include "base/testing/fresh_process.h"
#include "base/testing/scoped_environment.h"

namespace {

using halvestra::testing::ChildChecks;
using halvestra::testing::ScopedEnvironment;
using halvestra::testing::thrownText;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(SharedVulkanContextTest, DeviceVariableIsDigitsOnly) {
  {
    ScopedEnvironment unset("HALVESTRA_VK_DEVICE", nullptr);
    EXPECT_EQ(gpu::requestedVulkanDeviceFromEnvironment(), std::nullopt);
  }
  struct Row {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  for (const Row row : {Row{"", std::nullopt}, Row{"0", 0}, Row{"12", 12}, Row{"007", 7},
                        Row{"18446744073709551615", 18446744073709551615ULL}}) {
    ScopedEnvironment device("HALVESTRA_VK_DEVICE", row.value);
    EXPECT_EQ(gpu::requestedVulkanDeviceFromEnvironment(), row.expected) << row.value;
  }
  for (const char* refused : {"1x", "abc", " ", "-1", "+1", " 1", "1 ", "18446744073709551616"}) {
    ScopedEnvironment device("HALVESTRA_VK_DEVICE", refused);
    EXPECT_EQ(thrownText<std::runtime_error>([] { gpu::requestedVulkanDeviceFromEnvironment(); }),
              "HALVESTRA_VK_DEVICE must be an unsigned Vulkan device id")
        << refused;
    // Refused before any device is looked at.
    EXPECT_EQ(thrownText<std::runtime_error>([] { gpu::acquireSharedVulkanContext(); }),
              "HALVESTRA_VK_DEVICE must be an unsigned Vulkan device id")
        << refused;
  }
}

TEST(SharedVulkanContextTest, UnmatchedWorkerReleaseOnlyReports) {
  std::thread([] {
    ::testing::internal::CaptureStderr();
    gpu::releaseVulkanWorkerContext(5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "invalid Vulkan worker-context release for device 5\n");
    EXPECT_FALSE(gpu::Context::hasActiveContext());
  }).join();
  std::recursive_mutex* other_thread_mutex = nullptr;
  std::thread([&] { other_thread_mutex = &gpu::currentVulkanContextMutex(); }).join();
  EXPECT_EQ(&gpu::currentVulkanContextMutex(), other_thread_mutex);
}

// The refusal needs a process in which no shared context exists yet.
TEST(SharedVulkanContextOnVulkanTest, SoftwareDevicesAreRefusedByDefault) {
  [[maybe_unused]] std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([](ChildChecks& checks) {
    unsetenv("HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE");
    unsetenv("HALVESTRA_VK_DEVICE");
    ::testing::internal::CaptureStdout();
    const std::string automatic = thrownText<std::runtime_error>([] { gpu::acquireSharedVulkanContext(); });
    const std::string requested = thrownText<std::runtime_error>([] { gpu::acquireSharedVulkanContext(0); });
    const std::string worker = thrownText<std::runtime_error>([] { gpu::VulkanWorkerContextScope scope(0); });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    checks.expect(automatic == "No hardware Vulkan device matched request first hardware Vulkan device", automatic);
    checks.expect(requested == "No hardware Vulkan device matched request 0", requested);
    checks.expect(worker == "No hardware Vulkan device matched request 0", worker);
    checks.expect(printed.find("[vulkan-context]") == std::string::npos, "nothing selected: " + printed);
    checks.expect(!gpu::Context::hasActiveContext(), "no context left active");
  });
}

TEST(SharedVulkanContextOnVulkanTest, RacingThreadsShareOneContext) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  HALVESTRA_EXPECT_IN_FRESH_PROCESS([index](ChildChecks& checks) {
    unsetenv("HALVESTRA_VK_DEVICE");
    ::testing::internal::CaptureStdout();
    std::barrier start(2);
    gpu::SharedVulkanContext* got[2] = {nullptr, nullptr};
    std::recursive_mutex* mutexes[2] = {nullptr, nullptr};
    bool active[2] = {false, false};
    const auto request = [&](int slot) {
      start.arrive_and_wait();
      got[slot] = gpu::acquireSharedVulkanContext();
      active[slot] = gpu::Context().data() == got[slot]->context->data();
      mutexes[slot] = &gpu::currentVulkanContextMutex();
    };
    std::thread first(request, 0);
    std::thread second(request, 1);
    first.join();
    second.join();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    checks.expect(got[0] != nullptr && got[0] == got[1], "one record for both threads");
    checks.expect(active[0] && active[1], "active on both threads");
    checks.expect(mutexes[0] == mutexes[1], "one process-wide mutex");
    checks.expect(occurrences(printed, "[vulkan-context]") == 1, "one selection line: " + printed);
    const std::string line = "[vulkan-context] selected_device_id=" + std::to_string(index) + " name=\"" +
                             got[0]->device_name + "\" pci_bus=";
    checks.expect(printed.find(line) != std::string::npos, "selection line: " + printed);
    checks.expect(printed.find(" requested_device_id=auto_first_hardware\n") != std::string::npos,
                  "automatic request: " + printed);
    checks.expect(got[0]->device_id == index, "the software device");

    // The device is fixed from now on.
    checks.expect(gpu::acquireSharedVulkanContext() == got[0], "same record without a request");
    checks.expect(gpu::acquireSharedVulkanContext(index) == got[0], "same record for its own device");
    const std::string other = std::to_string(index + 1);
    checks.expect(thrownText<std::runtime_error>([&] { gpu::acquireSharedVulkanContext(index + 1); }) ==
                      "Vulkan device cannot change after shared context creation: active=" + std::to_string(index) +
                          " requested=" + other,
                  "another device is refused");
    checks.expect(gpu::Context().data() == got[0]->context->data(), "active on the main thread");
  });
}

TEST(SharedVulkanContextOnVulkanTest, WorkerThreadsOwnTheirContext) {
  std::uint64_t index = 0;
  HALVESTRA_REQUIRE_VULKAN_DEVICE(index);
  ScopedEnvironment guards("HALVESTRA_VK_GUARDS", "1");
  std::recursive_mutex* process_mutex = &gpu::currentVulkanContextMutex();
  std::thread([&] {
    ::testing::internal::CaptureStdout();
    {
      gpu::VulkanWorkerContextScope outer(index);
      gpu::SharedVulkanContext* worker = gpu::acquireSharedVulkanContext();
      EXPECT_EQ(worker->device_id, index);
      EXPECT_TRUE(worker->context->isMemoryGuardsEnabled());
      EXPECT_EQ(gpu::Context().data(), worker->context->data());
      std::recursive_mutex* own_mutex = &gpu::currentVulkanContextMutex();
      EXPECT_NE(own_mutex, process_mutex);
      EXPECT_EQ(thrownText<std::runtime_error>([&] { gpu::acquireSharedVulkanContext(index + 1); }),
                "Vulkan worker device cannot change: active=" + std::to_string(index) +
                    " requested=" + std::to_string(index + 1));
      EXPECT_EQ(thrownText<std::runtime_error>([&] { gpu::VulkanWorkerContextScope other(index + 1); }),
                "Vulkan worker thread cannot switch devices: active=" + std::to_string(index) +
                    " requested=" + std::to_string(index + 1));
      {
        gpu::VulkanWorkerContextScope inner(index);
        EXPECT_EQ(gpu::acquireSharedVulkanContext(index), worker);
      }
      // The inner close keeps the worker context.
      EXPECT_EQ(gpu::acquireSharedVulkanContext(), worker);
      EXPECT_EQ(&gpu::currentVulkanContextMutex(), own_mutex);
    }
    EXPECT_FALSE(gpu::Context::hasActiveContext());
    EXPECT_EQ(&gpu::currentVulkanContextMutex(), process_mutex);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(printed, "[vulkan-context]"), 1U) << printed;
    EXPECT_NE(printed.find(" requested_device_id=" + std::to_string(index) + "\n"), std::string::npos) << printed;
  }).join();
}

}  // namespace

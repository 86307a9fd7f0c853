#pragma once

// Per-thread counters of device-buffer allocations. A tracking scope makes a fresh state the
// thread's active tracker for one back end; buffers allocated while it is active keep it and count
// their release against it on whatever thread that happens.
//
//   gpu::profiling::DeviceBufferAllocationTrackingScope scope(gpu::Context::TypeVulkan);
//   ... allocate and release buffers ...
//   const auto stats = scope.stats();   // current, peak, allocations

#include <atomic>
#include <cstdint>
#include <memory>

namespace gpu::profiling {

struct DeviceBufferAllocationTrackingState {
  explicit DeviceBufferAllocationTrackingState(std::int32_t tracked_backend) : backend(tracked_backend) {}

  void recordAllocation(std::uint64_t bytes);
  void recordDeallocation(std::uint64_t bytes);
  void invalidate() { valid.store(false); }

  std::int32_t backend = 0;                     // context type tracked: 2 CUDA, 3 Vulkan
  std::atomic<std::uint64_t> current_bytes{0};  // allocated and not yet released
  std::atomic<std::uint64_t> peak_bytes{0};     // highest current_bytes seen
  std::atomic<std::uint64_t> allocations{0};    // recorded allocations
  std::atomic<std::uint64_t> events{0};         // trace line counter
  std::atomic<bool> valid{true};                // false once the counters are no longer exact
};

struct DeviceBufferAllocationStats {
  bool valid = false;              // the counters are exact
  std::uint64_t current_bytes = 0;  // allocated and not yet released
  std::uint64_t peak_bytes = 0;     // highest current value
  std::uint64_t allocations = 0;    // recorded allocations
};

class DeviceBufferAllocationTrackingScope {
 public:
  explicit DeviceBufferAllocationTrackingScope(std::int32_t backend);
  DeviceBufferAllocationTrackingScope(const DeviceBufferAllocationTrackingScope&) = delete;
  DeviceBufferAllocationTrackingScope& operator=(const DeviceBufferAllocationTrackingScope&) = delete;
  ~DeviceBufferAllocationTrackingScope();

  DeviceBufferAllocationStats stats() const;

 private:
  std::shared_ptr<DeviceBufferAllocationTrackingState> state;
  std::shared_ptr<DeviceBufferAllocationTrackingState> previous;
};

// Device allocations (buffers and images, any back end) made on the calling thread since it started.
// Unlike the tracking scopes it always counts and never resets, so a piece of code measures what one
// stretch of its own work allocated as the difference of two readings.
std::uint64_t threadDeviceAllocationCount();
// Adds one to the calling thread's count; called by every successful device allocation.
void recordThreadDeviceAllocation();

// The calling thread's active tracker when it tracks the back end, else empty.
std::shared_ptr<DeviceBufferAllocationTrackingState> currentDeviceBufferAllocationTracker(std::int32_t backend);
DeviceBufferAllocationStats currentDeviceBufferAllocationStats(std::int32_t backend);

}  // namespace gpu::profiling

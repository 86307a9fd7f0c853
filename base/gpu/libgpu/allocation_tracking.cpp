#include "base/gpu/libgpu/allocation_tracking.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace gpu::profiling {

namespace {

thread_local std::shared_ptr<DeviceBufferAllocationTrackingState> active_tracker;
thread_local std::uint64_t thread_device_allocations = 0;

bool traceEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("HALVESTRA_DEVICE_BUFFER_ALLOCATION_TRACE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void trace(DeviceBufferAllocationTrackingState& state, const char* operation, std::uint64_t bytes,
           std::uint64_t current, std::uint64_t peak) {
  if (!traceEnabled()) {
    return;
  }
  const std::uint64_t event = state.events.fetch_add(1) + 1;
  std::fprintf(stderr,
               "device_buffer_allocation event=%llu operation=%s bytes=%llu current_bytes=%llu peak_bytes=%llu "
               "backend=%d\n",
               static_cast<unsigned long long>(event), operation, static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(current), static_cast<unsigned long long>(peak), state.backend);
  std::fflush(stderr);
}

DeviceBufferAllocationStats snapshot(const DeviceBufferAllocationTrackingState& state) {
  DeviceBufferAllocationStats stats;
  stats.valid = state.valid.load();
  stats.current_bytes = state.current_bytes.load();
  stats.peak_bytes = state.peak_bytes.load();
  stats.allocations = state.allocations.load();
  return stats;
}

}  // namespace

void DeviceBufferAllocationTrackingState::recordAllocation(std::uint64_t bytes) {
  std::uint64_t current = current_bytes.load();
  std::uint64_t next = 0;
  do {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - current) {
      valid.store(false);
      return;
    }
    next = current + bytes;
  } while (!current_bytes.compare_exchange_weak(current, next));
  std::uint64_t peak = peak_bytes.load();
  while (peak < next && !peak_bytes.compare_exchange_weak(peak, next)) {
  }
  allocations.fetch_add(1);
  trace(*this, "allocate", bytes, next, std::max(peak, next));
}

void DeviceBufferAllocationTrackingState::recordDeallocation(std::uint64_t bytes) {
  std::uint64_t current = current_bytes.load();
  std::uint64_t next = 0;
  do {
    if (bytes > current) {
      valid.store(false);
      return;
    }
    next = current - bytes;
  } while (!current_bytes.compare_exchange_weak(current, next));
  trace(*this, "deallocate", bytes, next, peak_bytes.load());
}

DeviceBufferAllocationTrackingScope::DeviceBufferAllocationTrackingScope(std::int32_t backend)
    : state(std::make_shared<DeviceBufferAllocationTrackingState>(backend)), previous(active_tracker) {
  active_tracker = state;
}

DeviceBufferAllocationTrackingScope::~DeviceBufferAllocationTrackingScope() {
  if (active_tracker == state) {
    active_tracker = previous;
  } else {
    state->invalidate();
  }
  state.reset();
  previous.reset();
}

DeviceBufferAllocationStats DeviceBufferAllocationTrackingScope::stats() const { return snapshot(*state); }

std::uint64_t threadDeviceAllocationCount() { return thread_device_allocations; }

void recordThreadDeviceAllocation() { ++thread_device_allocations; }

std::shared_ptr<DeviceBufferAllocationTrackingState> currentDeviceBufferAllocationTracker(std::int32_t backend) {
  if (active_tracker && active_tracker->backend == backend) {
    return active_tracker;
  }
  return {};
}

DeviceBufferAllocationStats currentDeviceBufferAllocationStats(std::int32_t backend) {
  const auto tracker = currentDeviceBufferAllocationTracker(backend);
  return tracker ? snapshot(*tracker) : DeviceBufferAllocationStats{};
}

}  // namespace gpu::profiling

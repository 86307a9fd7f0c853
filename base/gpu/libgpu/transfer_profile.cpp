#include "base/gpu/libgpu/transfer_profile.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gpu::profiling {

namespace {

constexpr const char* kBackendNames[kTransferBackendSlots] = {"unknown", "cuda", "opencl", "vulkan"};
constexpr const char* kResourceNames[kTransferResources] = {"buffer", "image", "staging_buffer"};
constexpr const char* kOperationNames[kTransferOperations] = {
    "alloc",          "host_to_device", "device_to_host",  "device_to_device", "host_to_dev_2d",
    "dev_to_host_2d", "buffer_to_image", "host_to_image", "image_to_host"};

int backendSlot(int context_type) {
  switch (context_type) {
    case 2:
      return 1;  // CUDA
    case 1:
      return 2;  // OpenCL
    case 3:
      return 3;  // Vulkan
    default:
      return 0;
  }
}

__attribute__((format(printf, 2, 3))) void appendFormat(std::string& out, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written > 0) {
    out.append(buffer, static_cast<std::size_t>(written) < sizeof(buffer) ? static_cast<std::size_t>(written)
                                                                           : sizeof(buffer) - 1);
  }
}

constexpr double kMiB = 1048576.0;

}  // namespace

GpuTransferProfile& processTransferProfile() {
  static GpuTransferProfile* const profile = [] {
    static GpuTransferProfile table;
    table.print_at_exit_ = true;
    return &table;
  }();
  return *profile;
}

GpuTransferProfile::~GpuTransferProfile() {
  if (!print_at_exit_) {
    return;
  }
  try {
    const std::string text = report();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // The report never throws out of the exit sequence.
  }
}

void GpuTransferProfile::record(int context_type, int resource, int operation, std::uint64_t bytes) noexcept {
  if (resource < 0 || resource >= kTransferResources || operation < 0 || operation >= kTransferOperations) {
    return;
  }
  Cell& cell = cells_[static_cast<std::size_t>(backendSlot(context_type))][static_cast<std::size_t>(resource)]
                     [static_cast<std::size_t>(operation)];
  cell.calls.fetch_add(1, std::memory_order_relaxed);
  cell.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::string GpuTransferProfile::report() const {
  std::string out = "\n=== HALVESTRA_GPU_TRANSFER_PROFILE ===\n";
  unsigned long long grand_calls = 0;
  unsigned long long grand_bytes = 0;
  for (int slot = 0; slot < kTransferBackendSlots; ++slot) {
    const auto& backend = cells_[static_cast<std::size_t>(slot)];
    unsigned long long calls = 0;
    unsigned long long bytes = 0;
    for (const auto& resource : backend) {
      for (const Cell& cell : resource) {
        calls += cell.calls.load(std::memory_order_relaxed);
        bytes += cell.bytes.load(std::memory_order_relaxed);
      }
    }
    if (calls == 0) {
      continue;
    }
    grand_calls += calls;
    grand_bytes += bytes;
    appendFormat(out, "backend=%s total_calls=%llu total_bytes=%llu total_mib=%.3f\n", kBackendNames[slot], calls,
                 bytes, static_cast<double>(bytes) / kMiB);
    for (int resource = 0; resource < kTransferResources; ++resource) {
      for (int operation = 0; operation < kTransferOperations; ++operation) {
        const Cell& cell = backend[static_cast<std::size_t>(resource)][static_cast<std::size_t>(operation)];
        const unsigned long long cell_calls = cell.calls.load(std::memory_order_relaxed);
        if (cell_calls == 0) {
          continue;
        }
        const unsigned long long cell_bytes = cell.bytes.load(std::memory_order_relaxed);
        appendFormat(out, "  resource=%-14s op=%-16s calls=%llu bytes=%llu mib=%.3f avg_bytes=%.1f\n",
                     kResourceNames[resource], kOperationNames[operation], cell_calls, cell_bytes,
                     static_cast<double>(cell_bytes) / kMiB,
                     static_cast<double>(cell_bytes) / static_cast<double>(cell_calls));
      }
    }
  }
  appendFormat(out, "grand_total_calls=%llu grand_total_bytes=%llu grand_total_mib=%.3f\n", grand_calls,
               grand_bytes, static_cast<double>(grand_bytes) / kMiB);
  out += "=== END HALVESTRA_GPU_TRANSFER_PROFILE ===\n\n";
  return out;
}

bool isTransferProfileEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("HALVESTRA_GPU_TRANSFER_PROFILE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void recordTransfer(int context_type, int resource, int operation, std::uint64_t bytes) {
  if (!isTransferProfileEnabled()) {
    return;
  }
  processTransferProfile().record(context_type, resource, operation, bytes);
}

}  // namespace gpu::profiling

#include "base/gpu/libgpu/shared_device_buffer.h"

#include <cuda_runtime_api.h>

#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/reference_count.h"
#include "base/gpu/libgpu/transfer_profile.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine.h"

namespace gpu {

namespace {

constexpr std::size_t kGuardWords = GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES / sizeof(std::uint32_t);

std::size_t checkedAdd(std::size_t lhs, std::size_t rhs) {
  RASSERT(rhs <= std::numeric_limits<size_t>::max() - lhs, 0x6edd2e5e93998d2eULL, lhs, rhs);
  return lhs + rhs;
}

using detail::decrementCount;
using detail::incrementCount;

[[noreturn]] void noContext(int line) { raiseFailure("shared_device_buffer", line, "No GPU context"); }

const char* backendName(std::int32_t type) {
  if (type == Context::TypeCUDA) {
    return "CUDA";
  }
  RASSERT(type == Context::TypeVulkan, 0xf91eeb126e87fa16ULL, type);
  return "Vulkan";
}

}  // namespace

const std::uint32_t* magicGuardPattern() {
  static const std::array<std::uint32_t, kGuardWords> pattern = [] {
    std::array<std::uint32_t, kGuardWords> words{};
    words.fill(GPU_BUFFER_MAGIC_GUARD_WORD);
    return words;
  }();
  return pattern.data();
}

shared_device_buffer::shared_device_buffer(const shared_device_buffer& other, std::size_t offset) {
  RASSERT(offset <= other.size_, 0xa2d66015c0ad1debULL, offset, other.size_);
  RASSERT(other.offset_ <= std::numeric_limits<size_t>::max() - offset, 0x9cbc1d0869ac29c6ULL);
  count_ = other.count_;
  handle_ = other.handle_;
  type_ = other.type_;
  size_ = other.size_ - offset;
  offset_ = other.offset_ + offset;
  if (type_ == Context::TypeVulkan) {
    RASSERT(type_ != Context::TypeVulkan || offset_ % gpu::kStorageBufferSubviewAlignmentBytes == 0U,
            0x5bf089a93131cecULL, offset_, gpu::kStorageBufferSubviewAlignmentBytes);
  }
  nbytes_guard_prefix_ = other.nbytes_guard_prefix_;
  nbytes_guard_suffix_ = other.nbytes_guard_suffix_;
  allocated_bytes_ = other.allocated_bytes_;
  tracker_ = other.tracker_;
  if (count_ != nullptr) {
    incrementCount(count_);
  }
}

shared_device_buffer& shared_device_buffer::operator=(const shared_device_buffer& other) {
  if (this == &other) {
    return *this;
  }
  decref();
  count_ = other.count_;
  handle_ = other.handle_;
  type_ = other.type_;
  size_ = other.size_;
  offset_ = other.offset_;
  nbytes_guard_prefix_ = other.nbytes_guard_prefix_;
  nbytes_guard_suffix_ = other.nbytes_guard_suffix_;
  allocated_bytes_ = other.allocated_bytes_;
  tracker_ = other.tracker_;
  if (count_ != nullptr) {
    incrementCount(count_);
  }
  return *this;
}

shared_device_buffer::~shared_device_buffer() {
  try {
    decref();
  } catch (...) {
    reportCleanupError("buffer_destructor");
  }
}

void shared_device_buffer::swap(shared_device_buffer& other) noexcept {
  std::swap(count_, other.count_);
  std::swap(handle_, other.handle_);
  std::swap(type_, other.type_);
  std::swap(size_, other.size_);
  std::swap(offset_, other.offset_);
  std::swap(nbytes_guard_prefix_, other.nbytes_guard_prefix_);
  std::swap(nbytes_guard_suffix_, other.nbytes_guard_suffix_);
  std::swap(allocated_bytes_, other.allocated_bytes_);
  std::swap(tracker_, other.tracker_);
}

void shared_device_buffer::clear() noexcept {
  count_ = nullptr;
  handle_ = nullptr;
  type_ = Context::TypeNone;
  size_ = 0;
  offset_ = 0;
  nbytes_guard_prefix_ = 0;
  nbytes_guard_suffix_ = 0;
  allocated_bytes_ = 0;
  tracker_.reset();
}

void shared_device_buffer::decref() {
  if (count_ == nullptr) {
    return;
  }
  if (decrementCount(count_) != 0) {
    // Other views hold the allocation, and the last of them may be freeing it on another thread
    // right now: this view lets go without touching it (nor its engine or its guards).
    clear();
    return;
  }
  releaseAllocation();
}

void shared_device_buffer::releaseAllocation() {
  std::exception_ptr pending;
  // A Vulkan buffer is checked, waited for and released through the engine that made it, under its
  // operation lock: the last view may go on any thread, while another thread launches on the engine.
  std::shared_ptr<avk2::VulkanEngine> engine;
  if (type_ == Context::TypeVulkan && handle_ != nullptr) {
    engine = vkbuffer()->engine();
  }
  {
    std::unique_lock<std::recursive_mutex> operations;
    if (engine) {
      operations = engine->lockOperations();
    }
    // Launches are waited for until the engine has retired, also after its one-shot clean-up wait;
    // guards are checked only while the engine is in its normal state.
    const bool engine_live = engine && !engine->isRetired();
    const bool engine_usable = engine_live && !engine->isCleanupWaitDone() && !engine->isFailed();

    const Context context;
    bool check = false;
    if (context.type() != Context::TypeNone || type_ == Context::TypeCUDA) {
      check = type_ != Context::TypeVulkan || engine_usable;
    }
    if (check) {
      try {
        checkMagicGuardsThrough(engine.get(), "decref");
      } catch (...) {
        pending = std::current_exception();
        reportCleanupError("buffer_guard_release");
        if (engine) {
          engine->cleanupWaitIdle();
        }
      }
    }

    if (type_ == Context::TypeCUDA) {
      cuda::reportError(cudaFree(handle_), __LINE__, "");
    } else if (type_ == Context::TypeVulkan) {
      if (engine_live) {
        try {
          engine->waitLaunchesUsingBuffer(vkbuffer());
        } catch (...) {
          if (!pending) {
            pending = std::current_exception();
          }
          reportCleanupError("buffer_release_wait");
          engine->cleanupWaitIdle();
        }
      }
      delete vkbuffer();
    } else {
      noContext(__LINE__);
    }
  }
  // The engine may be the last owner of itself here: it goes after its lock.
  engine.reset();

  delete count_;
  if (tracker_) {
    tracker_->recordDeallocation(allocated_bytes_);
  }
  clear();
  if (pending) {
    std::rethrow_exception(pending);
  }
}

avk2::VulkanEngine& shared_device_buffer::activeEngine(const Context& context) const {
  avk2::VulkanEngine* const engine = context.vk().get();
  RASSERT(vkbuffer()->isFrom(engine), 0x9d2a6e3b0f7c4a18ULL,
          "the Vulkan buffer belongs to another engine than the active context's");
  return *engine;
}

void* shared_device_buffer::cuptr() const {
  if (type_ == Context::TypeVulkan) {
    throw gpu_exception("GPU buffer type mismatch");
  }
  return static_cast<char*>(handle_) + offset_;
}

std::size_t shared_device_buffer::vkoffset() const {
  if (type_ != Context::TypeVulkan) {
    throw gpu_exception("GPU buffer type mismatch");
  }
  return offset_;
}

void shared_device_buffer::resize(std::size_t nbytes) {
  if (nbytes == size_) {
    return;
  }
  decref();
  if (nbytes == 0) {
    return;
  }
  const Context context;
  const std::int32_t context_type = context.type();
  if (context_type != Context::TypeCUDA && context_type != Context::TypeVulkan) {
    noContext(__LINE__);
  }
  try {
    if (context.isMemoryGuardsEnabled()) {
      const std::size_t guard =
          nbytes <= GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES ? GPU_BUFFER_SMALL_MAGIC_GUARD_NBYTES : GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES;
      nbytes_guard_prefix_ = guard;
      nbytes_guard_suffix_ = guard;
      if (context_type == Context::TypeVulkan) {
        RASSERT(nbytes_guard_prefix_ % context.vk()->device().min_storage_buffer_offset_alignment == 0,
                0xa7dc31eb84671eaULL);
      }
    } else {
      nbytes_guard_prefix_ = 0;
      nbytes_guard_suffix_ = 0;
    }
    const std::size_t total = checkedAdd(checkedAdd(nbytes_guard_prefix_, nbytes), nbytes_guard_suffix_);
    if (context_type == Context::TypeCUDA) {
      void* pointer = nullptr;
      cuda::reportError(cudaMalloc(&pointer, total), __LINE__, "");
      handle_ = pointer;
    } else {
      handle_ = context.vk()->createBuffer(total).release();
    }
    count_ = new std::uint64_t(1);
    type_ = context_type;
    size_ = nbytes;
    offset_ = nbytes_guard_prefix_;
    allocated_bytes_ = total;
  } catch (...) {
    clear();
    throw;
  }
  profiling::recordThreadDeviceAllocation();
  tracker_ = profiling::currentDeviceBufferAllocationTracker(context_type);
  if (tracker_) {
    tracker_->recordAllocation(allocated_bytes_);
  }
  profiling::recordTransfer(context_type, profiling::kResourceBuffer, profiling::kOperationAlloc, nbytes);
  writeMagicGuards();
}

void shared_device_buffer::grow(std::size_t nbytes, float reserveMultiplier) {
  if (size_ >= nbytes) {
    return;
  }
  RASSERT(std::isfinite(reserveMultiplier) && reserveMultiplier >= 1.0f, 0x8983783903785361ULL, reserveMultiplier);
  const long double reserved = static_cast<long double>(nbytes) * static_cast<long double>(reserveMultiplier);
  RASSERT(reserved <= static_cast<long double>(std::numeric_limits<size_t>::max()), 0x446ae58a650eaa3fULL);
  resize(std::max(nbytes, static_cast<std::size_t>(reserved)));
}

void shared_device_buffer::write(const void* data, std::size_t size) {
  if (size == 0) {
    return;
  }
  RASSERT(size <= size_, 0x3f139ba6a19ff10fULL, size, size_);
  writeAllocationRegion(data, offset_, size);
}

void shared_device_buffer::read(void* data, std::size_t size, std::ptrdiff_t offset) const {
  if (size == 0) {
    return;
  }
  RASSERT(offset >= 0, 0x71cda723c7387bf5ULL, offset);
  const auto relative_offset = static_cast<std::size_t>(offset);
  RASSERT(relative_offset <= size_ && size <= size_ - relative_offset, 0x509667d0395ca4edULL, relative_offset, size,
          size_);
  RASSERT(offset_ <= std::numeric_limits<size_t>::max() - relative_offset, 0xe22733e4f8ffe11ULL);
  readAllocationRegion(data, offset_ + relative_offset, size);
}

void shared_device_buffer::checkRegion(const void* data, std::size_t allocation_offset, std::size_t size) const {
  RASSERT(data != nullptr, 0x951604e24f990aecULL);
  RASSERT(offset_ <= std::numeric_limits<size_t>::max() - size_, 0x265729f86c78123fULL);
  const std::size_t payload_end = offset_ + size_;
  RASSERT(payload_end <= std::numeric_limits<size_t>::max() - nbytes_guard_suffix_, 0x137eba2368da35c5ULL);
  const std::size_t allocation_end = payload_end + nbytes_guard_suffix_;
  RASSERT(allocation_offset <= allocation_end && size <= allocation_end - allocation_offset, 0x2df25daa64932703ULL,
          allocation_offset, size, allocation_end);
}

void shared_device_buffer::readAllocationRegion(void* data, std::size_t allocation_offset, std::size_t size) const {
  readRegionThrough(nullptr, data, allocation_offset, size);
}

void shared_device_buffer::readRegionThrough(avk2::VulkanEngine* engine, void* data, std::size_t allocation_offset,
                                             std::size_t size) const {
  if (size == 0) {
    return;
  }
  checkRegion(data, allocation_offset, size);
  profiling::recordTransfer(type_, profiling::kResourceBuffer, profiling::kOperationDeviceToHost, size);
  if (type_ == Context::TypeCUDA) {
    cuda::reportError(cudaMemcpy(data, static_cast<const char*>(handle_) + allocation_offset, size, cudaMemcpyDeviceToHost),
                      __LINE__, "");
    return;
  }
  if (engine != nullptr && type_ == Context::TypeVulkan) {
    engine->readBuffer(*vkbuffer(), allocation_offset, size, data);
    return;
  }
  const Context context;
  RASSERT(context.type() == type_, 0x46790cfd4c442dcfULL, context.type(), type_);
  if (type_ == Context::TypeVulkan) {
    activeEngine(context).readBuffer(*vkbuffer(), allocation_offset, size, data);
    return;
  }
  noContext(__LINE__);
}

void shared_device_buffer::writeAllocationRegion(const void* data, std::size_t allocation_offset, std::size_t size) {
  if (size == 0) {
    return;
  }
  checkRegion(data, allocation_offset, size);
  const Context context;
  RASSERT(context.type() == type_, 0xc751269ec3363976ULL, context.type(), type_);
  profiling::recordTransfer(context.type(), profiling::kResourceBuffer, profiling::kOperationHostToDevice, size);
  if (type_ == Context::TypeCUDA) {
    cuda::reportError(cudaMemcpy(static_cast<char*>(handle_) + allocation_offset, data, size, cudaMemcpyHostToDevice),
                      __LINE__, "");
    return;
  }
  if (type_ == Context::TypeVulkan) {
    activeEngine(context).writeBuffer(*vkbuffer(), allocation_offset, size, data);
    return;
  }
  noContext(__LINE__);
}

void shared_device_buffer::write(const shared_device_buffer& buffer, std::size_t size) {
  if (size == 0) {
    return;
  }
  RASSERT(size <= size_, 0xf533f45c9f9691b1ULL, size, size_);
  RASSERT(size <= buffer.size_, 0xb0afa2d473fcc08aULL, size, buffer.size_);
  RASSERT(type_ == buffer.type_, 0x856131fb9cbde5ddULL, type_, buffer.type_);
  const Context context;
  RASSERT(context.type() == type_, 0x3469e1e361aeb7fcULL, context.type(), type_);
  copyDeviceBytes(context, buffer, *this, size);
}

void shared_device_buffer::copyTo(shared_device_buffer& that, std::size_t size) const {
  if (size == 0) {
    return;
  }
  RASSERT(size <= size_, 0x7529fcd9e1295b97ULL, size, size_);
  RASSERT(size <= that.size_, 0x999a4d3b30b17c0aULL, size, that.size_);
  RASSERT(type_ == that.type_, 0xe7c4fe6c153473c8ULL, type_, that.type_);
  const Context context;
  RASSERT(context.type() == type_, 0x45b4bf3ec7f838f8ULL, context.type(), type_);
  copyDeviceBytes(context, *this, that, size);
}

void shared_device_buffer::copyDeviceBytes(const Context& context, const shared_device_buffer& source,
                                           const shared_device_buffer& destination, std::size_t size) {
  profiling::recordTransfer(context.type(), profiling::kResourceBuffer, profiling::kOperationDeviceToDevice, size);
  if (source.type_ == Context::TypeCUDA) {
    cuda::reportError(cudaMemcpy(destination.cuptr(), source.cuptr(), size, cudaMemcpyDeviceToDevice), __LINE__,
                      "");
    return;
  }
  if (source.type_ == Context::TypeVulkan) {
    avk2::VulkanEngine& engine = source.activeEngine(context);
    destination.activeEngine(context);
    engine.copyBuffer(*source.vkbuffer(), source.offset_, *destination.vkbuffer(), destination.offset_, size);
    return;
  }
  noContext(__LINE__);
}

bool shared_device_buffer::tryFill(std::uint32_t value) {
  if (size_ == 0) {
    return true;
  }
  if (size_ % sizeof(std::uint32_t) != 0 || offset_ % sizeof(std::uint32_t) != 0) {
    return false;
  }
  const Context context;
  if (type_ == Context::TypeVulkan && context.type() == Context::TypeVulkan) {
    activeEngine(context).fillBuffer(*vkbuffer(), offset_, size_, value);
    return true;
  }
  return false;
}

void shared_device_buffer::writeMagicGuards() {
  RASSERT(offset_ == nbytes_guard_prefix_, 0x6473f279dee1ee56ULL, offset_, nbytes_guard_prefix_);
  if (nbytes_guard_prefix_ != 0) {
    writeAllocationRegion(magicGuardPattern(), 0, nbytes_guard_prefix_);
  }
  if (nbytes_guard_suffix_ != 0) {
    RASSERT(offset_ <= std::numeric_limits<size_t>::max() - size_, 0x722926be23f84689ULL);
    writeAllocationRegion(magicGuardPattern(), offset_ + size_, nbytes_guard_suffix_);
  }
}

bool shared_device_buffer::checkMagicGuards(const std::string& info) const { return checkMagicGuardsThrough(nullptr, info); }

bool shared_device_buffer::checkMagicGuardsThrough(avk2::VulkanEngine* engine, const std::string& info) const {
  std::array<std::uint32_t, kGuardWords> words{};
  if (nbytes_guard_prefix_ != 0) {
    readRegionThrough(engine, words.data(), 0, nbytes_guard_prefix_);
    if (!checkMagicGuardBytes(words.data(), nbytes_guard_prefix_, "prefix " + info)) {
      return false;
    }
  }
  if (nbytes_guard_suffix_ != 0) {
    RASSERT(offset_ <= std::numeric_limits<size_t>::max() - size_, 0x6deaf733c25f851dULL);
    readRegionThrough(engine, words.data(), offset_ + size_, nbytes_guard_suffix_);
    return checkMagicGuardBytes(words.data(), nbytes_guard_suffix_, "suffix " + info);
  }
  return true;
}

bool shared_device_buffer::checkMagicGuardBytes(const std::uint32_t* words, std::size_t nbytes,
                                                const std::string& info) const {
  RASSERT(nbytes <= GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES, 0x791239b39580d04eULL, nbytes);
  const std::uint32_t* pattern = magicGuardPattern();
  for (std::size_t index = 0; index < nbytes / sizeof(std::uint32_t); ++index) {
    if (words[index] == pattern[index]) {
      continue;
    }
    std::ostringstream line;
    line << backendName(type_) << " GPU buffer with size=" << size_ << " and offset=" << offset_
         << " has broken magic guard at index#" << index << " (found value=" << words[index] << ")";
    if (!info.empty()) {
      line << ", info: " << info;
    }
    std::cerr << line.str() << std::endl;
    return false;
  }
  return true;
}

}  // namespace gpu

#include "base/gpu/libgpu/shared_device_image.h"

#include <cuda_runtime_api.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/gpu/libgpu/cleanup_error.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_api.h"
#include "base/gpu/libgpu/gpu_exceptions.h"
#include "base/gpu/libgpu/reference_count.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/transfer_profile.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data_image.h"
#include "base/gpu/libgpu/vulkan/engine.h"

namespace gpu {

namespace {

using halvestra::base::DataType;
using halvestra::base::dataTypeSizeBytes;

using detail::decrementCount;
using detail::incrementCount;

[[noreturn]] void failure(int line, const char* message) { raiseFailure("shared_device_image", line, message); }

cudaArray_t cudaArrayOf(void* handle) { return static_cast<cudaArray_t>(handle); }

// Creates the CUDA array with its texture and surface objects; frees what it made when a later step
// fails.
void allocateCudaImage(std::uint64_t width, std::uint64_t height, const CudaChannelLayout& layout, void** array_out,
                       std::uint64_t* texture_out, std::uint64_t* surface_out) {
  const cudaChannelFormatDesc channel = cudaCreateChannelDesc(
      layout.bits[0], layout.bits[1], layout.bits[2], layout.bits[3], static_cast<cudaChannelFormatKind>(layout.kind));
  cudaArray_t array = nullptr;
  cuda::reportError(cudaMallocArray(&array, &channel, width, height, cudaArraySurfaceLoadStore), __LINE__, "");

  cudaResourceDesc resource{};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = array;
  cudaTextureDesc texture_description{};
  texture_description.addressMode[0] = cudaAddressModeClamp;
  texture_description.addressMode[1] = cudaAddressModeClamp;
  texture_description.filterMode = cudaFilterModeLinear;
  texture_description.normalizedCoords = 0;
  texture_description.readMode =
      layout.kind == cudaChannelFormatKindFloat ? cudaReadModeElementType : cudaReadModeNormalizedFloat;
  cudaTextureObject_t texture = 0;
  const cudaError_t texture_result = cudaCreateTextureObject(&texture, &resource, &texture_description, nullptr);
  if (texture_result != cudaSuccess) {
    cuda::reportError(cudaFreeArray(array), __LINE__, "");
    cuda::reportError(texture_result, __LINE__, "");
  }
  cudaSurfaceObject_t surface = 0;
  const cudaError_t surface_result = cudaCreateSurfaceObject(&surface, &resource);
  if (surface_result != cudaSuccess) {
    cuda::reportError(cudaDestroyTextureObject(texture), __LINE__, "");
    cuda::reportError(cudaFreeArray(array), __LINE__, "");
    cuda::reportError(surface_result, __LINE__, "");
  }
  *array_out = array;
  *texture_out = texture;
  *surface_out = surface;
}

}  // namespace

CudaChannelLayout cudaChannelLayout(std::uint64_t cn, DataType type) {
  // A CUDA array's channel descriptor has four components.
  RASSERT(cn <= 4, 0xbd8bb1886daa9cbcULL, "CUDA images hold at most 4 channels, asked for", cn);
  CudaChannelLayout layout;
  switch (type) {
    case DataType::UInt8:
    case DataType::UInt16:
    case DataType::UInt32:
      layout.kind = cudaChannelFormatKindUnsigned;
      break;
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
      layout.kind = cudaChannelFormatKindSigned;
      break;
    case DataType::Float32:
      layout.kind = cudaChannelFormatKindFloat;
      break;
    default:
      throw std::runtime_error(std::string("Unsupported data type: ") + halvestra::base::dataTypeName(type));
  }
  const int bits = static_cast<int>(dataTypeSizeBytes(type) * 8);
  for (std::uint64_t component = 0; component < cn; ++component) {
    layout.bits[component] = bits;
  }
  return layout;
}

shared_device_image::shared_device_image(const shared_device_image& other)
    : count_(other.count_),
      handle_(other.handle_),
      cu_texture_(other.cu_texture_),
      cu_surface_(other.cu_surface_),
      type_(other.type_),
      width_(other.width_),
      height_(other.height_),
      cn_(other.cn_),
      data_type_(other.data_type_) {
  if (count_ != nullptr) {
    incrementCount(count_);
  }
}

shared_device_image& shared_device_image::operator=(const shared_device_image& other) {
  if (this == &other) {
    return *this;
  }
  decref();
  count_ = other.count_;
  handle_ = other.handle_;
  cu_texture_ = other.cu_texture_;
  cu_surface_ = other.cu_surface_;
  type_ = other.type_;
  width_ = other.width_;
  height_ = other.height_;
  cn_ = other.cn_;
  data_type_ = other.data_type_;
  if (count_ != nullptr) {
    incrementCount(count_);
  }
  return *this;
}

shared_device_image::~shared_device_image() {
  try {
    decref();
  } catch (...) {
    reportCleanupError("image_destructor");
  }
}

void shared_device_image::clear() noexcept {
  count_ = nullptr;
  handle_ = nullptr;
  cu_texture_ = 0;
  cu_surface_ = 0;
  type_ = Context::TypeNone;
  width_ = 0;
  height_ = 0;
  cn_ = 0;
  data_type_ = DataType::Undefined;
}

void shared_device_image::decref() {
  if (count_ == nullptr) {
    return;
  }
  if (decrementCount(count_) != 0) {
    clear();
    return;
  }
  std::exception_ptr pending;
  if (type_ == Context::TypeCUDA) {
    cuda::reportError(cudaDestroySurfaceObject(cu_surface_), __LINE__, "");
    cuda::reportError(cudaDestroyTextureObject(cu_texture_), __LINE__, "");
    cuda::reportError(cudaFreeArray(cudaArrayOf(handle_)), __LINE__, "");
  } else if (type_ == Context::TypeVulkan) {
    // The image is waited for and released through the engine that made it, under its operation
    // lock (the last copy may go on any thread). Launches are waited for until that engine has
    // retired, also after its one-shot clean-up wait.
    std::shared_ptr<avk2::VulkanEngine> engine = vkimage()->engine();
    {
      std::unique_lock<std::recursive_mutex> operations;
      if (engine) {
        operations = engine->lockOperations();
      }
      if (engine && !engine->isRetired()) {
        try {
          engine->waitLaunchesUsingImage(vkimage());
        } catch (...) {
          pending = std::current_exception();
          reportCleanupError("image_release_wait");
          engine->cleanupWaitIdle();
        }
      }
      delete vkimage();
    }
    // The engine may be the last owner of itself here: it goes after its lock.
    engine.reset();
  } else {
    failure(__LINE__, "No GPU context");
  }
  delete count_;
  clear();
  if (pending) {
    std::rethrow_exception(pending);
  }
}

void shared_device_image::resize(std::uint64_t width, std::uint64_t height, std::uint64_t cn, DataType type) {
  RASSERT(cn >= 1, 0x9ced9ad1b10b7bc5ULL);
  if (count_ != nullptr && width == width_ && height == height_ && cn == cn_ && type == data_type_) {
    return;
  }
  decref();
  const Context context;
  const std::int32_t context_type = context.type();
  if (context_type == Context::TypeCUDA) {
    const CudaChannelLayout layout = cudaChannelLayout(cn, type);
    void* array = nullptr;
    std::uint64_t texture = 0;
    std::uint64_t surface = 0;
    allocateCudaImage(width, height, layout, &array, &texture, &surface);
    handle_ = array;
    cu_texture_ = texture;
    cu_surface_ = surface;
  } else if (context_type == Context::TypeVulkan) {
    avk2::ImageData* image = allocateVkImage(width, height, cn, type);
    try {
      image->transitionLayout(*context.vk(), vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    } catch (...) {
      delete image;
      throw;
    }
    handle_ = image;
  } else {
    failure(__LINE__, "No GPU context");
  }
  count_ = new std::uint64_t(1);
  type_ = context_type;
  width_ = width;
  height_ = height;
  cn_ = cn;
  data_type_ = type;
  profiling::recordThreadDeviceAllocation();
  profiling::recordTransfer(context_type, profiling::kResourceImage, profiling::kOperationAlloc,
                            cn * width * height * dataTypeSizeBytes(type));
}

void shared_device_image::resize(std::uint64_t width, std::uint64_t height, DataType type) {
  resize(width, height, 1, type);
}

avk2::ImageData* shared_device_image::allocateVkImage(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                                      DataType type) {
  const Context context;
  RASSERT(context.type() == Context::TypeVulkan, 0xdaf75db2a487ffeULL, context.type());
  return context.vk()->createImage2DArray(width, height, cn, type).release();
}

void shared_device_image::write(const shared_device_buffer& buffer, std::uint64_t width, std::uint64_t height,
                                std::uint64_t buffer_offset, std::uint64_t x, std::uint64_t y, bool async) {
  const Context context;
  if (type_ != context.type()) {
    failure(__LINE__, "Incompatible GPU context");
  }
  // The rectangle's rows are read tightly packed from the buffer view: it must hold all of them. A
  // CUDA copy reads every channel of a pixel; a Vulkan copy fills one layer (one channel).
  const std::uint64_t pixel_bytes = dataTypeSizeBytes(data_type_) * (type_ == Context::TypeCUDA ? cn_ : 1);
  std::uint64_t row_bytes = 0;
  std::uint64_t source_bytes = 0;
  const bool representable = !__builtin_mul_overflow(width, pixel_bytes, &row_bytes) &&
                             !__builtin_mul_overflow(row_bytes, height, &source_bytes);
  RASSERT(representable && buffer_offset <= buffer.size() && source_bytes <= buffer.size() - buffer_offset,
          0x3c8e1a5f7b2d9046ULL,
          "image write of " + std::to_string(width) + " x " + std::to_string(height) + " pixels needs " +
              (representable ? std::to_string(source_bytes) : std::string("more than 2^64")) +
              " bytes of its source buffer from offset " + std::to_string(buffer_offset) + ", the buffer holds " +
              std::to_string(buffer.size()));
  profiling::recordTransfer(context.type(), profiling::kResourceImage, profiling::kOperationBufferToImage,
                            height * cn_ * width * dataTypeSizeBytes(data_type_));
  if (type_ == Context::TypeCUDA) {
    const char* source = static_cast<const char*>(buffer.cuptr()) + buffer_offset;
    if (async) {
      cuda::reportError(cudaMemcpy2DToArrayAsync(cudaArrayOf(handle_), x * pixel_bytes, y, source, row_bytes, row_bytes,
                                                 height, cudaMemcpyDeviceToDevice, context.cudaStream()),
                        __LINE__, "");
    } else {
      cuda::reportError(cudaMemcpy2DToArray(cudaArrayOf(handle_), x * pixel_bytes, y, source, row_bytes, row_bytes,
                                            height, cudaMemcpyDeviceToDevice),
                        __LINE__, "");
    }
    return;
  }
  if (type_ == Context::TypeVulkan) {
    RASSERT(!async, 0x52567f839b0f6c6ULL);
    const std::size_t source_offset = buffer.vkoffset() + buffer_offset;
    // Buffer and image must both belong to the active context's device.
    const std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
    RASSERT(buffer.vkbuffer()->isFrom(engine.get()), 0x61b0c4e95a7d2f33ULL,
            "the source buffer belongs to another engine than the active context's");
    RASSERT(vkimage()->isFrom(engine.get()), 0x2e7f9a1c84d653b0ULL,
            "the image belongs to another engine than the active context's");
    engine->copyBufferToImage(*buffer.vkbuffer(), source_offset, *vkimage(), width, height, x, y);
    return;
  }
  RASSERT(false, 0x8df81397671ca406ULL, type_);
}

}  // namespace gpu

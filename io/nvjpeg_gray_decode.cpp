// Grey JPEG decode on the GPU with nvJPEG, luma plane only. Builds without nvJPEG decode the same luma
// plane with libjpeg on the CPU and say so once per process.

#include <string>
#include <string_view>

#include "base/core/rassert.h"
#include "io/image_io_internal.h"

#if defined(HALVESTRA_HAVE_NVJPEG)
#include <cuda_runtime_api.h>
#include <nvjpeg.h>
#else
#include <iostream>
#include <mutex>
#include <syncstream>
#endif

namespace halvestra::io::detail {

std::string_view nvjpegStatusName(int status) {
  switch (status) {
    case 0:
      return "NVJPEG_STATUS_SUCCESS";
    case 1:
      return "NVJPEG_STATUS_NOT_INITIALIZED";
    case 2:
      return "NVJPEG_STATUS_INVALID_PARAMETER";
    case 3:
      return "NVJPEG_STATUS_BAD_JPEG";
    case 4:
      return "NVJPEG_STATUS_JPEG_NOT_SUPPORTED";
    case 5:
      return "NVJPEG_STATUS_ALLOCATOR_FAILURE";
    case 6:
      return "NVJPEG_STATUS_EXECUTION_FAILED";
    case 7:
      return "NVJPEG_STATUS_ARCH_MISMATCH";
    case 8:
      return "NVJPEG_STATUS_INTERNAL_ERROR";
    case 9:
      return "NVJPEG_STATUS_IMPLEMENTATION_NOT_SUPPORTED";
    default:
      return "NVJPEG_STATUS_UNKNOWN";
  }
}

#if defined(HALVESTRA_HAVE_NVJPEG)

namespace {

void requireCuda(cudaError_t status, const char* message) {
  RASSERT(status == cudaSuccess, 0x0518073969eb86e6ULL, std::string(message) + ": " + cudaGetErrorString(status));
}

void requireNvjpeg(nvjpegStatus_t status, const char* message) {
  RASSERT(status == NVJPEG_STATUS_SUCCESS, 0xf5e2645b4cf999fbULL,
          std::string(message) + ": " + std::string(nvjpegStatusName(static_cast<int>(status))));
}

class DeviceByteBuffer {
 public:
  explicit DeviceByteBuffer(std::size_t bytes) {
    RASSERT(bytes > 0U, 0x17b5dbc7b5a8af35ULL, "nvJPEG output byte count is zero");
    requireCuda(cudaMalloc(&data_, bytes), "failed to allocate nvJPEG output");
  }
  DeviceByteBuffer(const DeviceByteBuffer&) = delete;
  DeviceByteBuffer& operator=(const DeviceByteBuffer&) = delete;
  ~DeviceByteBuffer() {
    if (data_ != nullptr) {
      cudaFree(data_);
    }
  }
  unsigned char* data() const noexcept { return static_cast<unsigned char*>(data_); }

 private:
  void* data_ = nullptr;
};

// Released in reverse order of declaration: stream, buffer, state, handle.
struct NvjpegHandle {
  nvjpegHandle_t handle = nullptr;
  ~NvjpegHandle() {
    if (handle != nullptr) {
      nvjpegDestroy(handle);
    }
  }
};

struct NvjpegState {
  nvjpegJpegState_t state = nullptr;
  ~NvjpegState() {
    if (state != nullptr) {
      nvjpegJpegStateDestroy(state);
    }
  }
};

struct CudaStream {
  cudaStream_t stream = nullptr;
  ~CudaStream() {
    if (stream != nullptr) {
      cudaStreamDestroy(stream);
    }
  }
};

}  // namespace

base::image::Image readJpegGrayNvjpeg(const std::filesystem::path& path) {
  const EncodedImageBytes bytes = readFileBytes(path);
  RASSERT(!bytes.empty(), 0xeccbe581e2b1e68bULL, "JPEG file is empty");
  NvjpegHandle handle;
  requireNvjpeg(nvjpegCreateSimple(&handle.handle), "failed to create nvJPEG handle");
  NvjpegState state;
  requireNvjpeg(nvjpegJpegStateCreate(handle.handle, &state.state), "failed to create nvJPEG state");

  int components = 0;
  nvjpegChromaSubsampling_t subsampling{};
  int widths[NVJPEG_MAX_COMPONENT] = {};
  int heights[NVJPEG_MAX_COMPONENT] = {};
  requireNvjpeg(nvjpegGetImageInfo(handle.handle, bytes.data(), bytes.size(), &components, &subsampling, widths,
                                   heights),
                "failed to query JPEG info with nvJPEG");
  RASSERT(components >= 1, 0xbacfe218996dbd83ULL, "nvJPEG returned no components");
  RASSERT(widths[0] > 0 && heights[0] > 0, 0x8d6edf8bbafbbfd7ULL, "nvJPEG returned invalid image size");
  const auto width = static_cast<std::size_t>(widths[0]);
  const auto height = static_cast<std::size_t>(heights[0]);
  requireDecodableSize("JPEG", width, height, bytes.size(), kMaximumJpegPixelsPerByte);
  const std::size_t byteCount = base::image::checkedImageByteSize(width, height, base::image::PixelFormat::Gray8);
  DeviceByteBuffer device(byteCount);
  CudaStream stream;
  requireCuda(cudaStreamCreateWithFlags(&stream.stream, cudaStreamNonBlocking),
              "failed to create CUDA stream for nvJPEG");

  nvjpegImage_t destination{};
  destination.channel[0] = device.data();
  destination.pitch[0] = width;
  requireNvjpeg(nvjpegDecode(handle.handle, state.state, bytes.data(), bytes.size(), NVJPEG_OUTPUT_Y,
                             &destination, stream.stream),
                "failed to decode JPEG with nvJPEG");
  requireCuda(cudaStreamSynchronize(stream.stream), "failed to synchronize nvJPEG decode");

  base::image::Image image(width, height, base::image::PixelFormat::Gray8);
  requireCuda(cudaMemcpyAsync(image.data(), device.data(), byteCount, cudaMemcpyDeviceToHost, stream.stream),
              "failed to copy nvJPEG grayscale image to host");
  requireCuda(cudaStreamSynchronize(stream.stream), "failed to synchronize nvJPEG readback");
  return image;
}

#else

base::image::Image readJpegGrayNvjpeg(const std::filesystem::path& path) {
  static std::once_flag logged;
  std::call_once(logged, [] {
    std::osyncstream(std::cerr) << "[image-io] stage=jpeg_gray_decode backend=cpu reason=nvjpeg_not_built\n";
  });
  return readJpeg(path, base::image::PixelFormat::Gray8);
}

#endif

}  // namespace halvestra::io::detail

#pragma once

// A reference-counted two-dimensional device image on the back end of the calling thread's active GPU
// context: width x height pixels with cn channels of one element type. On CUDA a CUDA array with a
// texture object (filtered reads) and a surface object (writes), at most 4 channels; on Vulkan an
// image with one array layer per channel, in the general layout from its allocation on. Copies share
// the image, the last copy frees it (on Vulkan after the launches that use it). Images are filled
// from device buffers:
//
//   gpu::shared_device_image image;
//   image.resize(width, height, halvestra::base::DataType::Float32);
//   image.write(pixels, width, height, 0, 0, 0, false);   // tightly packed rows from the buffer

#include <cstddef>
#include <cstdint>

#include "base/core/data_type.h"

namespace avk2 {
class ImageData;
}  // namespace avk2

namespace gpu {

class shared_device_buffer;

// What a CUDA array of an image is made of: bits per component x, y, z, w and the channel kind.
struct CudaChannelLayout {
  int bits[4] = {0, 0, 0, 0};  // dataTypeSizeBytes * 8 for the first cn components, 0 above
  int kind = 0;                // cudaChannelFormatKind: 0 signed, 1 unsigned, 2 float
};
// The layout for cn channels of the type. More than 4 channels is an assertion failure; element
// types other than 8/16/32-bit integers and 32-bit floats throw std::runtime_error
// "Unsupported data type: <short name>". Checked before anything is allocated.
CudaChannelLayout cudaChannelLayout(std::uint64_t cn, halvestra::base::DataType type);

class shared_device_image {
 public:
  shared_device_image() = default;
  shared_device_image(const shared_device_image& other);
  shared_device_image& operator=(const shared_device_image& other);
  virtual ~shared_device_image();

  // Drops this reference; the last one frees the image. A failed wait for the launches that use a
  // Vulkan image is rethrown after the image has been freed.
  void decref();

  // Makes the image width x height with cn channels of the type on the active context; nothing
  // happens when all four equal the current values. Contents are lost otherwise.
  void resize(std::uint64_t width, std::uint64_t height, std::uint64_t cn, halvestra::base::DataType type);
  void resize(std::uint64_t width, std::uint64_t height, halvestra::base::DataType type);
  // Copies a width x height pixel block, rows tightly packed from buffer_offset of the buffer, into
  // the image at (x, y). async is honoured on CUDA (the context's stream); Vulkan copies are
  // synchronous and refuse it.
  void write(const shared_device_buffer& buffer, std::uint64_t width, std::uint64_t height, std::uint64_t buffer_offset,
             std::uint64_t x, std::uint64_t y, bool async);
  // Creates the Vulkan image and returns its record.
  virtual avk2::ImageData* allocateVkImage(std::uint64_t width, std::uint64_t height, std::uint64_t cn,
                                           halvestra::base::DataType type);

  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }
  std::uint64_t cn() const { return cn_; }
  std::uint64_t channels() const { return cn_; }
  halvestra::base::DataType dataType() const { return data_type_; }
  std::int32_t type() const { return type_; }
  bool isEmpty() const { return count_ == nullptr; }
  avk2::ImageData* vkimage() const { return static_cast<avk2::ImageData*>(handle_); }
  std::uint64_t cutexture() const { return cu_texture_; }
  std::uint64_t cusurface() const { return cu_surface_; }

 private:
  void clear() noexcept;

  std::uint64_t* count_ = nullptr;  // shared by the copies; atomic updates only
  void* handle_ = nullptr;          // CUDA: the cudaArray; Vulkan: the ImageData
  std::uint64_t cu_texture_ = 0;
  std::uint64_t cu_surface_ = 0;
  std::int32_t type_ = 0;  // back end, with the values of gpu::Context::type()
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t cn_ = 0;
  halvestra::base::DataType data_type_ = halvestra::base::DataType::Undefined;
};

// The element type of T.
template <class T>
struct ImageElementType;
template <>
struct ImageElementType<unsigned char> {
  static constexpr halvestra::base::DataType value = halvestra::base::DataType::UInt8;
};
template <>
struct ImageElementType<float> {
  static constexpr halvestra::base::DataType value = halvestra::base::DataType::Float32;
};

// An image whose element type is T.
template <class T>
class shared_device_image_typed : public shared_device_image {
 public:
  shared_device_image_typed() = default;
  shared_device_image_typed(std::uint64_t width, std::uint64_t height, std::uint64_t cn = 1) {
    resize(width, height, cn);
  }
  void resize(std::uint64_t width, std::uint64_t height, std::uint64_t cn = 1) {
    shared_device_image::resize(width, height, cn, ImageElementType<T>::value);
  }
};

}  // namespace gpu

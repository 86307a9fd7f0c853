#include "io/video_frame_converter.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/core/rassert.h"

namespace halvestra::io {

namespace {

using base::image::Image;
using base::image::PixelFormat;

int swsColorspace(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    default:
      return SWS_CS_DEFAULT;
  }
}

std::size_t alignUp(std::size_t value, std::size_t alignment) { return (value + alignment - 1U) / alignment * alignment; }

}  // namespace

VideoFrameConverter::VideoFrameConverter(std::uint32_t targetWidth, std::uint32_t targetHeight, PixelFormat format,
                                         std::string codec)
    : width_(targetWidth),
      height_(targetHeight),
      format_(format),
      codec_(std::move(codec)),
      rowBytes_(base::image::checkedImageByteSize(targetWidth, 1U, format)),
      scratchStride_(alignUp(base::image::checkedImageByteSize(targetWidth + kSparePixels, 1U, format), kRowAlignment)) {
  RASSERT(format == PixelFormat::Gray8 || format == PixelFormat::Rgb8, 0x5b0c3f1e9d7a2c61ULL,
          "video frames convert to Gray8 or Rgb8");
  RASSERT(targetWidth > 0U && targetHeight > 0U && scratchStride_ <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
          0x2e8f61c4a9d03b57ULL, targetWidth, targetHeight);
  scratch_.resize(base::image::checkedImageByteSize(scratchStride_, targetHeight, PixelFormat::Gray8) + kRowAlignment);
  const auto address = reinterpret_cast<std::uintptr_t>(scratch_.data());
  scratchOffset_ = alignUp(address, kRowAlignment) - address;
}

void VideoFrameConverter::fail(const std::string& what) const {
  throw std::runtime_error("FFmpeg decoder reported a stream error for codec " + codec_ + ": " + what);
}

Image VideoFrameConverter::convert(const AVFrame& frame) {
  Image image(width_, height_, format_);
  convertInto(frame, image.data(), image.rowBytes());
  return image;
}

void VideoFrameConverter::convertInto(const AVFrame& frame, std::uint8_t* destination, std::size_t destinationStride) {
  if (frame.width <= 0 || frame.height <= 0 || frame.format < 0) {
    fail("frame without raster");
  }
  const auto source = static_cast<AVPixelFormat>(frame.format);
  const AVPixelFormat target = format_ == PixelFormat::Gray8 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24;
  SwsContext* context =
      sws_getCachedContext(scaler_.release(), frame.width, frame.height, source, static_cast<int>(width_),
                           static_cast<int>(height_), target, SWS_AREA, nullptr, nullptr, nullptr);
  scaler_.reset(context);
  if (context == nullptr) {
    const char* name = av_get_pix_fmt_name(source);
    fail(std::string("cannot convert pixel format ") + (name != nullptr ? name : "unknown"));
  }
  const int sourceFullRange = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(context, sws_getCoefficients(swsColorspace(frame.colorspace)), sourceFullRange,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  std::uint8_t* scratch = scratch_.data() + scratchOffset_;
  std::uint8_t* planes[4] = {scratch, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(scratchStride_), 0, 0, 0};
  const int rows = sws_scale(context, frame.data, frame.linesize, 0, frame.height, planes, strides);
  if (rows != static_cast<int>(height_)) {
    fail("frame conversion failed");
  }
  for (std::size_t y = 0; y < height_; ++y) {
    std::memcpy(destination + y * destinationStride, scratch + y * scratchStride_, rowBytes_);
  }
}

}  // namespace halvestra::io

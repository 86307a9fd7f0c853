#pragma once

// Scaling and conversion of decoded video frames into packed Gray8 or Rgb8 rasters, for the FFmpeg back
// end (included by its sources and tests only, so FFmpeg's headers stay out of the public ones).
//
// libswscale's vector code stores whole vectors: a row whose byte length is not a multiple of the
// vector width is finished with a store that runs past its end, and past the end of the last row. So
// the scaler never writes into the caller's raster: it writes into a scratch raster with spare bytes
// after every row, the last one included, and only the pixels are copied out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/image/image.h"
#include "io/ffmpeg_handles.h"

namespace halvestra::io {

class VideoFrameConverter {
 public:
  // Spare pixels after every row of the scratch raster (the widest store of libswscale's vector code
  // covers fewer), and the alignment of its rows.
  static constexpr std::size_t kSparePixels = 64;
  static constexpr std::size_t kRowAlignment = 64;

  // codec names the stream in failure texts.
  VideoFrameConverter(std::uint32_t targetWidth, std::uint32_t targetHeight, base::image::PixelFormat format,
                      std::string codec);

  // The frame, scaled from its own size and pixel format (which may change mid-stream) to the target size,
  // full range.
  base::image::Image convert(const AVFrame& frame);

  // The same into rows of the target's row bytes at destination, destinationStride bytes apart; nothing
  // outside those rows is written.
  void convertInto(const AVFrame& frame, std::uint8_t* destination, std::size_t destinationStride);

 private:
  [[noreturn]] void fail(const std::string& what) const;

  std::uint32_t width_;
  std::uint32_t height_;
  base::image::PixelFormat format_;
  std::string codec_;
  std::size_t rowBytes_;
  std::size_t scratchStride_;
  std::vector<std::uint8_t> scratch_;
  std::size_t scratchOffset_ = 0;  // of the first, aligned row within scratch_
  ffmpeg::ScalerHandle scaler_;
};

}  // namespace halvestra::io

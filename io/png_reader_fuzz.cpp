// libFuzzer target: the PNG readers (the classic one on a file, the simplified one on memory) on
// arbitrary bytes, in every output format.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "io/image_io_internal.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::io;
  using halvestra::base::image::PixelFormat;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto path = halvestra::format::fuzz::writeFuzzInput(data, size);
  for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8, PixelFormat::Rgba8}) {
    try {
      (void)detail::readPng(path, format);
    } catch (const std::exception&) {
    }
    try {
      (void)detail::readPngBytes(bytes, format);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// libFuzzer target: the JPEG readers on arbitrary bytes, from a file and from memory, in both output
// formats and the prepared grey mode.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "io/image_io_internal.h"
#include "project/project_format/pack_fuzz_input.h"

namespace {

template <class Read>
void tryRead(Read&& read) {
  try {
    read();
  } catch (const std::exception&) {
    // Refusing the bytes is the expected outcome for most inputs.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::io;
  using halvestra::base::image::PixelFormat;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto path = halvestra::format::fuzz::writeFuzzInput(data, size);
  for (const PixelFormat format : {PixelFormat::Gray8, PixelFormat::Rgb8}) {
    tryRead([&] { (void)detail::readJpeg(path, format); });
    tryRead([&] { (void)decodeJpegBytes(bytes, format); });
  }
  tryRead([&] { (void)detail::readPreparedJpegGray(path); });
  return 0;
}

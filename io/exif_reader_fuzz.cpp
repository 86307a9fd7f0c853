// libFuzzer target: the EXIF reader on arbitrary files. It never throws: a file without a readable
// EXIF block gives no record.
#include <cstddef>
#include <cstdint>

#include "io/exif_reader.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = halvestra::format::fuzz::writeFuzzInput(data, size);
  (void)halvestra::io::readExifMetadata(path.string(), false);
  return 0;
}

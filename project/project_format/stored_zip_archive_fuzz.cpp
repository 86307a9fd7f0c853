// libFuzzer target: the stored ZIP reader on arbitrary bytes, from memory and from a file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "project/project_format/pack_fuzz_input.h"
#include "project/project_format/stored_zip_archive.h"

namespace {

void readAll(halvestra::format::ZipArchiveReader& reader) {
  reader.verifyCrc32 = true;
  for (std::size_t i = 0; i < reader.entries().size() && i < 64; ++i) {
    const std::string name = reader.entries()[i].name;
    (void)reader.readEntry(name);
    std::uint64_t counter = 0;
    (void)reader.visitEntry(
        name, [](std::uint64_t, std::span<const std::uint8_t>) { return true; }, &counter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  ZipArchiveReader memory(data, size);
  readAll(memory);
  ZipArchiveReader file(fuzz::writeFuzzInput(data, size));
  readAll(file);
  return 0;
}

// libFuzzer target: the deletion mask readers on arbitrary bytes, from memory and from a file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "project/project_format/deleted_mask_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  (void)parseDeletedMaskPack(std::span(data, size));
  (void)readDeletedMaskPack(fuzz::writeFuzzInput(data, size));
  return 0;
}

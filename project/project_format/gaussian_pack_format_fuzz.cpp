// libFuzzer target: the splat pack reader on arbitrary files.
#include <cstddef>
#include <cstdint>

#include "project/project_format/gaussian_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)halvestra::format::readGaussianPack(halvestra::format::fuzz::writeFuzzInput(data, size));
  return 0;
}

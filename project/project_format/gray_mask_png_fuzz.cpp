// libFuzzer target: the greyscale mask PNG check on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "project/project_format/gray_mask_png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<halvestra::format::GrayMaskPngSize> found =
      halvestra::format::inspectGrayMaskPng(std::span<const std::uint8_t>(data, size));
  if (found && (found->width == 0U || found->height == 0U)) {
    __builtin_trap();  // a passing mask has a size
  }
  return 0;
}

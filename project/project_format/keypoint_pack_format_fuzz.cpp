// libFuzzer target: the keypoint pack reader on arbitrary files.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "project/project_format/keypoint_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const auto path = fuzz::writeFuzzInput(data, size);
  const KeypointPackReader limited(path, 1);
  const KeypointPackReader reader(path);
  for (const KeypointIndexEntry& entry : reader.entries()) {
    (void)reader.keypointCount(entry.imageOrdinal);
    (void)reader.readImage(entry.imageOrdinal);
    const std::uint32_t n = entry.keypointCount;
    std::vector<std::uint32_t> selected;
    for (const std::uint32_t index : {0U, 1U, n / 2, n - 1, n}) {
      if (selected.empty() || index > selected.back()) {
        selected.push_back(index);
      }
    }
    (void)reader.readSelectedRows(entry.imageOrdinal, selected);
    selected.pop_back();
    (void)reader.readSelectedRows(entry.imageOrdinal, selected);
    (void)reader.readSelectedRows(entry.imageOrdinal, {});
  }
  return 0;
}

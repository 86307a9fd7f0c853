// libFuzzer target: the compact keypoint-coordinate pack reader on arbitrary files.
#include <cstddef>
#include <cstdint>

#include "project/project_format/compact_coordinate_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const auto path = fuzz::writeFuzzInput(data, size);
  const CompactCoordinatePackReader reader(path);
  for (const CompactCoordinateIndexEntry& entry : reader.entries()) {
    std::uint64_t rows = 0;
    (void)reader.visitImageRows(entry.imageOrdinal,
                                [&](std::span<const SelectedKeypointRow> chunk) { rows += chunk.size(); });
  }
  (void)reader.visitImageRows(0, [](std::span<const SelectedKeypointRow>) {});
  return 0;
}

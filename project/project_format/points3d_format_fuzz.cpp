// libFuzzer target: the points pack readers on arbitrary bytes, from memory and from a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "project/project_format/pack_fuzz_input.h"
#include "project/project_format/points3d_format.h"

namespace {

void readRanges(const halvestra::format::Points3DPackReader& reader) {
  const std::uint64_t count = reader.pointCount();
  std::vector<halvestra::domain::Point3D> points(std::min<std::uint64_t>(count, halvestra::format::kPointChunkSize));
  (void)reader.readPointRange(0, points);
  (void)reader.readPointRange(count - points.size(), points);
  (void)reader.readPointRange(count, {});
  if (!points.empty()) {
    (void)reader.readPointRange(count / 2,
                                std::span(points).first(std::min<std::uint64_t>(points.size(), count - count / 2)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  readRanges(Points3DPackReader(data, size));
  const auto path = fuzz::writeFuzzInput(data, size);
  readRanges(Points3DPackReader(path));
  (void)Points3DPackLoader(path).loadPoints();
  return 0;
}

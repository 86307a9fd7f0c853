// libFuzzer target: the depth map pack reader (versions 1 to 3) on arbitrary files. The reader never
// raises for bad data, so any exception is a finding too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "project/project_format/depth_map_pack_format.h"
#include "project/project_format/pack_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const auto path = fuzz::writeFuzzInput(data, size);
  const DepthMapPackReader reader(path);
  (void)reader.formatVersion();
  (void)reader.cameraId();
  halvestra::domain::DepthMapCamera camera;
  camera.id = std::string(reader.cameraId());
  camera.packFormatVersion = reader.formatVersion();
  camera.lods.assign(reader.levels().begin(), reader.levels().end());
  (void)reader.matchesDescriptor(camera);
  if (!reader.valid()) {
    return 0;
  }
  for (const DepthMapPackLevel& level : reader.levels()) {
    (void)reader.readTile(level.level, 0, 0);
    (void)reader.readTile(level.level, 1, 0);
    (void)reader.verifyLevel(level.level);
    (void)reader.readLevel(level.level, [](std::uint64_t, std::uint64_t) {});
  }
  return 0;
}

// libFuzzer target: the track pack reader on arbitrary files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "project/project_format/pack_fuzz_input.h"
#include "project/project_format/track_pack_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvestra::format;
  const auto path = fuzz::writeFuzzInput(data, size);
  const TrackPackReader reader(path);
  // Image ids to ask for come from the input's index region.
  for (std::size_t offset = 128; offset + 8 <= size && offset < 128 + 24 * 16; offset += 24) {
    std::uint32_t id = 0;
    std::uint32_t count = 0;
    std::memcpy(&id, data + offset, 4);
    std::memcpy(&count, data + offset + 4, 4);
    std::error_code error;
    (void)reader.containsImage(id);
    (void)reader.readObservations(id, error);
    std::vector<halvestra::domain::TrackObservation> rows(std::min<std::uint32_t>(count, kTrackChunkSize));
    (void)reader.readObservationRange(id, 0, rows);
    (void)reader.readObservationRange(id, count - rows.size(), rows);
    (void)reader.readObservationRange(id, count, {});
  }
  return 0;
}

#pragma once

// The track pack ("QVTRKPK"): the observations of an alignment's tracks, image by image.
//
//   header (128)  version 1, packValue 0
//   index         at 128, one TrackIndexEntry per image in the order the writer was given
//   payload       one block per image, in index order without gaps: TrackBlockHeader, then the image's
//                 observations, 8 bytes each, stored as they lie in memory

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "project/project_domain/track_observation.h"

namespace halvestra::format {

inline constexpr std::size_t kTrackChunkSize = 4096;

struct TrackIndexEntry {
  std::uint32_t imageId = 0;           // the image
  std::uint32_t observationCount = 0;  // rows of the image
  std::uint64_t dataOffset = 0;        // absolute offset of the block
  std::uint64_t dataSize = 0;          // 16 + 8 * observationCount
};
static_assert(sizeof(TrackIndexEntry) == 24);

struct TrackBlockHeader {
  std::uint32_t imageId = 0;           // same as the index entry
  std::uint32_t observationCount = 0;  // same as the index entry
  std::uint64_t reserved = 0;          // 0
};
static_assert(sizeof(TrackBlockHeader) == 16);

// One image of the writer's input.
struct TrackImageSpan {
  std::uint32_t imageId = 0;           // the image
  std::uint32_t observationCount = 0;  // rows the chunk reader hands out for it
};

// Fills the span with the rows first, first + 1, ... of the image at `imagePosition` in the writer's
// image list.
using TrackChunkReader =
    std::function<void(std::uint64_t imagePosition, std::uint64_t first, std::span<domain::TrackObservation> rows)>;

// Writes a whole pack and returns its planned size. A stream failure stops the writing; the caller
// inspects the stream.
std::uint64_t writeTrackPackFromChunks(std::ostream& stream, std::span<const TrackImageSpan> images,
                                       const TrackChunkReader& readChunk);

// Validates the index and every block header at opening; reads open the file afresh, so one reader may
// serve several threads. Never throws for a bad pack.
class TrackPackReader {
 public:
  explicit TrackPackReader(std::filesystem::path path);

  bool valid() const noexcept { return valid_; }
  bool containsImage(std::uint32_t imageId) const;

  // Rows first .. first + out.size() - 1 (at most 4096) of one image.
  bool readObservationRange(std::uint32_t imageId, std::uint64_t first, std::span<domain::TrackObservation> out) const;

  // Every row of one image. The error is bad_message for an invalid reader, no_such_file_or_directory
  // for an absent image and the system error of a failed open, seek or read (io_error when there is
  // none).
  std::optional<std::vector<domain::TrackObservation>> readObservations(std::uint32_t imageId) const;
  std::optional<std::vector<domain::TrackObservation>> readObservations(std::uint32_t imageId,
                                                                        std::error_code& error) const;

 private:
  const TrackIndexEntry* findEntry(std::uint32_t imageId) const;

  bool valid_ = false;
  std::filesystem::path path_;
  std::uint64_t length_ = 0;
  std::uint64_t payloadOffset_ = 0;
  std::vector<TrackIndexEntry> entries_;
  std::unordered_map<std::uint32_t, std::size_t> positions_;
};

}  // namespace halvestra::format

#pragma once

// Writes a keypoint pack image by image to an output stream. The header and index are reserved as zero
// bytes at the start and written only by finish(), so an unfinished pack never passes a reader's
// checks. Images may arrive in any ordinal order; the index is sorted at the end while the blocks stay
// in arrival order.

#include <cstdint>
#include <ostream>
#include <span>
#include <unordered_set>
#include <vector>

#include "project/project_domain/keypoint_record.h"
#include "project/project_format/keypoint_pack_format.h"

namespace halvestra::format {

class StreamingKeypointPackWriter {
 public:
  // `stream` must be empty (put position 0) and outlive the writer; `imageCount` images must follow.
  StreamingKeypointPackWriter(std::ostream& stream, std::uint64_t imageCount);

  StreamingKeypointPackWriter(const StreamingKeypointPackWriter&) = delete;
  StreamingKeypointPackWriter& operator=(const StreamingKeypointPackWriter&) = delete;

  void addImage(std::uint32_t imageOrdinal, std::span<const domain::KeypointRecord> keypoints);
  void finish();

  bool finished() const noexcept { return finished_; }

 private:
  void write(std::span<const std::uint8_t> bytes);

  std::ostream& stream_;
  std::uint64_t expectedImages_ = 0;
  std::uint64_t payloadOffset_ = 0;
  std::uint64_t offset_ = 0;  // current end of the data
  std::vector<KeypointIndexEntry> index_;
  std::unordered_set<std::uint32_t> ordinals_;
  bool failed_ = false;
  bool finished_ = false;
  bool hasSemanticFlags_ = false;
};

}  // namespace halvestra::format

#pragma once

// Writes a match pack pair by pair to an output stream. Header and index are reserved as zero bytes and
// written by finish(); the index keeps the arrival order of the pairs.

#include <cstdint>
#include <ostream>
#include <span>
#include <unordered_set>
#include <vector>

#include "project/project_format/match_pack_format.h"

namespace halvestra::format {

class StreamingMatchPackWriter {
 public:
  // `stream` must be empty (put position 0) and outlive the writer; `pairCount` pairs must follow.
  StreamingMatchPackWriter(std::ostream& stream, std::uint64_t pairCount);

  StreamingMatchPackWriter(const StreamingMatchPackWriter&) = delete;
  StreamingMatchPackWriter& operator=(const StreamingMatchPackWriter&) = delete;

  void addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB, std::span<const std::uint32_t> indicesA,
               std::span<const std::uint32_t> indicesB, std::uint32_t pairTag);
  void finish();

  bool finished() const noexcept { return finished_; }
  // Matches written so far over all pairs.
  std::uint64_t matches() const noexcept { return matches_; }
  // Bytes written so far; after finish() the length of the pack.
  std::uint64_t bytesWritten() const noexcept { return offset_; }

 private:
  void write(std::span<const std::uint8_t> bytes);

  std::ostream& stream_;
  std::uint64_t expectedPairs_ = 0;
  std::uint64_t payloadOffset_ = 0;
  std::uint64_t offset_ = 0;  // current end of the data
  std::uint64_t matches_ = 0;
  std::vector<MatchPairIndexEntry> index_;
  std::unordered_set<std::uint64_t> pairKeys_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace halvestra::format

#pragma once

// The output side shared by the pack writers: an in-memory pack started from its header and index,
// and for the streaming keypoint, match and compact-coordinate writers the checked writes, the zero
// placeholder of header and index, and the final patch of both at offset 0.

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

// Room reserved up front for a streaming writer's index; a larger announced count grows it as entries
// arrive.
inline constexpr std::uint64_t kMaxReservedIndexEntries = 1U << 16U;

// A zero-filled pack of `fileSize` bytes that starts with the header and, at 128, the index.
std::vector<std::uint8_t> startPackBytes(const QuorvineHeaderBytes& header, std::span<const std::uint8_t> index,
                                         std::uint64_t fileSize);

// Writes non-empty `bytes`; throws std::runtime_error(failureText) when the stream is bad afterwards.
void writePackBytes(std::ostream& stream, std::span<const std::uint8_t> bytes, const char* failureText);

// Starts a streaming pack of `entryCount` index entries of `entrySize` bytes: the stream must be empty
// and header plus index must fit a signed 64-bit stream offset; both are written as zero bytes, at most
// 4096 at a time, so that the first block lands at the returned payload offset.
std::uint64_t reservePackHeaderAndIndex(std::ostream& stream, std::uint64_t entryCount, std::uint64_t entrySize,
                                        const char* failureText);

// Seeks to 0, writes `header` and then `index`, seeks back to `endOffset` and flushes; throws
// std::runtime_error(failureText) when the stream failed on the way.
void patchPackHeaderAndIndex(std::ostream& stream, std::span<const std::uint8_t> header,
                             std::span<const std::uint8_t> index, std::uint64_t endOffset, const char* failureText);

// The bytes of an index held as a vector of packed entries.
template <class Entry>
std::span<const std::uint8_t> indexBytes(const std::vector<Entry>& entries) {
  return {reinterpret_cast<const std::uint8_t*>(entries.data()), entries.size() * sizeof(Entry)};
}

}  // namespace halvestra::format

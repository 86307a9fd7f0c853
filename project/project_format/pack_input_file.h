#pragma once

// A pack file opened for binary reading, with its length taken once at opening. Pack readers open one
// per read or visit, so that a reader object holds no stream and can serve several threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

class PackInputFile {
 public:
  // Opens `path` positioned at its end and takes the position as the length; no value when the file
  // cannot be opened or its length cannot be determined.
  static std::optional<PackInputFile> open(const std::filesystem::path& path);

  std::uint64_t length() const noexcept { return length_; }

  // Reads exactly `size` bytes from `offset`; false when the range leaves the length seen at opening,
  // the seek fails or the read comes up short.
  bool readAt(std::uint64_t offset, void* destination, std::size_t size);

  // Reads bytes 0 to 127 in one read and applies the common header checks.
  std::optional<QuorvineBinaryHeader> readHeader(const QuorvineHeaderRules& rules);

 private:
  PackInputFile(std::ifstream stream, std::uint64_t length) : stream_(std::move(stream)), length_(length) {}

  std::ifstream stream_;
  std::uint64_t length_ = 0;
};

// The file's current size, or no value when the file system cannot say.
std::optional<std::uint64_t> currentFileSize(const std::filesystem::path& path) noexcept;

}  // namespace halvestra::format

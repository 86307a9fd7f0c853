#include "project/project_format/pack_input_file.h"

#include <limits>
#include <system_error>
#include <utility>

#include "base/core/file_offset.h"

namespace halvestra::format {

namespace {


}  // namespace

std::optional<PackInputFile> PackInputFile::open(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary | std::ios::ate);
  if (!stream) {
    return std::nullopt;
  }
  const std::streamoff end = stream.tellg();
  if (end < 0) {
    return std::nullopt;
  }
  return PackInputFile(std::move(stream), static_cast<std::uint64_t>(end));
}

bool PackInputFile::readAt(std::uint64_t offset, void* destination, std::size_t size) {
  if (!regionInsideFile(offset, size, length_) || offset > base::kMaximumFileOffset) {
    return false;
  }
  stream_.clear();
  if (!stream_.seekg(static_cast<std::streamoff>(offset))) {
    return false;
  }
  if (size == 0) {
    return true;
  }
  stream_.read(static_cast<char*>(destination), static_cast<std::streamsize>(size));
  return stream_.gcount() == static_cast<std::streamsize>(size);
}

std::optional<QuorvineBinaryHeader> PackInputFile::readHeader(const QuorvineHeaderRules& rules) {
  QuorvineHeaderBytes bytes{};
  if (length_ < bytes.size() || !readAt(0, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  return checkQuorvineBinaryHeader(bytes, length_, rules);
}

std::optional<std::uint64_t> currentFileSize(const std::filesystem::path& path) noexcept {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size);
}

}  // namespace halvestra::format

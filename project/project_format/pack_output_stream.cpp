#include "project/project_format/pack_output_stream.h"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "base/core/file_offset.h"

namespace halvestra::format {

PackOutputStream::~PackOutputStream() { discardUnlessKept(); }

PackOutputStream::PackOutputStream(PackOutputStream&& other) noexcept
    : path_(std::move(other.path_)),
      stream_(std::move(other.stream_)),
      opened_(std::exchange(other.opened_, false)),
      kept_(std::exchange(other.kept_, false)) {}

PackOutputStream& PackOutputStream::operator=(PackOutputStream&& other) noexcept {
  if (this != &other) {
    discardUnlessKept();
    path_ = std::move(other.path_);
    stream_ = std::move(other.stream_);
    opened_ = std::exchange(other.opened_, false);
    kept_ = std::exchange(other.kept_, false);
  }
  return *this;
}

void PackOutputStream::discardUnlessKept() noexcept {
  if (!opened_ || kept_) {
    return;
  }
  if (stream_.is_open()) {
    stream_.close();
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  opened_ = false;
}

void PackOutputStream::open() {
  stream_.open(path_, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  opened_ = opened_ || stream_.is_open();
}

void PackOutputStream::write(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && bytes.size() <= static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max())) {
    stream_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  } else if (!bytes.empty()) {
    stream_.setstate(std::ios::badbit);
  }
}

void PackOutputStream::writeZeros(std::uint64_t count) {
  static constexpr std::array<std::uint8_t, 4096> kZeros{};
  while (count > 0 && stream_.good()) {
    const std::uint64_t chunk = std::min<std::uint64_t>(count, kZeros.size());
    write(std::span(kZeros.data(), chunk));
    count -= chunk;
  }
}

void PackOutputStream::seekp(std::uint64_t offset) {
  if (offset > base::kMaximumFileOffset) {
    stream_.setstate(std::ios::badbit);
    return;
  }
  stream_.seekp(static_cast<std::streamoff>(offset));
}

void PackOutputStream::closeAndKeep() {
  stream_.close();
  kept_ = opened_ && !stream_.fail();
}

}  // namespace halvestra::format

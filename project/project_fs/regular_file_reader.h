#pragma once

// A regular file read from front to back through a buffer, for readers of files that come from outside
// the project. Opening follows symbolic links but never blocks: the file is opened non-blocking and
// refused unless fstat calls it a regular file, so a FIFO, device or directory under an expected name
// fails at once instead of hanging the reader.
//
//   auto file = RegularFileReader::open(path);
//   if (!file) ...;                       // missing, unreadable or not a regular file
//   std::uint32_t id = 0;
//   if (!file->read(&id, sizeof id)) ...;  // short: end of file or a read error (bad())

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace halvestra::fs {

// Whether `path` names a regular file, links followed. False when nothing is there (a dangling link
// included) or something else is; a status query that fails otherwise throws filesystem_error
// "status" naming the path.
bool isRegularFile(const std::filesystem::path& path);

class RegularFileReader {
 public:
  // No value, with errno set, when the path cannot be opened for reading or is not a regular file
  // (ENODEV then for a FIFO, device or socket, EISDIR for a directory).
  static std::optional<RegularFileReader> open(const std::filesystem::path& path);

  RegularFileReader(RegularFileReader&& other) noexcept;
  RegularFileReader& operator=(RegularFileReader&& other) noexcept;
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;
  ~RegularFileReader();

  // The file's size when it was opened.
  std::uint64_t size() const noexcept { return size_; }
  // Bytes consumed so far.
  std::uint64_t position() const noexcept { return position_; }
  // Bytes between the position and the size seen at opening (0 once past it).
  std::uint64_t remaining() const noexcept { return size_ > position_ ? size_ - position_ : 0; }

  // Reads exactly `size` bytes. False when the file ends first or a read fails (bad() tells which);
  // the position then stands after the bytes that were delivered.
  bool read(void* destination, std::size_t size) {
    if (size <= end_ - next_) {
      std::memcpy(destination, buffer_.get() + next_, size);
      next_ += size;
      position_ += size;
      return true;
    }
    return readSlow(static_cast<std::uint8_t*>(destination), size);
  }

  // The next byte without consuming it; no value at the end of the file or after a read error.
  std::optional<std::uint8_t> peek();

  // The next physical line without its line feed (a carriage return stays). False at the end of the
  // file when nothing is left, or after a read error.
  bool readLine(std::string& line);

  // A read failed with an error other than reaching the end of the file.
  bool bad() const noexcept { return bad_; }

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;

  RegularFileReader(int fd, std::uint64_t size);
  bool readSlow(std::uint8_t* destination, std::size_t size);
  // Refills an empty buffer; false at the end of the file or on a read error.
  bool refill();

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  bool bad_ = false;
};

}  // namespace halvestra::fs

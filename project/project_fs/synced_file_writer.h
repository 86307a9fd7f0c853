#pragma once

// A file written front to back through a buffer and finished with a checked flush, fsync and close, for
// writers that stream many small fields (the interchange model files). A failed write is remembered and
// later writes are ignored, so a caller may check after every field or only at the end; finish()
// reports the first failure, including one that only shows when the last buffer is written, flushed or
// the descriptor closed.
//
//   auto file = SyncedFileWriter::create(directory / "points3D.bin");
//   file->write(&count, sizeof count);
//   if (std::error_code error = file->finish()) ...;

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace halvestra::fs {

class SyncedFileWriter {
 public:
  // Creates or truncates the file (mode 0666 less the umask). No value, with errno set, on failure.
  static std::optional<SyncedFileWriter> create(const std::filesystem::path& path);

  SyncedFileWriter(SyncedFileWriter&& other) noexcept;
  SyncedFileWriter& operator=(SyncedFileWriter&& other) = delete;
  SyncedFileWriter(const SyncedFileWriter&) = delete;
  SyncedFileWriter& operator=(const SyncedFileWriter&) = delete;
  // Closes an unfinished file without reporting anything; the file stays as far as it was written.
  ~SyncedFileWriter();

  // Appends the bytes; false once any write of this file has failed.
  bool write(const void* bytes, std::size_t size) {
    if (size <= kBufferSize - used_) {
      std::memcpy(buffer_.get() + used_, bytes, size);
      used_ += size;
      return error_ == 0;
    }
    return writeSlow(static_cast<const std::uint8_t*>(bytes), size);
  }
  bool write(std::string_view text) { return write(text.data(), text.size()); }

  // No write has failed so far.
  bool good() const noexcept { return error_ == 0; }

  // Writes the buffer, fsyncs and closes; the first failure of the whole file, or success. Call once.
  std::error_code finish();

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;

  explicit SyncedFileWriter(int fd);
  bool writeSlow(const std::uint8_t* bytes, std::size_t size);
  // Writes the buffered bytes out; remembers a failure.
  void drain();

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

}  // namespace halvestra::fs

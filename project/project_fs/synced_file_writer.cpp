#include "project/project_fs/synced_file_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_fs/file_io_error.h"
#include "project/project_fs/native_file_io.h"

namespace halvestra::fs {

std::optional<SyncedFileWriter> SyncedFileWriter::create(const std::filesystem::path& path) {
  const int fd = native::openFile(toNativeLongPath(path, false), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    return std::nullopt;
  }
  return SyncedFileWriter(fd);
}

SyncedFileWriter::SyncedFileWriter(int fd) : fd_(fd), buffer_(std::make_unique<std::uint8_t[]>(kBufferSize)) {}

SyncedFileWriter::SyncedFileWriter(SyncedFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      error_(other.error_) {}

SyncedFileWriter::~SyncedFileWriter() {
  if (fd_ >= 0) {
    native::close(fd_);
  }
}

void SyncedFileWriter::drain() {
  const std::uint8_t* next = buffer_.get();
  std::size_t left = used_;
  used_ = 0;
  while (error_ == 0 && left > 0) {
    const ssize_t written = native::write(fd_, next, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      return;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

bool SyncedFileWriter::writeSlow(const std::uint8_t* bytes, std::size_t size) {
  RASSERT(fd_ >= 0, 0x5c1e0b7d94a2f36eULL, "write after finish");
  while (size > 0 && error_ == 0) {
    const std::size_t take = std::min(size, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes, take);
    used_ += take;
    bytes += take;
    size -= take;
    if (used_ == kBufferSize) {
      drain();
    }
  }
  if (error_ != 0) {
    used_ = 0;
  }
  return error_ == 0;
}

std::error_code SyncedFileWriter::finish() {
  RASSERT(fd_ >= 0, 0x2f80a6c4d1e95b37ULL, "finish called twice");
  drain();
  if (error_ == 0 && native::fsync(fd_) != 0) {
    error_ = errno;
  }
  if (native::close(fd_) != 0 && error_ == 0) {
    error_ = errno;
  }
  fd_ = -1;
  return error_ == 0 ? std::error_code{} : std::error_code{error_, std::system_category()};
}

}  // namespace halvestra::fs

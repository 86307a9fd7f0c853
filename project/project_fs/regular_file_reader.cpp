#include "project/project_fs/regular_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "project/project_fs/file_io_error.h"
#include "project/project_fs/native_file_io.h"

namespace halvestra::fs {

bool isRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (error) {
    throw std::filesystem::filesystem_error("status", path, error);
  }
  return status.type() == std::filesystem::file_type::regular;
}

std::optional<RegularFileReader> RegularFileReader::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; on a regular file it changes
  // nothing.
  const int fd = native::openFile(toNativeLongPath(path, false), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat status {};
  if (native::fstat(fd, &status) != 0) {
    const int error = errno;
    native::close(fd);
    errno = error;
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode) || status.st_size < 0) {
    native::close(fd);
    errno = S_ISDIR(status.st_mode) ? EISDIR : ENODEV;
    return std::nullopt;
  }
  return RegularFileReader(fd, static_cast<std::uint64_t>(status.st_size));
}

RegularFileReader::RegularFileReader(int fd, std::uint64_t size)
    : fd_(fd), size_(size), buffer_(std::make_unique<std::uint8_t[]>(kBufferSize)) {}

RegularFileReader::RegularFileReader(RegularFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      next_(other.next_),
      end_(other.end_),
      bad_(other.bad_) {}

RegularFileReader& RegularFileReader::operator=(RegularFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      native::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    position_ = other.position_;
    buffer_ = std::move(other.buffer_);
    next_ = other.next_;
    end_ = other.end_;
    bad_ = other.bad_;
  }
  return *this;
}

RegularFileReader::~RegularFileReader() {
  if (fd_ >= 0) {
    native::close(fd_);
  }
}

bool RegularFileReader::refill() {
  next_ = 0;
  end_ = 0;
  if (bad_ || fd_ < 0) {
    return false;
  }
  for (;;) {
    const ssize_t got = native::read(fd_, buffer_.get(), kBufferSize);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      bad_ = true;
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    return got > 0;
  }
}

bool RegularFileReader::readSlow(std::uint8_t* destination, std::size_t size) {
  while (size > 0) {
    if (next_ == end_ && !refill()) {
      return false;
    }
    const std::size_t take = std::min(size, end_ - next_);
    std::memcpy(destination, buffer_.get() + next_, take);
    next_ += take;
    position_ += take;
    destination += take;
    size -= take;
  }
  return true;
}

std::optional<std::uint8_t> RegularFileReader::peek() {
  if (next_ == end_ && !refill()) {
    return std::nullopt;
  }
  return buffer_[next_];
}

bool RegularFileReader::readLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (next_ == end_ && !refill()) {
      return any && !bad_;
    }
    any = true;
    const std::uint8_t* begin = buffer_.get() + next_;
    const std::size_t available = end_ - next_;
    const auto* feed = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', available));
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - begin) : available;
    line.append(reinterpret_cast<const char*>(begin), take);
    const std::size_t consumed = feed != nullptr ? take + 1 : take;
    next_ += consumed;
    position_ += consumed;
    if (feed != nullptr) {
      return true;
    }
  }
}

}  // namespace halvestra::fs

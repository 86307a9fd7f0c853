#include "project/project_fs/atomic_file_ops.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_fs/disk_full_error.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/native_file_io.h"
#include "project/project_store/project_io_error.h"

namespace halvestra::fs {

namespace {

constexpr std::size_t kMaxNativeWrite = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kCopyChunk = 65536;

// The policy of sub-operations: no callback, so only the outermost operation consults the user.
FileIoRetryPolicy innerPolicy() { return FileIoRetryPolicy{}; }

void setLastFailure(FileIoError record) { lastFileIoError() = std::move(record); }

// Throws the project I/O error when `error` means a full disk.
void escalateDiskFull(const std::error_code& error, const std::filesystem::path& workingRoot,
                      const std::filesystem::path& target, std::string_view operation) {
  if (isDiskFullError(error)) {
    store::throwProjectIoError(error, workingRoot, target, operation);
  }
}

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(toNativeLongPath(path, false), ignored);
}

}  // namespace

std::filesystem::path temporaryPathFor(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  name = name.substr(0, name.find(':'));
  std::string stem = name;
  std::string extension;
  const std::size_t dot = name.rfind('.');
  if (name != "." && name != ".." && dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return target.parent_path() / (stem + "_tmp" + extension + ".tmp");
}

bool createParentDirectories(const std::filesystem::path& path) {
  lastFileIoError().clear();
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) {
    return true;
  }
  std::error_code error;
  std::filesystem::create_directories(toNativeLongPath(parent, false), error);
  if (error) {
    setLastFailure(fileIoErrorFromCode("create_dirs_failed", parent, error));
    return false;
  }
  return true;
}

std::error_code flushPath(const std::filesystem::path& path, bool isDirectory) {
  const std::filesystem::path native = toNativeLongPath(path, false);
  const int fd = isDirectory ? native::openDirectory(native) : native::openFile(native, O_RDONLY, 0);
  if (fd < 0) {
    return {errno, std::system_category()};
  }
  std::error_code result;
  if (native::fsync(fd) != 0) {
    result = {errno, std::system_category()};
  }
  native::close(fd);
  return result;
}

std::error_code rename(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (native::rename(toNativeLongPath(source, false), toNativeLongPath(destination, false)) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

bool AtomicFileOps::syncFile(const std::filesystem::path& path) {
  lastFileIoError().clear();
  const std::error_code error = flushPath(path, false);
  if (error) {
    setLastFailure(fileIoErrorFromCode("fsync_failed", path, error));
    return false;
  }
  return true;
}

bool AtomicFileOps::syncParentDirectory(const std::filesystem::path& path) {
  lastFileIoError().clear();
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) {
    parent = ".";
  }
  const std::error_code error = flushPath(parent, true);
  if (error) {
    setLastFailure(fileIoErrorFromCode("fsync_dir_failed", path, error));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// DurableFileWriter

DurableFileWriter::DurableFileWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

DurableFileWriter::~DurableFileWriter() {
  if (fd_ >= 0 && !finished_) {
    native::close(fd_);
  }
}

std::unique_ptr<DurableFileWriter> DurableFileWriter::open(const std::filesystem::path& path,
                                                           const FileIoRetryPolicy& policy) {
  for (std::int32_t attempt = 0;; ++attempt) {
    if (!createParentDirectories(path)) {
      const FileIoError& record = lastFileIoError();
      if (!policy.callback || attempt >= policy.max_retries) {
        escalateDiskFull(errorCodeOf(record), path.parent_path(), path, "create_parent_dirs");
        errno = record.value;
        return nullptr;
      }
      if (policy.callback(fileIoFailureFrom(record, "create_parent_dirs", path)) == FileIoRetryDecision::Retry) {
        continue;
      }
      return nullptr;
    }
    const int fd = native::openFile(toNativeLongPath(path, false), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      const int error = errno;
      setLastFailure(fileIoErrorFromErrno("open_tmp_failed", path, error));
      FileIoFailure failure;
      failure.path = path;
      failure.operation = "open";
      failure.runtime_errno = error;
      if (shouldRetry(policy, attempt, failure)) {
        continue;
      }
      errno = error;
      return nullptr;
    }
    return std::unique_ptr<DurableFileWriter>(new DurableFileWriter(fd, path));
  }
}

void DurableFileWriter::write(std::span<const std::uint8_t> bytes) {
  RASSERT(fd_ >= 0, 0x138c48272a2b2065ULL, "writer not open");
  RASSERT(!finished_, 0x4d0f9beb570eeb4cULL, "writer already finished");
  if (deferredError_ != 0) {
    return;
  }
  while (!bytes.empty()) {
    const std::size_t remaining = std::min(bytes.size(), kMaxNativeWrite);
    const ssize_t written = native::write(fd_, bytes.data(), remaining);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      deferredError_ = written < 0 ? errno : EIO;
      return;
    }
    RASSERT(static_cast<std::size_t>(written) <= remaining, 0x30ceaf363efc6e7cULL,
            "native write exceeded requested bytes");
    hasher_.update(bytes.first(static_cast<std::size_t>(written)));
    bytesWritten_ += static_cast<std::uint64_t>(written);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

bool DurableFileWriter::finishAndFsync() {
  RASSERT(fd_ >= 0, 0x4ff63aa621438c5ULL, "writer not open");
  RASSERT(!finished_, 0x940d543decf612fULL, "writer already finished");
  int error = deferredError_;
  if (error == 0 && native::fsync(fd_) != 0) {
    error = errno;
  }
  if (error == 0) {
    struct stat status {};
    if (native::fstat(fd_, &status) == 0 && status.st_size >= 0 &&
        static_cast<std::uint64_t>(status.st_size) == bytesWritten_) {
      const int closed = native::close(fd_);
      const int closeError = errno;
      fd_ = -1;
      finished_ = true;
      if (closed != 0) {
        errorNumber_ = closeError;
        errno = closeError;
        return false;
      }
      sha256_ = hasher_.finalizeHex();
      return true;
    }
    error = EIO;
  }
  native::close(fd_);
  fd_ = -1;
  finished_ = true;
  errorNumber_ = error;
  errno = error;
  return false;
}

void DurableFileWriter::abandon() {
  if (fd_ >= 0) {
    native::close(fd_);
  }
  fd_ = -1;
  finished_ = true;
  removeQuietly(path_);
}

// ---------------------------------------------------------------------------------------------------
// AtomicFileOps

AtomicFileOps::WrittenFile AtomicFileOps::writeFileDurably(const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> bytes,
                                                           const FileIoRetryPolicy& policy) {
  const std::filesystem::path parent = target.parent_path();
  const std::filesystem::path temporary = temporaryPathFor(target);
  const auto giveUp = [&](std::string_view operation) {
    const FileIoError& record = lastFileIoError();
    escalateDiskFull(errorCodeOf(record), parent, operation == "publish_durable_asset" ? target : temporary, operation);
    return WrittenFile{{}, 0, {}, record};
  };

  for (std::int32_t attempt = 0;; ++attempt) {
    lastFileIoError().clear();
    beforeWrite(target, temporary, bytes);

    std::unique_ptr<DurableFileWriter> writer = DurableFileWriter::open(temporary, innerPolicy());
    if (!writer) {
      if (shouldRetry(policy, attempt, fileIoFailureFrom(lastFileIoError(), "write_durable", target))) {
        continue;
      }
      return giveUp("open_durable_asset");
    }

    writer->write(bytes);
    if (!writer->finishAndFsync()) {
      const int error = writer->errorNumber();
      writer->abandon();
      setLastFailure(fileIoErrorFromErrno("write_or_fsync_failed", temporary, error));
      if (shouldRetry(policy, attempt,
                      fileIoFailureFrom(lastFileIoError(), "write_durable", target, {}, bytes.size(), bytes.size()))) {
        removeQuietly(temporary);
        continue;
      }
      return giveUp("write_or_sync_durable_asset");
    }

    const std::string sha = Sha256::hash(bytes);
    const MoveResult moved = moveFileDurably(temporary, target, innerPolicy());
    if (moved.ok) {
      if (isInActiveTaskRoots(target)) {
        recordFinalWriteReceipt(FinalWriteReceipt::forFile(target, bytes.size(), sha));
      }
      return WrittenFile{target, bytes.size(), sha, {}};
    }
    setLastFailure(moved.failure);
    if (shouldRetry(policy, attempt, fileIoFailureFrom(lastFileIoError(), "write_durable_move", target))) {
      continue;
    }
    return giveUp("publish_durable_asset");
  }
}

AtomicFileOps::CopiedFile AtomicFileOps::copyFileVerified(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          std::uint64_t expectedSize, const std::string& expectedSha256,
                                                          const FileIoRetryPolicy& policy) {
  const std::filesystem::path temporary = temporaryPathFor(destination);
  const auto failed = [] { return CopiedFile{false, {}, 0, {}, lastFileIoError()}; };
  // A verification or publication failure: the temporary goes, the question goes to the policy.
  const auto refuse = [&](FileIoError record, std::string_view operation, std::uint64_t transferred,
                          std::int32_t attempt) {
    removeQuietly(temporary);
    setLastFailure(std::move(record));
    return shouldRetry(policy, attempt,
                       fileIoFailureFrom(lastFileIoError(), operation, destination, {}, transferred, expectedSize));
  };

  for (std::int32_t attempt = 0;; ++attempt) {
    lastFileIoError().clear();
    const int sourceFd = native::openFile(toNativeLongPath(source, false), O_RDONLY, 0);
    if (sourceFd < 0) {
      setLastFailure(fileIoErrorFromErrno("open_source_failed", source, errno));
      if (shouldRetry(policy, attempt, fileIoFailureFrom(lastFileIoError(), "copy_open_source", source))) {
        continue;
      }
      return failed();
    }

    std::unique_ptr<DurableFileWriter> writer = DurableFileWriter::open(temporary, innerPolicy());
    if (!writer) {
      native::close(sourceFd);
      if (shouldRetry(policy, attempt, fileIoFailureFrom(lastFileIoError(), "copy_create_writer", destination))) {
        continue;
      }
      escalateDiskFull(errorCodeOf(lastFileIoError()), destination.parent_path(), destination, "open_verified_copy");
      return failed();
    }

    std::array<std::uint8_t, kCopyChunk> buffer{};
    int readError = 0;
    while (!writer->hasDeferredError()) {
      const ssize_t got = native::read(sourceFd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        readError = errno;
        break;
      }
      if (got == 0) {
        break;
      }
      writer->write(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    native::close(sourceFd);

    if (readError != 0) {
      writer->abandon();
      setLastFailure(fileIoErrorFromErrno("read_failed", source, readError));
      if (shouldRetry(policy, attempt, fileIoFailureFrom(lastFileIoError(), "copy_read", source))) {
        continue;
      }
      return failed();
    }
    if (!writer->finishAndFsync()) {
      const int error = writer->errorNumber();
      writer->abandon();
      setLastFailure(fileIoErrorFromErrno("writer_finish_failed", destination, error));
      if (shouldRetry(policy, attempt, fileIoFailureFrom(lastFileIoError(), "copy_finish", destination))) {
        continue;
      }
      escalateDiskFull({error, std::generic_category()}, destination.parent_path(), destination, "write_verified_copy");
      return failed();
    }

    const std::uint64_t written = writer->bytesWritten();
    if (written != expectedSize) {
      if (refuse(
              fileIoErrorFromMessage("size_mismatch", destination,
                                     "expected=" + std::to_string(expectedSize) + " actual=" + std::to_string(written)),
              "copy_size_mismatch", written, attempt)) {
        continue;
      }
      return failed();
    }
    if (expectedSha256.empty() || writer->sha256() != expectedSha256) {
      if (refuse(fileIoErrorFromMessage("sha256_mismatch", destination,
                                        "expected=" + expectedSha256 + " actual=" + writer->sha256()),
                 "copy_sha256_mismatch", written, attempt)) {
        continue;
      }
      return failed();
    }
    std::error_code sizeError;
    const std::uintmax_t onDisk = std::filesystem::file_size(toNativeLongPath(temporary, false), sizeError);
    const std::int64_t diskSize = sizeError ? -1 : static_cast<std::int64_t>(onDisk);
    if (diskSize < 0 || static_cast<std::uint64_t>(diskSize) != expectedSize) {
      if (refuse(fileIoErrorFromMessage(
                     "dest_verify_failed", destination,
                     "expected_size=" + std::to_string(expectedSize) + " disk_size=" + std::to_string(diskSize)),
                 "copy_dest_verify", diskSize < 0 ? 0 : static_cast<std::uint64_t>(diskSize), attempt)) {
        continue;
      }
      return failed();
    }

    const MoveResult moved = moveFileDurably(temporary, destination, innerPolicy());
    if (!moved.ok) {
      if (refuse(moved.failure, "copy_publish", written, attempt)) {
        continue;
      }
      return failed();
    }
    return CopiedFile{true, destination, written, writer->sha256(), {}};
  }
}

AtomicFileOps::MoveResult AtomicFileOps::moveFileDurably(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination,
                                                         const FileIoRetryPolicy& policy) {
  for (std::int32_t attempt = 0;; ++attempt) {
    lastFileIoError().clear();
    if (!createParentDirectories(destination)) {
      if (shouldRetry(policy, attempt,
                      fileIoFailureFrom(lastFileIoError(), "move_create_destination_parent", destination))) {
        continue;
      }
      return MoveResult{false, lastFileIoError()};
    }
    const std::error_code error = fs::rename(source, destination);
    if (!error) {
      try {
        if (!syncParentDirectory(destination)) {
          std::fprintf(stderr, "Committed rename; directory sync failed: %s: %s\n", destination.string().c_str(),
                       lastFileIoError().message.c_str());
        }
      } catch (...) {
        std::fprintf(stderr, "Committed rename; directory sync/diagnostic threw; publication retained\n");
      }
      return MoveResult{true, {}};
    }
    FileIoError record = fileIoErrorFromCode("rename_failed", source, error);
    record.second_path = destination;
    setLastFailure(std::move(record));
    if (shouldRetry(policy, attempt, fileIoFailureFrom(lastFileIoError(), "move_rename", source, destination))) {
      continue;
    }
    return MoveResult{false, lastFileIoError()};
  }
}

bool AtomicFileOps::remove(const std::filesystem::path& path) {
  lastFileIoError().clear();
  std::error_code error;
  if (std::filesystem::remove(toNativeLongPath(path, false), error)) {
    syncParentDirectory(path);
    return true;
  }
  if (!error) {
    error = std::error_code(ENOENT, std::generic_category());
  }
  setLastFailure(fileIoErrorFromCode("remove_failed", path, error));
  return false;
}

}  // namespace halvestra::fs

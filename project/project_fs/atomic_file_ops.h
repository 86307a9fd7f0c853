#pragma once

// Durable file operations: every project file that must survive a crash is written to a temporary name
// beside its target, flushed, renamed over the target, and the directory is flushed. Failures are
// results carrying a FileIoError (also left in the thread's last-failure slot); only a full disk at the
// documented points throws store::ProjectIoError ("insufficient_disk_space..."), and broken invariants
// throw the assertion exception.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "project/project_fs/file_io_error.h"
#include "project/project_fs/sha256_utils.h"

namespace halvestra::fs {

// The temporary name of a durable write: stem + "_tmp" + extension + ".tmp" beside the target, so
// c_ab12_v3.xml becomes c_ab12_v3_tmp.xml.tmp and archive becomes archive_tmp.tmp.
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);

// Creates every missing directory above `path`; "create_dirs_failed" on failure.
bool createParentDirectories(const std::filesystem::path& path);

// Opens the file or directory and flushes it to the device; the system error of the open or the flush.
std::error_code flushPath(const std::filesystem::path& path, bool isDirectory);

// rename(2): replaces an existing destination in one step; the system error on failure.
std::error_code rename(const std::filesystem::path& source, const std::filesystem::path& destination);

// A file being written with a running SHA-256. Created by open(), owned by one caller; destroying it
// unfinished closes the descriptor and leaves the partial file, so callers that give up call abandon().
class DurableFileWriter {
 public:
  // Creates the parent directories and opens the file write-only, created, truncated, mode 0600, with
  // the policy's retries. Null on failure, with errno set; a full disk while creating directories
  // throws once the retries are used up.
  static std::unique_ptr<DurableFileWriter> open(const std::filesystem::path& path, const FileIoRetryPolicy& policy);

  ~DurableFileWriter();
  DurableFileWriter(const DurableFileWriter&) = delete;
  DurableFileWriter& operator=(const DurableFileWriter&) = delete;

  // Appends bytes. A failed write is remembered and later writes are ignored; finishAndFsync reports it.
  void write(std::span<const std::uint8_t> bytes);

  // Flushes, checks the size, closes and finalises the digest. False (errno and errorNumber() set) when
  // a write, the flush, the size check or the close failed; the file stays on disk.
  bool finishAndFsync();

  // Closes and deletes the file, ignoring errors.
  void abandon();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t bytesWritten() const noexcept { return bytesWritten_; }
  // The digest text after a successful finishAndFsync, else empty.
  const std::string& sha256() const noexcept { return sha256_; }
  bool hasDeferredError() const noexcept { return deferredError_ != 0; }
  // The error number of the failure that finishAndFsync reported.
  int errorNumber() const noexcept { return errorNumber_; }

 private:
  DurableFileWriter(int fd, std::filesystem::path path);

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t bytesWritten_ = 0;
  Sha256 hasher_;
  std::string sha256_;
  bool finished_ = false;
  int deferredError_ = 0;
  int errorNumber_ = 0;
};

class AtomicFileOps {
 public:
  struct WrittenFile {
    std::filesystem::path path;  // the target; empty when the write failed
    std::uint64_t size = 0;      // bytes written
    std::string sha256;          // digest of the bytes
    FileIoError failure;         // cleared on success
  };

  struct CopiedFile {
    bool ok = false;             // the destination holds the verified bytes
    std::filesystem::path path;  // the destination; empty on failure
    std::uint64_t size = 0;      // bytes written
    std::string sha256;          // digest of the bytes written
    FileIoError failure;         // cleared on success
  };

  struct MoveResult {
    bool ok = false;      // the rename is committed
    FileIoError failure;  // cleared on success
  };

  // Writes `bytes` to the temporary name, flushes, renames it over `target` and flushes the directory.
  // Consults the thread's asset write journal before writing and records a receipt after publishing.
  static WrittenFile writeFileDurably(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                      const FileIoRetryPolicy& policy);

  // Copies `source` to the temporary name of `destination`, checks the byte count, the digest of the
  // bytes written and the size on disk against the expectations, and only then renames it into place
  // and flushes the directory. The temporary is removed on every failure, so the destination never
  // holds unverified bytes.
  static CopiedFile copyFileVerified(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     std::uint64_t expectedSize, const std::string& expectedSha256,
                                     const FileIoRetryPolicy& policy);

  // Renames `source` over `destination` (creating its parent directories) and flushes the directory.
  // Never throws for a full disk.
  static MoveResult moveFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const FileIoRetryPolicy& policy);

  // Deletes the file and flushes its directory; false with "remove_failed" when nothing was deleted.
  static bool remove(const std::filesystem::path& path);

  // fsync of the file; false with "fsync_failed".
  static bool syncFile(const std::filesystem::path& path);
  // fsync of the directory holding `path`; false with "fsync_dir_failed" naming `path`.
  static bool syncParentDirectory(const std::filesystem::path& path);
};

}  // namespace halvestra::fs

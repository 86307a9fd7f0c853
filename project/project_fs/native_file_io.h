#pragma once

// The POSIX calls behind the durable file operations, in one place so that tests can make the n-th call
// of a kind fail with a chosen error number: failures of fsync, rename, close and the directory flush
// cannot be produced through the file system itself. Every call behaves like its POSIX namesake; files
// and directories are always opened close-on-exec.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace halvestra::fs::native {

enum class Call : int { Open, OpenDirectory, Read, Write, Fsync, Fstat, Close, Rename, RenameNoReplace, kCount };

int openFile(const std::filesystem::path& path, int flags, mode_t mode);
// The directory opened read-only, for an fsync of its entries.
int openDirectory(const std::filesystem::path& path);
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write(int fd, const void* buffer, std::size_t size);
int fsync(int fd);
int fstat(int fd, struct stat* status);
// Releases the descriptor even when it reports a failure, as close(2) does on Linux.
int close(int fd);
int rename(const std::filesystem::path& source, const std::filesystem::path& destination);
// renameat2(2) with RENAME_NOREPLACE: fails with EEXIST instead of replacing whatever holds the
// destination name (plain rename replaces an empty directory). File systems without the flag fail with
// EINVAL; there is no fallback to a replacing rename.
int renameNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination);

// For tests: while it lives, the calling thread's calls of one kind fail with `errorNumber` from the
// `nth` call on (counting from 1 at construction), `count` times (0: every call). A failing read or
// write with errorNumber 0 returns 0 instead of -1. One fault per kind at a time.
class ScopedFault {
 public:
  ScopedFault(Call call, int nth, int errorNumber, int count = 1);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

  // Calls of the kind made since construction, failed or not.
  int calls() const;
  // Calls that were made to fail.
  int failures() const;

 private:
  Call call_;
};

}  // namespace halvestra::fs::native

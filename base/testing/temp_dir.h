#pragma once

// A private temporary directory per test, and whole-file reads and writes.
//
//   const ScopedTempDir dir;
//   writeFileBytes(dir / "pack.bin", bytes);

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace halvestra::testing {

// A fresh directory below GoogleTest's temporary folder, named after the process and the running test,
// removed with everything in it at the end of the scope. Several may exist in one test; the constructor
// throws when none can be made.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces the file's contents with the bytes; fails the test when the write fails.
void writeFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The file's bytes; empty when it cannot be read.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);

}  // namespace halvestra::testing

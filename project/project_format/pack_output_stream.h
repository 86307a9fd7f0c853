#pragma once

// The output file of a pack written in place (the dense cloud and depth map writers): opened
// read-write and truncated, written with seeks back for the index and header, and removed again when
// it is dropped before the pack was completed and closed.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>

namespace halvestra::format {

class PackOutputStream {
 public:
  explicit PackOutputStream(std::filesystem::path path) : path_(std::move(path)) {}
  // Closes and removes a file that was opened and not kept; failures of the removal are ignored.
  ~PackOutputStream();
  PackOutputStream(PackOutputStream&& other) noexcept;
  PackOutputStream& operator=(PackOutputStream&& other) noexcept;
  PackOutputStream(const PackOutputStream&) = delete;
  PackOutputStream& operator=(const PackOutputStream&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Creates or truncates the file; good() tells whether that worked.
  void open();
  bool good() const { return stream_.good(); }
  bool fail() const { return stream_.fail(); }

  // Writes, writes zero bytes, moves the put position, flushes; failures show in good().
  void write(std::span<const std::uint8_t> bytes);
  void writeZeros(std::uint64_t count);
  void seekp(std::uint64_t offset);
  void flush() { stream_.flush(); }

  // Closes the file. When the close succeeds (fail() stays false) the file is kept; a failed close
  // can mean lost bytes, so the file is then removed like any unfinished one.
  void closeAndKeep();

 private:
  void discardUnlessKept() noexcept;

  std::filesystem::path path_;
  std::fstream stream_;
  bool opened_ = false;  // open() created or truncated the file
  bool kept_ = false;    // closeAndKeep() succeeded
};

}  // namespace halvestra::format

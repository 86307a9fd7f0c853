#pragma once

// Fuzz-target helpers of the interchange model files, whose readers take a directory of several files:
// an input is cut into parts (each but the last preceded by its length as a little-endian u32, clamped
// to what is left), and the parts are written as the files of a directory of this process. Round trips
// of what a reader accepted must give the same records back.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvestra::format::fuzz {

inline std::vector<std::string_view> splitFuzzParts(const std::uint8_t* data, std::size_t size, std::size_t count) {
  std::vector<std::string_view> parts;
  const char* next = reinterpret_cast<const char*>(data);
  std::size_t left = size;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::uint32_t length = 0;
    if (left >= sizeof length) {
      std::memcpy(&length, next, sizeof length);
      next += sizeof length;
      left -= sizeof length;
    }
    const std::size_t take = std::min<std::size_t>(length, left);
    parts.emplace_back(next, take);
    next += take;
    left -= take;
  }
  parts.emplace_back(next, left);
  return parts;
}

inline std::vector<std::uint8_t> joinFuzzParts(const std::vector<std::string>& parts) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i + 1 < parts.size()) {
      const auto length = static_cast<std::uint32_t>(parts[i].size());
      const auto* lengthBytes = reinterpret_cast<const std::uint8_t*>(&length);
      bytes.insert(bytes.end(), lengthBytes, lengthBytes + sizeof length);
    }
    bytes.insert(bytes.end(), parts[i].begin(), parts[i].end());
  }
  return bytes;
}

// An empty directory of this process (emptied on every call).
inline std::filesystem::path freshFuzzDirectory() {
  static const std::filesystem::path path =
      (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path()) /
      ("halvestra_fuzz_model_" + std::to_string(::getpid()));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

inline void writeFuzzFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFuzzFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Ends the process as a crash that libFuzzer reports, when a round trip lost something.
inline void requireFuzzInvariant(bool holds) {
  if (!holds) {
    std::abort();
  }
}

}  // namespace halvestra::format::fuzz

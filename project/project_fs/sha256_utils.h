#pragma once

// Streaming SHA-256. Digests are always written as 64 lower-case hexadecimal digits; every stored and
// compared digest of a project uses that form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvestra::fs {

class Sha256 {
 public:
  enum class Backend : std::uint32_t {
    Auto = 0,         // the best available back end
    Portable = 1,     // plain scalar code
    X86ShaSsse3 = 2,  // reserved name of an x86 SHA-extension back end; not available
  };

  // Auto resolves to the best available back end; an unavailable request is an invariant failure.
  explicit Sha256(Backend backend = Backend::Auto);

  static bool isBackendAvailable(Backend backend) noexcept;

  // "portable" or "x86-sha-ssse3".
  std::string_view backendName() const noexcept;

  // Feeds bytes; not allowed once the digest has been finalised.
  void update(std::span<const std::uint8_t> bytes);
  void update(const void* data, std::size_t size);

  // The digest text; the first call finishes the digest, later calls return the same text.
  std::string finalizeHex();

  // The digest text of one byte range.
  static std::string hash(std::span<const std::uint8_t> bytes);

 private:
  void compress() noexcept;

  Backend backend_ = Backend::Portable;
  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> block_{};
  std::uint64_t bitLength_ = 0;
  std::uint64_t blockPos_ = 0;
  bool finalized_ = false;
};

}  // namespace halvestra::fs

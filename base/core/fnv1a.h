#pragma once

// The 64-bit FNV-1a hash: h = (h XOR byte) * prime modulo 2^64 for every byte in order. The program's
// content keys and pack hashes start from kFnv1aBasis (1469598103934665603), not from the common
// basis 14695981039346656037; a few diagnostic fingerprints use the common one and name it.
//
//   std::uint64_t key = halvestra::base::fnv1a64(bytes);
//
//   halvestra::base::Fnv1a64 hash;                  // incremental, same result
//   hash.addUint64LittleEndian(values.size());
//   hash.addBytes(values.data(), values.size() * sizeof(float));
//   std::uint64_t value = hash.value();

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvestra::base {

// The program's start value; stored packs depend on it.
inline constexpr std::uint64_t kFnv1aBasis = 1469598103934665603ULL;
// The common start value (0xCBF29CE484222325), used only where a hash says so.
inline constexpr std::uint64_t kFnv1aStandardBasis = 14695981039346656037ULL;
inline constexpr std::uint64_t kFnv1aPrime = 1099511628211ULL;

class Fnv1a64 {
 public:
  constexpr explicit Fnv1a64(std::uint64_t basis = kFnv1aBasis) noexcept : value_(basis) {}

  constexpr void addByte(std::uint8_t byte) noexcept { value_ = (value_ ^ byte) * kFnv1aPrime; }
  constexpr void add(std::span<const std::uint8_t> bytes) noexcept {
    for (const std::uint8_t byte : bytes) {
      addByte(byte);
    }
  }
  // The bytes of an object representation in memory order.
  void addBytes(const void* data, std::size_t size) noexcept {
    add(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
  }
  // Eight bytes, lowest first, whatever the host's byte order.
  constexpr void addUint64LittleEndian(std::uint64_t number) noexcept {
    for (int shift = 0; shift < 64; shift += 8) {
      addByte(static_cast<std::uint8_t>(number >> shift));
    }
  }
  // Two bytes, lowest first.
  constexpr void addUint16LittleEndian(std::uint16_t number) noexcept {
    addByte(static_cast<std::uint8_t>(number));
    addByte(static_cast<std::uint8_t>(number >> 8));
  }

  constexpr std::uint64_t value() const noexcept { return value_; }

 private:
  std::uint64_t value_;
};

constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t basis = kFnv1aBasis) noexcept {
  Fnv1a64 hash(basis);
  hash.add(bytes);
  return hash.value();
}

}  // namespace halvestra::base

#include "project/project_fs/sha256_utils.h"

#include <algorithm>
#include <bit>

#include "base/core/rassert.h"

namespace halvestra::fs {

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t value, int count) { return std::rotr(value, count); }

}  // namespace

Sha256::Sha256(Backend backend) {
  RASSERT(isBackendAvailable(backend), 0x3e91555ef199b973ULL, "SHA-256 requested backend is unsupported or invalid");
  // Auto takes the accelerated back end when one is available; none is, so every object is portable.
  backend_ = Backend::Portable;
  state_ = kInitialState;
}

bool Sha256::isBackendAvailable(Backend backend) noexcept {
  return backend == Backend::Auto || backend == Backend::Portable;
}

std::string_view Sha256::backendName() const noexcept {
  return backend_ == Backend::X86ShaSsse3 ? "x86-sha-ssse3" : "portable";
}

void Sha256::update(const void* data, std::size_t size) {
  update(std::span(static_cast<const std::uint8_t*>(data), size));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  RASSERT(blockPos_ < block_.size() && !finalized_, 0xcf3a2ca67985a161ULL,
          "SHA-256 update requires an unfinished, bounded block");
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t take = std::min(bytes.size() - position, block_.size() - static_cast<std::size_t>(blockPos_));
    std::copy_n(bytes.data() + position, take, block_.data() + blockPos_);
    blockPos_ += take;
    position += take;
    if (blockPos_ == block_.size()) {
      compress();
      blockPos_ = 0;
    }
  }
  bitLength_ += 8 * static_cast<std::uint64_t>(bytes.size());
}

std::string Sha256::finalizeHex() {
  if (!finalized_) {
    block_[blockPos_++] = 0x80;
    if (blockPos_ > 56) {
      std::fill(block_.begin() + static_cast<std::ptrdiff_t>(blockPos_), block_.end(), 0);
      compress();
      blockPos_ = 0;
    }
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(blockPos_), block_.begin() + 56, 0);
    for (int i = 0; i < 8; ++i) {
      block_[56 + i] = static_cast<std::uint8_t>(bitLength_ >> (56 - 8 * i));
    }
    compress();
    blockPos_ = block_.size();
    finalized_ = true;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t word = 0; word < state_.size(); ++word) {
    for (std::size_t nibble = 0; nibble < 8; ++nibble) {
      text[8 * word + nibble] = kDigits[(state_[word] >> (28 - 4 * nibble)) & 0xFU];
    }
  }
  return text;
}

std::string Sha256::hash(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finalizeHex();
}

void Sha256::compress() noexcept {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = (static_cast<std::uint32_t>(block_[4 * i]) << 24U) | (static_cast<std::uint32_t>(block_[4 * i + 1]) << 16U) |
           (static_cast<std::uint32_t>(block_[4 * i + 2]) << 8U) | block_[4 * i + 3];
  }
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3U);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10U);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t choose = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + choose + kRoundConstants[i] + w[i];
    const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

}  // namespace halvestra::fs

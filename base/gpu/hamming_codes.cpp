#include "base/gpu/hamming_codes.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/core/little_endian.h"
#include "base/core/rassert.h"

namespace halvestra::base::gpu {

bool isSupportedHammingBitCount(std::int32_t bit_count) {
  return bit_count == 128 || bit_count == 256 || bit_count == 512;
}

std::vector<std::uint32_t> packDescriptorWords(const std::uint8_t* packed_bytes, std::uint64_t rows,
                                               std::int32_t bit_count) {
  RASSERT(bit_count > 0 && bit_count % 32 == 0 && (rows == 0 || packed_bytes != nullptr), 0x51d3e7a20c96b84fULL,
          bit_count, rows);
  const std::size_t words_per_row = static_cast<std::size_t>(bit_count) / 32U;
  RASSERT(rows <= std::numeric_limits<std::size_t>::max() / (words_per_row * 4U), 0x0b6e93f4d2a15c78ULL, rows);
  const std::size_t words = static_cast<std::size_t>(rows) * words_per_row;
  std::vector<std::uint32_t> packed(words);
  for (std::size_t w = 0; w < words; ++w) {
    packed[w] = base::loadLe<std::uint32_t>(packed_bytes + 4 * w);
  }
  return packed;
}

std::uint32_t hammingDistance(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
  std::uint32_t distance = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    distance += static_cast<std::uint32_t>(std::popcount(base::loadLe<std::uint64_t>(a + i) ^ base::loadLe<std::uint64_t>(b + i)));
  }
  for (; i < bytes; ++i) {
    distance += static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
  }
  return distance;
}

}  // namespace halvestra::base::gpu

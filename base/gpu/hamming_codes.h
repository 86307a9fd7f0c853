#pragma once

// Binary codes as the Hamming matchers read them: rows of bit_count / 8 bytes, packed into 32-bit
// words for the GPU, and their Hamming distance on the CPU.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvestra::base::gpu {

// 128, 256 and 512 bits.
bool isSupportedHammingBitCount(std::int32_t bit_count);

// rows codes of bit_count / 8 bytes as bit_count / 32 words per row: word w holds bytes 4w to 4w + 3,
// byte 4w in the lowest 8 bits. The bit count must be a multiple of 32.
std::vector<std::uint32_t> packDescriptorWords(const std::uint8_t* packed_bytes, std::uint64_t rows,
                                               std::int32_t bit_count);

// The number of differing bits of two codes of `bytes` bytes.
std::uint32_t hammingDistance(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes);

}  // namespace halvestra::base::gpu

#include "base/gpu/testing/hamming_test_codes.h"

#include <algorithm>
#include <random>

namespace halvestra::base::gpu {

void PrintTo(const GpuHammingMatch& match, std::ostream* out) {
  *out << "(" << match.query_index << ", " << match.train_index << ", " << match.distance << ")";
}

bool operator==(const GpuHammingMatch& a, const GpuHammingMatch& b) {
  return a.query_index == b.query_index && a.train_index == b.train_index && a.distance == b.distance;
}

namespace testing {

DescriptorView CodeSet::view() const {
  static const std::uint8_t kNoBytes = 0;
  static const std::uint64_t kNoMasks = 1;
  const bool empty = bytes.empty();
  return {empty ? &kNoBytes : bytes.data(), rows(), bits,
          masks.empty() ? (empty ? &kNoMasks : nullptr) : masks.data()};
}

CodeSet randomCodes(std::uint64_t rows, std::int32_t bits, std::uint32_t seed) {
  CodeSet set;
  set.bits = bits;
  set.bytes.resize(rows * set.rowBytes());
  std::mt19937 random(seed);
  for (std::uint8_t& byte : set.bytes) {
    byte = static_cast<std::uint8_t>(random() & 0xFFU);
  }
  return set;
}

void copyWithFlips(const CodeSet& from, std::uint64_t from_row, CodeSet& to, std::uint64_t r, unsigned flips,
                   std::uint32_t seed) {
  std::mt19937 random(seed);
  std::copy_n(from.bytes.data() + from_row * from.rowBytes(), to.rowBytes(), to.row(r));
  std::vector<unsigned> bits(static_cast<std::size_t>(to.bits));
  for (unsigned b = 0; b < bits.size(); ++b) {
    bits[b] = b;
  }
  std::shuffle(bits.begin(), bits.end(), random);
  for (unsigned f = 0; f < flips && f < bits.size(); ++f) {
    to.row(r)[bits[f] / 8] ^= static_cast<std::uint8_t>(1U << (bits[f] % 8));
  }
}

void plantTies(CodeSet& query, CodeSet& train, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (std::uint64_t t = 1; t < train.rows(); t += 7) {
    copyWithFlips(train, random() % t, train, t, 0, 0);
  }
  for (std::uint64_t q = 0; q < query.rows(); q += 3) {
    copyWithFlips(train, random() % train.rows(), query, q, q % 2 == 0 ? static_cast<unsigned>(q % 5) : 0U,
                  static_cast<std::uint32_t>(random()));
  }
}

void randomMasks(CodeSet& set, unsigned bits, std::uint32_t seed) {
  std::mt19937 random(seed);
  set.masks.resize(set.rows());
  const std::uint64_t all = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  for (std::uint64_t& mask : set.masks) {
    do {
      mask = (static_cast<std::uint64_t>(random()) << 32 | random()) & all;
    } while (mask == 0);
  }
}

void expectSameMatches(const HammingMatchResult& gpu, const ReferenceMatches& cpu) {
  ASSERT_TRUE(gpu.executed) << gpu.error;
  EXPECT_EQ(gpu.matches, cpu.matches);
  EXPECT_EQ(gpu.ratio_matches, cpu.ratio_matches);
  EXPECT_EQ(gpu.nearest, cpu.nearest);
}

std::string capturedStdout(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  try {
    action();
  } catch (...) {
    static_cast<void>(::testing::internal::GetCapturedStdout());
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

std::string capturedStderr(const std::function<void()>& action) {
  ::testing::internal::CaptureStderr();
  try {
    action();
  } catch (...) {
    static_cast<void>(::testing::internal::GetCapturedStderr());
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace testing
}  // namespace halvestra::base::gpu

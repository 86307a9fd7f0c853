#include "io/depth_state_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::io {
namespace {

using halvestra::testing::expectRaise;

// Floats with at most 15 significand bits survive PXR24 exactly.
std::vector<float> exactValues(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> mantissa(-(1 << 14), 1 << 14);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<float> values(count);
  for (float& value : values) {
    value = std::ldexp(static_cast<float>(mantissa(random)), exponent(random));
  }
  return values;
}

bool containsText(const std::vector<std::uint8_t>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(DepthStateCodecTest, KindsAndDimensions) {
  const std::vector<float> one(4, 1.0F);
  for (const std::int32_t kind : {-1, 4, 7}) {
    try {
      encodeDepthStateFloats(kind, 0, 0, one, -1);
      ADD_FAILURE() << "kind " << kind << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "non-float depth state channel");
    }
    EXPECT_THROW(decodeDepthStateHalfs({kind, 1, 1, {}, {}}, 0), std::invalid_argument);
  }
  EXPECT_EQ(depthStateChannels(0), 1);
  EXPECT_EQ(depthStateChannels(1), 4);
  EXPECT_EQ(depthStateChannels(2), 3);
  EXPECT_EQ(depthStateChannels(3), 1);

  constexpr const char* kDimensions =
      "w > 0 && h > 0 && w <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()/2) && h <= "
      "static_cast<std::uint32_t>(std::numeric_limits<int>::max()) && static_cast<std::size_t>(w) <= "
      "std::numeric_limits<std::size_t>::max()/h/16";
  EXPECT_EQ(expectRaise([] { pixels(1073741824U, 1); }, kDimensions), "invalid depth codec dimensions 1073741824 1");
  EXPECT_EQ(expectRaise([] { pixels(5, 0); }, kDimensions), "invalid depth codec dimensions 5 0");
  expectRaise([] { pixels(1, 2147483648U); }, kDimensions);
  EXPECT_EQ(pixels(1073741823U, 1), 1073741823U);
  EXPECT_EQ(pixels(7, 2147483647U), 7ULL * 2147483647ULL);

  // Kinds 0 and 3 both carry channel v0 alone; kind 1 carries v0 to v3.
  const EncodedDepthState single = encodeDepthStateFloats(0, 2, 1, std::vector<float>{1.5F, -2.0F}, 0);
  EXPECT_EQ(decodeDepthStateFloats({3, 2, 1, single.bytes, {}}, 0), (std::vector<float>{1.5F, -2.0F}));
  EXPECT_TRUE(containsText(single.bytes, std::string("v0\0", 3)));
  EXPECT_FALSE(containsText(single.bytes, std::string("v1\0", 3)));
  const std::vector<float> four = {0.25F, 0.5F, 0.75F, 1.0F};
  const EncodedDepthState tiny = encodeDepthStateFloats(1, 1, 1, four, 0);
  EXPECT_TRUE(containsText(tiny.bytes, std::string("v3\0", 3)));
  EXPECT_FALSE(containsText(tiny.bytes, std::string("v4\0", 3)));
  EXPECT_EQ(decodeDepthStateFloats(tiny, 0), four);
}

TEST(DepthStateCodecTest, FloatsKeepFifteenSignificandBitsAndHalvesRoundTripExactly) {
  const std::uint32_t width = 37;
  const std::uint32_t height = 21;
  const std::vector<float> exact = exactValues(width * height * 3, 1);
  const EncodedDepthState encoded = encodeDepthStateFloats(2, width, height, exact, 2);
  EXPECT_EQ(encoded.kind, 2);
  EXPECT_EQ(encoded.width, width);
  EXPECT_EQ(encoded.height, height);
  EXPECT_EQ(encoded.stats.kind, 2);
  EXPECT_EQ(encoded.stats.rawBytes, exact.size() * 4U);
  EXPECT_EQ(encoded.stats.encodedBytes, encoded.bytes.size());
  EXPECT_GE(encoded.stats.encodedCapacityBytes, encoded.bytes.size());
  EXPECT_GE(encoded.stats.seconds, 0.0);
  DepthStateCodecStats stats;
  EXPECT_EQ(decodeDepthStateFloats(encoded, 0, &stats), exact);
  EXPECT_EQ(stats.rawBytes, exact.size() * 4U);
  EXPECT_EQ(stats.encodedBytes, encoded.bytes.size());

  // Any float comes back with its sign, exponent and 15 significand bits.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1000.0F, 1000.0F);
  std::vector<float> values(width * height * 3);
  for (float& value : values) {
    value = uniform(random);
  }
  const std::vector<float> back = decodeDepthStateFloats(encodeDepthStateFloats(2, width, height, values, 1), 3);
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_LE(std::fabs(back[i] - values[i]), std::fabs(values[i]) * std::ldexp(1.0F, -15)) << i;
  }

  // Every half pattern, NaNs and infinities included, in one 256 × 256 single-channel image.
  std::vector<std::uint16_t> bits(65536);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    bits[i] = static_cast<std::uint16_t>(i * 40503U);
  }
  const EncodedDepthState halves = encodeDepthStateHalfs(3, 256, 256, bits, 4);
  EXPECT_EQ(halves.stats.rawBytes, bits.size() * 2U);
  EXPECT_EQ(decodeDepthStateHalfs(halves, 0, &stats), bits);
  EXPECT_EQ(stats.rawBytes, bits.size() * 2U);
  EXPECT_EQ(stats.kind, 3);
}

TEST(DepthStateCodecTest, ContractViolations) {
  const std::vector<float> values = exactValues(4 * 3 * 2, 2);
  const std::vector<std::uint16_t> bits(4 * 3 * 2, 0x3C00);
  EXPECT_EQ(expectRaise([&] { encodeDepthStateFloats(2, 4, 2, std::span(values).first(23), 0); },
                        "values.size()==count && threads>=0"),
            "EXR input contract 23 24 0");
  expectRaise([&] { encodeDepthStateFloats(2, 4, 2, values, -1); }, "values.size()==count && threads>=0");
  EXPECT_EQ(expectRaise([&] { encodeDepthStateHalfs(2, 4, 2, std::span(bits).first(23), 0); },
                        "bits.size()==count&&threads>=0"),
            "23 24 0");

  const EncodedDepthState floats = encodeDepthStateFloats(2, 4, 2, values, 0);
  const EncodedDepthState halves = encodeDepthStateHalfs(2, 4, 2, bits, 0);
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(floats, -1); }, "threads>=0"),
            "invalid EXR per-file worker count -1");
  EXPECT_EQ(expectRaise([&] { decodeDepthStateHalfs(halves, -1); }, "threads>=0"), "-1");

  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(halves, 0); },
                        "info && info->type==exr::FLOAT && info->xSampling==1 && info->ySampling==1"),
            "EXR channel contract v0");
  EXPECT_EQ(expectRaise([&] { decodeDepthStateHalfs(floats, 0); }, "info&&info->type==exr::HALF"), "v0");
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats({1, 4, 2, floats.bytes, {}}, 0); }, "found==channels"),
            "EXR channel count 3 4");
  expectRaise([&] { decodeDepthStateHalfs({0, 4, 2, halves.bytes, {}}, 0); }, "found==channels");

  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats({2, 5, 2, floats.bytes, {}}, 0); },
                        "window.min.x==0 && window.min.y==0 && window.max.x==static_cast<int>(encoded.width)-1 && "
                        "window.max.y==static_cast<int>(encoded.height)-1 && "
                        "header.compression()==exr::PXR24_COMPRESSION"),
            "EXR state header contract");
  EXPECT_EQ(expectRaise([&] { decodeDepthStateHalfs({2, 4, 3, halves.bytes, {}}, 0); },
                        "window.min.x==0&&window.min.y==0&&window.max.x==static_cast<int>(encoded.width)-1&&window.max."
                        "y==static_cast<int>(encoded.height)-1&& header.compression()==exr::PXR24_COMPRESSION"),
            "4 3");

  EncodedDepthState cut = floats;
  cut.bytes.resize(cut.bytes.size() - 10);  // in the pixel data; cuts in the header are refused earlier
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(cut, 0); },
                        "n>=0 && position_<=bytes_.size() && static_cast<std::size_t>(n)<=bytes_.size()-position_"),
            "truncated EXR input");
  cut.bytes.resize(3);
  EXPECT_ANY_THROW(decodeDepthStateFloats(cut, 0));
  cut.bytes.assign(floats.bytes.size(), 0);
  EXPECT_ANY_THROW(decodeDepthStateFloats(cut, 0)) << "a bad magic number is OpenEXR's own error";
}

// The header's sizes are checked against the bytes and the declared state before OpenEXR allocates by
// them: an attribute that claims 2 GiB, and a data window far larger than the state.
TEST(DepthStateCodecTest, DamagedHeadersFailBeforeOpenExrAllocatesByThem) {
  const std::vector<float> values = exactValues(4 * 3 * 2, 3);
  const EncodedDepthState floats = encodeDepthStateFloats(2, 4, 2, values, 0);
  const auto attribute = [&](const std::string& nameAndType) {
    const auto at = std::search(floats.bytes.begin(), floats.bytes.end(), nameAndType.begin(), nameAndType.end());
    EXPECT_NE(at, floats.bytes.end()) << nameAndType;
    return static_cast<std::size_t>(at - floats.bytes.begin()) + nameAndType.size();  // the size field
  };
  const auto put32 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4U; ++i) {
      bytes[at + i] = static_cast<std::uint8_t>(value >> (8U * i));
    }
  };

  // An attribute of a type OpenEXR does not know (it would allocate the claimed size) and one it knows.
  EncodedDepthState opaque = floats;
  const std::size_t lineOrder = attribute(std::string("lineOrder\0lineOrder\0", 20));
  opaque.bytes[lineOrder - 2] = 'X';
  put32(opaque.bytes, lineOrder, 0x7FFFFFFFU);
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(opaque, 0); },
                        "size >= 0 && static_cast<std::size_t>(size) <= bytes.size() - at"),
            "EXR state header attribute exceeds the image bytes lineOrder 2147483647");
  EncodedDepthState negative = floats;
  put32(negative.bytes, lineOrder, 0xFFFFFFFFU);
  expectRaise([&] { decodeDepthStateHalfs(negative, 0); },
              "size >= 0 && static_cast<std::size_t>(size) <= bytes.size() - at");

  EncodedDepthState window = floats;
  const std::size_t dataWindow = attribute(std::string("dataWindow\0box2i\0", 17));
  put32(window.bytes, dataWindow + 4 + 12, 0x3FFFFFFFU);  // yMax
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(window, 0); },
                        "columns >= 1 && rows >= 1 && columns <= width && rows <= height"),
            "EXR state data window exceeds the state 4 1073741824 4 2");

  // A known type stored with another size: OpenEXR would read the box regardless and lose its place.
  EncodedDepthState resized = floats;
  put32(resized.bytes, dataWindow, 0);
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(resized, 0); },
                        "fixed != std::end(kFixedSizes) && fixed->second == static_cast<std::size_t>(size)"),
            "EXR state header has an unexpected attribute dataWindow box2i 0");
  // A type the encoder never writes, even of a size that fits (OpenEXR keeps such values as they are
  // declared, and allocates preview images by the size they declare).
  EncodedDepthState unknown = floats;
  unknown.bytes[lineOrder - 2] = 'X';
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(unknown, 0); },
                        "fixed != std::end(kFixedSizes) && fixed->second == static_cast<std::size_t>(size)"),
            "EXR state header has an unexpected attribute lineOrder lineOrdeX 1");

  EncodedDepthState cut = floats;
  cut.bytes.resize(dataWindow - 3);  // inside the type name
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(cut, 0); }, "zero != nullptr"),
            "EXR state header is cut short or damaged");

  EncodedDepthState tiled = floats;
  tiled.bytes[5] |= 0x02;  // version flag 0x200
  EXPECT_EQ(expectRaise([&] { decodeDepthStateFloats(tiled, 0); },
                        "(version & (kTiled | kDeep | kMultiPart)) == 0U"),
            "EXR state is not a single-part scanline image");
}

// Each thread encodes and decodes with its own worker count while the others do the same; results do
// not depend on the counts. Run under ThreadSanitizer too.
TEST(DepthStateCodecTest, ConcurrentCallsUseTheirOwnThreadCounts) {
  const std::uint32_t width = 96;
  const std::uint32_t height = 80;  // five PXR24 blocks of 16 rows
  const std::vector<int> counts = {0, 1, 2, 4};
  std::vector<int> poolAfterEncode(counts.size(), -2);
  std::vector<int> poolAfterDecode(counts.size(), -2);
  std::vector<int> mismatches(counts.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      EXPECT_EQ(depthStateCodecPoolThreads(), -1) << "no pool before the first call";
      for (unsigned round = 0; round < 3; ++round) {
        const std::vector<float> values = exactValues(width * height * 3, static_cast<unsigned>(t * 10 + round));
        const EncodedDepthState encoded = encodeDepthStateFloats(2, width, height, values, counts[t]);
        poolAfterEncode[t] = depthStateCodecPoolThreads();
        mismatches[t] += decodeDepthStateFloats(encoded, counts[t]) == values ? 0 : 1;
        std::vector<std::uint16_t> bits(width * height);
        for (std::size_t i = 0; i < bits.size(); ++i) {
          bits[i] = static_cast<std::uint16_t>(i * 7 + t);
        }
        mismatches[t] += decodeDepthStateHalfs(encodeDepthStateHalfs(0, width, height, bits, counts[t]), 0) == bits ? 0 : 1;
      }
      // Decoding with no workers resizes this thread's pool to 0.
      const std::vector<float> values = exactValues(width * height, 99);
      const EncodedDepthState encoded = encodeDepthStateFloats(3, width, height, values, 4);
      mismatches[t] += decodeDepthStateFloats(encoded, 0) == values ? 0 : 1;
      poolAfterDecode[t] = depthStateCodecPoolThreads();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::size_t t = 0; t < counts.size(); ++t) {
    EXPECT_EQ(poolAfterEncode[t], counts[t]) << t;
    EXPECT_EQ(poolAfterDecode[t], 0) << t;
    EXPECT_EQ(mismatches[t], 0) << t;
  }
}

}  // namespace
}  // namespace halvestra::io

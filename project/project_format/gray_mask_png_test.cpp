#include "project/project_format/gray_mask_png.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace halvestra::format {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t crc32(const Bytes& bytes, std::size_t begin, std::size_t end) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = begin; i < end; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

void putU32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

struct Chunk {
  std::string type;
  Bytes data;
  std::uint32_t declaredLength = 0xFFFFFFFFU;  // the data size unless set
};

// Signature and chunks with correct CRCs.
Bytes png(const std::vector<Chunk>& chunks) {
  Bytes bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Chunk& chunk : chunks) {
    putU32(bytes, chunk.declaredLength != 0xFFFFFFFFU ? chunk.declaredLength
                                                      : static_cast<std::uint32_t>(chunk.data.size()));
    const std::size_t typeStart = bytes.size();
    bytes.insert(bytes.end(), chunk.type.begin(), chunk.type.end());
    bytes.insert(bytes.end(), chunk.data.begin(), chunk.data.end());
    putU32(bytes, crc32(bytes, typeStart, bytes.size()));
  }
  return bytes;
}

Chunk ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t colour = 0,
           std::uint8_t interlace = 0) {
  Bytes data;
  putU32(data, width);
  putU32(data, height);
  data.insert(data.end(), {depth, colour, 0, 0, interlace});
  return {"IHDR", data};
}

const Chunk kIdat{"IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}};
const Chunk kIend{"IEND", {}};

TEST(GrayMaskPngTest, AcceptsCompleteEightBitGreyPngs) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"plain", png({ihdr(640, 480), kIdat, kIend})},
      {"split data with text between", png({ihdr(640, 480), kIdat, {"tEXt", {'a', 0, 'b'}}, kIdat, kIend})},
      {"ancillary before data", png({ihdr(640, 480), {"gAMA", {0, 0, 0xB1, 0x8F}}, kIdat, kIend})},
  };
  for (const auto& [name, bytes] : cases) {
    const std::optional<GrayMaskPngSize> size = inspectGrayMaskPng(bytes);
    ASSERT_TRUE(size) << name;
    EXPECT_EQ(size->width, 640U) << name;
    EXPECT_EQ(size->height, 480U) << name;
  }
  // CRCs are not verified.
  Bytes damaged = png({ihdr(3, 2), kIdat, kIend});
  damaged[29] ^= 0xFF;  // IHDR CRC
  EXPECT_TRUE(inspectGrayMaskPng(damaged));
}

TEST(GrayMaskPngTest, RefusesEverythingElse) {
  const Bytes good = png({ihdr(4, 4), kIdat, kIend});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes badSignature = good;
  badSignature[0] = 0x88;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"short", Bytes(good.begin(), good.begin() + 32)},
      {"bad signature", badSignature},
      {"rgb", png({ihdr(4, 4, 8, 2), kIdat, kIend})},
      {"palette", png({ihdr(4, 4, 8, 3), kIdat, kIend})},
      {"grey with alpha", png({ihdr(4, 4, 8, 4), kIdat, kIend})},
      {"16-bit", png({ihdr(4, 4, 16, 0), kIdat, kIend})},
      {"1-bit", png({ihdr(4, 4, 1, 0), kIdat, kIend})},
      {"interlaced", png({ihdr(4, 4, 8, 0, 1), kIdat, kIend})},
      {"zero width", png({ihdr(0, 4), kIdat, kIend})},
      {"zero height", png({ihdr(4, 0), kIdat, kIend})},
      {"first chunk not IHDR", png({{"gAMA", {0, 0, 0xB1, 0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, ihdr(4, 4), kIdat, kIend})},
      {"no image data", png({ihdr(4, 4), kIend})},
      {"no IEND", png({ihdr(4, 4), kIdat})},
      {"bytes after IEND", trailing},
      {"IEND with data", png({ihdr(4, 4), kIdat, {"IEND", {0}}})},
      {"truncated inside a chunk", Bytes(good.begin(), good.end() - 14)},
      {"truncated CRC", Bytes(good.begin(), good.end() - 1)},
      {"length beyond the end", png({ihdr(4, 4), {"IDAT", kIdat.data, 0x7FFFFFF0U}, kIend})},
      {"length near 2^32", png({ihdr(4, 4), {"IDAT", kIdat.data, 0xFFFFFFF8U}, kIend})},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(inspectGrayMaskPng(bytes)) << name;
  }
}

}  // namespace
}  // namespace halvestra::format

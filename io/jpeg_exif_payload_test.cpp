#include "io/jpeg_exif_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace halvestra::io {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32At(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes.at(offset)) | (static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8U) |
         (static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16U) |
         (static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24U);
}

std::uint16_t u16At(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8U));
}

TEST(JpegExifPayloadTest, MakeFocalAnd35mmGiveTheDocumentedBlock) {
  JpegCameraMetadata metadata;
  metadata.camera_make = "XY";
  metadata.focal_length_mm = 4.5;
  metadata.focal_length_35mm_equivalent = 24.0;
  const Bytes expected = {
      0x45, 0x78, 0x69, 0x66, 0x00, 0x00,                                      // Exif
      0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,                          // TIFF header
      0x02, 0x00,                                                              // IFD0 count
      0x0F, 0x01, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x58, 0x59, 0x00, 0x00,  // Make "XY" inline
      0x69, 0x87, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00,  // Exif IFD at 38
      0x00, 0x00, 0x00, 0x00,                                                  // next IFD
      0x02, 0x00,                                                              // Exif IFD count
      0x0A, 0x92, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00,  // FocalLength at 68
      0x05, 0xA4, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00,  // 35 mm: 24
      0x00, 0x00, 0x00, 0x00,                                                  // next IFD
      0x20, 0xAA, 0x44, 0x00, 0x40, 0x42, 0x0F, 0x00};                         // 4500000/1000000
  EXPECT_EQ(makeExifPayload(metadata), expected);
}

TEST(JpegExifPayloadTest, ModelAloneIsInlineInIfd0) {
  JpegCameraMetadata metadata;
  metadata.camera_model = "X";
  const Bytes expected = {0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x49, 0x49, 0x2A, 0x00, 0x08,
                          0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01, 0x02, 0x00, 0x02, 0x00,
                          0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(makeExifPayload(metadata), expected);
}

TEST(JpegExifPayloadTest, OutOfLineMakeIsFollowedByAPaddingByteBeforeTheExifIfd) {
  JpegCameraMetadata metadata;
  metadata.camera_make = "ABCD";
  metadata.camera_model = "XYZ";
  metadata.focal_length_35mm_equivalent = 50.0;
  const Bytes expected = {
      0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,  //
      0x03, 0x00,                                                                          //
      0x0F, 0x01, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00,              // Make at 50
      0x10, 0x01, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x58, 0x59, 0x5A, 0x00,              // Model inline
      0x69, 0x87, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00,              // Exif IFD at 56
      0x00, 0x00, 0x00, 0x00,                                                              //
      0x41, 0x42, 0x43, 0x44, 0x00,                                                        // "ABCD"
      0x00,                                                                                // padding
      0x01, 0x00,                                                                          //
      0x05, 0xA4, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00,              //
      0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(makeExifPayload(metadata), expected);
}

TEST(JpegExifPayloadTest, OddOutOfLineTextsArePaddedAlsoWithoutExifIfd) {
  JpegCameraMetadata metadata;
  metadata.camera_make = "ABCD";  // 5 bytes out of line: X = 26 + 5 = 31
  const Bytes payload = makeExifPayload(metadata);
  ASSERT_EQ(payload.size(), 6U + 32U);
  EXPECT_EQ(u32At(payload, 6 + 10 + 8), 26U);
  EXPECT_EQ(payload.back(), 0U);
  EXPECT_EQ(payload.at(payload.size() - 2), 0U);  // terminating zero of "ABCD"
  EXPECT_EQ(payload.at(payload.size() - 3), 'D');
}

TEST(JpegExifPayloadTest, NothingAdmittedGivesAnEmptyPayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<JpegCameraMetadata> cases = {
      JpegCameraMetadata{},
      JpegCameraMetadata{std::string(), std::string(), nan, inf},
      JpegCameraMetadata{std::string("\0abc", 4), std::nullopt, 0.0, 0.0},
      JpegCameraMetadata{std::nullopt, std::nullopt, -4.5, -24.0},
      JpegCameraMetadata{std::nullopt, std::nullopt, 0.0000004, 65535.5},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(makeExifPayload(cases[i]).empty()) << "case " << i;
  }
}

TEST(JpegExifPayloadTest, TextsAreCutAtNulAnd4095BytesAndStoredInlineUpToThreeCharacters) {
  struct Case {
    std::string make;
    std::uint32_t count;
    bool inlineText;
  };
  const std::vector<Case> cases = {
      {"ABC", 4, true},
      {"ABCD", 5, false},
      {std::string("A\0BCDEF", 7), 2, true},
      {std::string(5000, 'm'), 4096, false},
  };
  for (const Case& c : cases) {
    JpegCameraMetadata metadata;
    metadata.camera_make = c.make;
    const Bytes payload = makeExifPayload(metadata);
    ASSERT_GE(payload.size(), 32U);
    EXPECT_EQ(u16At(payload, 16), 0x010FU);
    EXPECT_EQ(u32At(payload, 20), c.count) << c.make.substr(0, 8);
    if (c.inlineText) {
      EXPECT_EQ(payload.size(), 32U);
    } else {
      EXPECT_EQ(u32At(payload, 24), 26U);
      const std::size_t textEnd = 6U + 26U + c.count;
      EXPECT_EQ(payload.size(), textEnd + textEnd % 2U);
      EXPECT_EQ(payload.at(6U + 26U + c.count - 1U), 0U);
    }
  }
}

TEST(JpegExifPayloadTest, FocalLengthRationalsFollowTheDenominatorRule) {
  struct Case {
    double focal;
    std::uint32_t numerator;
    std::uint32_t denominator;
  };
  const std::vector<Case> cases = {
      {0.0000005, 1, 1000000},
      {4.5, 4500000, 1000000},
      {4294.967295, 4294967295U, 1000000},
      {10000.0, 4294960000U, 429496},
      {4294967295.0, 4294967295U, 1},
  };
  for (const Case& c : cases) {
    JpegCameraMetadata metadata;
    metadata.focal_length_mm = c.focal;
    const Bytes payload = makeExifPayload(metadata);
    // IFD0: the Exif pointer only; Exif IFD at 26 with one entry; the rational at TIFF offset 44.
    ASSERT_EQ(payload.size(), 58U) << c.focal;
    EXPECT_EQ(u32At(payload, 6 + 18), 26U);
    EXPECT_EQ(u16At(payload, 6 + 28), 0x920AU);
    EXPECT_EQ(u32At(payload, 6 + 36), 44U);
    EXPECT_EQ(u32At(payload, 50), c.numerator) << c.focal;
    EXPECT_EQ(u32At(payload, 54), c.denominator) << c.focal;
  }
  for (const double dropped : {0.0000004, 4294967296.0, -1.0}) {
    JpegCameraMetadata metadata;
    metadata.focal_length_mm = dropped;
    EXPECT_TRUE(makeExifPayload(metadata).empty()) << dropped;
  }
}

TEST(JpegExifPayloadTest, Equivalent35mmIsRoundedHalfAwayFromZeroUpTo65535) {
  const std::vector<std::pair<double, std::uint32_t>> kept = {{65535.0, 65535}, {0.3, 0}, {24.5, 25}, {24.4, 24}};
  for (const auto& [value, stored] : kept) {
    JpegCameraMetadata metadata;
    metadata.focal_length_35mm_equivalent = value;
    const Bytes payload = makeExifPayload(metadata);
    ASSERT_EQ(payload.size(), 50U) << value;
    EXPECT_EQ(u16At(payload, 6 + 28), 0xA405U);
    EXPECT_EQ(u16At(payload, 6 + 30), 3U);
    EXPECT_EQ(u32At(payload, 6 + 36), stored) << value;
  }
}

TEST(JpegExifPayloadTest, AppendU32LittleEndianWritesLeastSignificantFirst) {
  Bytes bytes = {0xAA};
  appendU32LittleEndian(bytes, 0x11223344U);
  EXPECT_EQ(bytes, (Bytes{0xAA, 0x44, 0x33, 0x22, 0x11}));
}

}  // namespace
}  // namespace halvestra::io

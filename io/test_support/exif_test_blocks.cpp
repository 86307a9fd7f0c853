#include "io/test_support/exif_test_blocks.h"

#include <stdexcept>

#include "base/core/little_endian.h"

namespace halvestra::io::test_support {

namespace {

// Writes one IFD at the end of tiff (TIFF offsets count from tiff's first byte) with its out-of-line
// values right behind it; returns the offset of each entry's value field.
std::vector<std::size_t> appendIfd(std::vector<std::uint8_t>& tiff, const std::vector<TestExifEntry>& entries) {
  base::appendLe<std::uint16_t>(tiff, static_cast<std::uint16_t>(entries.size()));
  std::vector<std::size_t> valueFields;
  for (const TestExifEntry& entry : entries) {
    base::appendLe<std::uint16_t>(tiff, entry.tag);
    base::appendLe<std::uint16_t>(tiff, entry.type);
    base::appendLe<std::uint32_t>(tiff, entry.count);
    valueFields.push_back(tiff.size());
    base::appendLe<std::uint32_t>(tiff, 0);
  }
  base::appendLe<std::uint32_t>(tiff, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::vector<std::uint8_t>& value = entries[i].value;
    if (value.size() <= 4U) {
      for (std::size_t b = 0; b < value.size(); ++b) {
        tiff[valueFields[i] + b] = value[b];
      }
    } else {
      if (tiff.size() % 2U != 0U) {
        tiff.push_back(0);
      }
      base::storeLe(tiff.data() + valueFields[i], static_cast<std::uint32_t>(tiff.size()));
      tiff.insert(tiff.end(), value.begin(), value.end());
    }
  }
  if (tiff.size() % 2U != 0U) {
    tiff.push_back(0);
  }
  return valueFields;
}

}  // namespace

TestExifEntry rationalEntry(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
  TestExifEntry entry{tag, 5, 1, {}};
  base::appendLe<std::uint32_t>(entry.value, numerator);
  base::appendLe<std::uint32_t>(entry.value, denominator);
  return entry;
}

TestExifEntry signedRationalEntry(std::uint16_t tag, std::int32_t numerator, std::int32_t denominator) {
  TestExifEntry entry{tag, 10, 1, {}};
  base::appendLe<std::uint32_t>(entry.value, static_cast<std::uint32_t>(numerator));
  base::appendLe<std::uint32_t>(entry.value, static_cast<std::uint32_t>(denominator));
  return entry;
}

TestExifEntry shortEntry(std::uint16_t tag, std::uint16_t value) {
  TestExifEntry entry{tag, 3, 1, {}};
  base::appendLe<std::uint16_t>(entry.value, value);
  return entry;
}

TestExifEntry asciiEntry(std::uint16_t tag, const std::string& bytes) {
  return TestExifEntry{tag, 2, static_cast<std::uint32_t>(bytes.size()),
                       std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

std::vector<std::uint8_t> buildExifPayload(const std::vector<TestExifEntry>& ifd0Entries,
                                           const std::vector<TestExifEntry>& exifEntries) {
  std::vector<TestExifEntry> ifd0 = ifd0Entries;
  if (!exifEntries.empty()) {
    ifd0.push_back(TestExifEntry{0x8769, 4, 1, {0, 0, 0, 0}});
  }
  std::vector<std::uint8_t> tiff = {0x49, 0x49, 42, 0};
  base::appendLe<std::uint32_t>(tiff, 8);
  const std::vector<std::size_t> fields = appendIfd(tiff, ifd0);
  if (!exifEntries.empty()) {
    base::storeLe(tiff.data() + fields.back(), static_cast<std::uint32_t>(tiff.size()));
    appendIfd(tiff, exifEntries);
  }
  std::vector<std::uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  return payload;
}

std::vector<JpegSegment> jpegHeaderSegments(const std::vector<std::uint8_t>& jpeg) {
  if (jpeg.size() < 2U || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    throw std::runtime_error("not a JPEG: no SOI");
  }
  std::vector<JpegSegment> segments;
  std::size_t offset = 2;
  while (offset + 4U <= jpeg.size()) {
    if (jpeg[offset] != 0xFF) {
      throw std::runtime_error("JPEG marker expected");
    }
    const std::uint8_t marker = jpeg[offset + 1];
    const std::size_t length = (static_cast<std::size_t>(jpeg[offset + 2]) << 8U) | jpeg[offset + 3];
    if (length < 2U || offset + 2U + length > jpeg.size()) {
      throw std::runtime_error("JPEG segment runs past the end");
    }
    segments.push_back(JpegSegment{marker, std::vector<std::uint8_t>(jpeg.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                                                                     jpeg.begin() + static_cast<std::ptrdiff_t>(offset + 2 + length))});
    if (marker == 0xDA) {
      return segments;
    }
    offset += 2U + length;
  }
  throw std::runtime_error("JPEG has no start of scan");
}

std::vector<std::uint8_t> insertApp1(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& payload) {
  std::size_t insertAt = 2;
  if (jpeg.size() >= 6U && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
    insertAt = 4U + ((static_cast<std::size_t>(jpeg[4]) << 8U) | jpeg[5]);
  }
  const std::size_t length = payload.size() + 2U;
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8U),
                                       static_cast<std::uint8_t>(length & 0xFFU)};
  segment.insert(segment.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> result(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(insertAt));
  result.insert(result.end(), segment.begin(), segment.end());
  result.insert(result.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(insertAt), jpeg.end());
  return result;
}

}  // namespace halvestra::io::test_support

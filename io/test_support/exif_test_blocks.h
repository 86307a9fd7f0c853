#pragma once

// Test helpers: little-endian EXIF blocks with hand-picked entries, and the marker segments of JPEG
// bytes up to the start of scan.

#include <cstdint>
#include <string>
#include <vector>

namespace halvestra::io::test_support {

struct TestExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;  // raw bytes; more than four go out of line
};

TestExifEntry rationalEntry(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator);
TestExifEntry signedRationalEntry(std::uint16_t tag, std::int32_t numerator, std::int32_t denominator);
TestExifEntry shortEntry(std::uint16_t tag, std::uint16_t value);
// The bytes as given (add a NUL yourself when the entry should carry one).
TestExifEntry asciiEntry(std::uint16_t tag, const std::string& bytes);

// "Exif\0\0" and a little-endian TIFF structure with IFD0 and, when exifEntries is not empty, an Exif
// sub-IFD behind a pointer entry appended to IFD0.
std::vector<std::uint8_t> buildExifPayload(const std::vector<TestExifEntry>& ifd0Entries,
                                           const std::vector<TestExifEntry>& exifEntries);

struct JpegSegment {
  std::uint8_t marker = 0;             // the byte after 0xFF
  std::vector<std::uint8_t> payload;   // segment bytes after the length field
};

// The marker segments from SOI up to and including SOS.
std::vector<JpegSegment> jpegHeaderSegments(const std::vector<std::uint8_t>& jpeg);

// The JPEG with one APP1 segment holding payload inserted after SOI and the APP0 segment.
std::vector<std::uint8_t> insertApp1(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& payload);

}  // namespace halvestra::io::test_support

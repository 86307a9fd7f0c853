#include "io/jpeg_exif_payload.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>

#include "base/core/little_endian.h"
#include "base/core/rassert.h"

namespace halvestra::io {

namespace {

constexpr std::size_t kMaximumExifTextBytes = 4095;
constexpr std::uint32_t kIfdEntryBytes = 12;
// TIFF offset of the first byte after IFD0's count (2 bytes) and header (8 bytes).
constexpr std::uint32_t kIfd0EntriesOffset = 10;

constexpr std::uint16_t kTagMake = 0x010F;
constexpr std::uint16_t kTagModel = 0x0110;
constexpr std::uint16_t kTagExifIfdPointer = 0x8769;
constexpr std::uint16_t kTagFocalLength = 0x920A;
constexpr std::uint16_t kTagFocalLengthIn35mmFilm = 0xA405;

constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;

void appendEntry(std::vector<std::uint8_t>& bytes, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                 std::uint32_t value) {
  base::appendLe<std::uint16_t>(bytes, tag);
  base::appendLe<std::uint16_t>(bytes, type);
  appendU32LittleEndian(bytes, count);
  appendU32LittleEndian(bytes, value);
}

// An absent value counts as empty; the text is cut before its first NUL and to at most 4095 bytes.
std::string copyExifAsciiField(const std::optional<std::string>& value) {
  if (!value) {
    return {};
  }
  std::string_view text(*value);
  text = text.substr(0, text.find('\0'));
  return std::string(text.substr(0, kMaximumExifTextBytes));
}

bool admitFocalLength(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value > 0.0 && *value >= 0.0000005 && *value <= 4294967295.0;
}

bool admitFocalLength35mm(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value > 0.0 && *value <= 65535.0;
}

// The text's ASCII entry value field: the characters themselves (zero-filled) when they fit in four
// bytes with their terminating zero, else the TIFF offset of the out-of-line copy.
std::uint32_t asciiValueField(const std::string& text, std::uint32_t outOfLineOffset) {
  if (text.size() + 1U > 4U) {
    return outOfLineOffset;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8U * i);
  }
  return value;
}

std::uint32_t outOfLineSize(const std::string& text) {
  return text.size() + 1U > 4U ? static_cast<std::uint32_t>(text.size() + 1U) : 0U;
}

void appendOutOfLineText(std::vector<std::uint8_t>& bytes, const std::string& text) {
  if (text.size() + 1U > 4U) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
}

struct FocalRational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};

FocalRational focalLengthRational(double focal) {
  const double denominator =
      focal <= 4294.967295 ? 1000000.0 : std::max(1.0, std::floor(4294967295.0 / focal));
  const double scaled = denominator * focal;
  RASSERT(scaled > 0.0 && std::llround(scaled) <= std::numeric_limits<std::uint32_t>::max(), 0x67c84bf950fcc820ULL);
  return {static_cast<std::uint32_t>(std::llround(scaled)), static_cast<std::uint32_t>(denominator)};
}

}  // namespace

void appendU32LittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value) { base::appendLe(bytes, value); }

std::vector<std::uint8_t> makeExifPayload(const JpegCameraMetadata& metadata) {
  const std::string make = copyExifAsciiField(metadata.camera_make);
  const std::string model = copyExifAsciiField(metadata.camera_model);
  const bool hasMake = !make.empty();
  const bool hasModel = !model.empty();
  const bool hasFocal = admitFocalLength(metadata.focal_length_mm);
  const bool hasFocal35 = admitFocalLength35mm(metadata.focal_length_35mm_equivalent);
  const bool hasExifIfd = hasFocal || hasFocal35;

  const std::uint32_t ifd0Count = static_cast<std::uint32_t>(hasMake) + static_cast<std::uint32_t>(hasModel) +
                                  static_cast<std::uint32_t>(hasExifIfd);
  if (ifd0Count == 0U) {
    return {};
  }
  const std::uint32_t exifCount = static_cast<std::uint32_t>(hasFocal) + static_cast<std::uint32_t>(hasFocal35);

  // TIFF offsets of the pieces that follow IFD0.
  const std::uint32_t textOffset = kIfd0EntriesOffset + kIfdEntryBytes * ifd0Count + 4U;
  const std::uint32_t makeSize = hasMake ? outOfLineSize(make) : 0U;
  const std::uint32_t modelSize = hasModel ? outOfLineSize(model) : 0U;
  const std::uint32_t textEnd = textOffset + makeSize + modelSize;
  const std::uint32_t exifIfdOffset = textEnd + (textEnd % 2U);
  const std::uint32_t rationalOffset = exifIfdOffset + 6U + kIfdEntryBytes * exifCount;
  std::uint32_t dataOffset = exifIfdOffset;
  if (exifCount > 0U) {
    dataOffset = rationalOffset + (hasFocal ? 8U : 0U);
  }

  std::vector<std::uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0, 0x49, 0x49};
  payload.reserve(6U + dataOffset);
  base::appendLe<std::uint16_t>(payload, 42);
  appendU32LittleEndian(payload, 8);

  base::appendLe<std::uint16_t>(payload, static_cast<std::uint16_t>(ifd0Count));
  if (hasMake) {
    appendEntry(payload, kTagMake, kTypeAscii, static_cast<std::uint32_t>(make.size() + 1U),
                asciiValueField(make, textOffset));
  }
  if (hasModel) {
    appendEntry(payload, kTagModel, kTypeAscii, static_cast<std::uint32_t>(model.size() + 1U),
                asciiValueField(model, textOffset + makeSize));
  }
  if (hasExifIfd) {
    appendEntry(payload, kTagExifIfdPointer, kTypeLong, 1, exifIfdOffset);
  }
  appendU32LittleEndian(payload, 0);
  if (hasMake) {
    appendOutOfLineText(payload, make);
  }
  if (hasModel) {
    appendOutOfLineText(payload, model);
  }
  if (payload.size() % 2U != 0U) {
    payload.push_back(0);
  }

  if (exifCount > 0U) {
    base::appendLe<std::uint16_t>(payload, static_cast<std::uint16_t>(exifCount));
    if (hasFocal) {
      appendEntry(payload, kTagFocalLength, kTypeRational, 1, rationalOffset);
    }
    if (hasFocal35) {
      // The SHORT sits in the first two bytes of the value field.
      appendEntry(payload, kTagFocalLengthIn35mmFilm, kTypeShort, 1,
                  static_cast<std::uint32_t>(std::lround(*metadata.focal_length_35mm_equivalent)));
    }
    appendU32LittleEndian(payload, 0);
    if (hasFocal) {
      const FocalRational rational = focalLengthRational(*metadata.focal_length_mm);
      appendU32LittleEndian(payload, rational.numerator);
      appendU32LittleEndian(payload, rational.denominator);
    }
  }

  // 65533 bytes is the largest payload an APP1 segment with its 16-bit length field can hold.
  RASSERT(payload.size() <= 65533U && payload.size() == 6U + dataOffset, 0xaac9f819abd7f68fULL);
  return payload;
}

}  // namespace halvestra::io

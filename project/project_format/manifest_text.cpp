#include "project/project_format/manifest_text.h"

#include <array>
#include <limits>


namespace halvestra::format {

namespace {

// Floor division for the calendar computation.
std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Appends the value in decimal, with leading zeros up to `width` digits (after a minus sign).
void appendPadded(std::string& out, std::int64_t value, std::size_t width) {
  if (value < 0) {
    out += '-';
  }
  const ManifestNumber digits = manifestInteger(value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                                          : static_cast<std::uint64_t>(value));
  if (digits.length < width) {
    out.append(width - digits.length, '0');
  }
  out += digits.view();
}

}  // namespace

ManifestNumber manifestReal(double value) noexcept {
  ManifestNumber number;
  const auto result =
      std::to_chars(number.digits, number.digits + sizeof(number.digits), value, std::chars_format::general, 17);
  number.length = static_cast<std::size_t>(result.ptr - number.digits);
  return number;
}

std::string manifestPathText(const std::filesystem::path& path) { return path.generic_string(); }

std::filesystem::path manifestTextPath(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string manifestUtcTime(std::int64_t secondsSinceEpoch) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t dayNumber = floorDivide(secondsSinceEpoch, kSecondsPerDay);
  const std::int64_t secondOfDay = secondsSinceEpoch - dayNumber * kSecondsPerDay;
  // Civil date of a day count since 1970-01-01 in the proleptic Gregorian calendar, by 400-year eras.
  const std::int64_t shifted = dayNumber + 719468;
  const std::int64_t era = floorDivide(shifted, 146097);
  const std::int64_t dayOfEra = shifted - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  std::string text;
  text.reserve(20);
  appendPadded(text, year, 4);
  text += '-';
  appendPadded(text, month, 2);
  text += '-';
  appendPadded(text, day, 2);
  text += 'T';
  appendPadded(text, secondOfDay / 3600, 2);
  text += ':';
  appendPadded(text, secondOfDay / 60 % 60, 2);
  text += ':';
  appendPadded(text, secondOfDay % 60, 2);
  text += 'Z';
  return text;
}

std::string_view assetLocationKindText(domain::AssetLocationKind kind) noexcept {
  return kind == domain::AssetLocationKind::TempWorkingSession ? "temp-session" : "project";
}

std::optional<domain::AssetLocationKind> parseAssetLocationKind(std::string_view text) noexcept {
  if (text == "project") {
    return domain::AssetLocationKind::Project;
  }
  if (text == "temp-session") {
    return domain::AssetLocationKind::TempWorkingSession;
  }
  return std::nullopt;
}

ManifestWriter::ManifestWriter(Declaration declaration, std::size_t indentWidth) : indentWidth_(indentWidth) {
  if (declaration == Declaration::Written) {
    text_ = kXmlDeclarationLine;
  }
}

void ManifestWriter::indent(std::size_t level) { text_.append(level * indentWidth_, ' '); }

void ManifestWriter::beginElement(std::size_t level, std::string_view name, Layout layout) {
  indent(level);
  text_ += '<';
  text_ += name;
  layout_ = layout;
  attributeLevel_ = level + 1;
}

void ManifestWriter::attribute(std::string_view name, std::string_view value) {
  if (layout_ == Layout::OneLine) {
    inlineAttribute(name, value);
    return;
  }
  text_ += '\n';
  indent(attributeLevel_);
  text_ += name;
  text_ += "=\"";
  appendEscapedXmlText(text_, value);
  text_ += '"';
}

void ManifestWriter::inlineAttribute(std::string_view name, std::string_view value) {
  appendXmlAttribute(text_, name, value);
}

void ManifestWriter::endEmptyElement() { text_ += " />\n"; }

void ManifestWriter::endEmptyElementOnOwnLine() {
  text_ += '\n';
  indent(attributeLevel_);
  text_ += "/>\n";
}

void ManifestWriter::endOpeningTag() { text_ += ">\n"; }

void ManifestWriter::openingTagLine(std::size_t level, std::string_view name) {
  indent(level);
  text_ += '<';
  text_ += name;
  text_ += ">\n";
}

void ManifestWriter::closingTag(std::size_t level, std::string_view name) {
  indent(level);
  text_ += "</";
  text_ += name;
  text_ += ">\n";
}

void ManifestWriter::emptyLine() { text_ += '\n'; }

std::optional<ManifestRootView> readManifestRoot(std::string_view text, const ManifestRootSpec& spec) {
  const std::size_t open = findXmlStartTag(text, spec.elementName);
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t afterName = open + 1 + spec.elementName.size();
  ManifestRootView root{};
  if (spec.shape == ManifestRootShape::WithBody) {
    const std::size_t tagEnd = text.find('>', afterName);
    if (tagEnd == std::string_view::npos) {
      return std::nullopt;
    }
    std::string closingTag = "</";
    closingTag += spec.elementName;
    closingTag += '>';
    const std::size_t closing = text.find(closingTag, tagEnd + 1);
    if (closing == std::string_view::npos) {
      return std::nullopt;
    }
    root.tag = text.substr(open, tagEnd + 1 - open);
    root.body = text.substr(tagEnd + 1, closing - tagEnd - 1);
  } else {
    std::size_t tagEnd = text.find("/>", afterName);
    if (tagEnd != std::string_view::npos) {
      ++tagEnd;
    } else if (spec.shape == ManifestRootShape::SelfClosingOrOpenTag) {
      tagEnd = text.find('>', afterName);
    }
    if (tagEnd == std::string_view::npos) {
      return std::nullopt;
    }
    root.tag = text.substr(open, tagEnd + 1 - open);
  }
  if (findXmlAttribute(root.tag, "fileType") != spec.fileType) {
    return std::nullopt;
  }
  const auto version = findXmlU64Attribute(root.tag, "formatVersion");
  if (!version || *version < spec.minVersion || *version > spec.maxVersion) {
    return std::nullopt;
  }
  root.formatVersion = *version;
  return root;
}

std::optional<std::uint32_t> findXmlU32Attribute(std::string_view tag, std::string_view name) {
  const auto value = findXmlU64Attribute(tag, name);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

void readOptionalXmlText(std::string_view tag, std::string_view name, std::string& field) {
  if (auto value = findXmlAttribute(tag, name)) {
    field = std::move(*value);
  }
}

}  // namespace halvestra::format

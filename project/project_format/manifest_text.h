#pragma once

// What every XML manifest of a project shares: the declaration line, a root element whose first two
// attributes are fileType and formatVersion, the two attribute layouts, the text form of each kind of
// value, and how a reader finds and checks the root element. Writers build the whole text in memory
// and return it; readers take the whole text and return a record or nothing. Nothing here touches a
// file or depends on the locale.
//
// Writing, in the one-attribute-per-line layout for the root and the one-line layout for a child:
//
//   ManifestWriter out;
//   out.beginElement(0, "QuorvineProjectRoot", ManifestWriter::Layout::AttributeLines);
//   out.attribute("fileType", "quorvine.project.root");
//   out.attribute("formatVersion", manifestInteger(root.formatVersion));
//   out.endOpeningTag();                          // ">" and LF
//   out.emptyLine();
//   out.beginElement(1, "DepthMaps", ManifestWriter::Layout::OneLine);
//   out.attribute("id", entry.id);
//   out.endEmptyElement();                        // " />" and LF
//   ...
//   out.closingTag(0, "QuorvineProjectRoot");
//   return out.take();
//
// Reading:
//
//   const auto root = readManifestRoot(text, {"QuorvineProjectRoot", "quorvine.project.root",
//                                             ManifestRootShape::WithBody, 1, 7});
//   if (!root) return std::nullopt;
//   const auto name = findXmlAttribute(root->tag, "projectName");   // the root's own attributes
//   const auto assets = findXmlElementContent(root->body, "Assets");

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/sha256_text.h"
#include "project/project_format/xml_text.h"

namespace halvestra::format {

// The first line of every manifest but the point cloud descriptor.
inline constexpr std::string_view kXmlDeclarationLine = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Indentation per nesting level (the point cloud and depth-maps manifests use 2).
inline constexpr std::size_t kManifestIndentWidth = 4;

// ---- Text forms of values -------------------------------------------------------------------------

// The text of one number, held without allocation; converts to a string_view that lives as long as the
// number (pass it on within one expression, as in out.attribute("size", manifestInteger(size))).
struct ManifestNumber {
  char digits[32] = {};    // the characters, not terminated
  std::size_t length = 0;  // how many of them are used

  std::string_view view() const noexcept { return {digits, length}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
};

// Decimal digits in the classic form: a minus sign only for negative values, no leading zeros, no
// grouping, no padding.
template <std::integral T>
  requires(!std::same_as<T, bool>)
ManifestNumber manifestInteger(T value) noexcept {
  ManifestNumber number;
  const auto result = std::to_chars(number.digits, number.digits + sizeof(number.digits), value);
  number.length = static_cast<std::size_t>(result.ptr - number.digits);
  return number;
}

// 17 significant digits in the shorter of fixed and exponent notation with trailing zeros dropped, as
// printf's %.17g writes it in the "C" locale: 0.1 is 0.10000000000000001, 1 is 1, 1e-05 is
// 1.0000000000000001e-05.
ManifestNumber manifestReal(double value) noexcept;

// "true" or "false".
constexpr std::string_view manifestBool(bool value) noexcept { return value ? "true" : "false"; }

// A path in generic form (the separators of the platform written as '/') as narrow text, and back. On
// POSIX a backslash is an ordinary file-name character and stays as it is.
std::string manifestPathText(const std::filesystem::path& path);
std::filesystem::path manifestTextPath(std::string_view text);

// A UTC time in whole seconds since 1970 as "%Y-%m-%dT%H:%M:%SZ": at least four digits of year, then
// month, day, hour, minute and second in two digits each. Manifests store such texts and never parse
// them.
std::string manifestUtcTime(std::int64_t secondsSinceEpoch);

// Whether the text is a SHA-256 digest in its stored form: exactly 64 characters from 0-9 and a-f.
using domain::isSha256DigestText;

// The text of a location: "temp-session" for TempWorkingSession, "project" for every other value.
std::string_view assetLocationKindText(domain::AssetLocationKind kind) noexcept;
// "project" and "temp-session" exactly; any other text gives nothing.
std::optional<domain::AssetLocationKind> parseAssetLocationKind(std::string_view text) noexcept;

// ---- Writing --------------------------------------------------------------------------------------

// Accumulates a manifest's text. Every attribute value is escaped on the way in (numbers, UUID texts
// and enumeration texts come out unchanged).
class ManifestWriter {
 public:
  enum class Declaration { Written, Omitted };
  enum class Layout {
    AttributeLines,  // "<Name" alone on its line, each attribute on a line of its own one level deeper
    OneLine,         // the name and all attributes on one line, each attribute after a blank
  };

  explicit ManifestWriter(Declaration declaration = Declaration::Written,
                          std::size_t indentWidth = kManifestIndentWidth);

  // Starts an element at `level` (indentation level * the indent width).
  void beginElement(std::size_t level, std::string_view name, Layout layout);
  // An attribute of the element begun last, in that element's layout.
  void attribute(std::string_view name, std::string_view value);
  // An attribute after a blank on the current line, whatever the element's layout.
  void inlineAttribute(std::string_view name, std::string_view value);
  // " />" and LF.
  void endEmptyElement();
  // LF, then "/>" and LF on a line of its own at the attributes' indentation.
  void endEmptyElementOnOwnLine();
  // ">" and LF: the element has children.
  void endOpeningTag();
  // A line holding only the opening tag, without attributes: "<Name>" and LF.
  void openingTagLine(std::size_t level, std::string_view name);
  // "</Name>" and LF at `level`.
  void closingTag(std::size_t level, std::string_view name);
  // An empty line.
  void emptyLine();

  const std::string& text() const noexcept { return text_; }
  std::string take() noexcept { return std::move(text_); }

 private:
  void indent(std::size_t level);

  std::string text_;
  std::size_t indentWidth_ = kManifestIndentWidth;
  std::size_t attributeLevel_ = 0;
  Layout layout_ = Layout::OneLine;
};

// ---- Reading --------------------------------------------------------------------------------------

enum class ManifestRootShape {
  SelfClosing,            // the element ends at the first "/>" after its name
  WithBody,               // the opening tag ends at the first '>' after the name; "</Name>" must follow
  SelfClosingOrOpenTag,   // the first "/>" after the name, or when there is none the first '>'
};

struct ManifestRootSpec {
  std::string_view elementName;  // the root element's name
  std::string_view fileType;     // the fileType the root must carry, compared byte for byte
  ManifestRootShape shape;       // how the element is delimited
  std::uint64_t minVersion;      // the accepted formatVersion range, inclusive
  std::uint64_t maxVersion;
};

struct ManifestRootView {
  std::string_view tag;           // self-closing: the whole element; otherwise its opening tag
  std::string_view body;          // between the opening tag and "</Name>"; empty for self-closing roots
  std::uint64_t formatVersion;    // the checked formatVersion
};

// Finds the root element (its tag is '<' directly followed by the name and then whitespace, '/' or
// '>'), delimits it by its shape and checks fileType and formatVersion in the root's own tag. Nothing
// when the element cannot be found or delimited, fileType is absent or differs, or formatVersion is
// absent, not a number or outside the range.
std::optional<ManifestRootView> readManifestRoot(std::string_view text, const ManifestRootSpec& spec);

// Optional attributes: the field keeps its default when the attribute is absent. A text is taken as
// it stands; a number must parse as an unsigned decimal and is cut to the field's width (its low bits).
void readOptionalXmlText(std::string_view tag, std::string_view name, std::string& field);

// An unsigned decimal attribute (as findXmlU64Attribute) that fits in 32 bits; nothing otherwise.
std::optional<std::uint32_t> findXmlU32Attribute(std::string_view tag, std::string_view name);

template <std::integral T>
void readOptionalXmlNumber(std::string_view tag, std::string_view name, T& field) {
  if (const auto value = findXmlU64Attribute(tag, name)) {
    field = static_cast<T>(*value);
  }
}

}  // namespace halvestra::format

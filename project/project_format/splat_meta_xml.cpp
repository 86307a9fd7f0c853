#include "project/project_format/splat_meta_xml.h"

#include <array>
#include <utility>

#include "project/project_format/manifest_text.h"
#include "project/project_format/manifest_elements.h"

namespace halvestra::format {

namespace {

using domain::SplatMeta;
using Layout = ManifestWriter::Layout;

constexpr std::uint64_t kSplatMetaFormatVersion = 2;
constexpr std::uint64_t kHistoryFormatVersion = 1;

// The optional text attributes of the root after sourceAlignmentId, in their order; each is written only
// when not empty.
constexpr std::array<std::pair<std::string_view, std::string SplatMeta::*>, 4> kOptionalTexts = {{
    {"initializationSource", &SplatMeta::initializationSource},
    {"algorithm", &SplatMeta::algorithm},
    {"algorithmVersion", &SplatMeta::algorithmVersion},
    {"settingsHash", &SplatMeta::settingsHash},
}};

// One pack element: path, format version and digest.
struct PackFields {
  std::filesystem::path SplatMeta::*path;
  std::uint32_t SplatMeta::*formatVersion;
  std::string SplatMeta::*sha256;
};
constexpr PackFields kGaussians{&SplatMeta::gaussiansPath, &SplatMeta::gaussiansFormatVersion,
                                &SplatMeta::gaussiansSha256};
constexpr PackFields kDeletedMask{&SplatMeta::deletedMaskPath, &SplatMeta::deletedMaskFormatVersion,
                                  &SplatMeta::deletedMaskSha256};
constexpr PackFields kEditLog{&SplatMeta::editLogPath, &SplatMeta::editLogFormatVersion, &SplatMeta::editLogSha256};

void writePack(ManifestWriter& out, std::string_view element, const SplatMeta& meta, const PackFields& fields) {
  out.beginElement(1, element, Layout::AttributeLines);
  out.attribute("path", (meta.*fields.path).string());
  out.attribute("formatVersion", manifestInteger(meta.*fields.formatVersion));
  out.attribute("sha256", meta.*fields.sha256);
  out.endEmptyElement();
}

void writeHistory(ManifestWriter& out, const SplatMeta& meta) {
  out.beginElement(1, "History", Layout::OneLine);
  out.attribute("formatVersion", manifestInteger(kHistoryFormatVersion));
  out.endOpeningTag();
  for (const domain::SplatImpact& impact : meta.history) {
    out.beginElement(2, "Impact", Layout::OneLine);
    out.attribute("kind", impact.kind);
    out.attribute("timestampUtc", impact.timestampUtc);
    out.attribute("gaussianCountAfter", manifestInteger(impact.gaussianCountAfter));
    out.endOpeningTag();
    writeParameterElements(out, 3, impact.parameters);
    out.closingTag(2, "Impact");
  }
  out.closingTag(1, "History");
}

// Exactly one History element with content, of history format version 1, whose Impact elements with
// content each carry kind, timestampUtc and gaussianCountAfter and valid parameters.
bool readHistory(std::string_view body, SplatMeta& meta) {
  const auto histories = findXmlElements(body, "History");
  if (histories.size() != 1 || findXmlU64Attribute(histories[0].tag, "formatVersion") != kHistoryFormatVersion) {
    return false;
  }
  for (const XmlElementView& element : findXmlElements(histories[0].content, "Impact")) {
    auto kind = findXmlAttribute(element.tag, "kind");
    auto timestampUtc = findXmlAttribute(element.tag, "timestampUtc");
    const auto gaussianCountAfter = findXmlU32Attribute(element.tag, "gaussianCountAfter");
    auto parameters = readParameterElements(element.content);
    if (!kind || !timestampUtc || !gaussianCountAfter || !parameters) {
      return false;
    }
    meta.history.push_back({std::move(*kind), std::move(*timestampUtc), *gaussianCountAfter, std::move(*parameters)});
  }
  return true;
}

// The pack element of the name: exactly one when required, else at most one, with path, format version
// (32 bits) and digest present.
bool readPack(std::string_view body, std::string_view name, bool required, SplatMeta& meta, const PackFields& fields) {
  const auto elements = findXmlEmptyElements(body, name);
  if (elements.size() > 1 || (required && elements.empty())) {
    return false;
  }
  if (elements.empty()) {
    return true;
  }
  const auto path = findXmlAttribute(elements[0], "path");
  const auto formatVersion = findXmlU32Attribute(elements[0], "formatVersion");
  auto sha256 = findXmlAttribute(elements[0], "sha256");
  if (!path || !formatVersion || !sha256) {
    return false;
  }
  meta.*fields.path = manifestTextPath(*path);
  meta.*fields.formatVersion = *formatVersion;
  meta.*fields.sha256 = std::move(*sha256);
  return true;
}

}  // namespace

std::string splatMetaToXml(const SplatMeta& meta) {
  ManifestWriter out;
  out.beginElement(0, "Splat", Layout::AttributeLines);
  out.attribute("fileType", kSplatMetaFileType);
  out.attribute("formatVersion", manifestInteger(kSplatMetaFormatVersion));
  out.attribute("id", meta.id);
  out.attribute("name", meta.name);
  out.attribute("sourceAlignmentId", meta.sourceAlignmentId);
  if (!meta.sourceAlignmentFingerprint.empty()) {
    out.attribute("sourceAlignmentFingerprint", meta.sourceAlignmentFingerprint);
  }
  if (!meta.sourceDepthMapsId.empty() || !meta.sourceDepthMapsFingerprint.empty()) {
    out.attribute("sourceDepthMapsId", meta.sourceDepthMapsId);
    out.attribute("sourceDepthMapsFingerprint", meta.sourceDepthMapsFingerprint);
  }
  for (const auto& [name, field] : kOptionalTexts) {
    if (!(meta.*field).empty()) {
      out.attribute(name, meta.*field);
    }
  }
  out.attribute("gaussianCount", manifestInteger(meta.gaussianCount));
  out.attribute("active", manifestBool(meta.active));
  out.endOpeningTag();

  writeHistory(out, meta);
  writePack(out, "Gaussians", meta, kGaussians);
  if (!meta.deletedMaskPath.empty()) {
    writePack(out, "DeletedMask", meta, kDeletedMask);
  }
  if (!meta.editLogPath.empty()) {
    writePack(out, "EditLog", meta, kEditLog);
  }
  out.closingTag(0, "Splat");
  return out.take();
}

std::optional<SplatMeta> parseSplatMetaXml(std::string_view text) {
  const auto root =
      readManifestRoot(text, {"Splat", kSplatMetaFileType, ManifestRootShape::WithBody, 1, kSplatMetaFormatVersion});
  if (!root) {
    return std::nullopt;
  }
  const std::string_view tag = root->tag;
  auto id = findXmlAttribute(tag, "id");
  auto name = findXmlAttribute(tag, "name");
  const auto gaussianCount = findXmlU32Attribute(tag, "gaussianCount");
  auto depthMapsId = findXmlAttribute(tag, "sourceDepthMapsId");
  auto depthMapsFingerprint = findXmlAttribute(tag, "sourceDepthMapsFingerprint");
  if (!id || !name || !gaussianCount || depthMapsId.has_value() != depthMapsFingerprint.has_value()) {
    return std::nullopt;
  }
  SplatMeta meta;
  meta.id = std::move(*id);
  meta.name = std::move(*name);
  meta.gaussianCount = *gaussianCount;
  meta.sourceDepthMapsId = std::move(depthMapsId).value_or(std::string());
  meta.sourceDepthMapsFingerprint = std::move(depthMapsFingerprint).value_or(std::string());
  readOptionalXmlText(tag, "sourceAlignmentId", meta.sourceAlignmentId);
  readOptionalXmlText(tag, "sourceAlignmentFingerprint", meta.sourceAlignmentFingerprint);
  for (const auto& [attribute, field] : kOptionalTexts) {
    readOptionalXmlText(tag, attribute, meta.*field);
  }
  meta.active = findXmlAttribute(tag, "active") == "true";

  const std::string_view body = root->body;
  if ((root->formatVersion == kSplatMetaFormatVersion && !readHistory(body, meta)) ||
      !readPack(body, "Gaussians", true, meta, kGaussians) || !readPack(body, "DeletedMask", false, meta, kDeletedMask) ||
      !readPack(body, "EditLog", false, meta, kEditLog)) {
    return std::nullopt;
  }
  return meta;
}

}  // namespace halvestra::format

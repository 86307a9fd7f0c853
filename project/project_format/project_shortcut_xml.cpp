#include "project/project_format/project_shortcut_xml.h"

#include "project/project_format/manifest_text.h"
#include "project/project_format/uuid.h"
#include "project/project_format/xml_text.h"

namespace halvestra::format {

namespace {

constexpr std::string_view kRootElement = "QuorvineProjectShortcut";

}  // namespace

std::string projectShortcutToXml(const store::ProjectShortcut& shortcut) {
  ManifestWriter out;
  out.beginElement(0, kRootElement, ManifestWriter::Layout::AttributeLines);
  out.attribute("fileType", shortcut.fileType);
  out.attribute("formatVersion", manifestInteger(shortcut.formatVersion));
  out.attribute("projectUuid", formatUuid(shortcut.projectUuid));
  if (!shortcut.filesDir.empty()) {
    out.attribute("filesDir", manifestPathText(shortcut.filesDir));
  }
  out.endEmptyElement();
  return out.take();
}

std::optional<store::ProjectShortcut> parseProjectShortcutXml(std::string_view text) {
  const auto element = readManifestRoot(
      text, {kRootElement, store::kProjectShortcutFileType, ManifestRootShape::SelfClosingOrOpenTag, 1, 1});
  if (!element) {
    return std::nullopt;
  }
  const auto uuidText = findXmlAttribute(element->tag, "projectUuid");
  if (!uuidText) {
    return std::nullopt;
  }
  store::ProjectShortcut shortcut;
  shortcut.projectUuid = parseUuid(*uuidText);
  if (shortcut.projectUuid.isNil()) {
    return std::nullopt;
  }
  if (const auto filesDir = findXmlAttribute(element->tag, "filesDir")) {
    shortcut.filesDir = manifestTextPath(*filesDir);
  }
  return shortcut;
}

}  // namespace halvestra::format

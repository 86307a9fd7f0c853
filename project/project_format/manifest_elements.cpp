#include "project/project_format/manifest_elements.h"

#include <set>
#include <string>
#include <utility>

namespace halvestra::format {

std::optional<XmlArchiveAttributes> readXmlArchiveAttributes(std::string_view element) {
  auto id = findXmlAttribute(element, "id");
  auto path = findXmlAttribute(element, "path");
  const auto formatVersion = findXmlU64Attribute(element, "formatVersion");
  const auto entryCount = findXmlU64Attribute(element, "entryCount");
  const auto sizeBytes = findXmlU64Attribute(element, "sizeBytes");
  auto sha256 = findXmlAttribute(element, "sha256");
  if (!id || !path || !formatVersion || !entryCount || !sizeBytes || !sha256) {
    return std::nullopt;
  }
  return XmlArchiveAttributes{std::move(*id),  std::move(*path), *formatVersion,
                              *entryCount,     *sizeBytes,       std::move(*sha256)};
}

void writeParameterElements(ManifestWriter& out, std::size_t level, const std::vector<domain::Parameter>& parameters) {
  for (const domain::Parameter& parameter : parameters) {
    out.beginElement(level, "Parameter", ManifestWriter::Layout::OneLine);
    out.attribute("key", parameter.key);
    out.attribute("value", parameter.value);
    out.endEmptyElement();
  }
}

std::optional<std::vector<domain::Parameter>> readParameterElements(std::string_view text) {
  std::vector<domain::Parameter> parameters;
  std::set<std::string> keys;
  for (const std::string_view element : findXmlEmptyElements(text, "Parameter")) {
    auto key = findXmlAttribute(element, "key");
    auto value = findXmlAttribute(element, "value");
    if (!key || !value || key->empty() || !keys.insert(*key).second) {
      return std::nullopt;
    }
    parameters.push_back({std::move(*key), std::move(*value)});
  }
  return parameters;
}

}  // namespace halvestra::format

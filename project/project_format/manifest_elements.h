#pragma once

// Elements that several manifests share: the Provenance of a run, a ZIP archive reference, and the
// Parameter elements of the product manifests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/project_domain/parameter.h"
#include "project/project_format/manifest_text.h"

namespace halvestra::format {

// ---- Provenance: algorithm, algorithmVersion, settingsHash and inputFingerprint of a record -------

// `<Provenance .../>` at level 1 with the four texts in that order, then an empty line.
template <typename Record>
void writeProvenance(ManifestWriter& out, ManifestWriter::Layout layout, const Record& record) {
  out.beginElement(1, "Provenance", layout);
  out.attribute("algorithm", record.algorithm);
  out.attribute("algorithmVersion", record.algorithmVersion);
  out.attribute("settingsHash", record.settingsHash);
  out.attribute("inputFingerprint", record.inputFingerprint);
  out.endEmptyElement();
  out.emptyLine();
}

// The first Provenance element of the body, or nothing; each of the four texts it carries is read into
// the record, the others keep their values.
template <typename Record>
std::optional<std::string_view> readProvenance(std::string_view body, Record& record) {
  const auto provenance = findFirstXmlEmptyElement(body, "Provenance");
  if (provenance) {
    readOptionalXmlText(*provenance, "algorithm", record.algorithm);
    readOptionalXmlText(*provenance, "algorithmVersion", record.algorithmVersion);
    readOptionalXmlText(*provenance, "settingsHash", record.settingsHash);
    readOptionalXmlText(*provenance, "inputFingerprint", record.inputFingerprint);
  }
  return provenance;
}

// ---- Elements of required numbers ------------------------------------------------------------------

enum class XmlElementRead {
  Absent,    // no such element; the record is unchanged
  Read,      // one element with every attribute
  Rejected,  // more than one element, or an attribute missing or not an unsigned decimal
};

// The self-closing element of the name that may occur at most once in the body, each of whose
// attributes `fields` names an unsigned 64-bit field of the record.
template <typename Record, std::size_t N>
XmlElementRead readSingleXmlNumberElement(
    std::string_view body, std::string_view name,
    const std::array<std::pair<std::string_view, std::uint64_t Record::*>, N>& fields, Record& record) {
  const auto elements = findXmlEmptyElements(body, name);
  if (elements.empty()) {
    return XmlElementRead::Absent;
  }
  if (elements.size() > 1) {
    return XmlElementRead::Rejected;
  }
  for (const auto& [attribute, field] : fields) {
    const auto value = findXmlU64Attribute(elements[0], attribute);
    if (!value) {
      return XmlElementRead::Rejected;
    }
    record.*field = *value;
  }
  return XmlElementRead::Read;
}

// ---- ZIP archive references -----------------------------------------------------------------------

// The six attributes of an Archive element, numbers as read; each index narrows them to its record.
struct XmlArchiveAttributes {
  std::string id;
  std::string path;
  std::uint64_t formatVersion = 0;
  std::uint64_t entryCount = 0;
  std::uint64_t sizeBytes = 0;
  std::string sha256;
};

// Nothing when an attribute is missing or a number does not read.
std::optional<XmlArchiveAttributes> readXmlArchiveAttributes(std::string_view element);

// ---- Parameters -----------------------------------------------------------------------------------

// One line `<Parameter key="..." value="..." />` per parameter at `level`, in list order.
void writeParameterElements(ManifestWriter& out, std::size_t level, const std::vector<domain::Parameter>& parameters);

// Every self-closing Parameter element of the text, in text order; nothing when one lacks its key or
// value, has an empty key, or repeats an earlier key.
std::optional<std::vector<domain::Parameter>> readParameterElements(std::string_view text);

}  // namespace halvestra::format

#include "project/project_format/feature_set_xml.h"

#include <utility>

#include "project/project_format/manifest_elements.h"

namespace halvestra::format {

namespace {

using Layout = ManifestWriter::Layout;

constexpr std::uint32_t kMaxSfmRequiredKeypointFlags = 3;

void writeTemporalCoordinates(ManifestWriter& out, const domain::FeatureSet& featureSet) {
  out.beginElement(1, "TemporalCoordinates", Layout::OneLine);
  out.attribute("mediaCatalogSha256", featureSet.mediaCatalogSha256);
  out.attribute("sourceKeypointSha256", featureSet.sourceKeypointSha256);
  out.endOpeningTag();
  for (const domain::CoordinatePackRef& pack : featureSet.coordinatePacks) {
    out.beginElement(2, "CoordinatePack", Layout::OneLine);
    out.attribute("momentOrdinal", manifestInteger(pack.momentOrdinal));
    out.attribute("timeMomentId", pack.timeMomentId);
    out.attribute("path", pack.path);
    out.attribute("formatVersion", manifestInteger(pack.formatVersion));
    out.attribute("sizeBytes", manifestInteger(pack.sizeBytes));
    out.attribute("sha256", pack.sha256);
    out.attribute("imageCount", manifestInteger(pack.imageCount));
    out.attribute("retainedRowCount", manifestInteger(pack.retainedRowCount));
    out.endEmptyElement();
  }
  out.closingTag(1, "TemporalCoordinates");
  out.emptyLine();
}

void writeKeypoints(ManifestWriter& out, const domain::FeatureSet& featureSet) {
  out.beginElement(1, "Keypoints", Layout::AttributeLines);
  out.attribute("path", featureSet.keypointPackPath);
  out.attribute("formatVersion", manifestInteger(featureSet.keypointPackFormatVersion));
  out.attribute("keypointScalarType", "float32");
  if (!featureSet.keypointPackSha256.empty()) {
    out.attribute("sha256", featureSet.keypointPackSha256);
  }
  out.endEmptyElementOnOwnLine();
  out.emptyLine();
}

void writeDescriptors(ManifestWriter& out, const domain::FeatureSet& featureSet) {
  out.beginElement(1, "Descriptors", Layout::AttributeLines);
  out.attribute("indexPath", featureSet.descriptorIndexPath);
  out.attribute("scalarType", featureSet.descriptorScalarType);
  out.attribute("descriptorDim", manifestInteger(featureSet.descriptorDim));
  if (!featureSet.descriptorIndexSha256.empty()) {
    out.attribute("sha256", featureSet.descriptorIndexSha256);
  }
  out.endEmptyElementOnOwnLine();
  out.emptyLine();
}

void writeImages(ManifestWriter& out, const domain::FeatureSet& featureSet, bool temporal) {
  out.openingTagLine(1, "Images");
  for (const domain::FeatureSetImage& image : featureSet.images) {
    out.beginElement(2, "ImageFeatures", Layout::AttributeLines);
    out.attribute("imageId", image.imageId);
    out.attribute("imageOrdinal", manifestInteger(image.imageOrdinal));
    out.attribute("keypointCount", manifestInteger(image.keypointCount));
    if (temporal) {
      out.inlineAttribute("momentOrdinal", manifestInteger(image.momentOrdinal));
      out.inlineAttribute("timeMomentId", image.timeMomentId);
    }
    out.endEmptyElement();
  }
  out.closingTag(1, "Images");
  out.emptyLine();
}

// Provenance: absent texts stay empty; flags present must be a number up to 3.
bool readFeatureProvenance(std::string_view body, domain::FeatureSet& featureSet) {
  const auto provenance = readProvenance(body, featureSet);
  if (!provenance || !findXmlAttribute(*provenance, "sfmRequiredKeypointFlags")) {
    return true;
  }
  const auto flags = findXmlU64Attribute(*provenance, "sfmRequiredKeypointFlags");
  if (!flags || *flags > kMaxSfmRequiredKeypointFlags) {
    return false;
  }
  featureSet.sfmRequiredKeypointFlags = static_cast<std::uint32_t>(*flags);
  return true;
}

std::optional<domain::CoordinatePackRef> readCoordinatePack(std::string_view element) {
  const auto momentOrdinal = findXmlU32Attribute(element, "momentOrdinal");
  const auto formatVersion = findXmlU32Attribute(element, "formatVersion");
  const auto sizeBytes = findXmlU64Attribute(element, "sizeBytes");
  const auto imageCount = findXmlU32Attribute(element, "imageCount");
  const auto retainedRowCount = findXmlU64Attribute(element, "retainedRowCount");
  if (!momentOrdinal || !formatVersion || !sizeBytes || !imageCount || !retainedRowCount) {
    return std::nullopt;
  }
  domain::CoordinatePackRef pack;
  pack.momentOrdinal = *momentOrdinal;
  readOptionalXmlText(element, "timeMomentId", pack.timeMomentId);
  readOptionalXmlText(element, "path", pack.path);
  pack.formatVersion = *formatVersion;
  pack.sizeBytes = *sizeBytes;
  readOptionalXmlText(element, "sha256", pack.sha256);
  pack.imageCount = *imageCount;
  pack.retainedRowCount = *retainedRowCount;
  return pack;
}

// The temporal parts of a version 2 set: exactly one TemporalCoordinates and one Images element with a
// body, no keypoint pack and no descriptors; every fault rejects the set.
bool readTemporalParts(std::string_view body, domain::FeatureSet& featureSet) {
  const auto coordinates = findXmlElements(body, "TemporalCoordinates");
  const auto images = findXmlElements(body, "Images");
  if (findXmlStartTag(body, "Keypoints") != std::string_view::npos ||
      findXmlStartTag(body, "Descriptors") != std::string_view::npos || coordinates.size() != 1 ||
      images.size() != 1) {
    return false;
  }
  featureSet.keypointPackFormatVersion = 0;
  readOptionalXmlText(coordinates[0].tag, "mediaCatalogSha256", featureSet.mediaCatalogSha256);
  readOptionalXmlText(coordinates[0].tag, "sourceKeypointSha256", featureSet.sourceKeypointSha256);
  for (const std::string_view element : findXmlEmptyElements(coordinates[0].content, "CoordinatePack")) {
    auto pack = readCoordinatePack(element);
    if (!pack) {
      return false;
    }
    featureSet.coordinatePacks.push_back(std::move(*pack));
  }
  for (const std::string_view element : findXmlEmptyElements(images[0].content, "ImageFeatures")) {
    auto imageId = findXmlAttribute(element, "imageId");
    const auto imageOrdinal = findXmlU32Attribute(element, "imageOrdinal");
    const auto keypointCount = findXmlU32Attribute(element, "keypointCount");
    const auto momentOrdinal = findXmlU32Attribute(element, "momentOrdinal");
    if (!imageId || !imageOrdinal || !keypointCount || !momentOrdinal) {
      return false;
    }
    domain::FeatureSetImage image{std::move(*imageId), *imageOrdinal, *keypointCount, *momentOrdinal, {}};
    readOptionalXmlText(element, "timeMomentId", image.timeMomentId);
    featureSet.images.push_back(std::move(image));
  }
  return store::validTemporalFeatureSet(featureSet);
}

// The parts of a version 1 set: the first Keypoints element (format version 1 when it lacks one), the
// first Descriptors element and the images of the first Images element, skipping incomplete ones.
bool readOrdinaryParts(std::string_view body, domain::FeatureSet& featureSet) {
  if (findXmlStartTag(body, "TemporalCoordinates") != std::string_view::npos) {
    return false;
  }
  if (const auto keypoints = findFirstXmlEmptyElement(body, "Keypoints")) {
    readOptionalXmlText(*keypoints, "path", featureSet.keypointPackPath);
    featureSet.keypointPackFormatVersion = 1;
    readOptionalXmlNumber(*keypoints, "formatVersion", featureSet.keypointPackFormatVersion);
    readOptionalXmlText(*keypoints, "sha256", featureSet.keypointPackSha256);
  }
  if (const auto descriptors = findFirstXmlEmptyElement(body, "Descriptors")) {
    readOptionalXmlText(*descriptors, "indexPath", featureSet.descriptorIndexPath);
    readOptionalXmlText(*descriptors, "scalarType", featureSet.descriptorScalarType);
    readOptionalXmlNumber(*descriptors, "descriptorDim", featureSet.descriptorDim);
    readOptionalXmlText(*descriptors, "sha256", featureSet.descriptorIndexSha256);
  }
  if (const auto images = findXmlElementContent(body, "Images")) {
    for (const std::string_view element : findXmlEmptyElements(*images, "ImageFeatures")) {
      auto imageId = findXmlAttribute(element, "imageId");
      const auto imageOrdinal = findXmlU64Attribute(element, "imageOrdinal");
      const auto keypointCount = findXmlU64Attribute(element, "keypointCount");
      if (imageId && imageOrdinal && keypointCount) {
        featureSet.images.push_back({std::move(*imageId), static_cast<std::uint32_t>(*imageOrdinal),
                                     static_cast<std::uint32_t>(*keypointCount), 0, {}});
      }
    }
  }
  return true;
}

std::optional<domain::DescriptorArchiveRef> readArchive(std::string_view element) {
  auto archive = readXmlArchiveAttributes(element);
  if (!archive) {
    return std::nullopt;
  }
  return domain::DescriptorArchiveRef{std::move(archive->id),  std::move(archive->path),
                                      static_cast<std::uint32_t>(archive->formatVersion),
                                      archive->entryCount,     archive->sizeBytes,
                                      std::move(archive->sha256)};
}

std::optional<domain::DescriptorIndexEntry> readEntry(std::string_view element) {
  auto imageId = findXmlAttribute(element, "imageId");
  const auto imageOrdinal = findXmlU64Attribute(element, "imageOrdinal");
  auto archiveId = findXmlAttribute(element, "archiveId");
  auto entryName = findXmlAttribute(element, "entry");
  const auto descriptorCount = findXmlU64Attribute(element, "descriptorCount");
  const auto descriptorDim = findXmlU64Attribute(element, "descriptorDim");
  const auto localHeaderOffset = findXmlU64Attribute(element, "zipLocalHeaderOffset");
  const auto dataOffset = findXmlU64Attribute(element, "zipDataOffset");
  const auto compressedSize = findXmlU64Attribute(element, "zipCompressedSize");
  const auto uncompressedSize = findXmlU64Attribute(element, "zipUncompressedSize");
  const auto crc32 = findXmlU64Attribute(element, "crc32");
  if (!imageId || !imageOrdinal || !archiveId || !entryName || !descriptorCount || !descriptorDim ||
      !localHeaderOffset || !dataOffset || !compressedSize || !uncompressedSize || !crc32) {
    return std::nullopt;
  }
  return domain::DescriptorIndexEntry{std::move(*imageId),
                                      static_cast<std::uint32_t>(*imageOrdinal),
                                      std::move(*archiveId),
                                      std::move(*entryName),
                                      static_cast<std::uint32_t>(*descriptorCount),
                                      static_cast<std::uint32_t>(*descriptorDim),
                                      *localHeaderOffset,
                                      *dataOffset,
                                      *compressedSize,
                                      *uncompressedSize,
                                      static_cast<std::uint32_t>(*crc32)};
}

}  // namespace

std::string featureSetToXml(const domain::FeatureSet& featureSet) {
  const bool temporal = featureSet.formatVersion == domain::kTemporalFeatureSetFormatVersion;
  if (featureSet.sfmRequiredKeypointFlags > kMaxSfmRequiredKeypointFlags ||
      (temporal && !store::validTemporalFeatureSet(featureSet))) {
    return {};
  }
  ManifestWriter out;
  out.beginElement(0, "FeatureSet", Layout::AttributeLines);
  out.attribute("fileType", kFeatureSetFileType);
  out.attribute("formatVersion", manifestInteger(featureSet.formatVersion));
  out.attribute("id", featureSet.id);
  out.endOpeningTag();
  out.emptyLine();

  out.beginElement(1, "Provenance", Layout::AttributeLines);
  out.attribute("algorithm", featureSet.algorithm);
  out.attribute("algorithmVersion", featureSet.algorithmVersion);
  out.attribute("settingsHash", featureSet.settingsHash);
  if (featureSet.sfmRequiredKeypointFlags != 0) {
    out.attribute("sfmRequiredKeypointFlags", manifestInteger(featureSet.sfmRequiredKeypointFlags));
  }
  out.attribute("inputFingerprint", featureSet.inputFingerprint);
  out.endEmptyElement();
  out.emptyLine();

  if (temporal) {
    writeTemporalCoordinates(out, featureSet);
  } else {
    writeKeypoints(out, featureSet);
  }
  if (!featureSet.descriptorIndexPath.empty()) {
    writeDescriptors(out, featureSet);
  }
  writeImages(out, featureSet, temporal);
  out.closingTag(0, "FeatureSet");
  return out.take();
}

std::optional<domain::FeatureSet> parseFeatureSetXml(std::string_view text) {
  const auto root = readManifestRoot(text, {"FeatureSet", kFeatureSetFileType, ManifestRootShape::WithBody,
                                            domain::kFeatureSetFormatVersion, domain::kTemporalFeatureSetFormatVersion});
  if (!root) {
    return std::nullopt;
  }
  auto id = findXmlAttribute(root->tag, "id");
  if (!id) {
    return std::nullopt;
  }
  domain::FeatureSet featureSet;
  featureSet.id = std::move(*id);
  featureSet.formatVersion = static_cast<std::uint32_t>(root->formatVersion);
  if (!readFeatureProvenance(root->body, featureSet)) {
    return std::nullopt;
  }
  const bool read = featureSet.formatVersion == domain::kTemporalFeatureSetFormatVersion
                        ? readTemporalParts(root->body, featureSet)
                        : readOrdinaryParts(root->body, featureSet);
  if (!read) {
    return std::nullopt;
  }
  return featureSet;
}

std::string descriptorIndexToXml(const domain::DescriptorIndex& index) {
  ManifestWriter out;
  out.beginElement(0, "DescriptorIndex", Layout::AttributeLines);
  out.attribute("fileType", kDescriptorIndexFileType);
  out.attribute("formatVersion", manifestInteger(index.formatVersion));
  out.attribute("featureSetId", index.featureSetId);
  out.attribute("scalarType", index.scalarType);
  out.attribute("descriptorDim", manifestInteger(index.descriptorDim));
  out.endOpeningTag();
  out.emptyLine();

  out.openingTagLine(1, "Archives");
  for (const domain::DescriptorArchiveRef& archive : index.archives) {
    out.beginElement(2, "Archive", Layout::AttributeLines);
    out.attribute("id", archive.id);
    out.attribute("path", archive.path);
    out.attribute("formatVersion", manifestInteger(archive.formatVersion));
    out.attribute("entryCount", manifestInteger(archive.entryCount));
    out.attribute("sizeBytes", manifestInteger(archive.sizeBytes));
    out.attribute("sha256", archive.sha256);
    out.endEmptyElement();
  }
  out.closingTag(1, "Archives");
  out.emptyLine();

  out.openingTagLine(1, "Entries");
  for (const domain::DescriptorIndexEntry& entry : index.entries) {
    out.beginElement(2, "DescriptorEntry", Layout::AttributeLines);
    out.attribute("imageId", entry.imageId);
    out.attribute("imageOrdinal", manifestInteger(entry.imageOrdinal));
    out.attribute("archiveId", entry.archiveId);
    out.attribute("entry", entry.entry);
    out.attribute("descriptorCount", manifestInteger(entry.descriptorCount));
    out.attribute("descriptorDim", manifestInteger(entry.descriptorDim));
    out.attribute("zipLocalHeaderOffset", manifestInteger(entry.zipLocalHeaderOffset));
    out.attribute("zipDataOffset", manifestInteger(entry.zipDataOffset));
    out.attribute("zipCompressedSize", manifestInteger(entry.zipCompressedSize));
    out.attribute("zipUncompressedSize", manifestInteger(entry.zipUncompressedSize));
    out.attribute("crc32", manifestInteger(entry.crc32));
    out.endEmptyElement();
  }
  out.closingTag(1, "Entries");
  out.emptyLine();
  out.closingTag(0, "DescriptorIndex");
  return out.take();
}

std::optional<domain::DescriptorIndex> parseDescriptorIndexXml(std::string_view text) {
  const auto root =
      readManifestRoot(text, {"DescriptorIndex", kDescriptorIndexFileType, ManifestRootShape::WithBody, 1, 1});
  if (!root) {
    return std::nullopt;
  }
  auto featureSetId = findXmlAttribute(root->tag, "featureSetId");
  const auto scalarType = findXmlAttribute(root->tag, "scalarType");
  const auto descriptorDim = findXmlU64Attribute(root->tag, "descriptorDim");
  if (!featureSetId || scalarType != "fp16" || !descriptorDim) {
    return std::nullopt;
  }
  domain::DescriptorIndex index;
  index.featureSetId = std::move(*featureSetId);
  index.descriptorDim = static_cast<std::uint32_t>(*descriptorDim);
  if (const auto archives = findXmlElementContent(root->body, "Archives")) {
    for (const std::string_view element : findXmlEmptyElements(*archives, "Archive")) {
      if (auto archive = readArchive(element)) {
        index.archives.push_back(std::move(*archive));
      }
    }
  }
  if (const auto entries = findXmlElementContent(root->body, "Entries")) {
    for (const std::string_view element : findXmlEmptyElements(*entries, "DescriptorEntry")) {
      if (auto entry = readEntry(element)) {
        index.entries.push_back(std::move(*entry));
      }
    }
  }
  return index;
}

}  // namespace halvestra::format

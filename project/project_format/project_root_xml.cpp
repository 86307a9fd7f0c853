#include "project/project_format/project_root_xml.h"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "project/project_format/uuid.h"
#include "project/project_format/xml_text.h"

namespace halvestra::format {

namespace {

constexpr std::string_view kRootElement = "QuorvineProjectRoot";
constexpr std::string_view kPointDeletionsKind = "alignment-point-deletions";
// The first versions that allow: more than one depth-map run, any depth-map run, point clouds, the
// point-cloud container with its active id, temporal members, point deletion assets.
constexpr std::uint64_t kFirstVersionWithDepthMaps = 2;
constexpr std::uint64_t kFirstVersionWithManyDepthMaps = 3;
constexpr std::uint64_t kFirstVersionWithPointClouds = 4;
constexpr std::uint64_t kFirstVersionWithPointCloudContainer = 5;
constexpr std::uint64_t kFirstVersionWithTemporalProducts = 6;
constexpr std::uint64_t kFirstVersionWithPointDeletions = 7;
constexpr std::uint64_t kLatestVersion = 7;

using Layout = ManifestWriter::Layout;

void checkWritable(const store::ProjectRoot& root) {
  if (!store::validatePointCloudTemporalMembership(root.pointClouds) ||
      !store::validateSplatTemporalMembership(root.splats)) {
    throw std::invalid_argument("Invalid temporal product membership");
  }
  if (root.formatVersion < kFirstVersionWithTemporalProducts) {
    for (const auto& pointCloud : root.pointClouds) {
      if (!pointCloud.membership.empty()) {
        throw std::invalid_argument("Temporal products require root v6");
      }
    }
    for (const auto& splat : root.splats) {
      if (!splat.membership.empty()) {
        throw std::invalid_argument("Temporal products require root v6");
      }
    }
  }
  if (root.formatVersion < kFirstVersionWithPointDeletions) {
    for (const auto& asset : root.assets) {
      if (asset.kind == kPointDeletionsKind) {
        throw std::invalid_argument("Alignment point deletions require root v7");
      }
    }
  }
}

void writeAsset(ManifestWriter& out, const domain::AssetRef& asset) {
  out.beginElement(2, "Asset", Layout::AttributeLines);
  out.attribute("id", asset.id);
  out.attribute("kind", asset.kind);
  out.attribute("formatVersion", manifestInteger(asset.formatVersion));
  out.attribute("location", assetLocationKindText(asset.location));
  out.attribute("path", manifestPathText(asset.path));
  out.attribute("sizeBytes", manifestInteger(asset.sizeBytes));
  out.attribute("sha256", asset.sha256);
  out.endEmptyElement();
}

// One line of a depth-map run or point cloud: its id, the id of its descriptor's asset entry and its
// membership.
void writeDescribedEntry(ManifestWriter& out, std::size_t level, std::string_view element, std::string_view id,
                         std::string_view descriptorAsset, const store::TemporalProductMembership& membership) {
  out.beginElement(level, element, Layout::OneLine);
  out.attribute("id", id);
  out.attribute("descriptorAsset", descriptorAsset);
  writeTemporalProductMembership(out, membership);
  out.endEmptyElement();
}

// Adds an entry's two keys to the sets of keys seen; false when either was seen before or is empty.
bool claimUniqueKeys(std::set<std::string>& ids, std::set<std::string>& descriptors, const std::optional<std::string>& id,
                     const std::optional<std::string>& descriptor) {
  return id && descriptor && !id->empty() && !descriptor->empty() && ids.insert(*id).second &&
         descriptors.insert(*descriptor).second;
}

// Asset entries lacking a required attribute are skipped; an unknown location or a point deletion
// asset below version 7 rejects the root.
bool readAssets(std::string_view body, std::uint64_t version, std::vector<domain::AssetRef>& assets) {
  const auto container = findXmlElementContent(body, "Assets");
  if (!container) {
    return true;
  }
  for (const std::string_view element : findXmlEmptyElements(*container, "Asset")) {
    auto id = findXmlAttribute(element, "id");
    auto kind = findXmlAttribute(element, "kind");
    const auto formatVersion = findXmlU64Attribute(element, "formatVersion");
    const auto path = findXmlAttribute(element, "path");
    const auto sizeBytes = findXmlU64Attribute(element, "sizeBytes");
    auto sha256 = findXmlAttribute(element, "sha256");
    if (!id || !kind || !formatVersion || !path || !sizeBytes || !sha256) {
      continue;
    }
    domain::AssetRef asset;
    if (const auto location = findXmlAttribute(element, "location")) {
      const auto kindOfLocation = parseAssetLocationKind(*location);
      if (!kindOfLocation) {
        return false;
      }
      asset.location = *kindOfLocation;
    }
    if (*kind == kPointDeletionsKind && version < kFirstVersionWithPointDeletions) {
      return false;
    }
    asset.id = std::move(*id);
    asset.kind = std::move(*kind);
    asset.path = manifestTextPath(*path);
    asset.formatVersion = static_cast<std::uint32_t>(*formatVersion);
    asset.sizeBytes = *sizeBytes;
    asset.sha256 = std::move(*sha256);
    assets.push_back(std::move(asset));
  }
  return true;
}

bool readDepthMaps(std::string_view body, std::uint64_t version, std::vector<store::RootDepthMapsEntry>& depthMaps) {
  const auto elements = findXmlEmptyElements(body, "DepthMaps");
  if ((version < kFirstVersionWithDepthMaps && !elements.empty()) ||
      (version < kFirstVersionWithManyDepthMaps && elements.size() > 1)) {
    return false;
  }
  std::set<std::string> ids;
  std::set<std::string> descriptors;
  for (const std::string_view element : elements) {
    auto id = findXmlAttribute(element, "id");
    auto descriptor = findXmlAttribute(element, "descriptorAsset");
    if (!claimUniqueKeys(ids, descriptors, id, descriptor)) {
      return false;
    }
    depthMaps.push_back({std::move(*id), std::move(*descriptor)});
  }
  return true;
}

bool readPointClouds(std::string_view body, std::uint64_t version, store::ProjectRoot& root) {
  std::vector<std::string_view> elements;
  if (version < kFirstVersionWithPointCloudContainer) {
    elements = findXmlEmptyElements(body, "PointCloud");
    if (version < kFirstVersionWithPointClouds && !elements.empty()) {
      return false;
    }
  } else {
    const auto container = findXmlElement(body, "PointClouds");
    if (!container) {
      return false;
    }
    auto active = findXmlAttribute(container->tag, "activePointCloudId");
    if (!active) {
      return false;
    }
    root.activePointCloudId = std::move(*active);
    elements = findXmlEmptyElements(container->content, "PointCloud");
  }
  std::set<std::string> ids;
  std::set<std::string> descriptors;
  for (const std::string_view element : elements) {
    auto id = findXmlAttribute(element, "id");
    auto descriptor = findXmlAttribute(element, "descriptorAsset");
    if (!claimUniqueKeys(ids, descriptors, id, descriptor)) {
      return false;
    }
    auto membership = parseTemporalProductMembership(element, version);
    if (!membership) {
      return false;
    }
    root.pointClouds.push_back({std::move(*id), std::move(*descriptor), std::move(*membership)});
  }
  return root.activePointCloudId.empty() || ids.count(root.activePointCloudId) != 0;
}

// Splats lacking their id or meta asset are skipped; an invalid membership rejects the root.
bool readSplats(std::string_view body, std::uint64_t version, store::ProjectRoot& root) {
  const auto container = findXmlElement(body, "Splats");
  if (!container) {
    return true;
  }
  if (auto active = findXmlAttribute(container->tag, "activeSplatId")) {
    root.activeSplatId = std::move(*active);
  }
  for (const std::string_view element : findXmlEmptyElements(container->content, "Splat")) {
    auto id = findXmlAttribute(element, "id");
    auto metaAsset = findXmlAttribute(element, "metaAsset");
    if (!id || !metaAsset) {
      continue;
    }
    auto membership = parseTemporalProductMembership(element, version);
    if (!membership) {
      return false;
    }
    root.splats.push_back({std::move(*id), std::move(*metaAsset),
                           findXmlAttribute(element, "displayName").value_or(std::string()), std::move(*membership)});
  }
  return true;
}

}  // namespace

std::optional<store::TemporalProductMembership> parseTemporalProductMembership(std::string_view elementText,
                                                                               std::uint64_t rootVersion) {
  auto series = findXmlAttribute(elementText, "temporalSeries");
  auto grid = findXmlAttribute(elementText, "temporalGrid");
  auto moment = findXmlAttribute(elementText, "timeMoment");
  if (!series && !grid && !moment) {
    return store::TemporalProductMembership{};
  }
  if (rootVersion < kFirstVersionWithTemporalProducts || !series || !grid || !moment || series->empty() ||
      grid->empty() || moment->empty()) {
    return std::nullopt;
  }
  return store::TemporalProductMembership{std::move(*series), std::move(*grid), std::move(*moment)};
}

void writeTemporalProductMembership(ManifestWriter& out, const store::TemporalProductMembership& membership) {
  if (membership.empty()) {
    return;
  }
  out.inlineAttribute("temporalSeries", membership.temporalSeries);
  out.inlineAttribute("temporalGrid", membership.temporalGrid);
  out.inlineAttribute("timeMoment", membership.timeMoment);
}

std::string projectRootToXml(const store::ProjectRoot& root) {
  checkWritable(root);

  ManifestWriter out;
  out.beginElement(0, kRootElement, Layout::AttributeLines);
  out.attribute("fileType", kProjectRootFileType);
  out.attribute("formatVersion", manifestInteger(root.formatVersion));
  out.attribute("generation", manifestInteger(root.generation));
  out.attribute("projectUuid", formatUuid(root.projectUuid));
  out.attribute("projectName", root.projectName);
  out.attribute("savedUtc", root.savedUtc);
  out.endOpeningTag();
  out.emptyLine();

  out.openingTagLine(1, "Assets");
  for (const auto& asset : root.assets) {
    writeAsset(out, asset);
  }
  out.closingTag(1, "Assets");
  out.emptyLine();

  for (const auto& depthMaps : root.depthMaps) {
    writeDescribedEntry(out, 1, "DepthMaps", depthMaps.id, depthMaps.descriptorAsset, {});
  }
  if (!root.depthMaps.empty()) {
    out.emptyLine();
  }

  if (root.formatVersion < kFirstVersionWithPointCloudContainer) {
    for (const auto& pointCloud : root.pointClouds) {
      writeDescribedEntry(out, 1, "PointCloud", pointCloud.id, pointCloud.descriptorAsset, {});
    }
    if (!root.pointClouds.empty()) {
      out.emptyLine();
    }
  } else {
    out.beginElement(1, "PointClouds", Layout::OneLine);
    out.attribute("activePointCloudId", root.activePointCloudId);
    out.endOpeningTag();
    for (const auto& pointCloud : root.pointClouds) {
      writeDescribedEntry(out, 2, "PointCloud", pointCloud.id, pointCloud.descriptorAsset, pointCloud.membership);
    }
    out.closingTag(1, "PointClouds");
    out.emptyLine();
  }

  out.beginElement(1, "Splats", Layout::OneLine);
  out.attribute("activeSplatId", root.activeSplatId);
  out.endOpeningTag();
  for (const auto& splat : root.splats) {
    out.beginElement(2, "Splat", Layout::AttributeLines);
    out.attribute("id", splat.id);
    if (!splat.displayName.empty()) {
      out.attribute("displayName", splat.displayName);
    }
    out.attribute("metaAsset", splat.metaAsset);
    writeTemporalProductMembership(out, splat.membership);
    out.endEmptyElement();
  }
  out.closingTag(1, "Splats");
  out.emptyLine();

  out.closingTag(0, kRootElement);
  return out.take();
}

std::optional<store::ProjectRoot> parseProjectRootXml(std::string_view text) {
  const auto element =
      readManifestRoot(text, {kRootElement, kProjectRootFileType, ManifestRootShape::WithBody, 1, kLatestVersion});
  if (!element) {
    return std::nullopt;
  }
  const std::uint64_t version = element->formatVersion;
  const auto generation = findXmlU64Attribute(element->tag, "generation");
  const auto uuidText = findXmlAttribute(element->tag, "projectUuid");
  auto projectName = findXmlAttribute(element->tag, "projectName");
  auto savedUtc = findXmlAttribute(element->tag, "savedUtc");
  if (!generation || !uuidText || !projectName || !savedUtc) {
    return std::nullopt;
  }
  store::ProjectRoot root;
  root.projectUuid = parseUuid(*uuidText);
  if (root.projectUuid.isNil()) {
    return std::nullopt;
  }
  root.formatVersion = static_cast<std::uint32_t>(version);
  root.generation = *generation;
  root.projectName = std::move(*projectName);
  root.savedUtc = std::move(*savedUtc);

  const std::string_view body = element->body;
  if (!readAssets(body, version, root.assets) || !readDepthMaps(body, version, root.depthMaps) ||
      !readPointClouds(body, version, root) || !readSplats(body, version, root)) {
    return std::nullopt;
  }
  if (!store::validatePointCloudTemporalMembership(root.pointClouds) ||
      !store::validateSplatTemporalMembership(root.splats)) {
    return std::nullopt;
  }
  return root;
}

}  // namespace halvestra::format

#include "project/project_format/point_cloud_xml.h"

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_format/manifest_text.h"
#include "project/project_format/manifest_elements.h"

namespace halvestra::format {

namespace {

using domain::kPointCloudFormatVersion;
using Layout = ManifestWriter::Layout;

constexpr std::size_t kPointCloudIndentWidth = 2;
constexpr std::uint64_t kFirstVersionWithAlignmentSource = 2;
constexpr std::size_t kFingerprintLength = 64;
constexpr std::array<std::string_view, 3> kMinimumNames = {"minX", "minY", "minZ"};
constexpr std::array<std::string_view, 3> kMaximumNames = {"maxX", "maxY", "maxZ"};

// Exactly one self-closing element of the name in the body.
std::optional<std::string_view> findSingleElement(std::string_view body, std::string_view name) {
  const auto elements = findXmlEmptyElements(body, name);
  if (elements.size() != 1) {
    return std::nullopt;
  }
  return elements[0];
}

bool has64Characters(const std::optional<std::string>& fingerprint) {
  return fingerprint && fingerprint->size() == kFingerprintLength;
}

// The depth source, and from version 2 the source kind and the alignment source; fingerprints are
// checked for their length only.
bool readSources(std::string_view tag, std::uint64_t version, domain::PointCloudDescriptor& pointCloud) {
  auto depthMapsId = findXmlAttribute(tag, "sourceDepthMapsId");
  auto depthMapsFingerprint = findXmlAttribute(tag, "sourceDepthMapsFingerprint");
  auto alignmentId = findXmlAttribute(tag, "sourceAlignmentId");
  auto alignmentFingerprint = findXmlAttribute(tag, "sourceAlignmentFingerprint");
  if (!depthMapsId || depthMapsId->empty() || !has64Characters(depthMapsFingerprint)) {
    return false;
  }
  if (version >= kFirstVersionWithAlignmentSource &&
      (findXmlAttribute(tag, "sourceKind") != "depth_maps" || !alignmentId || alignmentId->empty() ||
       !has64Characters(alignmentFingerprint))) {
    return false;
  }
  pointCloud.sourceDepthMapsId = std::move(*depthMapsId);
  pointCloud.sourceDepthMapsFingerprint = std::move(*depthMapsFingerprint);
  pointCloud.sourceAlignmentId = std::move(alignmentId).value_or(std::string());
  pointCloud.sourceAlignmentFingerprint = std::move(alignmentFingerprint).value_or(std::string());
  return true;
}

bool readPack(std::string_view element, domain::PointCloudDescriptor& pointCloud) {
  const auto path = findXmlAttribute(element, "path");
  const auto formatVersion = findXmlU64Attribute(element, "formatVersion");
  auto sha256 = findXmlAttribute(element, "sha256");
  const auto sizeBytes = findXmlU64Attribute(element, "sizeBytes");
  if (!path || path->empty() || !formatVersion || *formatVersion == 0 || !has64Characters(sha256) || !sizeBytes ||
      *sizeBytes == 0) {
    return false;
  }
  pointCloud.packPath = manifestTextPath(*path);
  pointCloud.packFormatVersion = static_cast<std::uint32_t>(*formatVersion);
  pointCloud.packSha256 = std::move(*sha256);
  pointCloud.packSizeBytes = *sizeBytes;
  return pointCloud.packFormatVersion > 0;
}

bool readStatistics(std::string_view element, domain::PointCloudDescriptor& pointCloud) {
  const auto finest = findXmlU64Attribute(element, "finestPoints");
  const auto stored = findXmlU64Attribute(element, "storedPoints");
  const auto nodes = findXmlU64Attribute(element, "nodes");
  if (!finest || *finest == 0 || !stored || *stored < *finest || !nodes || *nodes == 0) {
    return false;
  }
  pointCloud.finestPointCount = *finest;
  pointCloud.storedPointCount = *stored;
  pointCloud.nodeCount = *nodes;
  return true;
}

bool readBounds(std::string_view element, domain::PointCloudDescriptor& pointCloud) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto minimum = findXmlDoubleAttribute(element, kMinimumNames[axis]);
    const auto maximum = findXmlDoubleAttribute(element, kMaximumNames[axis]);
    if (!minimum || !maximum || !std::isfinite(*minimum) || !std::isfinite(*maximum) || *minimum > *maximum) {
      return false;
    }
    pointCloud.boundsMinimum[axis] = *minimum;
    pointCloud.boundsMaximum[axis] = *maximum;
  }
  return true;
}

void checkWritable(const domain::PointCloudDescriptor& pointCloud) {
  const bool depthSource =
      !pointCloud.sourceDepthMapsId.empty() && pointCloud.sourceDepthMapsFingerprint.size() == kFingerprintLength;
  RASSERT(pointCloud.formatVersion == kPointCloudFormatVersion && !pointCloud.id.empty() &&
              !pointCloud.name.empty() && depthSource && !pointCloud.sourceAlignmentId.empty() &&
              pointCloud.sourceAlignmentFingerprint.size() == 64U && !pointCloud.packPath.empty() &&
              pointCloud.packFormatVersion > 0U && pointCloud.packSha256.size() == 64U &&
              pointCloud.packSizeBytes > 0U && pointCloud.finestPointCount > 0U &&
              pointCloud.storedPointCount >= pointCloud.finestPointCount && pointCloud.nodeCount > 0U &&
              pointCloud.deterministicSeed == 2391U && !pointCloud.gpuBackend.empty() &&
              !pointCloud.gpuDevice.empty(),
          0x9197ef4696ba9b9aULL, pointCloud.id, pointCloud.formatVersion, pointCloud.packSizeBytes,
          pointCloud.finestPointCount, pointCloud.storedPointCount, pointCloud.nodeCount,
          pointCloud.deterministicSeed);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    RASSERT(std::isfinite(pointCloud.boundsMinimum[axis]) && std::isfinite(pointCloud.boundsMaximum[axis]) &&
                pointCloud.boundsMinimum[axis] <= pointCloud.boundsMaximum[axis],
            0xd5300be8d4234961ULL, axis, pointCloud.boundsMinimum[axis], pointCloud.boundsMaximum[axis]);
  }
  std::set<std::string> keys;
  for (const domain::Parameter& parameter : pointCloud.parameters) {
    RASSERT(!parameter.key.empty() && keys.insert(parameter.key).second, 0xc8e63777e1958129ULL, parameter.key,
            pointCloud.parameters.size());
  }
}

}  // namespace

std::string toXml(const domain::PointCloudDescriptor& pointCloud) {
  checkWritable(pointCloud);
  ManifestWriter out(ManifestWriter::Declaration::Omitted, kPointCloudIndentWidth);
  out.beginElement(0, "PointCloud", Layout::OneLine);
  out.attribute("fileType", kPointCloudFileType);
  out.attribute("formatVersion", manifestInteger(pointCloud.formatVersion));
  out.attribute("id", pointCloud.id);
  out.attribute("name", pointCloud.name);
  out.attribute("sourceKind", "depth_maps");
  out.attribute("sourceDepthMapsId", pointCloud.sourceDepthMapsId);
  out.attribute("sourceDepthMapsFingerprint", pointCloud.sourceDepthMapsFingerprint);
  out.attribute("sourceAlignmentId", pointCloud.sourceAlignmentId);
  out.attribute("sourceAlignmentFingerprint", pointCloud.sourceAlignmentFingerprint);
  out.attribute("deterministicSeed", manifestInteger(pointCloud.deterministicSeed));
  out.attribute("gpuBackend", pointCloud.gpuBackend);
  out.attribute("gpuDevice", pointCloud.gpuDevice);
  out.endOpeningTag();

  out.beginElement(1, "Pack", Layout::OneLine);
  out.attribute("path", manifestPathText(pointCloud.packPath));
  out.attribute("formatVersion", manifestInteger(pointCloud.packFormatVersion));
  out.attribute("sha256", pointCloud.packSha256);
  out.attribute("sizeBytes", manifestInteger(pointCloud.packSizeBytes));
  out.endEmptyElement();

  out.beginElement(1, "Statistics", Layout::OneLine);
  out.attribute("finestPoints", manifestInteger(pointCloud.finestPointCount));
  out.attribute("storedPoints", manifestInteger(pointCloud.storedPointCount));
  out.attribute("nodes", manifestInteger(pointCloud.nodeCount));
  out.endEmptyElement();

  out.beginElement(1, "Bounds", Layout::OneLine);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    out.attribute(kMinimumNames[axis], manifestReal(pointCloud.boundsMinimum[axis]));
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    out.attribute(kMaximumNames[axis], manifestReal(pointCloud.boundsMaximum[axis]));
  }
  out.endEmptyElement();

  out.openingTagLine(1, "Parameters");
  writeParameterElements(out, 2, pointCloud.parameters);
  out.closingTag(1, "Parameters");
  out.closingTag(0, "PointCloud");
  return out.take();
}

std::optional<domain::PointCloudDescriptor> parsePointCloudXml(std::string_view text) {
  const auto root = readManifestRoot(
      text, {"PointCloud", kPointCloudFileType, ManifestRootShape::WithBody, 1, kPointCloudFormatVersion});
  if (!root) {
    return std::nullopt;
  }
  const std::string_view tag = root->tag;
  auto id = findXmlAttribute(tag, "id");
  auto name = findXmlAttribute(tag, "name");
  const auto seed = findXmlU64Attribute(tag, "deterministicSeed");
  auto gpuBackend = findXmlAttribute(tag, "gpuBackend");
  auto gpuDevice = findXmlAttribute(tag, "gpuDevice");
  if (!id || id->empty() || !name || name->empty() || seed != domain::kPointCloudDeterministicSeed || !gpuBackend ||
      gpuBackend->empty() || !gpuDevice || gpuDevice->empty()) {
    return std::nullopt;
  }
  domain::PointCloudDescriptor pointCloud;
  pointCloud.id = std::move(*id);
  pointCloud.name = std::move(*name);
  pointCloud.deterministicSeed = *seed;
  pointCloud.gpuBackend = std::move(*gpuBackend);
  pointCloud.gpuDevice = std::move(*gpuDevice);
  if (!readSources(tag, root->formatVersion, pointCloud)) {
    return std::nullopt;
  }
  const std::string_view body = root->body;
  const auto pack = findSingleElement(body, "Pack");
  const auto statistics = findSingleElement(body, "Statistics");
  const auto bounds = findSingleElement(body, "Bounds");
  if (!pack || !statistics || !bounds || !readPack(*pack, pointCloud) || !readStatistics(*statistics, pointCloud) ||
      !readBounds(*bounds, pointCloud)) {
    return std::nullopt;
  }
  auto parameters = readParameterElements(body);
  if (!parameters) {
    return std::nullopt;
  }
  pointCloud.parameters = std::move(*parameters);
  return pointCloud;
}

}  // namespace halvestra::format

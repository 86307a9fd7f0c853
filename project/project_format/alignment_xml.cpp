#include "project/project_format/alignment_xml.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "project/project_domain/alignment_consistency.h"
#include "project/project_format/manifest_elements.h"

namespace halvestra::format {

namespace {

using domain::Alignment;
using Layout = ManifestWriter::Layout;

constexpr std::uint64_t kMaxCornerMask = 15;
constexpr std::uint64_t kMaxSemanticIndex = 255;

constexpr std::array<std::pair<std::string_view, std::uint64_t Alignment::Timing::*>, 6> kTimings = {{
    {"inputPreparationElapsedMs", &Alignment::Timing::inputPreparationElapsedMs},
    {"calibrationElapsedMs", &Alignment::Timing::calibrationElapsedMs},
    {"seedInitializationElapsedMs", &Alignment::Timing::seedInitializationElapsedMs},
    {"incrementalReconstructionElapsedMs", &Alignment::Timing::incrementalReconstructionElapsedMs},
    {"resultPreparationElapsedMs", &Alignment::Timing::resultPreparationElapsedMs},
    {"totalElapsedMs", &Alignment::Timing::totalElapsedMs},
}};

constexpr std::array<std::pair<std::string_view, float Alignment::*>, 3> kReprojectionErrors = {{
    {"averageReprojectionError", &Alignment::averageReprojectionError},
    {"medianReprojectionError", &Alignment::medianReprojectionError},
    {"p95ReprojectionError", &Alignment::p95ReprojectionError},
}};

constexpr std::array<std::pair<std::string_view, float Alignment::CameraPose::*>, 8> kPoseValues = {{
    {"qw", &Alignment::CameraPose::qw},
    {"qx", &Alignment::CameraPose::qx},
    {"qy", &Alignment::CameraPose::qy},
    {"qz", &Alignment::CameraPose::qz},
    {"tx", &Alignment::CameraPose::tx},
    {"ty", &Alignment::CameraPose::ty},
    {"tz", &Alignment::CameraPose::tz},
    {"reprojectionError", &Alignment::CameraPose::reprojectionError},
}};

constexpr std::array<std::pair<std::string_view, double Alignment::CalibrationGroup::*>, 13> kIntrinsics = {{
    {"f", &Alignment::CalibrationGroup::f},
    {"principalX", &Alignment::CalibrationGroup::principalX},
    {"principalY", &Alignment::CalibrationGroup::principalY},
    {"b1", &Alignment::CalibrationGroup::b1},
    {"b2", &Alignment::CalibrationGroup::b2},
    {"k1", &Alignment::CalibrationGroup::k1},
    {"k2", &Alignment::CalibrationGroup::k2},
    {"k3", &Alignment::CalibrationGroup::k3},
    {"k4", &Alignment::CalibrationGroup::k4},
    {"p1", &Alignment::CalibrationGroup::p1},
    {"p2", &Alignment::CalibrationGroup::p2},
    {"p3", &Alignment::CalibrationGroup::p3},
    {"p4", &Alignment::CalibrationGroup::p4},
}};

constexpr std::array<char, 3> kAxes = {'x', 'y', 'z'};

// A 32-bit float is written as the 64-bit value it widens to, so that it reads back exactly.
ManifestNumber manifestFloat(float value) noexcept { return manifestReal(static_cast<double>(value)); }

// The 32-bit float nearest to a value read as 64 bits; beyond the float range an infinity.
float narrowToFloat(double value) noexcept {
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    return value > 0.0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// The name of corner i's coordinate along an axis ("c0x" ... "c3z").
std::string cornerAttribute(std::size_t corner, char axis) {
  return std::string{'c', static_cast<char>('0' + corner), axis};
}

// The name of a semantic point's attribute: "s", its position and "i", "x", "y" or "z".
std::string semanticAttribute(std::size_t point, char suffix) {
  std::string name = "s";
  name += manifestInteger(point).view();
  name += suffix;
  return name;
}

void writeCalibrationState(ManifestWriter& out, const Alignment& alignment) {
  out.beginElement(1, "CalibrationState", Layout::OneLine);
  out.attribute("principalPointConvention", "absolute-image-pixels");
  out.endOpeningTag();
  for (const Alignment::CalibrationGroup& group : alignment.calibrationGroups) {
    out.beginElement(2, "CalibrationGroup", Layout::OneLine);
    out.attribute("id", group.id);
    out.attribute("projection", group.projection);
    out.attribute("width", manifestInteger(group.width));
    out.attribute("height", manifestInteger(group.height));
    for (const auto& [name, field] : kIntrinsics) {
      out.attribute(name, manifestReal(group.*field));
    }
    out.endEmptyElement();
  }
  for (const Alignment::CalibrationOwner& owner : alignment.calibrationOwners) {
    out.beginElement(2, "CalibrationOwner", Layout::OneLine);
    out.attribute("imageId", owner.imageId);
    out.attribute("imageOrdinal", manifestInteger(owner.imageOrdinal));
    out.attribute("cameraGroupId", owner.cameraGroupId);
    out.endEmptyElement();
  }
  out.closingTag(1, "CalibrationState");
  out.emptyLine();
}

void writeCameraPoses(ManifestWriter& out, const Alignment& alignment) {
  out.beginElement(1, "CameraPoses", Layout::OneLine);
  out.attribute("convention", "world-to-camera");
  out.attribute("quaternionOrder", "qw-qx-qy-qz");
  out.endOpeningTag();
  for (const Alignment::CameraPose& pose : alignment.cameraPoses) {
    out.beginElement(2, "CameraPose", Layout::OneLine);
    out.attribute("imageId", pose.imageId);
    out.attribute("imageOrdinal", manifestInteger(pose.imageOrdinal));
    out.attribute("aligned", manifestBool(pose.aligned));
    out.attribute("cameraGroupId", pose.cameraGroupId);
    for (const auto& [name, field] : kPoseValues) {
      out.attribute(name, manifestFloat(pose.*field));
    }
    out.endEmptyElement();
  }
  out.closingTag(1, "CameraPoses");
  out.emptyLine();
}

void writeFiducialGeometries(ManifestWriter& out, const Alignment& alignment) {
  out.beginElement(1, "FiducialGeometries", Layout::OneLine);
  out.attribute("source", "final-ba-verified-tracks");
  out.attribute("policy", "square-mean-four-corners-circular-center-semantic-plane");
  out.endOpeningTag();
  for (const Alignment::FiducialGeometry& geometry : alignment.fiducialGeometries) {
    out.beginElement(2, "FiducialGeometry", Layout::OneLine);
    out.attribute("markerId", geometry.markerId);
    out.attribute("timeMomentId", geometry.timeMomentId);
    out.attribute("cornerMask", manifestInteger(geometry.cornerMask));
    out.attribute("semanticCount", manifestInteger(geometry.semanticPoints.size()));
    out.attribute("cx", manifestReal(geometry.center[0]));
    out.attribute("cy", manifestReal(geometry.center[1]));
    out.attribute("cz", manifestReal(geometry.center[2]));
    for (std::size_t corner = 0; corner < geometry.corners.size(); ++corner) {
      for (std::size_t axis = 0; axis < kAxes.size(); ++axis) {
        out.attribute(cornerAttribute(corner, kAxes[axis]), manifestReal(geometry.corners[corner][axis]));
      }
    }
    for (std::size_t j = 0; j < geometry.semanticPoints.size(); ++j) {
      const Alignment::SemanticPoint& point = geometry.semanticPoints[j];
      out.attribute(semanticAttribute(j, 'i'), manifestInteger(point.semanticIndex));
      out.attribute(semanticAttribute(j, 'x'), manifestReal(point.x));
      out.attribute(semanticAttribute(j, 'y'), manifestReal(point.y));
      out.attribute(semanticAttribute(j, 'z'), manifestReal(point.z));
    }
    out.endEmptyElement();
  }
  out.closingTag(1, "FiducialGeometries");
  out.emptyLine();
}

// One pack line: Points3D or Tracks with path, formatVersion, the count under its own name and sha256.
void writePack(ManifestWriter& out, std::string_view element, std::string_view path, std::uint32_t formatVersion,
               std::string_view countName, std::uint64_t count, std::string_view sha256) {
  out.beginElement(1, element, Layout::OneLine);
  out.attribute("path", path);
  out.attribute("formatVersion", manifestInteger(formatVersion));
  out.attribute(countName, manifestInteger(count));
  out.attribute("sha256", sha256);
  out.endEmptyElement();
}

void readStats(std::string_view body, Alignment& alignment) {
  const auto stats = findFirstXmlEmptyElement(body, "Stats");
  if (!stats) {
    return;
  }
  readOptionalXmlNumber(*stats, "totalImages", alignment.totalImages);
  readOptionalXmlNumber(*stats, "alignedImages", alignment.alignedImages);
  readOptionalXmlNumber(*stats, "points3d", alignment.points3d);
  readOptionalXmlNumber(*stats, "observations", alignment.observations);
  for (const auto& [name, field] : kReprojectionErrors) {
    if (const auto value = findXmlDoubleAttribute(*stats, name)) {
      alignment.*field = narrowToFloat(*value);
    }
  }
}

bool readPointRanges(std::string_view body, std::uint64_t version, Alignment& alignment) {
  for (const std::string_view element : findXmlEmptyElements(body, "TemporalPointRange")) {
    const auto firstPoint = findXmlU64Attribute(element, "firstPoint");
    const auto pointCount = findXmlU64Attribute(element, "pointCount");
    auto timeMomentId = findXmlAttribute(element, "timeMomentId");
    if (!firstPoint || !pointCount || !timeMomentId || version < domain::kFirstAlignmentVersionWithPointRanges) {
      return false;
    }
    alignment.temporalPointRanges.push_back({*firstPoint, *pointCount, std::move(*timeMomentId)});
  }
  return domain::validAlignmentPointOwnership(alignment, alignment.points3d);
}

// At most one Timing element, whose stages add up to its total.
bool readTiming(std::string_view body, Alignment& alignment) {
  const XmlElementRead read = readSingleXmlNumberElement(body, "Timing", kTimings, alignment.timing);
  return read == XmlElementRead::Absent || (read == XmlElementRead::Read && alignment.timing.partitionHolds());
}

void readPacks(std::string_view body, Alignment& alignment) {
  if (const auto colorSource = findFirstXmlEmptyElement(body, "ColorSource")) {
    alignment.colorSourceType = findXmlAttribute(*colorSource, "type").value_or("unknown");
    readOptionalXmlText(*colorSource, "thumbnailIndexAsset", alignment.thumbnailIndexAsset);
  }
  if (const auto points = findFirstXmlEmptyElement(body, "Points3D")) {
    readOptionalXmlText(*points, "path", alignment.points3dPath);
    readOptionalXmlNumber(*points, "formatVersion", alignment.points3dFormatVersion);
    readOptionalXmlText(*points, "sha256", alignment.points3dSha256);
  }
  if (const auto tracks = findFirstXmlEmptyElement(body, "Tracks")) {
    readOptionalXmlText(*tracks, "path", alignment.tracksPath);
    readOptionalXmlNumber(*tracks, "formatVersion", alignment.tracksFormatVersion);
    readOptionalXmlText(*tracks, "sha256", alignment.tracksSha256);
  }
}

// Exactly one in version 4 and none before: a non-empty path, a 64-digit lower-case digest, at least one
// and at most totalImages images, a keypoint count, and no temporal point ranges.
bool readObservationCoordinates(std::string_view body, std::uint64_t version, Alignment& alignment) {
  const auto elements = findXmlEmptyElements(body, "ObservationCoordinates");
  if (elements.size() != (version == domain::kAlignmentVersionWithObservationCoordinates ? 1U : 0U)) {
    return false;
  }
  if (elements.empty()) {
    return true;
  }
  auto path = findXmlAttribute(elements[0], "path");
  auto sha256 = findXmlAttribute(elements[0], "sha256");
  const auto imageCount = findXmlU64Attribute(elements[0], "imageCount");
  const auto keypointCount = findXmlU64Attribute(elements[0], "keypointCount");
  if (!path || path->empty() || !sha256 || !isSha256DigestText(*sha256) || !imageCount || *imageCount == 0 ||
      *imageCount > alignment.totalImages || !keypointCount || !alignment.temporalPointRanges.empty()) {
    return false;
  }
  alignment.observationCoordinates =
      Alignment::ObservationCoordinates{std::move(*path), std::move(*sha256), static_cast<std::uint32_t>(*imageCount),
                                        *keypointCount};
  return true;
}

std::optional<Alignment::CalibrationGroup> readCalibrationGroup(std::string_view element) {
  auto id = findXmlAttribute(element, "id");
  auto projection = findXmlAttribute(element, "projection");
  const auto width = findXmlU64Attribute(element, "width");
  const auto height = findXmlU64Attribute(element, "height");
  if (!id || !projection || !width || !height) {
    return std::nullopt;
  }
  Alignment::CalibrationGroup group;
  group.id = std::move(*id);
  group.projection = std::move(*projection);
  group.width = static_cast<std::uint32_t>(*width);
  group.height = static_cast<std::uint32_t>(*height);
  for (const auto& [name, field] : kIntrinsics) {
    const auto value = findXmlDoubleAttribute(element, name);
    if (!value) {
      return std::nullopt;
    }
    group.*field = *value;
  }
  return group;
}

bool readCalibrationState(std::string_view body, Alignment& alignment) {
  const auto state = findXmlElementContent(body, "CalibrationState");
  if (!state) {
    return true;
  }
  for (const std::string_view element : findXmlEmptyElements(*state, "CalibrationGroup")) {
    auto group = readCalibrationGroup(element);
    if (!group) {
      return false;
    }
    alignment.calibrationGroups.push_back(std::move(*group));
  }
  for (const std::string_view element : findXmlEmptyElements(*state, "CalibrationOwner")) {
    auto imageId = findXmlAttribute(element, "imageId");
    const auto imageOrdinal = findXmlU64Attribute(element, "imageOrdinal");
    auto cameraGroupId = findXmlAttribute(element, "cameraGroupId");
    if (!imageId || !imageOrdinal || !cameraGroupId) {
      return false;
    }
    alignment.calibrationOwners.push_back(
        {std::move(*imageId), static_cast<std::uint32_t>(*imageOrdinal), std::move(*cameraGroupId)});
  }
  return true;
}

// Three coordinates read from the attributes named by `nameOf(axis)`; false when one is missing.
template <typename NameOf>
bool readPoint(std::string_view element, NameOf nameOf, std::array<double, 3>& point) {
  for (std::size_t axis = 0; axis < kAxes.size(); ++axis) {
    const auto value = findXmlDoubleAttribute(element, nameOf(kAxes[axis]));
    if (!value) {
      return false;
    }
    point[axis] = *value;
  }
  return true;
}

std::optional<Alignment::FiducialGeometry> readFiducialGeometry(std::string_view element) {
  auto markerId = findXmlAttribute(element, "markerId");
  auto timeMomentId = findXmlAttribute(element, "timeMomentId");
  const auto cornerMask = findXmlU64Attribute(element, "cornerMask");
  const std::uint64_t semanticCount = findXmlU64Attribute(element, "semanticCount").value_or(0);
  if (!markerId || !timeMomentId || !cornerMask || *cornerMask > kMaxCornerMask ||
      semanticCount > domain::kMaxFiducialSemanticPoints) {
    return std::nullopt;
  }
  Alignment::FiducialGeometry geometry;
  geometry.markerId = std::move(*markerId);
  geometry.timeMomentId = std::move(*timeMomentId);
  geometry.cornerMask = static_cast<std::uint8_t>(*cornerMask);
  if (!readPoint(element, [](char axis) { return std::string{'c', axis}; }, geometry.center)) {
    return std::nullopt;
  }
  for (std::size_t corner = 0; corner < geometry.corners.size(); ++corner) {
    if (!readPoint(element, [corner](char axis) { return cornerAttribute(corner, axis); }, geometry.corners[corner])) {
      return std::nullopt;
    }
  }
  for (std::size_t j = 0; j < semanticCount; ++j) {
    const auto index = findXmlU64Attribute(element, semanticAttribute(j, 'i'));
    std::array<double, 3> position{};
    if (!index || *index > kMaxSemanticIndex ||
        !readPoint(element, [j](char axis) { return semanticAttribute(j, axis); }, position)) {
      return std::nullopt;
    }
    geometry.semanticPoints.push_back({static_cast<std::uint8_t>(*index), position[0], position[1], position[2]});
  }
  return geometry;
}

bool readFiducialGeometries(std::string_view body, Alignment& alignment) {
  const auto container = findXmlElementContent(body, "FiducialGeometries");
  if (!container) {
    return true;
  }
  for (const std::string_view element : findXmlEmptyElements(*container, "FiducialGeometry")) {
    auto geometry = readFiducialGeometry(element);
    if (!geometry) {
      return false;
    }
    alignment.fiducialGeometries.push_back(std::move(*geometry));
  }
  return true;
}

void readCameraPoses(std::string_view body, Alignment& alignment) {
  const auto container = findXmlElementContent(body, "CameraPoses");
  if (!container) {
    return;
  }
  for (const std::string_view element : findXmlEmptyElements(*container, "CameraPose")) {
    auto imageId = findXmlAttribute(element, "imageId");
    const auto imageOrdinal = findXmlU64Attribute(element, "imageOrdinal");
    if (!imageId || !imageOrdinal) {
      continue;
    }
    Alignment::CameraPose pose;
    pose.imageId = std::move(*imageId);
    pose.imageOrdinal = static_cast<std::uint32_t>(*imageOrdinal);
    pose.aligned = findXmlBoolAttribute(element, "aligned").value_or(false);
    readOptionalXmlText(element, "cameraGroupId", pose.cameraGroupId);
    for (const auto& [name, field] : kPoseValues) {
      if (const auto value = findXmlDoubleAttribute(element, name)) {
        pose.*field = narrowToFloat(*value);
      }
    }
    alignment.cameraPoses.push_back(std::move(pose));
  }
}

}  // namespace

std::string alignmentToXml(const Alignment& alignment) {
  if (!domain::validAlignmentPointOwnership(alignment, alignment.points3d)) {
    throw std::invalid_argument(std::string(kInvalidPointOwnershipMessage));
  }
  ManifestWriter out;
  out.beginElement(0, "Alignment", Layout::AttributeLines);
  out.attribute("fileType", kAlignmentFileType);
  out.attribute("formatVersion", manifestInteger(alignment.formatVersion));
  out.attribute("id", alignment.id);
  out.endOpeningTag();
  out.emptyLine();

  writeProvenance(out, Layout::OneLine, alignment);

  out.beginElement(1, "Stats", Layout::OneLine);
  out.attribute("totalImages", manifestInteger(alignment.totalImages));
  out.attribute("alignedImages", manifestInteger(alignment.alignedImages));
  out.attribute("points3d", manifestInteger(alignment.points3d));
  out.attribute("observations", manifestInteger(alignment.observations));
  for (const auto& [name, field] : kReprojectionErrors) {
    out.attribute(name, manifestFloat(alignment.*field));
  }
  out.endEmptyElement();
  out.emptyLine();

  out.beginElement(1, "Timing", Layout::OneLine);
  for (const auto& [name, field] : kTimings) {
    out.attribute(name, manifestInteger(alignment.timing.*field));
  }
  out.endEmptyElement();
  out.emptyLine();

  if (!alignment.calibrationGroups.empty() || !alignment.calibrationOwners.empty()) {
    writeCalibrationState(out, alignment);
  }
  writeCameraPoses(out, alignment);
  if (!alignment.fiducialGeometries.empty()) {
    writeFiducialGeometries(out, alignment);
  }
  for (const Alignment::TemporalPointRange& range : alignment.temporalPointRanges) {
    out.beginElement(1, "TemporalPointRange", Layout::OneLine);
    out.attribute("firstPoint", manifestInteger(range.firstPoint));
    out.attribute("pointCount", manifestInteger(range.pointCount));
    out.attribute("timeMomentId", range.timeMomentId);
    out.endEmptyElement();
  }

  out.beginElement(1, "ColorSource", Layout::OneLine);
  out.attribute("type", alignment.colorSourceType);
  if (!alignment.thumbnailIndexAsset.empty()) {
    out.attribute("thumbnailIndexAsset", alignment.thumbnailIndexAsset);
  }
  out.endEmptyElement();
  out.emptyLine();

  writePack(out, "Points3D", alignment.points3dPath, alignment.points3dFormatVersion, "pointCount", alignment.points3d,
            alignment.points3dSha256);
  out.emptyLine();
  writePack(out, "Tracks", alignment.tracksPath, alignment.tracksFormatVersion, "observationCount",
            alignment.observations, alignment.tracksSha256);
  if (const auto& coordinates = alignment.observationCoordinates) {
    out.beginElement(1, "ObservationCoordinates", Layout::OneLine);
    out.attribute("path", coordinates->path);
    out.attribute("sha256", coordinates->sha256);
    out.attribute("imageCount", manifestInteger(coordinates->imageCount));
    out.attribute("keypointCount", manifestInteger(coordinates->keypointCount));
    out.endEmptyElement();
  }
  out.closingTag(0, "Alignment");
  return out.take();
}

std::optional<Alignment> parseAlignmentXml(std::string_view text) {
  const auto root = readManifestRoot(text, {"Alignment", kAlignmentFileType, ManifestRootShape::WithBody, 1,
                                            domain::kNewestAlignmentFormatVersion});
  if (!root) {
    return std::nullopt;
  }
  auto id = findXmlAttribute(root->tag, "id");
  if (!id) {
    return std::nullopt;
  }
  const std::uint64_t version = root->formatVersion;
  const std::string_view body = root->body;
  Alignment alignment;
  alignment.id = std::move(*id);
  alignment.formatVersion = static_cast<std::uint32_t>(version);
  readProvenance(body, alignment);
  readStats(body, alignment);
  if (!readPointRanges(body, version, alignment) || !readTiming(body, alignment)) {
    return std::nullopt;
  }
  readPacks(body, alignment);
  if (!readObservationCoordinates(body, version, alignment) || !readCalibrationState(body, alignment) ||
      !readFiducialGeometries(body, alignment)) {
    return std::nullopt;
  }
  readCameraPoses(body, alignment);
  if ((version >= domain::kFirstAlignmentVersionWithCalibrationState && !domain::calibrationStateConsistent(alignment)) ||
      !domain::fiducialGeometriesConsistent(alignment)) {
    return std::nullopt;
  }
  return alignment;
}

}  // namespace halvestra::format

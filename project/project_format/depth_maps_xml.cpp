#include "project/project_format/depth_maps_xml.h"

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "base/core/rassert.h"
#include "project/project_format/depth_map_pack_format.h"
#include "project/project_format/manifest_text.h"
#include "project/project_format/manifest_elements.h"

namespace halvestra::format {

namespace {

using domain::kDepthMapsFormatVersion;
using Layout = ManifestWriter::Layout;

constexpr std::size_t kDepthMapsIndentWidth = 2;
constexpr std::uint64_t kFirstVersionWithRequiredSide = 2;
constexpr std::uint64_t kFirstVersionWithRequiredParameters = 3;
constexpr std::uint64_t kFirstVersionWithRasterContract = 4;
constexpr std::uint64_t kMaxPackFormatVersion = 3;
constexpr double kRotationTolerance = 1e-6;

using Contract = domain::DepthMapRasterContract;
constexpr std::array<std::pair<std::string_view, double Contract::*>, 9> kCoefficients = {{
    {"b2", &Contract::b2},
    {"k1", &Contract::k1},
    {"k2", &Contract::k2},
    {"k3", &Contract::k3},
    {"k4", &Contract::k4},
    {"p1", &Contract::p1},
    {"p2", &Contract::p2},
    {"p3", &Contract::p3},
    {"p4", &Contract::p4},
}};
constexpr std::array<std::string_view, 9> kRotationNames = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"};
constexpr std::array<std::string_view, 3> kCenterNames = {"centerX", "centerY", "centerZ"};

void writeCamera(ManifestWriter& out, const domain::DepthMapCamera& camera) {
  out.beginElement(2, "Camera", Layout::OneLine);
  out.attribute("id", camera.id);
  out.attribute("name", camera.name);
  out.attribute("packPath", manifestPathText(camera.packPath));
  out.attribute("packFormatVersion", manifestInteger(camera.packFormatVersion));
  out.attribute("packSha256", camera.packSha256);
  out.attribute("packSizeBytes", manifestInteger(camera.packSizeBytes));
  out.attribute("projection", camera.raster.projection);
  out.attribute("rasterSampling", camera.raster.rasterSampling);
  out.attribute("depthSemantics", camera.raster.depthSemantics);
  for (const auto& [name, field] : kCoefficients) {
    out.attribute(name, manifestReal(camera.raster.*field));
  }
  for (std::size_t i = 0; i < kRotationNames.size(); ++i) {
    out.attribute(kRotationNames[i], manifestReal(camera.rotation[i]));
  }
  for (std::size_t i = 0; i < kCenterNames.size(); ++i) {
    out.attribute(kCenterNames[i], manifestReal(camera.center[i]));
  }
  out.endOpeningTag();
  for (const domain::DepthMapLod& lod : camera.lods) {
    out.beginElement(3, "Lod", Layout::OneLine);
    out.attribute("level", manifestInteger(lod.level));
    out.attribute("width", manifestInteger(lod.width));
    out.attribute("height", manifestInteger(lod.height));
    out.attribute("fx", manifestReal(lod.fx));
    out.attribute("fy", manifestReal(lod.fy));
    out.attribute("cx", manifestReal(lod.cx));
    out.attribute("cy", manifestReal(lod.cy));
    out.attribute("validPixelCount", manifestInteger(lod.validPixelCount));
    out.endEmptyElement();
  }
  out.closingTag(2, "Camera");
}

// A rotation: R·Rᵀ within the tolerance of the identity entry by entry, and a determinant near +1.
bool isRotation(const std::array<double, 9>& r) {
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double product = r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
      if (!(std::fabs(product - (i == j ? 1.0 : 0.0)) <= kRotationTolerance)) {
        return false;
      }
    }
  }
  const double determinant = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                             r[2] * (r[3] * r[7] - r[4] * r[6]);
  return std::fabs(determinant - 1.0) <= kRotationTolerance;
}

// Present and finite.
std::optional<double> findFiniteAttribute(std::string_view tag, std::string_view name) {
  const auto value = findXmlDoubleAttribute(tag, name);
  if (!value || !std::isfinite(*value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<domain::DepthMapLod> readLod(std::string_view element) {
  const auto level = findXmlU64Attribute(element, "level");
  const auto width = findXmlU32Attribute(element, "width");
  const auto height = findXmlU32Attribute(element, "height");
  const auto fx = findXmlDoubleAttribute(element, "fx");
  const auto fy = findXmlDoubleAttribute(element, "fy");
  const auto cx = findXmlDoubleAttribute(element, "cx");
  const auto cy = findXmlDoubleAttribute(element, "cy");
  const auto validPixelCount = findXmlU64Attribute(element, "validPixelCount");
  if (!level || *level > std::numeric_limits<std::uint32_t>::max() || !width || !height || !fx || !fy || !cx || !cy ||
      !validPixelCount) {
    return std::nullopt;
  }
  return domain::DepthMapLod{static_cast<std::uint32_t>(*level), *width, *height, *fx, *fy, *cx, *cy, *validPixelCount};
}

// One camera (its opening tag and body) of a manifest of `version`; nothing for any fault.
std::optional<domain::DepthMapCamera> readCamera(const XmlElementView& element, std::uint64_t version) {
  const std::string_view tag = element.tag;
  auto id = findXmlAttribute(tag, "id");
  auto name = findXmlAttribute(tag, "name");
  const auto packPath = findXmlAttribute(tag, "packPath");
  const auto packFormatVersion = findXmlU64Attribute(tag, "packFormatVersion");
  auto packSha256 = findXmlAttribute(tag, "packSha256");
  const auto packSizeBytes = findXmlU64Attribute(tag, "packSizeBytes");
  if (!id || id->empty() || !name || !packPath || packPath->empty() || !packFormatVersion || *packFormatVersion < 1 ||
      *packFormatVersion > kMaxPackFormatVersion || !packSha256 || packSha256->empty() || !packSizeBytes ||
      *packSizeBytes == 0) {
    return std::nullopt;
  }
  domain::DepthMapCamera camera;
  camera.id = std::move(*id);
  camera.name = std::move(*name);
  camera.packPath = manifestTextPath(*packPath);
  camera.packFormatVersion = static_cast<std::uint32_t>(*packFormatVersion);
  camera.packSha256 = std::move(*packSha256);
  camera.packSizeBytes = *packSizeBytes;

  if (version >= kFirstVersionWithRasterContract) {
    auto projection = findXmlAttribute(tag, "projection");
    auto rasterSampling = findXmlAttribute(tag, "rasterSampling");
    auto depthSemantics = findXmlAttribute(tag, "depthSemantics");
    if (!projection || !rasterSampling || !depthSemantics) {
      return std::nullopt;
    }
    camera.raster.projection = std::move(*projection);
    camera.raster.rasterSampling = std::move(*rasterSampling);
    camera.raster.depthSemantics = std::move(*depthSemantics);
    for (const auto& [attribute, field] : kCoefficients) {
      const auto value = findXmlDoubleAttribute(tag, attribute);
      if (!value) {
        return std::nullopt;
      }
      camera.raster.*field = *value;
    }
  }
  if (!domain::validDepthMapRasterContract(camera.raster)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kRotationNames.size(); ++i) {
    const auto value = findFiniteAttribute(tag, kRotationNames[i]);
    if (!value) {
      return std::nullopt;
    }
    camera.rotation[i] = *value;
  }
  if (!isRotation(camera.rotation)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kCenterNames.size(); ++i) {
    const auto value = findFiniteAttribute(tag, kCenterNames[i]);
    if (!value) {
      return std::nullopt;
    }
    camera.center[i] = *value;
  }
  for (const std::string_view lodElement : findXmlEmptyElements(element.content, "Lod")) {
    auto lod = readLod(lodElement);
    if (!lod) {
      return std::nullopt;
    }
    camera.lods.push_back(*lod);
  }
  if (!isValidDepthMapPyramid(camera.lods)) {
    return std::nullopt;
  }
  return camera;
}

bool readParameters(std::string_view body, std::uint64_t version, domain::DepthMaps& depthMaps) {
  const auto containers = findXmlElements(body, "Parameters");
  if (version >= kFirstVersionWithRequiredParameters && containers.size() != 1) {
    return false;
  }
  if (containers.empty()) {
    return true;
  }
  auto parameters = readParameterElements(containers.front().content);
  if (!parameters) {
    return false;
  }
  depthMaps.parameters = std::move(*parameters);
  return true;
}

bool readSourceAndAlgorithm(std::string_view body, domain::DepthMaps& depthMaps) {
  const auto sources = findXmlEmptyElements(body, "SourceAlignment");
  const auto algorithms = findXmlEmptyElements(body, "Algorithm");
  if (sources.size() != 1 || algorithms.size() != 1) {
    return false;
  }
  auto sourceId = findXmlAttribute(sources[0], "id");
  auto fingerprint = findXmlAttribute(sources[0], "fingerprint");
  auto algorithmName = findXmlAttribute(algorithms[0], "name");
  auto algorithmVersion = findXmlAttribute(algorithms[0], "version");
  auto settingsHash = findXmlAttribute(algorithms[0], "settingsHash");
  const auto seed = findXmlU64Attribute(algorithms[0], "seed");
  if (!sourceId || sourceId->empty() || !fingerprint || fingerprint->empty() || !algorithmName || !algorithmVersion ||
      !settingsHash || !seed) {
    return false;
  }
  depthMaps.sourceAlignmentId = std::move(*sourceId);
  depthMaps.sourceAlignmentFingerprint = std::move(*fingerprint);
  depthMaps.algorithmName = std::move(*algorithmName);
  depthMaps.algorithmVersion = std::move(*algorithmVersion);
  depthMaps.settingsHash = std::move(*settingsHash);
  depthMaps.seed = *seed;
  return true;
}

bool readCameras(std::string_view body, std::uint64_t version, domain::DepthMaps& depthMaps) {
  const auto container = findXmlElementContent(body, "Cameras");
  if (!container) {
    return false;
  }
  const auto elements = findXmlElements(*container, "Camera");
  if (elements.empty()) {
    return false;
  }
  std::set<std::string> ids;
  for (const XmlElementView& element : elements) {
    auto camera = readCamera(element, version);
    if (!camera || !ids.insert(camera->id).second) {
      return false;
    }
    depthMaps.cameras.push_back(std::move(*camera));
  }
  return true;
}

}  // namespace

std::string toXml(const domain::DepthMaps& depthMaps) {
  RASSERT(depthMaps.formatVersion == kDepthMapsFormatVersion, 0x83dbe2bf7b961ed1ULL, depthMaps.formatVersion,
          kDepthMapsFormatVersion);
  ManifestWriter out(ManifestWriter::Declaration::Written, kDepthMapsIndentWidth);
  out.beginElement(0, "DepthMaps", Layout::OneLine);
  out.attribute("fileType", kDepthMapsFileType);
  out.attribute("formatVersion", manifestInteger(depthMaps.formatVersion));
  out.attribute("id", depthMaps.id);
  out.attribute("name", depthMaps.name);
  out.attribute("maximumDepthMapSide", manifestInteger(depthMaps.maximumDepthMapSide));
  out.endOpeningTag();

  out.beginElement(1, "SourceAlignment", Layout::OneLine);
  out.attribute("id", depthMaps.sourceAlignmentId);
  out.attribute("fingerprint", depthMaps.sourceAlignmentFingerprint);
  out.endEmptyElement();
  out.beginElement(1, "Algorithm", Layout::OneLine);
  out.attribute("name", depthMaps.algorithmName);
  out.attribute("version", depthMaps.algorithmVersion);
  out.attribute("settingsHash", depthMaps.settingsHash);
  out.attribute("seed", manifestInteger(depthMaps.seed));
  out.endEmptyElement();

  out.openingTagLine(1, "Parameters");
  writeParameterElements(out, 2, depthMaps.parameters);
  out.closingTag(1, "Parameters");

  out.openingTagLine(1, "Cameras");
  for (const domain::DepthMapCamera& camera : depthMaps.cameras) {
    RASSERT(domain::validDepthMapRasterContract(camera.raster), 0x2ec9c039e2711ef0ULL, camera.id,
            camera.raster.projection, camera.raster.rasterSampling, camera.raster.depthSemantics);
    writeCamera(out, camera);
  }
  out.closingTag(1, "Cameras");
  out.closingTag(0, "DepthMaps");
  return out.take();
}

std::optional<domain::DepthMaps> parseDepthMapsXml(std::string_view text) {
  const auto root = readManifestRoot(
      text, {"DepthMaps", kDepthMapsFileType, ManifestRootShape::WithBody, 1, kDepthMapsFormatVersion});
  if (!root) {
    return std::nullopt;
  }
  const std::uint64_t version = root->formatVersion;
  auto id = findXmlAttribute(root->tag, "id");
  auto name = findXmlAttribute(root->tag, "name");
  if (!id || id->empty() || !name) {
    return std::nullopt;
  }
  domain::DepthMaps depthMaps;
  depthMaps.formatVersion = static_cast<std::uint32_t>(version);
  depthMaps.id = std::move(*id);
  depthMaps.name = std::move(*name);
  if (findXmlU64Attribute(root->tag, "maximumDepthMapSide") || version >= kFirstVersionWithRequiredSide) {
    const auto side = findXmlU32Attribute(root->tag, "maximumDepthMapSide");
    if (!side) {
      return std::nullopt;
    }
    depthMaps.maximumDepthMapSide = *side;
  }
  const std::string_view body = root->body;
  if (!readSourceAndAlgorithm(body, depthMaps) || !readParameters(body, version, depthMaps) ||
      !readCameras(body, version, depthMaps)) {
    return std::nullopt;
  }
  return depthMaps;
}

}  // namespace halvestra::format

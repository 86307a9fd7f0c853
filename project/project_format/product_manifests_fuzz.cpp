// libFuzzer target: the readers of the product manifests (feature sets, descriptor indexes, match
// bundles, depth maps, point cloud descriptors, splat metas) and the descriptor block decoder on
// arbitrary bytes. What a reader returns must be written into a text that reads back and is written
// again unchanged (depth maps as the current version; a point cloud read from a version 1 descriptor
// without its alignment source is only read, since the writer requires that source). A decoded block
// must encode to the same bytes, apart from those the decoder ignores.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_format/depth_maps_xml.h"
#include "project/project_format/descriptor_block_format.h"
#include "project/project_format/feature_set_xml.h"
#include "project/project_format/manifest_fuzz_round_trip.h"
#include "project/project_format/match_bundle_xml.h"
#include "project/project_format/point_cloud_xml.h"
#include "project/project_format/splat_meta_xml.h"

namespace {

using namespace halvestra;
using namespace halvestra::format;

std::string depthMapsAsCurrentXml(domain::DepthMaps depthMaps) {
  depthMaps.formatVersion = domain::kDepthMapsFormatVersion;
  return toXml(depthMaps);
}

std::optional<domain::PointCloudDescriptor> parseWritablePointCloud(std::string_view text) {
  auto pointCloud = parsePointCloudXml(text);
  if (pointCloud && (pointCloud->sourceAlignmentId.empty() || pointCloud->sourceAlignmentFingerprint.size() != 64)) {
    return std::nullopt;
  }
  return pointCloud;
}

std::string pointCloudXml(const domain::PointCloudDescriptor& pointCloud) { return toXml(pointCloud); }

void checkDescriptorBlock(std::span<const std::uint8_t> bytes) {
  const auto block = decodeDescriptorBlob(bytes);
  if (!block) {
    return;
  }
  std::vector<std::uint8_t> encoded =
      encodeDescriptorBlob(block->imageOrdinal, block->values, block->rowCount, block->descriptorDim);
  if (encoded.size() > bytes.size()) {
    std::abort();
  }
  // The reserved word and the payload offset are not read.
  std::copy(bytes.begin() + 10, bytes.begin() + 12, encoded.begin() + 10);
  std::copy(bytes.begin() + 32, bytes.begin() + 40, encoded.begin() + 32);
  if (!std::equal(encoded.begin(), encoded.end(), bytes.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::checkTextRoundTrip(text, parseFeatureSetXml, featureSetToXml);
  fuzz::checkTextRoundTrip(text, parseDescriptorIndexXml, descriptorIndexToXml);
  fuzz::checkTextRoundTrip(text, parseMatchBundleXml, matchBundleToXml);
  fuzz::checkTextRoundTrip(text, parseDepthMapsXml, depthMapsAsCurrentXml);
  fuzz::checkTextRoundTrip(text, parseWritablePointCloud, pointCloudXml);
  (void)parsePointCloudXml(text);
  fuzz::checkTextRoundTrip(text, parseSplatMetaXml, splatMetaToXml);
  checkDescriptorBlock(std::span<const std::uint8_t>(data, size));
  return 0;
}

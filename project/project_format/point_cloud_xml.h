#pragma once

// The point cloud descriptor (root element PointCloud, versions 1 and 2; version 1 reads as a version
// 2 record). Unlike the other manifests it has no declaration line and indents by two spaces.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/point_cloud_descriptor.h"

namespace halvestra::format {

inline constexpr std::string_view kPointCloudFileType = "quorvine.point-cloud";

// The complete text. Raises RuntimeAssertError, before returning any text, when the record breaks the
// descriptor's rules: version 2, id, name, depth and alignment sources with 64-character fingerprints,
// the pack's path, version, digest and size, positive counts with storedPointCount >= finestPointCount,
// seed 2391, GPU back end and device; finite bounds with minimum <= maximum; unique non-empty keys.
std::string toXml(const domain::PointCloudDescriptor& pointCloud);

std::optional<domain::PointCloudDescriptor> parsePointCloudXml(std::string_view text);

}  // namespace halvestra::format

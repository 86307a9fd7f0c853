#pragma once

// The depth-maps manifest (root element DepthMaps, file type "quorvine.depth-maps.v1"): versions 1 to 4
// are read, only version 4 is written.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/depth_maps.h"

namespace halvestra::format {

inline constexpr std::string_view kDepthMapsFileType = "quorvine.depth-maps.v1";

// The complete text. Raises RuntimeAssertError, before returning any text, when the record's
// formatVersion is not kDepthMapsFormatVersion or a camera's raster contract is invalid.
std::string toXml(const domain::DepthMaps& depthMaps);

// The record with the version read (1 to 4); versions below 4 carry the default raster contract. A
// record to be written again must first be given version 4.
std::optional<domain::DepthMaps> parseDepthMapsXml(std::string_view text);

}  // namespace halvestra::format

#pragma once

// The feature set manifest (root element FeatureSet, versions 1 and 2) and the descriptor index
// manifest (root element DescriptorIndex, version 1).

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/descriptor_index.h"
#include "project/project_domain/feature_set.h"

namespace halvestra::format {

inline constexpr std::string_view kFeatureSetFileType = "quorvine.feature.set";
inline constexpr std::string_view kDescriptorIndexFileType = "quorvine.descriptor.index";

// The complete text, or empty text when the record is refused: sfmRequiredKeypointFlags above 3, or a
// version 2 set that is not a valid temporal feature set (store::validTemporalFeatureSet).
std::string featureSetToXml(const domain::FeatureSet& featureSet);

// Version 1 images lacking imageId, imageOrdinal or keypointCount are skipped; every fault of a version
// 2 set rejects it, and the set read must be a valid temporal feature set.
std::optional<domain::FeatureSet> parseFeatureSetXml(std::string_view text);

// The complete text; never refuses.
std::string descriptorIndexToXml(const domain::DescriptorIndex& index);

// Only version 1 with scalarType "fp16". Archives and entries lacking an attribute are skipped; entries
// are not checked against archives.
std::optional<domain::DescriptorIndex> parseDescriptorIndexXml(std::string_view text);

}  // namespace halvestra::format

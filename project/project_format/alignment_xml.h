#pragma once

// The alignment manifest (root element Alignment, versions 1 to 4). The writer writes the version the
// record holds; the reader applies every consistency rule of the alignment.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/alignment.h"

namespace halvestra::format {

inline constexpr std::string_view kAlignmentFileType = "quorvine.alignment";

// The message of the writer's refusal.
inline constexpr std::string_view kInvalidPointOwnershipMessage = "Invalid/versionless temporal point ownership";

// The complete text. Throws std::invalid_argument with kInvalidPointOwnershipMessage, before producing
// any text, when the temporal point ranges do not own the record's points3d points
// (domain::validAlignmentPointOwnership); checks nothing else.
std::string alignmentToXml(const domain::Alignment& alignment);

// Nothing unless the text is a valid alignment manifest of versions 1 to 4: besides the elements of its
// version, the timing partition, the point ownership, the fiducial geometries and (from version 2) the
// calibration state must hold. Camera poses lacking imageId or imageOrdinal are skipped.
std::optional<domain::Alignment> parseAlignmentXml(std::string_view text);

}  // namespace halvestra::format

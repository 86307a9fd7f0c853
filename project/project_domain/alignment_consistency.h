#pragma once

// The rules by which the parts of an alignment agree with each other. Pure predicates; none throws for
// bad content.

#include <cstdint>
#include <string_view>

#include "project/project_domain/alignment.h"

namespace halvestra::domain {

// Whether the temporal point ranges own exactly the points 0 to pointCount - 1 as the version requires:
// without ranges, for versions other than 3 or without points; with ranges, from version 3 on, when
// they tile the points in order without gaps or overlaps, each non-empty and naming its moment.
bool validAlignmentPointOwnership(const Alignment& alignment, std::uint64_t pointCount) noexcept;

// For versions 2 and up: at least one group and one owner, one owner per image (totalImages); groups
// with unique non-empty ids, a supported projection, a non-zero size, f > 0 and finite intrinsics;
// owners with unique non-empty image ids and unique ordinals naming existing groups; every aligned pose
// naming an existing group.
bool calibrationStateConsistent(const Alignment& alignment);

// Every geometry names its marker, has finite coordinates (all four corners whatever the mask), at most
// 40 semantic points with distinct indices and finite coordinates, a corner mask below 16, and a
// (marker, moment) pair no earlier geometry has.
bool fiducialGeometriesConsistent(const Alignment& alignment);

// "frame", "equidistant" or "equisolid", compared exactly.
bool isSupportedProjectionName(std::string_view name) noexcept;

}  // namespace halvestra::domain

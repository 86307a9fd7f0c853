#pragma once

// The pinhole calibration groups of a staged bundle adjustment in pinhole mode, validated and ordered,
// with every registered camera routed to its group.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

struct PinholeGroupRouting {
  std::vector<PinholeCalibrationGroup> groups;                 // ascending group_id
  std::unordered_map<std::int32_t, std::int32_t> group_by_image;  // one entry per registered camera
};

// Fills the routing and returns "" or the first data problem: an invalid bootstrap or current group,
// a camera without mapping or with an unknown group, mappings of images that are not cameras, or a
// group without cameras. Without input groups one group 0 is made from the initial intrinsics. A
// negative or repeated group id is an invariant failure.
std::string normalizePinholeGroupRouting(const StagedBaInput& input, PinholeGroupRouting& routing);

}  // namespace halvestra::algorithms::sfm::ba

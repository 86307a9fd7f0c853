#pragma once

// One frame-intrinsics parameter block per calibration group in a bundle-adjustment problem: every
// image of a group shares its group's 13-value block, which moves only in the intrinsics that the
// group's free mask selects. addFrameCalibrationGroupBlocks validates the groups against the active
// cameras first and changes the problem only when everything holds.
//
//   FrameCalibrationGroupBlocks blocks;
//   const std::string error = addFrameCalibrationGroupBlocks(problem, groups, active_images, group_by_image,
//                                                            blocks);
//   if (error.empty()) { const auto block = blocks.blockForImage(image); ... }

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/calibration/camera_insertion_calibration.h"

namespace halvestra::algorithms::sfm {

// The groups that received a block in one problem.
struct FrameCalibrationGroupBlocks {
  std::vector<CameraInsertionCalibrationGroup> groups;             // ascending group_id
  std::unordered_map<std::int32_t, std::int32_t> group_by_image;     // active image id -> group id
  std::unordered_map<std::int32_t, ba::ParameterBlockId> block_by_group;  // group id -> parameter block

  // The block of the image's group; empty when the image has no group or the group no block.
  std::optional<ba::ParameterBlockId> blockForImage(std::int32_t image_id) const;
  // The image's group entry (found by bisection on group_id), or null.
  const CameraInsertionCalibrationGroup* groupForImage(std::int32_t image_id) const;
};

// Width and height above 0, f above 0 and all 13 intrinsics finite; the projection is not examined.
bool isValidFrameCalibration(const CentralCameraCalibration& calibration);

// Adds, for every group in ascending id, a manifold "canonical_frame_calibration_group_<id>" (Euclidean
// when the mask frees nothing, else the Euclidean manifold with only the selected intrinsics free) and
// a block "frame_calibration_group_<id>" holding the group's 13 intrinsics, constant when the mask
// frees nothing. Returns the first reason that the groups, the active image ids or the mapping fail
// (the problem and `blocks` then stay as they were, apart from `blocks` being emptied), else "".
std::string addFrameCalibrationGroupBlocks(ba::BaProblem& problem,
                                           const std::vector<CameraInsertionCalibrationGroup>& groups,
                                           const std::vector<std::int32_t>& active_image_ids,
                                           const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                           FrameCalibrationGroupBlocks& blocks);

// The same with every free mask cleared, so that every block is constant.
std::string addFixedFrameCalibrationGroupBlocks(ba::BaProblem& problem,
                                                const std::vector<CameraInsertionCalibrationGroup>& groups,
                                                const std::vector<std::int32_t>& active_image_ids,
                                                const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
                                                FrameCalibrationGroupBlocks& blocks);

}  // namespace halvestra::algorithms::sfm

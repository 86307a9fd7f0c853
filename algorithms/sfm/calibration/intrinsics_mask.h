#pragma once

// Which of the 13 frame intrinsics a bundle adjustment may change: one flag per intrinsic, in the order
// of the intrinsics block (f, cx, cy, b1, b2, k1, k2, k3, k4, p1, p2, p3, p4); a set flag is free. The
// fixed family of masks below are the camera models that the bundle-adjustment stages free.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm {

using IntrinsicsMask = std::array<bool, kFrameIntrinsicCount>;

IntrinsicsMask emptyIntrinsicsMask();
IntrinsicsMask allIntrinsicsMask();
IntrinsicsMask focalOnlyIntrinsicsMask();                 // f
IntrinsicsMask focalK1IntrinsicsMask();                   // f, k1
IntrinsicsMask focalK1K2IntrinsicsMask();                 // f, k1, k2
IntrinsicsMask focalK1K3K4IntrinsicsMask();               // f, k1, k3, k4 (k2 held)
IntrinsicsMask focalPrincipalAffinityK1IntrinsicsMask();  // f, cx, cy, b1, b2, k1
IntrinsicsMask focalK1P1P2IntrinsicsMask();               // f, k1, p1, p2
IntrinsicsMask focalK1TangentialIntrinsicsMask();         // f, k1, p1, p2, p3, p4
IntrinsicsMask core8IntrinsicsMask();                     // f, cx, cy, k1, k2, k3, p1, p2

// True when no flag is set.
bool isEmptyIntrinsicsMask(const IntrinsicsMask& mask);
// The indices of the set flags, ascending.
std::vector<std::int32_t> selectedIntrinsicsIndices(const IntrinsicsMask& mask);
// Sets in mask every flag that is set in other (element-wise or, in place).
void mergeIntrinsicsMasks(IntrinsicsMask& mask, const IntrinsicsMask& other);
// The names of the set flags in intrinsics order joined by "," (for example "f,cx,k1"); "none" when no
// flag is set.
std::string intrinsicsMaskText(const IntrinsicsMask& mask);

}  // namespace halvestra::algorithms::sfm

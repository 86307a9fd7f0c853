#include "algorithms/sfm/calibration/intrinsics_mask.h"

#include <initializer_list>

namespace halvestra::algorithms::sfm {

namespace {

IntrinsicsMask maskOf(std::initializer_list<FrameIntrinsic> free) {
  IntrinsicsMask mask = emptyIntrinsicsMask();
  for (const FrameIntrinsic index : free) {
    mask[static_cast<std::size_t>(index)] = true;
  }
  return mask;
}

}  // namespace

IntrinsicsMask emptyIntrinsicsMask() {
  IntrinsicsMask mask;
  mask.fill(false);
  return mask;
}

IntrinsicsMask allIntrinsicsMask() {
  IntrinsicsMask mask;
  mask.fill(true);
  return mask;
}

IntrinsicsMask focalOnlyIntrinsicsMask() { return maskOf({kFrameF}); }

IntrinsicsMask focalK1IntrinsicsMask() { return maskOf({kFrameF, kFrameK1}); }

IntrinsicsMask focalK1K2IntrinsicsMask() { return maskOf({kFrameF, kFrameK1, kFrameK2}); }

IntrinsicsMask focalK1K3K4IntrinsicsMask() { return maskOf({kFrameF, kFrameK1, kFrameK3, kFrameK4}); }

IntrinsicsMask focalPrincipalAffinityK1IntrinsicsMask() {
  return maskOf({kFrameF, kFrameCx, kFrameCy, kFrameB1, kFrameB2, kFrameK1});
}

IntrinsicsMask focalK1P1P2IntrinsicsMask() { return maskOf({kFrameF, kFrameK1, kFrameP1, kFrameP2}); }

IntrinsicsMask focalK1TangentialIntrinsicsMask() {
  return maskOf({kFrameF, kFrameK1, kFrameP1, kFrameP2, kFrameP3, kFrameP4});
}

IntrinsicsMask core8IntrinsicsMask() {
  return maskOf({kFrameF, kFrameCx, kFrameCy, kFrameK1, kFrameK2, kFrameK3, kFrameP1, kFrameP2});
}

bool isEmptyIntrinsicsMask(const IntrinsicsMask& mask) {
  for (const bool flag : mask) {
    if (flag) {
      return false;
    }
  }
  return true;
}

std::vector<std::int32_t> selectedIntrinsicsIndices(const IntrinsicsMask& mask) {
  std::vector<std::int32_t> indices;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) {
      indices.push_back(static_cast<std::int32_t>(i));
    }
  }
  return indices;
}

void mergeIntrinsicsMasks(IntrinsicsMask& mask, const IntrinsicsMask& other) {
  for (std::size_t i = 0; i < mask.size(); ++i) {
    mask[i] = mask[i] || other[i];
  }
}

std::string intrinsicsMaskText(const IntrinsicsMask& mask) {
  static constexpr const char* kNames[kFrameIntrinsicCount] = {"f",  "cx", "cy", "b1", "b2", "k1", "k2",
                                                               "k3", "k4", "p1", "p2", "p3", "p4"};
  std::string text;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) {
      text += text.empty() ? "" : ",";
      text += kNames[i];
    }
  }
  return text.empty() ? "none" : text;
}

}  // namespace halvestra::algorithms::sfm

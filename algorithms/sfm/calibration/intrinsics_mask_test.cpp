#include "algorithms/sfm/calibration/intrinsics_mask.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace halvestra::algorithms::sfm {
namespace {

struct MaskCase {
  const char* name;
  std::function<IntrinsicsMask()> build;
  std::vector<std::int32_t> selected;
};

TEST(IntrinsicsMask, BuildersSetExactlyTheirIntrinsics) {
  const std::vector<MaskCase> cases = {
      {"empty", emptyIntrinsicsMask, {}},
      {"all", allIntrinsicsMask, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"focal", focalOnlyIntrinsicsMask, {kFrameF}},
      {"focal_k1", focalK1IntrinsicsMask, {kFrameF, kFrameK1}},
      {"focal_k1_k2", focalK1K2IntrinsicsMask, {kFrameF, kFrameK1, kFrameK2}},
      {"focal_k1_k3_k4", focalK1K3K4IntrinsicsMask, {kFrameF, kFrameK1, kFrameK3, kFrameK4}},
      {"principal_affinity",
       focalPrincipalAffinityK1IntrinsicsMask,
       {kFrameF, kFrameCx, kFrameCy, kFrameB1, kFrameB2, kFrameK1}},
      {"p1_p2", focalK1P1P2IntrinsicsMask, {kFrameF, kFrameK1, kFrameP1, kFrameP2}},
      {"tangential", focalK1TangentialIntrinsicsMask, {kFrameF, kFrameK1, kFrameP1, kFrameP2, kFrameP3, kFrameP4}},
      {"core8", core8IntrinsicsMask, {kFrameF, kFrameCx, kFrameCy, kFrameK1, kFrameK2, kFrameK3, kFrameP1, kFrameP2}},
  };
  for (const MaskCase& c : cases) {
    const IntrinsicsMask mask = c.build();
    EXPECT_EQ(selectedIntrinsicsIndices(mask), c.selected) << c.name;
    EXPECT_EQ(isEmptyIntrinsicsMask(mask), c.selected.empty()) << c.name;
  }
}

TEST(IntrinsicsMask, MergeIsAnElementwiseOrInPlace) {
  IntrinsicsMask mask = focalK1K2IntrinsicsMask();
  mergeIntrinsicsMasks(mask, focalK1K3K4IntrinsicsMask());
  EXPECT_EQ(selectedIntrinsicsIndices(mask), (std::vector<std::int32_t>{kFrameF, kFrameK1, kFrameK2, kFrameK3, kFrameK4}));
  IntrinsicsMask empty = emptyIntrinsicsMask();
  mergeIntrinsicsMasks(empty, emptyIntrinsicsMask());
  EXPECT_TRUE(isEmptyIntrinsicsMask(empty));
}

TEST(IntrinsicsMask, TextNamesTheFreeIntrinsicsInOrder) {
  IntrinsicsMask mask = emptyIntrinsicsMask();
  EXPECT_EQ(intrinsicsMaskText(mask), "none");
  mask[kFrameK1] = true;
  mask[kFrameF] = true;
  mask[kFrameCx] = true;
  EXPECT_EQ(intrinsicsMaskText(mask), "f,cx,k1");
  EXPECT_EQ(intrinsicsMaskText(allIntrinsicsMask()), "f,cx,cy,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4");
  EXPECT_EQ(intrinsicsMaskText(focalK1TangentialIntrinsicsMask()), "f,k1,p1,p2,p3,p4");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

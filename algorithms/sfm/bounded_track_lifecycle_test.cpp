#include "algorithms/sfm/bounded_track_lifecycle.h"

#include <gtest/gtest.h>

namespace halvestra::algorithms::sfm {
namespace {

TEST(BoundedTrackLifecycle, NamesAndSwitchesOfEveryLifecycle) {
  struct Case {
    std::int32_t value;
    const char* name;
    BoundedTrackLifecyclePolicy policy;
  };
  const Case cases[] = {
      {0, "reconcile_every_complete_ba", {true, false, false, false, false, false}},
      {1, "restore_after_final_alignment", {true, true, true, false, true, false}},
      {2, "selected_only", {true, true, true, false, false, true}},
      {3, "wide_insertion_restore_after_final_alignment", {true, true, false, true, true, false}},
      {4, "unknown", {}},
      {-1, "unknown", {}},
  };
  for (const Case& c : cases) {
    const auto lifecycle = static_cast<BoundedTrackLifecycle>(c.value);
    EXPECT_STREQ(boundedTrackLifecycleName(lifecycle), c.name) << c.value;
    EXPECT_EQ(expandBaModeFlags(lifecycle), c.policy) << c.value;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

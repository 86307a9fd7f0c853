#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"

#include <gtest/gtest.h>

#include <string>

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
    if (c.value >= 0 && c.value <= 3) {
      EXPECT_EQ(parseBoundedTrackLifecycle(c.name), lifecycle) << c.value;
    }
  }
}

// Only the exact names parse; the text is taken by length, so an embedded NUL does not end it.
TEST(BoundedTrackLifecycle, ParsingTakesOnlyTheExactNames) {
  EXPECT_EQ(parseBoundedTrackLifecycle("selected_only"), BoundedTrackLifecycle::SelectedOnly);
  for (const std::string text : {"Selected_Only", "selected_only ", " selected_only", "unknown", "", "selected",
                                 "reconcile_every_complete_ba_"}) {
    EXPECT_EQ(parseBoundedTrackLifecycle(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(parseBoundedTrackLifecycle(std::string("selected_only\0x", 15)), std::nullopt);
  EXPECT_EQ(parseBoundedTrackLifecycle(std::string_view("selected_only_x", 13)), BoundedTrackLifecycle::SelectedOnly);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

#include "project/project_domain/project_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvestra::store {
namespace {

TEST(ProjectRootTest, TemporalMembershipRule) {
  const TemporalProductMembership none;
  const TemporalProductMembership a1{"a", "grid", "m1"};
  const TemporalProductMembership a2{"a", "grid", "m2"};
  const TemporalProductMembership b1{"b", "other", "m1"};
  const struct {
    std::vector<TemporalProductMembership> memberships;
    bool valid;
    const char* why;
  } cases[] = {
      {{}, true, "an empty list"},
      {{none, none}, true, "products of no series"},
      {{a1, a2, b1, none}, true, "two series, each moment once"},
      {{a1, {"a", "grid", "m1"}}, false, "one moment of a series twice"},
      {{a1, {"a", "grid2", "m2"}}, false, "one series on two grids"},
      {{{"a", "grid", ""}}, false, "no moment"},
      {{{"", "grid", "m1"}}, false, "no series"},
      {{{"a", "", "m1"}}, false, "no grid"},
      {{{"", "", "m1"}}, false, "only a moment"},
      {{a1, {"A", "grid", "m1"}}, true, "series compared byte for byte"},
  };
  for (const auto& c : cases) {
    std::vector<RootPointCloudEntry> pointClouds;
    std::vector<RootSplatEntry> splats;
    for (const auto& membership : c.memberships) {
      pointClouds.push_back({"p", "p.descriptor", membership});
      splats.push_back({"s", "s.meta", "", membership});
    }
    EXPECT_EQ(validatePointCloudTemporalMembership(pointClouds), c.valid) << c.why;
    EXPECT_EQ(validateSplatTemporalMembership(splats), c.valid) << c.why;
  }
}

}  // namespace
}  // namespace halvestra::store

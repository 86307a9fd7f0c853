#include "base/selection/priority_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::base::selection {
namespace {

using Rows = std::vector<std::uint64_t>;

// A selector that takes the first `remaining` rows and records every call.
struct RecordingSelector {
  std::vector<std::pair<Rows, std::uint64_t>> calls;

  PriorityRowSelector selector() {
    return [this](std::span<const std::uint64_t> rows, std::uint64_t remaining) {
      calls.emplace_back(Rows(rows.begin(), rows.end()), remaining);
      const auto take = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(rows.size(), remaining));
      return Rows(rows.begin(), rows.begin() + take);
    };
  }
};

TEST(PrioritySelection, EmptyMembershipRunsTheSelectorOnceOverAllRowsWithTheClampedBudget) {
  RecordingSelector recorder;
  EXPECT_EQ(selectPriorityRows(4, 10, {}, recorder.selector()), (Rows{0, 1, 2, 3}));
  ASSERT_EQ(recorder.calls.size(), 1U);
  EXPECT_EQ(recorder.calls[0].first, (Rows{0, 1, 2, 3}));
  EXPECT_EQ(recorder.calls[0].second, 4U);
}

TEST(PrioritySelection, PriorityRowsComeBeforeAnyBackgroundRow) {
  RecordingSelector recorder;
  const std::vector<std::uint8_t> membership{1, 0, 1, 0};
  EXPECT_EQ(selectPriorityRows(4, 3, membership, recorder.selector()), (Rows{0, 2, 1}));
  ASSERT_EQ(recorder.calls.size(), 2U);
  EXPECT_EQ(recorder.calls[0], (std::pair{Rows{0, 2}, std::uint64_t{3}}));
  EXPECT_EQ(recorder.calls[1], (std::pair{Rows{1, 3}, std::uint64_t{1}}));
}

TEST(PrioritySelection, AFilledBudgetSkipsTheBackgroundGroup) {
  RecordingSelector recorder;
  const std::vector<std::uint8_t> membership{0, 1, 1, 0, 1};
  EXPECT_EQ(selectPriorityRows(5, 2, membership, recorder.selector()), (Rows{1, 2}));
  EXPECT_EQ(recorder.calls.size(), 1U);
}

TEST(PrioritySelection, KeepsTheOrderEachSelectorCallReturns) {
  const std::vector<std::uint8_t> membership{0, 1, 0, 1};
  const PriorityRowSelector reversing = [](std::span<const std::uint64_t> rows, std::uint64_t remaining) {
    Rows reversed(rows.rbegin(), rows.rend());
    reversed.resize(std::min<std::size_t>(reversed.size(), remaining));
    return reversed;
  };
  EXPECT_EQ(selectPriorityRows(4, 4, membership, reversing), (Rows{3, 1, 2, 0}));
}

TEST(PrioritySelection, ABudgetOfZeroOrNoRowsSelectsNothingWithoutCallingTheSelector) {
  RecordingSelector recorder;
  EXPECT_TRUE(selectPriorityRows(3, 0, {}, recorder.selector()).empty());
  EXPECT_TRUE(selectPriorityRows(0, 5, {}, recorder.selector()).empty());
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(PrioritySelection, RefusesBadMembership) {
  RecordingSelector recorder;
  const std::vector<std::uint8_t> bad_value{0, 2, 1};
  const std::string message = halvestra::testing::expectRaise(
      [&] { selectPriorityRows(3, 1, bad_value, recorder.selector()); }, "value <= 1U");
  EXPECT_EQ(message, "row 1 value 2");
  const std::vector<std::uint8_t> short_membership{0, 1};
  EXPECT_EQ(halvestra::testing::expectRaise([&] { validatePriorityMembership(short_membership, 3); },
                                            "membership.empty() || membership.size() == count"),
            "count 3 size 2");
  EXPECT_NO_THROW(validatePriorityMembership({}, 3));
}

struct BadSelectorCase {
  const char* name;
  PriorityRowSelector selector;
  const char* condition;
};

TEST(PrioritySelection, RefusesASelectorThatBreaksItsContract) {
  const std::vector<std::uint8_t> membership{1, 0, 1, 0};
  const std::vector<BadSelectorCase> cases = {
      {"row twice", [](std::span<const std::uint64_t> rows, std::uint64_t) { return Rows{rows[0], rows[0]}; },
       "row < count && seen.at(row) == 0U && (membership.empty() || (membership[row] != 0U) == priority)"},
      {"other group", [](std::span<const std::uint64_t>, std::uint64_t) { return Rows{1, 3}; },
       "row < count && seen.at(row) == 0U && (membership.empty() || (membership[row] != 0U) == priority)"},
      {"row out of range", [](std::span<const std::uint64_t>, std::uint64_t) { return Rows{0, 9}; },
       "row < count && seen.at(row) == 0U && (membership.empty() || (membership[row] != 0U) == priority)"},
      {"too few", [](std::span<const std::uint64_t> rows, std::uint64_t) { return Rows{rows[0]}; },
       "selected.size() == std::min(rows.size(), remaining)"},
  };
  for (const BadSelectorCase& bad : cases) {
    SCOPED_TRACE(bad.name);
    halvestra::testing::expectRaise([&] { selectPriorityRows(4, 4, membership, bad.selector); }, bad.condition);
  }
}

}  // namespace
}  // namespace halvestra::base::selection

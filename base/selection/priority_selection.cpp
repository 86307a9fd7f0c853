#include "base/selection/priority_selection.h"

#include <algorithm>

#include "base/core/rassert.h"

namespace halvestra::base::selection {

void validatePriorityMembership(std::span<const std::uint8_t> membership, std::size_t count) {
  RASSERT(membership.empty() || membership.size() == count, 0x2c1f6a0d93b74e51ULL, "count", count, "size",
          membership.size());
  for (std::size_t row = 0; row < membership.size(); ++row) {
    const std::uint8_t value = membership[row];
    RASSERT(value <= 1U, 0x5a7e02c8f1d94b36ULL, "row", row, "value", static_cast<unsigned>(value));
  }
}

std::vector<std::uint64_t> selectPriorityRows(std::size_t count, std::uint64_t budget,
                                              std::span<const std::uint8_t> membership,
                                              const PriorityRowSelector& selector) {
  validatePriorityMembership(membership, count);
  const std::size_t kept_budget = static_cast<std::size_t>(std::min<std::uint64_t>(budget, count));
  std::vector<std::uint64_t> result;
  if (kept_budget == 0U) {
    return result;
  }

  std::vector<std::uint64_t> priority_rows;
  std::vector<std::uint64_t> background_rows;
  for (std::size_t row = 0; row < count; ++row) {
    if (membership.empty() || membership[row] != 0U) {
      priority_rows.push_back(row);
    } else {
      background_rows.push_back(row);
    }
  }

  result.reserve(kept_budget);
  std::vector<std::uint8_t> seen(count, 0U);
  const auto take_group = [&](const std::vector<std::uint64_t>& rows, bool priority) {
    if (rows.empty() || result.size() >= kept_budget) {
      return;
    }
    const std::size_t remaining = kept_budget - result.size();
    const std::vector<std::uint64_t> selected = selector(rows, remaining);
    RASSERT(selected.size() == std::min(rows.size(), remaining), 0x7d0b4e91a6c3f218ULL, "selected",
            selected.size(), "rows", rows.size(), "remaining", remaining);
    for (const std::uint64_t row : selected) {
      RASSERT(row < count && seen.at(row) == 0U &&
                  (membership.empty() || (membership[row] != 0U) == priority),
              0x3e86b5f0c2a17d94ULL, "row", row, "count", count, "priority", priority);
      seen[row] = 1U;
      result.push_back(row);
    }
  };
  take_group(priority_rows, true);
  take_group(background_rows, false);
  return result;
}

}  // namespace halvestra::base::selection

#pragma once

// People-first row selection: every row of the priority group is offered to the row selector before
// any other row, so priority rows are never displaced by background rows. One selector serves both
// groups in turn; the background group gets what the priority group left of the budget.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace halvestra::base::selection {

// Chooses rows among the given ones. Called with a non-empty row list and a remaining budget of at
// least 1; it must return exactly min(rows.size(), remaining) distinct rows taken from those given.
using PriorityRowSelector =
    std::function<std::vector<std::uint64_t>(std::span<const std::uint64_t> rows, std::uint64_t remaining)>;

// Fails unless the membership is empty or holds count bytes, each 0 (background) or 1 (priority).
void validatePriorityMembership(std::span<const std::uint8_t> membership, std::size_t count);

// At most budget of the rows 0 .. count - 1: the priority rows (membership 1, ascending) are offered
// to the selector first, then the background rows (ascending) with the budget left. With an empty
// membership every row is in the first group. The result lists the rows in the order the selector
// calls returned them, priority rows first. Every answer of the selector is checked.
std::vector<std::uint64_t> selectPriorityRows(std::size_t count, std::uint64_t budget,
                                              std::span<const std::uint8_t> membership,
                                              const PriorityRowSelector& selector);

}  // namespace halvestra::base::selection

#pragma once

// A blocking parallel loop over an index range for element-wise work whose result does not depend on
// how the range is split. The range is cut into contiguous chunks of at least `grain` indices, one per
// thread, up to the hardware's thread count; ranges of at most one grain run on the calling thread.
// Threads block on join and never spin, so a loaded machine only slows the loop down. The first
// exception of any chunk is rethrown after every thread has finished.

#include <cstddef>
#include <functional>

namespace halvestra::base::parallel {

// Calls body(begin, end) for disjoint chunks covering [0, count).
void parallelForChunks(std::size_t count, std::size_t grain,
                       const std::function<void(std::size_t begin, std::size_t end)>& body);

// The number of threads parallelForChunks uses for count indices.
std::size_t parallelForThreadCount(std::size_t count, std::size_t grain);

}  // namespace halvestra::base::parallel

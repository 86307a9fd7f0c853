#pragma once

// The grid cell side of the approximate grid-cluster filter for one image: the streamed pair stage
// sizes its cluster workspaces with it, and the matching dispatch gives every image of a filtered pair
// its own cell side with it.

#include <cstdint>

namespace halvestra::algorithms {

// configured when it is above 0; 32 when rows is 0; otherwise the side at which about 20 of rows
// points fall into one cell on average, in double precision
// lround(sqrt(max(1, max(1, width x height) x (20 / rows)))), never below 8.
std::int32_t clusterCellSize(std::int32_t width, std::int32_t height, std::uint64_t rows, std::int32_t configured);

}  // namespace halvestra::algorithms

#pragma once

// Little-endian values at arbitrary byte positions, for the packs. Pack records are packed without
// padding, so their multi-byte fields are copied byte-wise (base/core/little_endian.h).

#include "base/core/little_endian.h"

namespace halvestra::format {

using base::loadLe;
using base::storeLe;

}  // namespace halvestra::format

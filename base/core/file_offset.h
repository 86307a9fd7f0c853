#pragma once

// The largest offset and size a file can have here: the largest signed 64-bit value, which is what the
// platform's file offsets (off_t) and the standard streams' offsets (std::streamoff) hold. Writers and
// readers of binary files check positions against it before they seek.

#include <cstdint>
#include <ios>
#include <limits>

#include <sys/types.h>

namespace halvestra::base {

inline constexpr std::uint64_t kMaximumFileOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

static_assert(static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()) == kMaximumFileOffset);
static_assert(static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) == kMaximumFileOffset);

}  // namespace halvestra::base

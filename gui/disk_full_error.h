#pragma once

#include <system_error>

namespace halvestra::gui {

// True when the error means that the storage is full: the no-space-on-device condition (asked of the
// code's own category and of the generic one) or the quota-exceeded error number. False for a cleared
// code and for every other error.
bool isDiskFullError(const std::error_code& error) noexcept;

}  // namespace halvestra::gui

#pragma once

// Whether a failed file operation failed because the storage is full. Kept header-only: the storage
// error texts of project_store use it without linking this library. The application shows the same
// test under its own name (gui/disk_full_error.h).

#include <cerrno>
#include <system_error>

namespace halvestra::fs {

// True when the error means that the storage is full: the no-space-on-device condition (asked of the
// code's own category and of the generic one) or the quota-exceeded error number. False for a cleared
// code and for every other error.
inline bool isDiskFullError(const std::error_code& error) noexcept {
  if (!error) {
    return false;
  }
  if (error == std::errc::no_space_on_device) {
    return true;
  }
  // A full quota stops writes exactly like a full device; it has no portable condition of its own.
  const bool errno_category =
      error.category() == std::generic_category() || error.category() == std::system_category();
  return errno_category && error.value() == EDQUOT;
}

}  // namespace halvestra::fs

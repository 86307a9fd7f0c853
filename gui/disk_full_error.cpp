#include "gui/disk_full_error.h"

#include <cerrno>

namespace halvestra::gui {

bool isDiskFullError(const std::error_code& error) noexcept {
  if (!error) {
    return false;
  }
  if (error == std::errc::no_space_on_device) {
    return true;
  }
  // A full quota stops writes exactly like a full device; it has no portable condition of its own.
  const bool errnoCategory = error.category() == std::generic_category() || error.category() == std::system_category();
  return errnoCategory && error.value() == EDQUOT;
}

}  // namespace halvestra::gui

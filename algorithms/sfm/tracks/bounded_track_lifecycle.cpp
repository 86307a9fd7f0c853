#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"

namespace halvestra::algorithms::sfm {

const char* boundedTrackLifecycleName(BoundedTrackLifecycle lifecycle) {
  switch (lifecycle) {
    case BoundedTrackLifecycle::ReconcileEveryCompleteBa:
      return "reconcile_every_complete_ba";
    case BoundedTrackLifecycle::RestoreAfterFinalAlignment:
      return "restore_after_final_alignment";
    case BoundedTrackLifecycle::SelectedOnly:
      return "selected_only";
    case BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment:
      return "wide_insertion_restore_after_final_alignment";
  }
  return "unknown";
}

std::optional<BoundedTrackLifecycle> parseBoundedTrackLifecycle(std::string_view text) {
  for (std::int32_t value = 0; value <= 3; ++value) {
    const auto lifecycle = static_cast<BoundedTrackLifecycle>(value);
    if (text == boundedTrackLifecycleName(lifecycle)) {
      return lifecycle;
    }
  }
  return std::nullopt;
}

BoundedTrackLifecyclePolicy expandBaModeFlags(BoundedTrackLifecycle lifecycle) {
  switch (lifecycle) {
    case BoundedTrackLifecycle::ReconcileEveryCompleteBa:
      return {true, false, false, false, false, false};
    case BoundedTrackLifecycle::RestoreAfterFinalAlignment:
      return {true, true, true, false, true, false};
    case BoundedTrackLifecycle::SelectedOnly:
      return {true, true, true, false, false, true};
    case BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment:
      return {true, true, false, true, true, false};
  }
  return {};
}

}  // namespace halvestra::algorithms::sfm

#pragma once

// The SfM log lines written while a test scope lives, collected whole; lines may arrive from several
// threads at once.

#include <mutex>
#include <string>
#include <string_view>

#include "algorithms/sfm/core/sfm_log_line.h"

namespace halvestra::algorithms::sfm::testing {

class SfmLogText {
 public:
  SfmLogText()
      : capture_([this](std::string_view line) {
          const std::lock_guard<std::mutex> lock(mutex_);
          text_.append(line);
        }) {}
  SfmLogText(const SfmLogText&) = delete;
  SfmLogText& operator=(const SfmLogText&) = delete;

  std::string text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  ScopedSfmLogCapture capture_;  // declared last: installed after the text exists, removed before it goes
};

}  // namespace halvestra::algorithms::sfm::testing

#include "algorithms/sfm/core/sfm_log_line.h"

#include <atomic>
#include <mutex>
#include <string>
#include <syncstream>
#include <utility>

namespace halvestra::algorithms::sfm {
namespace {

std::mutex slot_mutex;                    // guards installed_sink
std::shared_ptr<const SfmLogSink> installed_sink;
std::mutex sink_call_mutex;               // one sink call at a time
std::atomic<std::int32_t> synchronized_depth{0};

// Set while this thread runs the sink: a line written from inside the sink goes to the console only,
// instead of waiting for the sink-call lock its own thread holds.
thread_local bool delivering_to_sink = false;

}  // namespace

SfmLogLine::SfmLogLine(std::ostream& console) : console_(console) {
  const std::lock_guard<std::mutex> lock(slot_mutex);
  sink_ = installed_sink;
}

SfmLogLine::~SfmLogLine() {
  try {
    const std::string text = std::move(buffer_).str();
    if (text.empty()) {
      return;
    }
    {
      // The synchronized stream hands its whole buffer to the console's buffer in one call, under the
      // lock that every synchronized stream on that buffer shares.
      std::osyncstream out(console_);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (sink_ != nullptr && *sink_ && !delivering_to_sink) {
      const std::lock_guard<std::mutex> lock(sink_call_mutex);
      delivering_to_sink = true;
      try {
        (*sink_)(text);
      } catch (...) {
        delivering_to_sink = false;
        throw;
      }
      delivering_to_sink = false;
    }
  } catch (...) {
    // A line never throws from its destructor; a failing sink loses only its own copy of the line.
  }
}

SfmLogLine& SfmLogLine::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
  buffer_ << manipulator;
  return *this;
}

SfmLogLine& SfmLogLine::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  buffer_ << manipulator;
  return *this;
}

std::shared_ptr<const SfmLogSink> exchangeSfmLogSink(std::shared_ptr<const SfmLogSink> sink) {
  const std::lock_guard<std::mutex> lock(slot_mutex);
  std::swap(installed_sink, sink);
  return sink;
}

ScopedSfmLogCapture::ScopedSfmLogCapture(SfmLogSink sink) {
  if (sink) {
    previous_ = exchangeSfmLogSink(std::make_shared<const SfmLogSink>(std::move(sink)));
    installed_ = true;
  }
}

ScopedSfmLogCapture::~ScopedSfmLogCapture() {
  if (installed_) {
    exchangeSfmLogSink(std::move(previous_));
  }
}

void raiseSfmSynchronizedOutput() noexcept { synchronized_depth.fetch_add(1, std::memory_order_relaxed); }

void lowerSfmSynchronizedOutput() noexcept { synchronized_depth.fetch_sub(1, std::memory_order_relaxed); }

std::int32_t sfmSynchronizedOutputDepth() noexcept { return synchronized_depth.load(std::memory_order_relaxed); }

}  // namespace halvestra::algorithms::sfm

#pragma once

// The console log line of the structure-from-motion code. One line object lives for one statement,
// collects the pieces of the line and delivers the text when the statement ends:
//
//   sfmLogLine(std::cout) << "[sfm-conflict] input=" << input << " clean=" << clean << '\n';
//
// The text is assembled in the line's own buffer and reaches the console stream as one unit, so lines
// of concurrent threads never interleave and tools can parse them. When a capture sink is installed
// (the alignment driver installs one for its run), the sink also receives each finished line whole, one
// call per line, never two calls at once. The line adds no prefix, time stamp or newline of its own.

#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>

namespace halvestra::algorithms::sfm {

// Receives the text of one finished line, including the newline its writer put there.
using SfmLogSink = std::function<void(std::string_view)>;

class SfmLogLine {
 public:
  // console is the stream the line is for (standard output or standard error); it must outlive the line.
  explicit SfmLogLine(std::ostream& console);
  // Delivers the line; never throws.
  ~SfmLogLine();

  SfmLogLine(const SfmLogLine&) = delete;
  SfmLogLine& operator=(const SfmLogLine&) = delete;

  // Anything the standard output streams accept, manipulators included (they apply to the rest of the
  // line only).
  template <class T>
  SfmLogLine& operator<<(const T& value) {
    buffer_ << value;
    return *this;
  }
  SfmLogLine& operator<<(std::ostream& (*manipulator)(std::ostream&));
  SfmLogLine& operator<<(std::ios_base& (*manipulator)(std::ios_base&));

 private:
  std::ostream& console_;
  std::shared_ptr<const SfmLogSink> sink_;  // the sink installed when the line was made
  std::ostringstream buffer_;
};

// A fresh line for the console stream.
inline SfmLogLine sfmLogLine(std::ostream& console) { return SfmLogLine(console); }

// Installs a sink (an empty pointer removes it) and returns the one it replaced. Lines made afterwards
// deliver to the new sink; a line made before keeps the sink it started with.
std::shared_ptr<const SfmLogSink> exchangeSfmLogSink(std::shared_ptr<const SfmLogSink> sink);

// Installs a sink for its lifetime and restores the one it displaced afterwards; scopes nest like a
// stack. An empty callable installs nothing and restores nothing.
class ScopedSfmLogCapture {
 public:
  explicit ScopedSfmLogCapture(SfmLogSink sink);
  ~ScopedSfmLogCapture();

  ScopedSfmLogCapture(const ScopedSfmLogCapture&) = delete;
  ScopedSfmLogCapture& operator=(const ScopedSfmLogCapture&) = delete;

  bool installed() const noexcept { return installed_; }

 private:
  std::shared_ptr<const SfmLogSink> previous_;
  bool installed_ = false;
};

// The name the tests of the track and geometry code use.
using ScopedSfmLogSink = ScopedSfmLogCapture;

// The synchronized-output depth: callers raise it around parallel SfM sections and lower it after.
// Lines are delivered whole at every depth, also at depth 0 (tools parse the lines, so pieces of two
// threads' lines must never interleave); the depth only tells whether parallel work is running.
void raiseSfmSynchronizedOutput() noexcept;
void lowerSfmSynchronizedOutput() noexcept;
std::int32_t sfmSynchronizedOutputDepth() noexcept;

// Raises the depth for its lifetime (one unit of the depth).
class ScopedSynchronizedSfmLogOutput {
 public:
  ScopedSynchronizedSfmLogOutput() noexcept { raiseSfmSynchronizedOutput(); }
  ~ScopedSynchronizedSfmLogOutput() { lowerSfmSynchronizedOutput(); }

  ScopedSynchronizedSfmLogOutput(const ScopedSynchronizedSfmLogOutput&) = delete;
  ScopedSynchronizedSfmLogOutput& operator=(const ScopedSynchronizedSfmLogOutput&) = delete;
};

}  // namespace halvestra::algorithms::sfm

#pragma once

// The text written to std::cerr while the object lives; nothing of it reaches the console.
//
//   CapturedStderr captured;
//   runSomethingThatLogs();
//   EXPECT_NE(captured.text().find("[tag]"), std::string::npos);

#include <sstream>
#include <streambuf>
#include <string>

namespace halvestra::testing {

class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

}  // namespace halvestra::testing

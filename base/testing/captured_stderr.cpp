#include "base/testing/captured_stderr.h"

#include <iostream>

namespace halvestra::testing {

CapturedStderr::CapturedStderr() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}

CapturedStderr::~CapturedStderr() { std::cerr.rdbuf(previous_); }

}  // namespace halvestra::testing

#include "algorithms/sfm/core/sfm_log_line.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace halvestra::algorithms::sfm {
namespace {

// A console whose buffer records every chunk handed to it, so a test can see whether a line arrived
// in one piece or several.
class ChunkRecordingBuffer : public std::streambuf {
 public:
  std::vector<std::string> chunks() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    chunks_.emplace_back(text, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type character) override {
    if (!traits_type::eq_int_type(character, traits_type::eof())) {
      const std::lock_guard<std::mutex> lock(mutex_);
      chunks_.emplace_back(1, traits_type::to_char_type(character));
    }
    return traits_type::not_eof(character);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> chunks_;
};

// Collects the lines a sink receives.
struct Captured {
  std::vector<std::string> lines;
  SfmLogSink sink() {
    return [this](std::string_view text) { lines.emplace_back(text); };
  }
};

TEST(SfmLogLineTest, ConsoleAndSinkGetTheSameWholeLine) {
  ChunkRecordingBuffer buffer;
  std::ostream console(&buffer);
  Captured captured;
  {
    const ScopedSfmLogCapture scope(captured.sink());
    sfmLogLine(console) << "[sfm-conflict] input=" << std::uint64_t{12} << " flag=" << true << " count="
                        << std::int32_t{-3} << " mean=" << 2.0 / 3.0 << ' ' << std::string("tail") << '\n';
    sfmLogLine(console);  // nothing inserted: neither console nor sink sees it
  }
  const std::string expected = "[sfm-conflict] input=12 flag=1 count=-3 mean=0.666667 tail\n";
  EXPECT_EQ(buffer.chunks(), std::vector<std::string>{expected});
  EXPECT_EQ(captured.lines, std::vector<std::string>{expected});

  // Without a sink the console still gets the line whole.
  sfmLogLine(console) << "a=" << 1 << " b=" << 2 << '\n';
  EXPECT_EQ(buffer.chunks().back(), "a=1 b=2\n");
  EXPECT_EQ(captured.lines.size(), 1U);
}

TEST(SfmLogLineTest, ManipulatorsApplyToTheRestOfTheLineOnly) {
  std::ostringstream console;
  Captured captured;
  {
    const ScopedSfmLogCapture scope(captured.sink());
    sfmLogLine(console) << "pct=" << std::fixed << std::setprecision(1) << 25.0 << " mean=" << 3.14159
                        << " n=" << 7 << std::endl;
    sfmLogLine(console) << "mean=" << 3.14159 << '\n';
  }
  EXPECT_EQ(console.str(), "pct=25.0 mean=3.1 n=7\nmean=3.14159\n");
  EXPECT_EQ(captured.lines, (std::vector<std::string>{"pct=25.0 mean=3.1 n=7\n", "mean=3.14159\n"}));
}

TEST(SfmLogLineTest, ALineKeepsTheSinkItStartedWith) {
  std::ostringstream console;
  Captured outer;
  Captured inner;
  {
    const ScopedSfmLogCapture outer_scope(outer.sink());
    {
      SfmLogLine line(console);
      line << "made under outer";
      const ScopedSfmLogCapture inner_scope(inner.sink());
      line << '\n';
    }
    {
      std::optional<ScopedSfmLogCapture> inner_scope;
      inner_scope.emplace(inner.sink());
      SfmLogLine line(console);
      line << "made under inner";
      inner_scope.reset();  // restored to outer while the line is filled
      line << '\n';
    }
    sfmLogLine(console) << "after\n";
  }
  sfmLogLine(console) << "no sink\n";
  EXPECT_EQ(outer.lines, (std::vector<std::string>{"made under outer\n", "after\n"}));
  EXPECT_EQ(inner.lines, std::vector<std::string>{"made under inner\n"});
  EXPECT_EQ(console.str(), "made under outer\nmade under inner\nafter\nno sink\n");
}

TEST(SfmLogLineTest, AnEmptyCaptureInstallsAndRestoresNothing) {
  std::ostringstream console;
  Captured outer;
  {
    const ScopedSfmLogCapture outer_scope(outer.sink());
    EXPECT_TRUE(outer_scope.installed());
    {
      const ScopedSfmLogCapture empty_scope(SfmLogSink{});
      EXPECT_FALSE(empty_scope.installed());
      sfmLogLine(console) << "still outer\n";
    }
    sfmLogLine(console) << "outer after\n";
  }
  sfmLogLine(console) << "none\n";
  EXPECT_EQ(outer.lines, (std::vector<std::string>{"still outer\n", "outer after\n"}));
}

TEST(SfmLogLineTest, AFailingOrLoggingSinkNeverEscapesTheLine) {
  std::ostringstream console;
  {
    const ScopedSfmLogCapture scope([](std::string_view) { throw std::runtime_error("sink failed"); });
    EXPECT_NO_THROW(sfmLogLine(console) << "first\n");
    EXPECT_NO_THROW(sfmLogLine(console) << "second\n");
  }
  EXPECT_EQ(console.str(), "first\nsecond\n");

  // A sink that writes a line of its own: that line goes to the console only, instead of waiting for the
  // sink lock its own thread holds.
  std::ostringstream nested_console;
  Captured captured;
  {
    const ScopedSfmLogCapture scope([&](std::string_view text) {
      captured.lines.emplace_back(text);
      sfmLogLine(nested_console) << "echo " << text;
    });
    sfmLogLine(console) << "outer\n";
    sfmLogLine(console) << "outer again\n";
  }
  EXPECT_EQ(captured.lines, (std::vector<std::string>{"outer\n", "outer again\n"}));
  EXPECT_EQ(nested_console.str(), "echo outer\necho outer again\n");
}

TEST(SfmLogLineTest, ConcurrentLinesArriveWholeAtEveryDepth) {
  // Many threads write lines of many pieces; each line must reach the console in one chunk and the sink
  // in one call, with or without parallel sections marked.
  for (const int depth : {0, 1, 2}) {
    std::vector<ScopedSynchronizedSfmLogOutput> marks(static_cast<std::size_t>(depth));
    EXPECT_EQ(sfmSynchronizedOutputDepth(), depth);
    ChunkRecordingBuffer buffer;
    std::ostream console(&buffer);
    std::mutex captured_mutex;
    std::vector<std::string> captured;
    const ScopedSfmLogCapture scope([&](std::string_view text) {
      const std::lock_guard<std::mutex> lock(captured_mutex);
      captured.emplace_back(text);
    });
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&console, t] {
        for (int i = 0; i < kLines; ++i) {
          SfmLogLine line(console);
          line << "[sfm-test] thread=" << t;
          for (int piece = 0; piece < 10; ++piece) {
            line << " p" << piece << '=' << i;
          }
          line << '\n';
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    const auto wholeLine = [](const std::string& text) {
      return text.rfind("[sfm-test] thread=", 0) == 0 && text.find(" p9=") != std::string::npos &&
             text.find('\n') == text.size() - 1U;
    };
    const std::vector<std::string> chunks = buffer.chunks();
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kThreads * kLines)) << "depth " << depth;
    for (const std::string& chunk : chunks) {
      ASSERT_TRUE(wholeLine(chunk)) << chunk;
    }
    ASSERT_EQ(captured.size(), chunks.size());
    for (const std::string& line : captured) {
      ASSERT_TRUE(wholeLine(line)) << line;
    }
    // Every thread's lines are all there, in the order the thread wrote them.
    std::vector<int> next_line(kThreads, 0);
    for (const std::string& chunk : chunks) {
      const int thread = std::stoi(chunk.substr(std::string("[sfm-test] thread=").size()));
      const std::size_t value = chunk.find(" p0=");
      ASSERT_EQ(std::stoi(chunk.substr(value + 4U)), next_line[static_cast<std::size_t>(thread)]++) << chunk;
    }
    EXPECT_EQ(next_line, std::vector<int>(kThreads, kLines));
  }
  EXPECT_EQ(sfmSynchronizedOutputDepth(), 0);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm

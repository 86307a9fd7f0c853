#include "project/project_fs/regular_file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "project/project_fs/native_file_io.h"

namespace halvestra::fs {
namespace {

using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;

void writeText(const std::filesystem::path& path, const std::string& text) {
  writeFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(RegularFileReaderTest, RefusesEverythingButARegularFileWithoutBlocking) {
  const ScopedTempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "directory");
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");

  struct Case {
    const char* name;
    int errorNumber;
  };
  for (const Case& c : {Case{"fifo", ENODEV}, Case{"link-to-fifo", ENODEV}, Case{"directory", EISDIR},
                        Case{"missing", ENOENT}}) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(RegularFileReader::open(dir / c.name).has_value());
    EXPECT_EQ(errno, c.errorNumber);
  }
  EXPECT_FALSE(RegularFileReader::open("/dev/null").has_value());
}

TEST(RegularFileReaderTest, FollowsALinkToARegularFile) {
  const ScopedTempDir dir;
  writeText(dir / "file", "abc");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  auto file = RegularFileReader::open(dir / "link");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 3U);
}

TEST(RegularFileReaderTest, ReadsAcrossBufferRefillsAndStopsShortAtTheEnd) {
  const ScopedTempDir dir;
  std::vector<std::uint8_t> bytes(200001);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  writeFileBytes(dir / "file", bytes);
  auto file = RegularFileReader::open(dir / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), bytes.size());

  std::vector<std::uint8_t> got;
  std::size_t step = 1;
  while (file->remaining() > 0) {
    const std::size_t take = std::min<std::size_t>(step, file->remaining());
    std::vector<std::uint8_t> chunk(take);
    ASSERT_TRUE(file->read(chunk.data(), take));
    got.insert(got.end(), chunk.begin(), chunk.end());
    step = step * 3 % 70001 + 1;  // odd sizes, some larger than the buffer
  }
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(file->position(), bytes.size());
  std::uint8_t extra = 0;
  EXPECT_FALSE(file->peek().has_value());
  EXPECT_FALSE(file->read(&extra, 1));
  EXPECT_FALSE(file->bad());
}

TEST(RegularFileReaderTest, AShortReadLeavesThePositionAfterTheDeliveredBytes) {
  const ScopedTempDir dir;
  writeText(dir / "file", "abcde");
  auto file = RegularFileReader::open(dir / "file");
  ASSERT_TRUE(file.has_value());
  char out[8] = {};
  EXPECT_FALSE(file->read(out, 8));
  EXPECT_EQ(std::string(out, 5), "abcde");
  EXPECT_EQ(file->position(), 5U);
  EXPECT_EQ(file->remaining(), 0U);
}

TEST(RegularFileReaderTest, ReadsLinesWithAndWithoutAFinalLineFeed) {
  const ScopedTempDir dir;
  const std::string longLine(150000, 'x');
  writeText(dir / "file", "one\r\n\n" + longLine + "\nlast");
  auto file = RegularFileReader::open(dir / "file");
  ASSERT_TRUE(file.has_value());
  std::string line;
  std::vector<std::string> lines;
  while (file->readLine(line)) {
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "", longLine, "last"}));

  writeText(dir / "ends-with-feed", "a\n");
  file = RegularFileReader::open(dir / "ends-with-feed");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->readLine(line));
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(file->readLine(line));
}

TEST(RegularFileReaderTest, AReadErrorIsBadNotTheEnd) {
  const ScopedTempDir dir;
  writeText(dir / "file", "abc\ndef\n");
  auto file = RegularFileReader::open(dir / "file");
  ASSERT_TRUE(file.has_value());
  const native::ScopedFault fault(native::Call::Read, 1, EIO);
  std::string line;
  EXPECT_FALSE(file->readLine(line));
  EXPECT_TRUE(file->bad());
  EXPECT_FALSE(file->peek().has_value());
}

TEST(RegularFileReaderTest, AFailedFstatRefusesTheFile) {
  const ScopedTempDir dir;
  writeText(dir / "file", "abc");
  const native::ScopedFault fault(native::Call::Fstat, 1, EACCES);
  errno = 0;
  EXPECT_FALSE(RegularFileReader::open(dir / "file").has_value());
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace halvestra::fs

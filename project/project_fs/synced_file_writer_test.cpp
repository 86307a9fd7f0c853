#include "project/project_fs/synced_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "project/project_fs/native_file_io.h"

namespace halvestra::fs {
namespace {

using halvestra::testing::readFileBytes;
using halvestra::testing::ScopedTempDir;
using native::Call;
using native::ScopedFault;

TEST(SyncedFileWriterTest, WritesSmallAndLargePiecesInOrder) {
  const ScopedTempDir dir;
  auto file = SyncedFileWriter::create(dir / "out");
  ASSERT_TRUE(file.has_value());
  std::vector<std::uint8_t> expected;
  for (std::size_t round = 0; round < 3000; ++round) {
    const std::uint32_t value = static_cast<std::uint32_t>(round * 2654435761U);
    ASSERT_TRUE(file->write(&value, sizeof value));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    expected.insert(expected.end(), bytes, bytes + sizeof value);
  }
  const std::vector<std::uint8_t> big(150001, 0x5a);  // larger than the buffer
  ASSERT_TRUE(file->write(big.data(), big.size()));
  expected.insert(expected.end(), big.begin(), big.end());
  ASSERT_TRUE(file->write(std::string_view("tail")));
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_FALSE(file->finish());
  EXPECT_EQ(readFileBytes(dir / "out"), expected);
}

TEST(SyncedFileWriterTest, TruncatesAnExistingFile) {
  const ScopedTempDir dir;
  halvestra::testing::writeFileBytes(dir / "out", std::vector<std::uint8_t>(100, 1));
  auto file = SyncedFileWriter::create(dir / "out");
  ASSERT_TRUE(file.has_value());
  file->write(std::string_view("x"));
  EXPECT_FALSE(file->finish());
  EXPECT_EQ(readFileBytes(dir / "out"), std::vector<std::uint8_t>{'x'});
}

TEST(SyncedFileWriterTest, CreateFailsInAMissingDirectory) {
  const ScopedTempDir dir;
  errno = 0;
  EXPECT_FALSE(SyncedFileWriter::create(dir / "missing" / "out").has_value());
  EXPECT_EQ(errno, ENOENT);
}

// Every failure, also one that only shows at the last flush, the fsync or the close, reaches finish().
TEST(SyncedFileWriterTest, FinishReportsTheFirstFailureOfEveryStep) {
  struct Case {
    const char* name;
    Call call;
    int errorNumber;
    std::size_t bytes;  // written before finish
  };
  for (const Case& c : {Case{"final flush", Call::Write, ENOSPC, 10}, Case{"write of a full buffer", Call::Write, EIO, 70000},
                        Case{"fsync", Call::Fsync, EIO, 10}, Case{"close", Call::Close, EDQUOT, 10},
                        Case{"write returning nothing", Call::Write, 0, 10}}) {
    SCOPED_TRACE(c.name);
    const ScopedTempDir dir;
    auto file = SyncedFileWriter::create(dir / "out");
    ASSERT_TRUE(file.has_value());
    const ScopedFault fault(c.call, 1, c.errorNumber);
    const std::vector<std::uint8_t> bytes(c.bytes, 7);
    file->write(bytes.data(), bytes.size());
    const std::error_code error = file->finish();
    EXPECT_EQ(error.value(), c.errorNumber == 0 ? EIO : c.errorNumber);
    EXPECT_EQ(fault.failures(), 1);
  }
}

TEST(SyncedFileWriterTest, WritesAfterAFailureAreRefused) {
  const ScopedTempDir dir;
  auto file = SyncedFileWriter::create(dir / "out");
  ASSERT_TRUE(file.has_value());
  const ScopedFault fault(Call::Write, 1, EIO);
  const std::vector<std::uint8_t> big(70000, 1);
  EXPECT_FALSE(file->write(big.data(), big.size()));
  EXPECT_FALSE(file->good());
  EXPECT_FALSE(file->write("x", 1));
  EXPECT_EQ(file->finish().value(), EIO);
}

}  // namespace
}  // namespace halvestra::fs

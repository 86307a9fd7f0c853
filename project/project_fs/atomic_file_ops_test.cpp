#include "project/project_fs/atomic_file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/private_tmpfs.h"
#include "base/testing/temp_dir.h"
#include "project/project_fs/native_file_io.h"
#include "project/project_store/project_io_error.h"

namespace halvestra::fs {
namespace {

using halvestra::testing::PrivateTmpfsRun;
using halvestra::testing::readFileBytes;
using halvestra::testing::runOnPrivateTmpfs;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::writeFileBytes;
using native::Call;
using native::ScopedFault;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A policy that answers Retry and records every question.
struct RecordingPolicy {
  std::vector<FileIoFailure> asked;
  FileIoRetryDecision answer = FileIoRetryDecision::Retry;

  FileIoRetryPolicy policy() {
    return FileIoRetryPolicy{[this](const FileIoFailure& failure) {
                               asked.push_back(failure);
                               return answer;
                             },
                             3};
  }
};

TEST(TemporaryPathForTest, NamesTheTemporaryBesideTheTarget) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/c_ab12_v3.xml", "/p/c_ab12_v3_tmp.xml.tmp"},
      {"/p/archive", "/p/archive_tmp.tmp"},
      {"/p/a.b.c", "/p/a.b_tmp.c.tmp"},
      {"/p/.hidden", "/p/.hidden_tmp.tmp"},
      {"/p/name:stream.bin", "/p/name_tmp.tmp"},
      {"rel/x.qvdesc", "rel/x_tmp.qvdesc.tmp"},
  };
  for (const auto& [target, temporary] : cases) {
    EXPECT_EQ(temporaryPathFor(target), std::filesystem::path(temporary)) << target;
  }
}

class AtomicFileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { lastFileIoError().clear(); }
  std::filesystem::path target() const { return dir_ / "sub" / "asset.bin"; }
  std::filesystem::path temporary() const { return temporaryPathFor(target()); }

  ScopedTempDir dir_;
};

TEST_F(AtomicFileOpsTest, WritesAndReplacesDurably) {
  const auto empty = AtomicFileOps::writeFileDurably(target(), {}, {});
  EXPECT_EQ(empty.path, target());
  EXPECT_EQ(empty.size, 0U);
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(empty.failure.code.empty());
  EXPECT_TRUE(std::filesystem::exists(target()));
  EXPECT_EQ(std::filesystem::file_size(target()), 0U);

  const auto written = AtomicFileOps::writeFileDurably(target(), bytesOf("abc"), {});
  EXPECT_EQ(written.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(readFileBytes(target()), bytesOf("abc"));
  EXPECT_FALSE(std::filesystem::exists(temporary()));
}

TEST_F(AtomicFileOpsTest, RenameFailureAsksThreeTimesAndKeepsTheTarget) {
  ASSERT_TRUE(AtomicFileOps::writeFileDurably(target(), bytesOf("old"), {}).failure.code.empty());
  RecordingPolicy retry;
  const ScopedFault renameFails(Call::Rename, 1, EIO, 0);
  const auto result = AtomicFileOps::writeFileDurably(target(), bytesOf("new"), retry.policy());
  EXPECT_EQ(renameFails.calls(), 4);
  ASSERT_EQ(retry.asked.size(), 3U);
  for (const FileIoFailure& failure : retry.asked) {
    EXPECT_EQ(failure.operation, "write_durable_move");
    EXPECT_EQ(failure.path, target());
    EXPECT_EQ(failure.error_code, std::error_code(EIO, std::system_category()));
  }
  EXPECT_TRUE(result.path.empty());
  EXPECT_EQ(result.failure.code, "rename_failed");
  EXPECT_EQ(result.failure.value, EIO);
  EXPECT_EQ(result.failure.first_path, temporary());
  EXPECT_EQ(result.failure.second_path, target());
  EXPECT_EQ(errorCodeOf(result.failure), std::error_code(EIO, std::system_category()));
  EXPECT_EQ(lastFileIoError().code, "rename_failed");
  EXPECT_EQ(readFileBytes(target()), bytesOf("old"));
  EXPECT_EQ(readFileBytes(temporary()), bytesOf("new"));
}

TEST_F(AtomicFileOpsTest, FlushAndCloseFailuresDeleteTheTemporary) {
  for (const Call call : {Call::Fsync, Call::Close, Call::Fstat}) {
    const ScopedFault fault(call, 1, EIO);
    const auto result = AtomicFileOps::writeFileDurably(target(), bytesOf("data"), {});
    EXPECT_TRUE(result.path.empty());
    EXPECT_EQ(result.failure.code, "write_or_fsync_failed");
    EXPECT_EQ(result.failure.value, EIO);
    EXPECT_EQ(result.failure.first_path, temporary());
    EXPECT_FALSE(std::filesystem::exists(temporary()));
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
}

TEST_F(AtomicFileOpsTest, WriteFailureIsRetriedWithTheByteFigures) {
  RecordingPolicy retry;
  const ScopedFault fault(Call::Write, 1, EIO);
  const auto result = AtomicFileOps::writeFileDurably(target(), bytesOf("data"), retry.policy());
  EXPECT_EQ(result.path, target());
  ASSERT_EQ(retry.asked.size(), 1U);
  EXPECT_EQ(retry.asked[0].operation, "write_durable");
  EXPECT_EQ(retry.asked[0].runtime_errno, EIO);
  EXPECT_EQ(retry.asked[0].bytes_transferred, 4U);
  EXPECT_EQ(retry.asked[0].bytes_expected, 4U);
  EXPECT_EQ(readFileBytes(target()), bytesOf("data"));
}

TEST_F(AtomicFileOpsTest, OnlyNoSpaceAndQuotaEscalate) {
  for (const int error : {ENOSPC, EDQUOT}) {
    const ScopedFault fault(Call::Write, 1, error);
    try {
      AtomicFileOps::writeFileDurably(target(), bytesOf("data"), {});
      ADD_FAILURE() << "a full disk was returned as a result";
    } catch (const store::ProjectIoError& thrown) {
      const std::string text = thrown.what();
      EXPECT_EQ(
          text.rfind("insufficient_disk_space:operation=write_or_sync_durable_asset working_root_percent_encoded=" +
                         store::percentEncodePath(target().parent_path()) +
                         " target_percent_encoded=" + store::percentEncodePath(temporary()),
                     0),
          0U)
          << text;
      EXPECT_EQ(thrown.code(), std::error_code(error, std::generic_category()));
    }
    EXPECT_FALSE(std::filesystem::exists(temporary()));
  }
  // 112 and 39 are full-disk codes elsewhere; here they are EHOSTDOWN and ENOTEMPTY.
  for (const int error : {EHOSTDOWN, ENOTEMPTY, EIO}) {
    const ScopedFault fault(Call::Write, 1, error);
    const auto result = AtomicFileOps::writeFileDurably(target(), bytesOf("data"), {});
    EXPECT_EQ(result.failure.code, "write_or_fsync_failed");
    EXPECT_EQ(result.failure.value, error);
  }
  // A rename failure with a full disk is reported by publication.
  const ScopedFault fault(Call::Rename, 1, ENOSPC);
  EXPECT_THROW(
      {
        try {
          AtomicFileOps::writeFileDurably(target(), bytesOf("data"), {});
        } catch (const store::ProjectIoError& thrown) {
          EXPECT_NE(std::string(thrown.what()).find("operation=publish_durable_asset"), std::string::npos);
          throw;
        }
      },
      store::ProjectIoError);
}

TEST_F(AtomicFileOpsTest, DirectoryFlushFailureKeepsTheCommittedRename) {
  const ScopedFault directoryFlush(Call::Fsync, 2, EIO);  // the first fsync is the file's
  ::testing::internal::CaptureStderr();
  const auto result = AtomicFileOps::writeFileDurably(target(), bytesOf("data"), {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.path, target());
  EXPECT_TRUE(result.failure.code.empty());
  EXPECT_EQ(readFileBytes(target()), bytesOf("data"));
  EXPECT_EQ(err, "Committed rename; directory sync failed: " + target().string() + ": " +
                     std::error_code(EIO, std::system_category()).message() + "\n");
  EXPECT_EQ(directoryFlush.failures(), 1);
}

TEST_F(AtomicFileOpsTest, WriterSurvivesInterruptionsAndDefersErrors) {
  {
    const ScopedFault interrupted(Call::Write, 1, EINTR);
    auto writer = DurableFileWriter::open(dir_ / "a", {});
    ASSERT_NE(writer, nullptr);
    writer->write(bytesOf("abc"));
    ASSERT_TRUE(writer->finishAndFsync());
    EXPECT_EQ(interrupted.calls(), 2);
    EXPECT_EQ(readFileBytes(dir_ / "a"), bytesOf("abc"));
    EXPECT_EQ(writer->sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  {
    const ScopedFault failing(Call::Write, 1, EIO);
    auto writer = DurableFileWriter::open(dir_ / "b", {});
    writer->write(bytesOf("abc"));
    writer->write(bytesOf("def"));  // ignored after the failure
    EXPECT_EQ(failing.calls(), 1);
    errno = 0;
    EXPECT_FALSE(writer->finishAndFsync());
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(writer->errorNumber(), EIO);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "b"));  // finishing does not delete
    writer->abandon();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "b"));
  }
  {
    const ScopedFault zero(Call::Write, 1, 0);  // write(2) answering 0
    auto writer = DurableFileWriter::open(dir_ / "c", {});
    writer->write(bytesOf("abc"));
    EXPECT_FALSE(writer->finishAndFsync());
    EXPECT_EQ(writer->errorNumber(), EIO);
    EXPECT_THROW(writer->write(bytesOf("x")), base::rassert::RuntimeAssertError);
  }
}

TEST_F(AtomicFileOpsTest, WriterOnAFullDeviceReportsNoSpace) {
  auto writer = DurableFileWriter::open("/dev/full", {});
  ASSERT_NE(writer, nullptr) << std::strerror(errno);
  writer->write(bytesOf("abc"));
  EXPECT_TRUE(writer->hasDeferredError());
  EXPECT_FALSE(writer->finishAndFsync());
  EXPECT_EQ(writer->errorNumber(), ENOSPC);
}

TEST_F(AtomicFileOpsTest, WriterOpenRetriesThroughThePolicy) {
  writeFileBytes(dir_ / "file", {});
  RecordingPolicy retry;
  EXPECT_EQ(DurableFileWriter::open(dir_ / "file" / "below" / "x", retry.policy()), nullptr);
  ASSERT_EQ(retry.asked.size(), 3U);
  EXPECT_EQ(retry.asked[0].operation, "create_parent_dirs");
  EXPECT_EQ(lastFileIoError().code, "create_dirs_failed");
  EXPECT_EQ(lastFileIoError().first_path, dir_ / "file" / "below");

  retry.asked.clear();
  const ScopedFault openFails(Call::Open, 1, EACCES, 0);
  EXPECT_EQ(DurableFileWriter::open(dir_ / "y", retry.policy()), nullptr);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(retry.asked.size(), 3U);
  EXPECT_EQ(retry.asked[2].operation, "open");
  EXPECT_EQ(retry.asked[2].runtime_errno, EACCES);
  EXPECT_TRUE(retry.asked[2].message.empty());
  EXPECT_EQ(lastFileIoError().code, "open_tmp_failed");
}

class VerifiedCopyTest : public AtomicFileOpsTest {
 protected:
  void SetUp() override {
    AtomicFileOpsTest::SetUp();
    writeFileBytes(source_, content_);
  }
  std::filesystem::path destination() const { return dir_ / "out" / "copy.bin"; }
  void expectNothingAtTheDestination() const {
    EXPECT_FALSE(std::filesystem::exists(destination()));
    EXPECT_FALSE(std::filesystem::exists(temporaryPathFor(destination())));
  }

  std::filesystem::path source_ = dir_ / "source.bin";
  std::vector<std::uint8_t> content_ = bytesOf("copy me durably");
  std::string sha_ = Sha256::hash(content_);
};

TEST_F(VerifiedCopyTest, CopiesVerifiedBytes) {
  const auto copied = AtomicFileOps::copyFileVerified(source_, destination(), content_.size(), sha_, {});
  EXPECT_TRUE(copied.ok);
  EXPECT_EQ(copied.path, destination());
  EXPECT_EQ(copied.size, content_.size());
  EXPECT_EQ(copied.sha256, sha_);
  EXPECT_EQ(readFileBytes(destination()), content_);
  EXPECT_FALSE(std::filesystem::exists(temporaryPathFor(destination())));
}

TEST_F(VerifiedCopyTest, MismatchesNeverReachTheDestination) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string sha;
    const char* code;
    const char* operation;
  };
  const std::vector<Case> cases = {
      {"source longer than expected", content_.size() - 1, sha_, "size_mismatch", "copy_size_mismatch"},
      {"other digest", content_.size(), Sha256::hash(bytesOf("x")), "sha256_mismatch", "copy_sha256_mismatch"},
      {"empty digest", content_.size(), "", "sha256_mismatch", "copy_sha256_mismatch"},
  };
  for (const Case& c : cases) {
    RecordingPolicy retry;
    const auto copied = AtomicFileOps::copyFileVerified(source_, destination(), c.size, c.sha, retry.policy());
    EXPECT_FALSE(copied.ok) << c.name;
    EXPECT_TRUE(copied.path.empty()) << c.name;
    EXPECT_EQ(copied.failure.code, c.code) << c.name;
    EXPECT_EQ(copied.failure.first_path, destination()) << c.name;
    ASSERT_EQ(retry.asked.size(), 3U) << c.name;
    EXPECT_EQ(retry.asked[0].operation, c.operation) << c.name;
    EXPECT_EQ(retry.asked[0].bytes_transferred, content_.size()) << c.name;
    EXPECT_EQ(retry.asked[0].bytes_expected, c.size) << c.name;
    expectNothingAtTheDestination();
  }
  const auto mismatch = AtomicFileOps::copyFileVerified(source_, destination(), 3, sha_, {});
  EXPECT_EQ(mismatch.failure.message, "expected=3 actual=" + std::to_string(content_.size()));

  // An earlier, good destination survives a failed copy over it.
  ASSERT_TRUE(AtomicFileOps::copyFileVerified(source_, destination(), content_.size(), sha_, {}).ok);
  writeFileBytes(source_, bytesOf("changed source"));
  EXPECT_FALSE(AtomicFileOps::copyFileVerified(source_, destination(), content_.size(), sha_, {}).ok);
  EXPECT_EQ(readFileBytes(destination()), content_);
}

TEST_F(VerifiedCopyTest, ReadOpenAndPublishFailures) {
  {
    const ScopedFault readFails(Call::Read, 1, EIO);
    const auto copied = AtomicFileOps::copyFileVerified(source_, destination(), content_.size(), sha_, {});
    EXPECT_EQ(copied.failure.code, "read_failed");
    EXPECT_EQ(copied.failure.first_path, source_);
    EXPECT_EQ(copied.failure.value, EIO);
    expectNothingAtTheDestination();
  }
  {
    const auto copied = AtomicFileOps::copyFileVerified(dir_ / "missing", destination(), 1, sha_, {});
    EXPECT_EQ(copied.failure.code, "open_source_failed");
    EXPECT_EQ(copied.failure.value, ENOENT);
  }
  {
    const ScopedFault renameFails(Call::Rename, 1, EIO);
    const auto copied = AtomicFileOps::copyFileVerified(source_, destination(), content_.size(), sha_, {});
    EXPECT_EQ(copied.failure.code, "rename_failed");
    expectNothingAtTheDestination();
  }
  {
    const ScopedFault writeFails(Call::Write, 1, ENOSPC);
    EXPECT_THROW(AtomicFileOps::copyFileVerified(source_, destination(), content_.size(), sha_, {}),
                 store::ProjectIoError);
    expectNothingAtTheDestination();
  }
}

TEST_F(AtomicFileOpsTest, MoveAndRemove) {
  writeFileBytes(dir_ / "a", bytesOf("a"));
  const auto moved = AtomicFileOps::moveFileDurably(dir_ / "a", dir_ / "new" / "b", {});
  EXPECT_TRUE(moved.ok);
  EXPECT_EQ(readFileBytes(dir_ / "new" / "b"), bytesOf("a"));

  const auto missing = AtomicFileOps::moveFileDurably(dir_ / "a", dir_ / "c", {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.failure.code, "rename_failed");
  EXPECT_EQ(missing.failure.second_path, dir_ / "c");
  EXPECT_EQ(missing.failure.value, ENOENT);

  EXPECT_TRUE(AtomicFileOps::remove(dir_ / "new" / "b"));
  EXPECT_FALSE(AtomicFileOps::remove(dir_ / "new" / "b"));
  EXPECT_EQ(lastFileIoError().code, "remove_failed");
  EXPECT_EQ(errorCodeOf(lastFileIoError()), std::error_code(ENOENT, std::generic_category()));
}

// The real thing: a 1 MiB durable write into a 256 KiB tmpfs, mounted for a forked child alone (in a
// user and mount namespace of its own, so this runs without root too).
TEST(DurableWriteOnFullTmpfsTest, FailsWithInsufficientDiskSpaceAndLeavesNoTemporary) {
  const ScopedTempDir dir;
  const PrivateTmpfsRun run = runOnPrivateTmpfs(dir.path(), "256k", [&](int report) {
    std::string text = "the write into a full tmpfs succeeded";
    try {
      AtomicFileOps::writeFileDurably(dir / "big.bin", std::vector<std::uint8_t>(1 << 20, 0x5A), {});
    } catch (const store::ProjectIoError& thrown) {
      text = thrown.what();
    }
    text += std::filesystem::is_empty(dir.path()) ? "\nempty" : "\nleft behind";
    return ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  if (!run.ran) {
    GTEST_SKIP() << run.reason;
  }
  ASSERT_EQ(run.exit_status, 0) << run.report;
  EXPECT_EQ(run.report.rfind("insufficient_disk_space:operation=write_or_sync_durable_asset ", 0), 0U) << run.report;
  EXPECT_EQ(run.report.substr(run.report.rfind('\n') + 1), "empty") << "a temporary file was left behind";
  // Nothing reached the real directory below the mount.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace halvestra::fs

#include "project/project_fs/asset_write_journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/core/rassert.h"
#include "base/testing/failure_text.h"
#include "base/testing/temp_dir.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/native_file_io.h"
#include "project/project_fs/sha256_utils.h"
#include "project/project_store/project_io_error.h"

namespace halvestra::fs {
namespace {

using base::rassert::RuntimeAssertError;
using halvestra::testing::readFileBytes;
using halvestra::testing::ScopedTempDir;
using halvestra::testing::thrownText;
using halvestra::testing::writeFileBytes;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class AssetWriteJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(assets_); }

  std::filesystem::path asset(const std::string& name) const { return assets_ / name; }
  AtomicFileOps::WrittenFile write(const std::string& name, const std::string& text) {
    return AtomicFileOps::writeFileDurably(asset(name), bytesOf(text), {});
  }

  ScopedTempDir dir_;
  std::filesystem::path assets_ = dir_ / "assets";
};

TEST_F(AssetWriteJournalTest, ConstructionInvariants) {
  EXPECT_THROW(AssetWriteJournal({}), RuntimeAssertError);
  EXPECT_THROW(AssetWriteJournal({assets_, ""}), RuntimeAssertError);
  {
    const AssetWriteJournal first({assets_});
    EXPECT_TRUE(first.isActiveOnCurrentThread());
    try {
      const AssetWriteJournal second({assets_});
      ADD_FAILURE() << "two journals on one thread";
    } catch (const RuntimeAssertError& error) {
      EXPECT_EQ(error.condition(), "active_ == nullptr && !assetRoots.empty()");
    }
  }
  auto receipt = std::make_shared<AssetPublicationReceipt>();
  { const AssetWriteJournal claims({assets_}, {}, {}, receipt); }
  EXPECT_THROW(AssetWriteJournal({assets_}, {}, {}, receipt), RuntimeAssertError);
}

TEST_F(AssetWriteJournalTest, ContainsOnlyPathsStrictlyInsideARoot) {
  const AssetWriteJournal journal({assets_ / "a", assets_ / "b/"});
  EXPECT_TRUE(journal.contains(assets_ / "a" / "x.bin"));
  EXPECT_TRUE(journal.contains(assets_ / "b" / "deeper" / "x.bin"));
  EXPECT_TRUE(journal.contains(assets_ / "a" / ".." / "b" / "x.bin"));
  EXPECT_FALSE(journal.contains(assets_ / "a"));
  EXPECT_FALSE(journal.contains(assets_ / "ab" / "x.bin"));
  EXPECT_FALSE(journal.contains(dir_ / "x.bin"));
}

TEST_F(AssetWriteJournalTest, HooksDoNothingWithoutAnActiveJournal) {
  writeFileBytes(asset("existing"), bytesOf("x"));
  EXPECT_NO_THROW(requireNewTaskAssetPath(asset("existing")));
  EXPECT_NO_THROW(beforeWrite(asset("existing"), asset("existing.tmp"), bytesOf("other")));
  EXPECT_FALSE(isInActiveTaskRoots(asset("existing")));
  EXPECT_TRUE(write("existing", "other").failure.code.empty());
}

TEST_F(AssetWriteJournalTest, ExistingAssetsAcceptOnlyIdenticalBytes) {
  writeFileBytes(asset("same.bin"), bytesOf("content"));
  writeFileBytes(asset("other.bin"), bytesOf("content"));
  std::filesystem::create_directories(asset("directory.bin"));
  {
    const AssetWriteJournal journal({assets_});
    EXPECT_EQ(write("same.bin", "content").path, asset("same.bin"));
    const std::string conflict = "immutable asset conflict: path_percent_encoded=";
    EXPECT_EQ(thrownText<std::runtime_error>([&] { write("other.bin", "contenT"); }),
              conflict + store::percentEncodePath(asset("other.bin")));
    EXPECT_EQ(thrownText<std::runtime_error>([&] { write("other.bin", "content!"); }),
              conflict + store::percentEncodePath(asset("other.bin")));
    EXPECT_EQ(thrownText<std::runtime_error>([&] { write("directory.bin", "x"); }),
              conflict + store::percentEncodePath(asset("directory.bin")));
    EXPECT_EQ(
        thrownText<std::runtime_error>([&] { requireNewTaskAssetPath(asset("directory.bin")); }),
        "new task asset already exists: path_percent_encoded=" + store::percentEncodePath(asset("directory.bin")));
  }
  // The files that existed before the task are not the journal's to delete.
  EXPECT_EQ(readFileBytes(asset("same.bin")), bytesOf("content"));
  EXPECT_EQ(readFileBytes(asset("other.bin")), bytesOf("content"));
}

TEST_F(AssetWriteJournalTest, ATaskReusesOnlyItsOwnTemporary) {
  writeFileBytes(asset("foreign_tmp.bin.tmp"), bytesOf("left by another task"));
  const AssetWriteJournal journal({assets_});
  EXPECT_EQ(thrownText<std::runtime_error>([&] { write("foreign.bin", "x"); }),
            "task asset temporary path already exists: path_percent_encoded=" +
                store::percentEncodePath(asset("foreign_tmp.bin.tmp")));

  // The first attempt's rename fails and leaves the temporary; the retried attempt accepts it.
  const native::ScopedFault renameOnce(native::Call::Rename, 1, EIO);
  const FileIoRetryPolicy retry{[](const FileIoFailure&) { return FileIoRetryDecision::Retry; }, 3};
  const auto written = AtomicFileOps::writeFileDurably(asset("own.bin"), bytesOf("mine"), retry);
  EXPECT_EQ(written.path, asset("own.bin"));
  EXPECT_EQ(renameOnce.failures(), 1);
}

TEST_F(AssetWriteJournalTest, UncommittedJournalRemovesItsFilesNewestFirst) {
  writeFileBytes(asset("before.bin"), bytesOf("kept"));
  std::vector<std::filesystem::path> failedPaths;
  std::uint64_t removed = 99;
  std::uint64_t failed = 99;
  std::vector<std::filesystem::path> created;
  {
    AssetWriteJournal journal(
        {assets_}, [&](const std::filesystem::path& path, const std::error_code&) { failedPaths.push_back(path); },
        [&](std::uint64_t r, std::uint64_t f, double seconds) {
          removed = r;
          failed = f;
          EXPECT_GE(seconds, 0.0);
        });
    ASSERT_TRUE(write("one.bin", "1").failure.code.empty());
    ASSERT_TRUE(write("two.bin", "2").failure.code.empty());
    requireNewTaskAssetPath(asset("dir_a"));
    requireNewTaskAssetPath(asset("dir_b"));
    requireNewTaskAssetPath(asset("gone.bin"));
    // Non-empty directories cannot be removed, which shows the order in which the journal tries.
    for (const char* name : {"dir_a", "dir_b"}) {
      std::filesystem::create_directories(asset(name) / "inner");
    }
    EXPECT_EQ(write("before.bin", "kept").path, asset("before.bin"));
    created = journal.createdPaths();
  }
  // Each durable write recorded its target and its temporary; before.bin existed, only its temporary is.
  EXPECT_EQ(created.size(), 8U);
  EXPECT_EQ(failedPaths, (std::vector<std::filesystem::path>{asset("dir_b"), asset("dir_a")}));
  EXPECT_EQ(removed, 2U);  // one.bin and two.bin; the temporaries were renamed and gone.bin never existed
  EXPECT_EQ(failed, 2U);
  EXPECT_FALSE(std::filesystem::exists(asset("one.bin")));
  EXPECT_FALSE(std::filesystem::exists(asset("two.bin")));
  EXPECT_EQ(readFileBytes(asset("before.bin")), bytesOf("kept"));
}

TEST_F(AssetWriteJournalTest, CommitKeepsTheFilesAndPublishesThem) {
  auto receipt = std::make_shared<AssetPublicationReceipt>();
  {
    AssetWriteJournal journal({assets_}, {}, {}, receipt);
    ASSERT_TRUE(write("one.bin", "1").failure.code.empty());
    journal.preparePublication(asset("root.xml"), bytesOf("<root/>"));
    journal.commit();
    journal.commit();
    EXPECT_FALSE(journal.isActiveOnCurrentThread());
    EXPECT_THROW(journal.preparePublication(asset("x"), {}), RuntimeAssertError);
    std::string reason;
    EXPECT_FALSE(journal.verifyFinalWrite(asset("one.bin"), "", 0, true, &reason));
    EXPECT_EQ(reason, "inactive_journal_or_path_outside_task_roots");
  }
  EXPECT_TRUE(std::filesystem::exists(asset("one.bin")));
  EXPECT_TRUE(receipt->published.load());
  EXPECT_EQ(receipt->created_paths.size(), 2U);
  ASSERT_EQ(receipt->prepared_publications.size(), 1U);
  EXPECT_EQ(receipt->prepared_publications[0].first, asset("root.xml"));
  EXPECT_EQ(receipt->prepared_publications[0].second, Sha256::hash(bytesOf("<root/>")));
}

TEST_F(AssetWriteJournalTest, VerifiesFinalWritesAgainstTheirReceipts) {
  const AssetWriteJournal journal({assets_});
  const auto written = write("pack.bin", "packed bytes");
  const std::string sha = written.sha256;
  std::string reason = "unset";
  const auto verify = [&](const std::string& name, const std::string& expectedSha, std::uint64_t size, bool recheck) {
    return journal.verifyFinalWrite(asset(name), expectedSha, size, recheck, &reason);
  };
  EXPECT_TRUE(verify("pack.bin", sha, 12, false));
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(verify("pack.bin", "", 0, true));

  struct Case {
    std::string name;
    std::string sha;
    std::uint64_t size;
    const char* reason;
  };
  writeFileBytes(asset("unwritten.bin"), bytesOf("x"));
  const std::vector<Case> cases = {
      {"unwritten.bin", "", 0, "missing_final_write_receipt"},
      {"pack.bin", Sha256::hash(bytesOf("other")), 0, "receipt_sha_mismatch"},
      {"pack.bin", "", 13, "receipt_size_mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(verify(c.name, c.sha, c.size, false)) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_FALSE(journal.verifyFinalWrite(dir_ / "elsewhere.bin", "", 0, false, &reason));
  EXPECT_EQ(reason, "inactive_journal_or_path_outside_task_roots");

  // Same bytes, touched time: verified by a full read, with one provenance line.
  const auto time = std::filesystem::last_write_time(asset("pack.bin"));
  std::filesystem::last_write_time(asset("pack.bin"), time + std::chrono::seconds(5));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(verify("pack.bin", sha, 12, false));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("stage=asset_final_write_provenance path_percent_encoded=" +
                          store::percentEncodePath(asset("pack.bin")) +
                          " mtime_delta_ns=5000000000 policy=full_sha256_fallback_on_mtime_drift hash_verified=1"
                          " bytes=12 elapsed_seconds=",
                      0),
            0U)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // Other bytes of the same size behind the original time pass only without a complete recheck.
  writeFileBytes(asset("pack.bin"), bytesOf("PACKED BYTES"));
  std::filesystem::last_write_time(asset("pack.bin"), time);
  EXPECT_TRUE(verify("pack.bin", sha, 12, false));
  EXPECT_FALSE(verify("pack.bin", sha, 12, true));
  EXPECT_EQ(reason, "complete_recheck_sha_changed");

  writeFileBytes(asset("pack.bin"), bytesOf("longer bytes!"));
  EXPECT_FALSE(verify("pack.bin", sha, 12, false));
  EXPECT_EQ(reason, "on_disk_size_changed");
  std::filesystem::remove(asset("pack.bin"));
  EXPECT_FALSE(verify("pack.bin", sha, 12, false));
  EXPECT_EQ(reason, "missing_file_or_non_regular_final_write");
}

TEST_F(AssetWriteJournalTest, TemporaryOutsideTheRootsIsAnInvariant) {
  const AssetWriteJournal journal({assets_});
  try {
    beforeWrite(asset("a.bin"), dir_ / "a.tmp", bytesOf("x"));
    ADD_FAILURE() << "a temporary outside the roots was accepted";
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "journal->contains(temporaryPath)");
  }
}

}  // namespace
}  // namespace halvestra::fs

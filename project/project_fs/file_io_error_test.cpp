#include "project/project_fs/file_io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace halvestra::fs {
namespace {

TEST(FileIoErrorTest, DescriptionListsTheSetFieldsInOrder) {
  FileIoError record = fileIoErrorFromCode("rename_failed", "/a b/src.tmp", std::error_code(5, std::system_category()));
  record.second_path = "/a b/dst";
  EXPECT_EQ(describeFileIoFailure(record),
            "rename_failed path1_percent_encoded=%2Fa%20b%2Fsrc.tmp path2_percent_encoded=%2Fa%20b%2Fdst "
            "error_code=5 category=system msg=" +
                std::error_code(5, std::system_category()).message());

  const FileIoError bare = fileIoErrorFromMessage("size_mismatch", "/x", "");
  EXPECT_EQ(describeFileIoFailure(bare), "size_mismatch path1_percent_encoded=%2Fx");
  EXPECT_EQ(errorCodeOf(bare), std::error_code(5, std::generic_category()));

  const FileIoError cleared;
  EXPECT_EQ(describeFileIoFailure(cleared), "");
  EXPECT_EQ(errorCodeOf(cleared), std::error_code(0, std::system_category()));
}

TEST(FileIoErrorTest, ErrnoRecordsTakeTheRuntimeText) {
  const FileIoError record = fileIoErrorFromErrno("open_tmp_failed", "/f", ENOSPC);
  EXPECT_EQ(record.value, ENOSPC);
  EXPECT_EQ(record.category, &std::generic_category());
  EXPECT_EQ(record.message, std::strerror(ENOSPC));
  EXPECT_EQ(errorCodeOf(record), std::error_code(ENOSPC, std::generic_category()));
  errno = EACCES;
  EXPECT_EQ(fileIoErrorFromErrno("x", "/f", 0).value, EACCES);

  const FileIoFailure failure = fileIoFailureFrom(record, "write_durable", "/t", "/d", 7, 9);
  EXPECT_EQ(failure.path, "/t");
  EXPECT_EQ(failure.destination, "/d");
  EXPECT_EQ(failure.operation, "write_durable");
  EXPECT_EQ(failure.runtime_errno, ENOSPC);
  EXPECT_EQ(failure.error_code, std::error_code(ENOSPC, std::generic_category()));
  EXPECT_EQ(failure.message, record.message);
  EXPECT_EQ(failure.bytes_transferred, 7U);
  EXPECT_EQ(failure.bytes_expected, 9U);
}

TEST(FileIoErrorTest, RetryAsksAtMostMaxRetriesTimes) {
  int asked = 0;
  FileIoRetryPolicy policy{[&](const FileIoFailure&) {
                             ++asked;
                             return FileIoRetryDecision::Retry;
                           },
                           3};
  int attempts = 0;
  for (std::int32_t attempt = 0;; ++attempt) {
    ++attempts;
    if (!shouldRetry(policy, attempt, FileIoFailure{})) {
      break;
    }
  }
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(shouldRetry(FileIoRetryPolicy{}, 0, FileIoFailure{}));
  policy.callback = [](const FileIoFailure&) { return FileIoRetryDecision::Abort; };
  EXPECT_FALSE(shouldRetry(policy, 0, FileIoFailure{}));
}

TEST(FileIoErrorTest, LastFailureIsPerThread) {
  lastFileIoError() = fileIoErrorFromMessage("here", "/p", "m");
  std::string seen = "<unset>";
  std::thread([&] { seen = lastFileIoError().code; }).join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(lastFileIoError().code, "here");
  lastFileIoError().clear();
  EXPECT_TRUE(lastFileIoError().code.empty());
}

}  // namespace
}  // namespace halvestra::fs

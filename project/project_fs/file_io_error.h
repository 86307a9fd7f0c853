#pragma once

// The vocabulary of the durable file operations: the failure record kept per thread as the last file
// failure, its one-line description, the retry question put to a caller-supplied hook and the policy
// that carries the hook, and the path forms handed to native calls and used for comparisons.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvestra::fs {

// Which step failed on which paths with which error. A cleared record has empty texts and paths,
// value 0 and the generic category.
struct FileIoError {
  std::string code;                   // the failed step, for example "rename_failed"; empty: no failure
  std::filesystem::path first_path;   // the file or directory the step acted on
  std::filesystem::path second_path;  // the destination of a rename; otherwise empty
  std::int32_t value = 0;             // error value; 0 when the step failed without one
  std::string message;                // text describing the error
  const std::error_category* category = &std::generic_category();  // where value is meaningful

  void clear() { *this = FileIoError{}; }
};

// What the retry hook is told about a failed step.
struct FileIoFailure {
  std::filesystem::path path;                             // what the failed operation is about
  std::filesystem::path destination;                      // the second path of a move; otherwise empty
  std::string operation;                                  // the operation name, for example "write_durable"
  std::int32_t runtime_errno = 0;                         // runtime error number, 0 when none
  std::error_code error_code{0, std::system_category()};  // value and category; 0 when none
  std::string message;                                    // may be empty
  std::uint64_t bytes_transferred = 0;                    // bytes moved before the failure
  std::uint64_t bytes_expected = 0;                       // 0: the failure carries no transfer figures
};

enum class FileIoRetryDecision : std::int32_t {
  Retry = 0,  // repeat the failed operation from its first step
  Abort = 1,  // give up
};

// Handed by value to every operation that can retry. With an empty callback a failing step gives up at
// once; otherwise the callback is asked at most max_retries times.
struct FileIoRetryPolicy {
  std::function<FileIoRetryDecision(const FileIoFailure&)> callback;  // may be empty
  std::int32_t max_retries = 3;                                       // retries after the first attempt
};

// The calling thread's last file failure.
FileIoError& lastFileIoError();

// Records. A runtime error number of 0 stands for the thread's current errno; its message comes from the
// runtime's error text ("unknown error" when there is none).
FileIoError fileIoErrorFromErrno(std::string_view code, const std::filesystem::path& path, int errorNumber);
FileIoError fileIoErrorFromCode(std::string_view code, const std::filesystem::path& path, std::error_code error);
FileIoError fileIoErrorFromMessage(std::string_view code, const std::filesystem::path& path, std::string message);

// The error code of a record: (value, category) when the value is set; (5, generic) for a failure
// without a value; (0, system) for a cleared record.
std::error_code errorCodeOf(const FileIoError& record);

// The retry question about a record.
FileIoFailure fileIoFailureFrom(const FileIoError& record, std::string_view operation,
                                const std::filesystem::path& path, const std::filesystem::path& destination = {},
                                std::uint64_t bytesTransferred = 0, std::uint64_t bytesExpected = 0);

// Asks the policy's callback about a failure of attempt `attempt` (counted from 0). False, without
// asking, when there is no callback or the retries are used up; otherwise true for Retry.
bool shouldRetry(const FileIoRetryPolicy& policy, std::int32_t attempt, const FileIoFailure& failure);

// One line: the code, " path1_percent_encoded=", " path2_percent_encoded=", " error_code=" with
// " category=", and " msg=", each part only when its field is set. Empty for a cleared record.
std::string describeFileIoFailure(const FileIoError& record);

// The form of a path handed to native file calls. Platforms without long-path prefixes use the path
// as given.
std::filesystem::path toNativeLongPath(const std::filesystem::path& path, bool force);

// The form used to compare paths: the weakly canonical path. Throws std::filesystem::filesystem_error
// when it cannot be formed.
std::filesystem::path weaklyCanonicalPathWithoutLongPrefix(const std::filesystem::path& path);

}  // namespace halvestra::fs

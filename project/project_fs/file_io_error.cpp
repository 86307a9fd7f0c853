#include "project/project_fs/file_io_error.h"

#include <cerrno>
#include <cstring>

#include "project/project_store/project_io_error.h"

namespace halvestra::fs {

namespace {

// The runtime's text for an error number, read into a 256-byte buffer.
std::string runtimeErrorText(int errorNumber) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling the buffer; the XSI one returns 0.
  const auto result = ::strerror_r(errorNumber, buffer, sizeof(buffer));
  if constexpr (std::is_same_v<decltype(result), const int>) {
    return result == 0 ? std::string(buffer) : std::string("unknown error");
  } else {
    return result != nullptr ? std::string(result) : std::string("unknown error");
  }
}

}  // namespace

FileIoError& lastFileIoError() {
  thread_local FileIoError record;
  return record;
}

FileIoError fileIoErrorFromErrno(std::string_view code, const std::filesystem::path& path, int errorNumber) {
  const int number = errorNumber != 0 ? errorNumber : errno;
  FileIoError record;
  record.code = code;
  record.first_path = path;
  record.value = number;
  record.message = runtimeErrorText(number);
  record.category = &std::generic_category();
  return record;
}

FileIoError fileIoErrorFromCode(std::string_view code, const std::filesystem::path& path, std::error_code error) {
  FileIoError record;
  record.code = code;
  record.first_path = path;
  record.value = error.value();
  record.message = error.message();
  record.category = &error.category();
  return record;
}

FileIoError fileIoErrorFromMessage(std::string_view code, const std::filesystem::path& path, std::string message) {
  FileIoError record;
  record.code = code;
  record.first_path = path;
  record.message = std::move(message);
  return record;
}

std::error_code errorCodeOf(const FileIoError& record) {
  if (record.value != 0) {
    return {record.value, *record.category};
  }
  if (!record.code.empty()) {
    return {5, std::generic_category()};
  }
  return {0, std::system_category()};
}

FileIoFailure fileIoFailureFrom(const FileIoError& record, std::string_view operation,
                                const std::filesystem::path& path, const std::filesystem::path& destination,
                                std::uint64_t bytesTransferred, std::uint64_t bytesExpected) {
  FileIoFailure failure;
  failure.path = path;
  failure.destination = destination;
  failure.operation = operation;
  failure.runtime_errno = record.value;
  failure.error_code = errorCodeOf(record);
  failure.message = record.message;
  failure.bytes_transferred = bytesTransferred;
  failure.bytes_expected = bytesExpected;
  return failure;
}

bool shouldRetry(const FileIoRetryPolicy& policy, std::int32_t attempt, const FileIoFailure& failure) {
  if (!policy.callback || attempt >= policy.max_retries) {
    return false;
  }
  return policy.callback(failure) == FileIoRetryDecision::Retry;
}

std::string describeFileIoFailure(const FileIoError& record) {
  std::string text = record.code;
  if (!record.first_path.empty()) {
    text += " path1_percent_encoded=" + store::percentEncodePath(record.first_path);
  }
  if (!record.second_path.empty()) {
    text += " path2_percent_encoded=" + store::percentEncodePath(record.second_path);
  }
  if (record.value != 0) {
    text += " error_code=" + std::to_string(record.value);
    text += " category=";
    text += record.category->name();
  }
  if (!record.message.empty()) {
    text += " msg=" + record.message;
  }
  return text;
}

std::filesystem::path toNativeLongPath(const std::filesystem::path& path, bool /*force*/) { return path; }

std::filesystem::path weaklyCanonicalPathWithoutLongPrefix(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(toNativeLongPath(path, false));
}

}  // namespace halvestra::fs

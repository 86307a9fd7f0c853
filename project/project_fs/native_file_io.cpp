#include "project/project_fs/native_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/core/rassert.h"

namespace halvestra::fs::native {

namespace {

struct FaultPlan {
  bool active = false;
  int nth = 0;
  int errorNumber = 0;
  int count = 0;
  int calls = 0;
  int failures = 0;
};

std::array<FaultPlan, static_cast<std::size_t>(Call::kCount)>& plans() {
  thread_local std::array<FaultPlan, static_cast<std::size_t>(Call::kCount)> table;
  return table;
}

FaultPlan& planOf(Call call) { return plans()[static_cast<std::size_t>(call)]; }

// Counts the call; true (with errno set) when this call is to fail.
bool injectFault(Call call) {
  FaultPlan& plan = planOf(call);
  if (!plan.active) {
    return false;
  }
  ++plan.calls;
  if (plan.calls < plan.nth || (plan.count != 0 && plan.failures >= plan.count)) {
    return false;
  }
  ++plan.failures;
  errno = plan.errorNumber;
  return true;
}

}  // namespace

int openFile(const std::filesystem::path& path, int flags, mode_t mode) {
  if (injectFault(Call::Open)) {
    return -1;
  }
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int openDirectory(const std::filesystem::path& path) {
  if (injectFault(Call::OpenDirectory)) {
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ssize_t read(int fd, void* buffer, std::size_t size) {
  if (injectFault(Call::Read)) {
    return planOf(Call::Read).errorNumber == 0 ? 0 : -1;
  }
  return ::read(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, std::size_t size) {
  if (injectFault(Call::Write)) {
    return planOf(Call::Write).errorNumber == 0 ? 0 : -1;
  }
  return ::write(fd, buffer, size);
}

int fsync(int fd) {
  if (injectFault(Call::Fsync)) {
    return -1;
  }
  return ::fsync(fd);
}

int fstat(int fd, struct stat* status) {
  if (injectFault(Call::Fstat)) {
    return -1;
  }
  return ::fstat(fd, status);
}

int close(int fd) {
  if (injectFault(Call::Close)) {
    const int injected = errno;
    ::close(fd);
    errno = injected;
    return -1;
  }
  return ::close(fd);
}

int rename(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (injectFault(Call::Rename)) {
    return -1;
  }
  return ::rename(source.c_str(), destination.c_str());
}

int renameNoReplace(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (injectFault(Call::RenameNoReplace)) {
    return -1;
  }
  return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
}

ScopedFault::ScopedFault(Call call, int nth, int errorNumber, int count) : call_(call) {
  FaultPlan& plan = planOf(call);
  RASSERT((!plan.active && nth >= 1 && count >= 0), 0xb955ef03b275ac74ULL,
          "one fault per call kind, from the first call on");
  plan = FaultPlan{true, nth, errorNumber, count, 0, 0};
}

ScopedFault::~ScopedFault() { planOf(call_) = FaultPlan{}; }

int ScopedFault::calls() const { return planOf(call_).calls; }

int ScopedFault::failures() const { return planOf(call_).failures; }

}  // namespace halvestra::fs::native

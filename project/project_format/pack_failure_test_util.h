#pragma once

// A close() that fails for one file, so that the pack tests can see a writer's handling of a failed
// close.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/core/rassert.h"

namespace halvestra::format::test {

// The descriptor this process holds open on `path`, or -1.
inline int openDescriptorOf(const std::filesystem::path& path) {
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == wanted) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// From now on close() of descriptor `fd` fails with EIO in this process (and leaves it open). Meant
// for a forked child such as an EXPECT_EXIT body: the filter cannot be removed again.
inline bool failCloseOf(int fd) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return fd >= 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs a Writer on `path` in a forked child: `prepare` brings it to the point before finish(), then
// close() of the file is made to fail. Expects finish() to raise "!impl_->stream.fail()" and the file
// to be gone once the writer is destroyed.
template <class Writer, class Prepare>
void expectFailedCloseFailsTheWrite(const std::filesystem::path& path, Prepare prepare) {
  const auto run = [&] {
    bool raised = false;
    {
      Writer writer(path);
      prepare(writer);
      if (!failCloseOf(openDescriptorOf(path))) {
        std::fprintf(stderr, "seccomp unavailable\n");
        std::_Exit(2);
      }
      try {
        writer.finish();
      } catch (const base::rassert::RuntimeAssertError& error) {
        raised = error.condition() == "!impl_->stream.fail()";
      }
    }
    const bool exists = std::filesystem::exists(path);
    std::fprintf(stderr, "raised=%d exists=%d\n", raised ? 1 : 0, exists ? 1 : 0);
    std::_Exit(raised && !exists ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "raised=1 exists=0");
}

}  // namespace halvestra::format::test

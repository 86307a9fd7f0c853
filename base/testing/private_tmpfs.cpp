#include "base/testing/private_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

namespace halvestra::testing {

namespace {

// Exit statuses of a child that could not set up the file system.
constexpr int kNoNamespace = 121;
constexpr int kMountRefused = 122;

bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// A user namespace in which the caller is root (its user and group mapped to 0), with a mount namespace
// owned by it; else a mount namespace alone. The calling process must have a single thread.
bool enterPrivateMountNamespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  // Mounts made from here on stay in this namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

PrivateTmpfsRun runOnPrivateTmpfs(const std::filesystem::path& directory, const std::string& size,
                                  const std::function<int(int report)>& body) {
  PrivateTmpfsRun run;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    run.reason = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    run.reason = std::string("fork: ") + std::strerror(errno);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    return run;
  }
  if (child == 0) {
    ::close(pipeEnds[0]);
    if (!enterPrivateMountNamespace()) {
      ::_exit(kNoNamespace);
    }
    const std::string options = "size=" + size;
    if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(kMountRefused);
    }
    int status = 1;
    try {
      status = body(pipeEnds[1]);
    } catch (const std::exception& error) {
      const std::string text = std::string("\nuncaught exception: ") + error.what();
      (void)!::write(pipeEnds[1], text.data(), text.size());
    } catch (...) {
      (void)!::write(pipeEnds[1], "\nuncaught exception", 19);
    }
    ::_exit(status);
  }
  ::close(pipeEnds[1]);
  char buffer[4096];
  for (ssize_t got = 0; (got = ::read(pipeEnds[0], buffer, sizeof(buffer))) != 0;) {
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    run.report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    run.reason = "no private mount namespace here (neither a user and mount namespace nor, as root, a mount "
                 "namespace alone)";
    return run;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kMountRefused) {
    run.reason = "tmpfs mount refused inside the private namespace";
    return run;
  }
  run.ran = true;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace halvestra::testing

#include "service/agent_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::service {

const ErrorId ErrAnotherAgent{"another agent is running"};

namespace {

Error SystemError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

std::string ReadPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

Error TakeAgentLock() {
  const std::string folder = utils::GetDataFolder();
  if (!utils::IsDirExist(folder)) {
    if (Error err = utils::Mkdir(folder, 0755)) return Errorf("create data folder failed: %v", err);
  }
  const std::string path = utils::GetDataFolder(kAgentLockFile);
  // Never closed: the lock lasts as long as the process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SystemError("open", path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return SystemError("lock", path, err);
    }
    // The holder writes its id right after taking the lock: a look between
    // the two finds the file empty for a moment.
    std::string pid = ReadPid(fd);
    for (int i = 0; i < 50 && pid.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = ReadPid(fd);
    }
    ::close(fd);
    return Error::Named(ErrAnotherAgent,
                        "another agent is running on " + folder + " (pid " + (pid.empty() ? "unknown" : pid) + ")");
  }
  // The id only tells a second agent whom it met; the lock is held whether
  // or not it could be written (a full disk, say).
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return {};
}

}  // namespace orvxia::service

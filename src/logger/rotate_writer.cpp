/*
 * Appends log lines to one file, opened at the first write and kept open between writes. Write
 * holds the lock throughout and goes in a fixed order: open if needed, measure, rotate if too
 * large, append. OpenLocked relies on that lock being held already.
 */
#include "logger/rotate_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvxia::logger {
namespace {
Error Errno(const char* op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}
}  // namespace

RotateLogWriter::~RotateLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error RotateLogWriter::OpenLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Error err = Errno("open", path_);
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return err;
  }
  (void)::fchmod(fd_, 0600);  // a log an older version made keeps no wider mode
  return {};
}

Error RotateLogWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(lock_);
  if (fd_ < 0) {
    if (Error err = OpenLocked()) return err;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    Error err = Errno("stat", path_);
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return err;
  }
  // Measured before the append: a file of exactly 1048576 bytes still takes one more line.
  if (st.st_size > SINGLE_LOG_SIZE) {
    const int fd = fd_;
    // Forgotten before the close, so that after a failed close the next Write reopens the path and
    // the destructor closes nothing twice.
    fd_ = -1;
    if (::close(fd) != 0) {
      Error err = Errno("close", path_);
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return err;
    }
    ::unlink((path_ + "_" + std::to_string(KEEP_LOG_NUM)).c_str());
    // Highest number first, 15 to 16 down to 1 to 2: the other way round, each rename would
    // overwrite the next copy.
    for (int i = KEEP_LOG_NUM - 1; i >= 1; --i) {
      ::rename((path_ + "_" + std::to_string(i)).c_str(), (path_ + "_" + std::to_string(i + 1)).c_str());
    }
    ::rename(path_.c_str(), (path_ + "_1").c_str());
    if (Error err = OpenLocked()) return err;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path_);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvxia::logger

/*
 * Wraps system file and process calls so that a failure can come back as an Error with the
 * operation, the path and the system's text. WriteFile fills a temporary file and renames it into
 * place; RemoveLeftoverTempFiles finds what an interrupted write left, by a pattern that must
 * match the same suffix. ExecuteCMD and RunProgram share SpawnAndRead, which collects a child's
 * output through a pipe, and SplitLines, which cuts it up.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "utils/log.h"
#include "utils/paths.h"

extern char** environ;

namespace orvxia::utils {

logger::Logger& log = logger::New("lib_utils");

// The error number is an argument so that a caller can save errno before a cleanup call changes
// it. An empty path is left out together with its space, so a failed pipe reads "pipe: <text>".
Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

Error Mkdir(const std::string& path, mode_t mode) {
  std::error_code ec;
  // Create each missing component with the mode, as "mkdir -p" does.
  std::filesystem::path p(path);
  std::filesystem::path partial;
  // For "/a/b" the components are "/", "a" and "b", so partial becomes "/", "/a" and "/a/b" in
  // turn.
  for (const auto& part : p) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Errorf("mkdir failed: %v", ErrnoError("mkdir", partial.string(), errno));
    }
  }
  // mkdir also gives EEXIST when a plain file has that name, so the result must still be checked
  // to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir failed: %v", ErrnoError("mkdir", path, ENOTDIR));
  }
  // mkdir applies the umask and leaves the mode of an existing folder alone. This sets the exact
  // mode, on the last folder only.
  if (::chmod(path.c_str(), mode) != 0) {
    return Errorf("setFilePermForCredProvider failed: %v", ErrnoError("chmod", path, errno));
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the X's inside tmp itself, so the later unlink and rename use the real name.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("Failed to open file '%v' (%w)", path, ErrnoError("open", path, errno));
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // mkostemp creates the file with mode 0600. fchmod ignores the umask and runs before the file
  // appears under its final name.
  if (::fchmod(fd, mode) != 0) return fail(Errorf("chmod failed: %v", ErrnoError("chmod", path, errno)));
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("Failed to write file '%v' (%w)", path, ErrnoError("write", path, errno)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", path, errno));
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("Failed to rename file '%v' (%w)", path, ErrnoError("rename", path, err));
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error DeleteDataFolderFile(std::string_view name) {
  // With an empty name GetDataFolder returns the data folder itself, which remove would then try
  // to delete.
  if (name.empty()) return Error("file name is required");
  const std::string path = GetDataFolder(name);
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and is itself removed.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (::remove(path.c_str()) != 0) {
    return Errorf("remove file(%s) failed: %v", path, ErrnoError("remove", path, errno));
  }
  return {};
}

void CloseInheritedDescriptors(posix_spawn_file_actions_t* actions) {
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

namespace {

// The text after the last newline is an element too: "a\nb\n" gives "a", "b" and "", and empty
// output gives one empty string.
std::vector<std::string> SplitLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    const size_t nl = output.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(output.substr(pos));
      break;
    }
    lines.push_back(output.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Spawns argv[0] with its output on a pipe and collects it.
Result<std::string> SpawnAndRead(const std::vector<std::string>& argv, bool quietStderr) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return ErrnoError("pipe", "", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these actions in the order they are added: the pipe must become standard output
  // before the last one closes the pipe's original descriptors.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  if (quietStderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  CloseInheritedDescriptors(&actions);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path, and it returns the error number
  // instead of setting errno.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return ErrnoError("fork/exec", argv[0], rc);
  }
  // Reading ends when the last write end is closed, which is why the parent closed its own above.
  // It comes before waitpid because a child with more output than the pipe holds would block and
  // not exit.
  std::string output;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return WIFEXITED(status) ? Error("exit status " + std::to_string(WEXITSTATUS(status)))
                             : Error("signal: " + std::string(strsignal(WTERMSIG(status))));
  }
  return output;
}

}  // namespace

Result<std::vector<std::string>> ExecuteCMD(const std::string& cmd) {
  if (cmd.empty()) return Error("cmd is null");
  auto output = SpawnAndRead({"/bin/sh", "-c", cmd}, false);
  if (!output.ok()) {
    log.Errorf("execution cmd(%s) failed: %v", cmd, output.error());
    return output.error();
  }
  return SplitLines(*output);
}

Result<std::vector<std::string>> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Error("cmd is null");
  auto output = SpawnAndRead(argv, true);
  if (!output.ok()) return output.error();
  return SplitLines(*output);
}

// The six question marks stand for the six characters mkostemp fills in, so this must change
// together with the suffix in WriteFile.
std::string TempFilePattern(const std::string& path) { return path + ".tmp-??????"; }

Result<int> RemoveLeftoverTempFiles(const std::string& folder) {
  glob_t matches{};
  const std::string pattern = TempFilePattern(JoinPath(folder, "*"));
  // GLOB_PERIOD lets the star match names that begin with a dot.
  const int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &matches);
  if (rc == GLOB_NOMATCH) {
    ::globfree(&matches);
    return 0;
  }
  if (rc != 0) {
    ::globfree(&matches);
    return Error("glob " + pattern + ": read error");
  }
  int removed = 0;
  Error err;
  // A failed unlink does not stop the sweep: the first error is kept and returned instead of the
  // count. A file that has vanished meanwhile is neither counted nor an error.
  for (size_t i = 0; i < matches.gl_pathc; ++i) {
    if (::unlink(matches.gl_pathv[i]) == 0) {
      ++removed;
    } else if (errno != ENOENT && !err) {
      err = ErrnoError("remove", matches.gl_pathv[i], errno);
    }
  }
  ::globfree(&matches);
  if (err) return err;
  return removed;
}

bool IsDirExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsFileExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return {};
}

}  // namespace orvxia::utils

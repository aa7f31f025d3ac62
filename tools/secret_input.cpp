/*
 * Gets a secret from the terminal, standard input or a file and returns it as a string or an
 * error. The terminal path shares the saved mode and the descriptor with a signal handler through
 * file-level variables, so only one prompt may run at a time. Typed and piped input lose just
 * their trailing line ends, while file content is also stripped of blanks and tabs at both ends.
 */
#include "secret_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/files.h"

namespace orvxia::tools {
namespace {

// The terminal whose echo is off, for the signal handler to restore.
volatile sig_atomic_t ttyFd = -1;
termios savedMode;

// The signal is blocked while its handler runs, so the raised one arrives on return and, with the
// default action back, ends the process.
void restoreAndReraise(int sig) {
  if (ttyFd >= 0) ::tcsetattr(ttyFd, TCSAFLUSH, &savedMode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void trimLineEnds(std::string* s) {
  while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
}

Result<std::string> readAll(int fd, const std::string& what) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::ErrnoError("read", what, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> PromptSecret(const std::string& prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error("no terminal to ask on");
  if (::tcgetattr(fd, &savedMode) != 0) {
    ::close(fd);
    return Error("no terminal to ask on");
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  termios quiet = savedMode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The newline that ends the input is still shown, so later output starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  struct sigaction act {}, oldInt{}, oldTerm{}, oldHup{};
  act.sa_handler = restoreAndReraise;
  sigemptyset(&act.sa_mask);
  // The order matters: savedMode and ttyFd are set before the handlers go in, and the handlers
  // before echo goes off, so an interrupt during typing can restore the terminal.
  ttyFd = fd;
  ::sigaction(SIGINT, &act, &oldInt);
  ::sigaction(SIGTERM, &act, &oldTerm);
  ::sigaction(SIGHUP, &act, &oldHup);
  ::tcsetattr(fd, TCSAFLUSH, &quiet);

  std::string line;
  Error err;
  while (true) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = utils::ErrnoError("read", "/dev/tty", errno);
      break;
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }

  ::tcsetattr(fd, TCSAFLUSH, &savedMode);
  ttyFd = -1;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::close(fd);
  if (err) return err;
  trimLineEnds(&line);
  return line;
}

Result<std::string> ReadSecretFromStdin() {
  auto text = readAll(STDIN_FILENO, "standard input");
  if (!text.ok()) return text.error();
  std::string s = std::move(*text);
  trimLineEnds(&s);
  return s;
}

Result<std::string> ReadSecretFromFile(const std::string& path) {
  auto text = utils::ReadFile(path);
  if (!text.ok()) return text.error();
  std::string s = std::move(*text);
  const char* space = " \t\r\n";
  const size_t first = s.find_first_not_of(space);
  // A file of nothing but white space gives an empty string, not an error.
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace orvxia::tools

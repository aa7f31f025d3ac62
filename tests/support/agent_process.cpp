/*
 * Runs a program as a child process with its own environment and output files, and tracks it by a
 * single pid. Start forks and keeps the pid; Signal, Wait and the destructor act only while it is
 * positive. Wait sets it back to -1 once the child is reaped, so a number the system may give to
 * another process is not signalled later. The file readers work on paths below the root and do not
 * depend on a live child.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/sandbox.h"

extern char** environ;

namespace orvxia::testing {

AgentProcess::AgentProcess(std::string binary, std::string root, std::map<std::string, std::string> env)
    : binary_(std::move(binary)), root_(std::move(root)), env_(std::move(env)) {}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends, and it reaps the child so that no
    // zombie stays behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool AgentProcess::Start(const std::vector<std::string>& args) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const std::string name = kv.substr(0, kv.find('='));
    // Keeps one entry per name; with two, the value the child sees would depend on how it searches
    // its environment.
    if (name == "ORVXIA_ROOT" || env_.count(name)) continue;  // ours win
    envs.push_back(kv);
  }
  envs.push_back("ORVXIA_ROOT=" + root_);
  for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envs, so nothing may be added to it from here on: growth could move
  // the strings.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = root_ + "/agent.out";
  const std::string err = separateStderr_ ? root_ + "/agent.err" : out;
  std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Without SeparateStderr both descriptors are opened on the same file. O_APPEND sends each
    // write to the end, so the two do not overwrite each other, and a later Start adds to the
    // file.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    const int efd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (efd >= 0) ::dup2(efd, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // A blocked signal mask survives execve; clearing it lets signals such as SIGTERM reach the
    // agent whatever the test thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(binary_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // True means only that the fork worked. If execve fails, the child exits with 127, which Wait
  // returns.
  return true;
}

bool AgentProcess::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Checked after waitpid, so even a zero timeout looks once. A timeout keeps pid_, so the
    // caller can wait again or leave the child to the destructor.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string AgentProcess::DataFolder() const { return root_ + "/opt/Orvella/VexaIdentityLdapSync"; }
std::string AgentProcess::ServiceLog() const { return DataFolder() + "/log/service.log"; }
std::string AgentProcess::Output() const { return ReadAll(root_ + "/agent.out"); }
std::string AgentProcess::Stderr() const { return ReadAll(root_ + "/agent.err"); }

bool AgentProcess::WaitForText(const std::string& path, const std::string& text,
                               std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int AgentProcess::ThreadCount() const {
  const std::string status = ReadAll("/proc/" + std::to_string(pid_) + "/status");
  const size_t pos = status.find("Threads:");
  // Skips the 8 characters of "Threads:"; atoi then passes over the white space before the number.
  return pos == std::string::npos ? -1 : std::atoi(status.c_str() + pos + 8);
}

}  // namespace orvxia::testing

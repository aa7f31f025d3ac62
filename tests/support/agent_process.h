// Runs the real agent binary in a temporary ORVXIA_ROOT for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvxia::testing {

class AgentProcess {
 public:
  // `root` becomes the child's ORVXIA_ROOT; its standard output and error go
  // to <root>/agent.out. Extra environment variables may be given.
  AgentProcess(std::string binary, std::string root, std::map<std::string, std::string> env = {});
  ~AgentProcess();  // kills the child if it still runs
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Runs the binary with `args`. With SeparateStderr() first, its standard
  // error goes to <root>/agent.err instead (read with Stderr()).
  bool Start(const std::vector<std::string>& args = {});
  void SeparateStderr() { separateStderr_ = true; }
  bool Signal(int sig);
  // Waits for the exit; returns the exit status, or -1 on timeout or signal death.
  int Wait(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string DataFolder() const;
  std::string ServiceLog() const;
  std::string Output() const;
  std::string Stderr() const;
  // Polls (every 20 ms, bounded) until the file holds `text`.
  bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) const;
  // Number of threads of the running child (from /proc).
  int ThreadCount() const;

 private:
  std::string binary_;
  std::string root_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  bool separateStderr_ = false;
};

}  // namespace orvxia::testing

// The real agent binary in a temporary ORVXIA_ROOT: start-up, status-driven
// threads and stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/sandbox.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FileMode;
using testing::MakeTempDir;
using testing::ReadAll;
using testing::RemoveTree;
using testing::WriteAll;

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override { root_ = MakeTempDir("orvxia-e2e"); }
  void TearDown() override { RemoveTree(root_); }
  std::string Data(const std::string& name = "") const {
    return root_ + "/opt/Orvella/VexaIdentityLdapSync" + (name.empty() ? "" : "/" + name);
  }
  // A data folder with `status` and, with `registered`, the files a
  // registration leaves (their contents do not matter to the start).
  void Provision(const std::string& status, bool registered = true) {
    std::filesystem::create_directories(Data("log"));
    WriteAll(Data("device_status"), status);
    if (!registered) return;
    for (const char* name : {"ws.key", "tenant", "domain"}) {
      WriteAll(Data(name), "x");
    }
  }
  std::string root_;
};

const std::string kTime = R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re";

TEST_F(ServiceE2E, FreshStartCreatesInitStatusAndBanners) {
  std::filesystem::create_directories(Data("installers/sub"));
  WriteAll(Data("installers/sub/installer-0badf00d.deb"), "old");
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitForText(agent.ServiceLog(), "Service start with status 'init'", 10s));
  EXPECT_EQ(ReadAll(Data("device_status")), "init");
  EXPECT_EQ(FileMode(Data("device_status")), 0644u);
  EXPECT_EQ(FileMode(Data()), 0755u);
  // The log holds personal data: owner only. The status stays readable.
  EXPECT_EQ(FileMode(Data("log")), 0700u);
  EXPECT_EQ(FileMode(Data("log/stderr.txt")), 0600u);
  EXPECT_EQ(FileMode(Data("log/service.log")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(Data("installers")));
  EXPECT_NE(ReadAll(Data("log/stderr.txt")).find("\n\nInit at "), std::string::npos);

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
  const std::string log = ReadAll(agent.ServiceLog());
  const std::regex banner(kTime + R"re( level=info msg="====== Start service: 1\.0\.6-00026 ======" func=run file="service\.cpp:\d+"\n)re" +
                          kTime + R"re( level=info msg="====== Orvella LDAP Sync Tool ======" func=run file="service\.cpp:\d+"\n)re");
  EXPECT_TRUE(std::regex_search(log, banner)) << log;
  const std::regex stop(kTime + R"re( level=info msg="Service stopping \.\.\." func=Stop file="service\.cpp:\d+"\n)re" +
                        kTime + R"re( level=info msg="====== Stop service: 1\.0\.6-00026 ======" func=Stop file="service\.cpp:\d+"\n$)re");
  EXPECT_TRUE(std::regex_search(log, stop)) << log;
}

// The device status decides which worker threads start.
TEST_F(ServiceE2E, StatusDecidesTheWorkerThreads) {
  struct Case {
    std::string status;
    bool registered;
    std::string logged;  // as the log line writes it
    bool cloud, sync;
  } cases[] = {{"init", true, "init", false, false},
               {"approved\n", true, "approved\\n", false, false},  // the line end is part of the status
               {"staged", true, "staged", true, false},
               {"approved", true, "approved", true, true},
               {"restricted", true, "restricted", false, false},
               // A reset cut short by a crash: the data gone, the status left.
               {"approved", false, "init", false, false},
               {"staged", false, "init", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.registered ? "" : " without its registration"));
    RemoveTree(Data());
    Provision(c.status, c.registered);
    AgentProcess agent(AGENT_BIN, root_);
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.WaitForText(agent.ServiceLog(), "Service start with status '" + c.logged + "'", 10s));
    if (c.cloud) {
      EXPECT_TRUE(agent.WaitForText(agent.ServiceLog(), "[websocketThreads] start", 10s));
    }
    if (c.sync) {
      EXPECT_TRUE(agent.WaitForText(agent.ServiceLog(), "[syncThread] start", 10s));
    }
    ASSERT_TRUE(agent.Signal(SIGINT));
    EXPECT_EQ(agent.Wait(10s), 0);
    const std::string log = ReadAll(agent.ServiceLog());
    EXPECT_NE(log.find("====== Stop service: 1.0.6-00026 ======"), std::string::npos);
    EXPECT_EQ(log.find("[websocketThreads] start") != std::string::npos, c.cloud);
    EXPECT_EQ(log.find("[syncThread] start") != std::string::npos, c.sync);
    EXPECT_EQ(log.find("without its registration") == std::string::npos, c.registered);
    if (!c.registered) {
      EXPECT_EQ(ReadAll(Data("device_status")), "init");
    }
  }
}

// A start-up that cannot complete ends the process with a failure status
// after saying why, so the service manager restarts it.
TEST_F(ServiceE2E, StartUpFailureExitsWithAFailureStatus) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string logged;  // in the service log, or in the output when there is no log
    std::string told;    // the line on the process's standard error (the journal under systemd)
  } cases[] = {
      {"data folder cannot be made", [&] { WriteAll(root_ + "/opt", "a file where a folder should be"); },
       "create data folder failed: mkdir failed: ", "start-up failed: create data folder failed: mkdir failed: "},
      {"store is not a database",
       [&] {
         Provision("approved");
         WriteAll(Data("sqlite.db"), std::string(4096, 'x'));
       },
       "open store failed: ", "start-up failed: open store failed: file is not a database"},
      {"store version without a migration",
       [&] {
         Provision("approved");
         WriteAll(Data("sqlite.db"), "");
         WriteAll(Data("db_version"), "0");
       },
       "updater.DBUpdater failed (No corresponding function)",
       "start-up failed: updater.DBUpdater failed (No corresponding function)"},
      {"log folder cannot be made",
       [&] {
         std::filesystem::create_directories(Data());
         WriteAll(Data("log"), "a file where a folder should be");
       },
       "create log folder failed: ", "start-up failed: create log folder failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(root_);
    std::filesystem::create_directories(root_);
    c.prepare();
    AgentProcess agent(AGENT_BIN, root_);
    agent.SeparateStderr();
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Wait(20s), 1);  // ends by itself
    const std::string said = agent.Output() + ReadAll(agent.ServiceLog());
    EXPECT_NE(said.find(c.logged), std::string::npos) << said;
    EXPECT_NE(said.find("start-up failed: "), std::string::npos) << said;
    // Also where the service manager's journal shows it, on a line of its own.
    const std::string err = agent.Stderr();
    EXPECT_EQ(err.rfind("orvxia-service: " + c.told, 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n') << err;
  }
}

// --version and --help answer without starting (no data folder appears);
// any other argument is a usage error.
TEST_F(ServiceE2E, ArgumentsAreAnsweredWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  } cases[] = {
      {{"--version"}, 0, "orvxia-service 1.0.6-00026\n", ""},
      {{"--help"}, 0, "usage: orvxia-service [--version | --help]\n", ""},
      {{"--bogus"}, 64, "", "orvxia-service: unknown argument '--bogus'\nusage: orvxia-service"},
      {{"start"}, 64, "", "orvxia-service: unknown argument 'start'\nusage: orvxia-service"},
      {{"--version", "--help"}, 64, "", "orvxia-service: unknown argument '--version'\nusage: orvxia-service"},
      {{""}, 64, "", "orvxia-service: unknown argument ''\nusage: orvxia-service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RemoveTree(root_);
    std::filesystem::create_directories(root_);
    AgentProcess agent(AGENT_BIN, root_);
    agent.SeparateStderr();
    ASSERT_TRUE(agent.Start(c.args));
    EXPECT_EQ(agent.Wait(10s), c.status);
    const std::string out = agent.Output(), err = agent.Stderr();
    EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(Data())) << c.args[0];
  }
}

// Every file of the data folder with its identity, size and times: what a
// second agent must leave as it found it.
std::map<std::string, std::string> FolderState(const std::string& folder) {
  std::map<std::string, std::string> state;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    state[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  return state;
}

bool SocketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The descriptor of `file` in process `pid` and whether it closes on exec.
std::optional<bool> ClosesOnExec(pid_t pid, const std::string& file) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != file) continue;
    const std::string info = ReadAll("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    const size_t at = info.find("flags:");
    if (at == std::string::npos) return std::nullopt;
    return (std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) != 0;
  }
  return std::nullopt;
}

// One agent per data folder: a second one says who holds it, exits with
// status 1 and changes nothing; once the first has ended, however it ended,
// the next one starts.
TEST_F(ServiceE2E, ASecondAgentOnTheSameDataFolderChangesNothing) {
  Provision("init");
  for (int end : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(end == SIGTERM ? "first stopped" : "first killed");
    AgentProcess first(AGENT_BIN, root_);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitForText(first.ServiceLog(), "Service start with status 'init'", 10s));
    const std::string socket = Data("orvxia-service.sock");
    for (int i = 0; i < 500 && !SocketAnswers(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(SocketAnswers(socket));
    EXPECT_EQ(ReadAll(Data("agent.lock")), std::to_string(first.pid()) + "\n");
    // Not inherited by what the agent runs (the installer, say): a restart
    // by the installer must find the lock free once this process is gone.
    EXPECT_EQ(ClosesOnExec(first.pid(), Data("agent.lock")), std::optional<bool>(true));
    const auto before = FolderState(Data());

    AgentProcess second(AGENT_BIN, root_);
    second.SeparateStderr();
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.Wait(10s), 1);
    EXPECT_EQ(second.Stderr(), "orvxia-service: another agent is running on " + Data() + " (pid " +
                                   std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(second.Output(), "");
    EXPECT_EQ(FolderState(Data()), before);
    EXPECT_TRUE(SocketAnswers(socket));  // the first is still reachable

    ASSERT_TRUE(first.Signal(end));
    first.Wait(10s);
    AgentProcess next(AGENT_BIN, root_);
    ASSERT_TRUE(next.Start());
    ASSERT_TRUE(next.WaitForText(next.ServiceLog(), "Service start with status 'init'", 10s));
    for (int i = 0; i < 500 && !SocketAnswers(socket); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(SocketAnswers(socket));
    EXPECT_EQ(ReadAll(Data("agent.lock")), std::to_string(next.pid()) + "\n");
    ASSERT_TRUE(next.Signal(SIGTERM));
    EXPECT_EQ(next.Wait(10s), 0);
    // The next round's start line and error output are its own.
    RemoveTree(Data("log"));
    std::filesystem::remove(root_ + "/agent.err");
  }
}

// Temporary files of an atomic write cut short by a crash are removed at
// start; the files they were meant to replace stay.
TEST_F(ServiceE2E, LeftoverTemporaryFilesAreRemovedAtStart) {
  Provision("init");
  WriteAll(Data("tenant"), "tenant-1");
  WriteAll(Data("ws.key.tmp-Q1w2E3"), "half a key");
  WriteAll(Data("device_status.tmp-a0b1c2"), "approved");
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitForText(agent.ServiceLog(), "Service start with status 'init'", 10s));
  EXPECT_FALSE(std::filesystem::exists(Data("ws.key.tmp-Q1w2E3")));
  EXPECT_FALSE(std::filesystem::exists(Data("device_status.tmp-a0b1c2")));
  EXPECT_EQ(ReadAll(Data("tenant")), "tenant-1");
  EXPECT_NE(ReadAll(agent.ServiceLog()).find("removed 2 temporary files of interrupted writes"), std::string::npos);
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
}

// Files an older version left with wider modes are narrowed; the data
// folder and the status keep theirs.
TEST_F(ServiceE2E, LogFilesOfAnOlderVersionBecomePrivate) {
  Provision("init");
  ::chmod(Data("log").c_str(), 0755);
  WriteAll(Data("log/service.log"), "old line\n");
  WriteAll(Data("log/stderr.txt"), "old\n");
  ::chmod(Data("log/service.log").c_str(), 0644);
  ::chmod(Data("log/stderr.txt").c_str(), 0666);
  ::chmod(Data("device_status").c_str(), 0644);
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitForText(agent.ServiceLog(), "Service start with status 'init'", 10s));
  EXPECT_EQ(FileMode(Data("log")), 0700u);
  EXPECT_EQ(FileMode(Data("log/service.log")), 0600u);
  EXPECT_EQ(FileMode(Data("log/stderr.txt")), 0600u);
  EXPECT_EQ(FileMode(Data("device_status")), 0644u);
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST_F(ServiceE2E, LevelFileRaisesAComponentThreshold) {
  Provision("init");
  WriteAll(Data("component.debug"), "lib_utils=-1\n");
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitForText(agent.ServiceLog(), "Service start with status", 10s));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_EQ(ReadAll(agent.ServiceLog()).find("ReloadDeviceStatus"), std::string::npos);
}

}  // namespace
}  // namespace orvxia

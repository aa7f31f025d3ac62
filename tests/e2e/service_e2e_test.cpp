// The real agent binary in a temporary ORVXIA_ROOT: start-up, status-driven
// threads and stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <regex>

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
  } cases[] = {
      {"data folder cannot be made", [&] { WriteAll(root_ + "/opt", "a file where a folder should be"); },
       "create data folder failed: mkdir failed: "},
      {"store is not a database",
       [&] {
         Provision("approved");
         WriteAll(Data("sqlite.db"), std::string(4096, 'x'));
       },
       "open store failed: "},
      {"store version without a migration",
       [&] {
         Provision("approved");
         WriteAll(Data("sqlite.db"), "");
         WriteAll(Data("db_version"), "0");
       },
       "updater.DBUpdater failed (No corresponding function)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(root_);
    std::filesystem::create_directories(root_);
    c.prepare();
    AgentProcess agent(AGENT_BIN, root_);
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Wait(20s), 1);  // ends by itself
    const std::string said = agent.Output() + ReadAll(agent.ServiceLog());
    EXPECT_NE(said.find(c.logged), std::string::npos) << said;
    EXPECT_NE(said.find("start-up failed: "), std::string::npos) << said;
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

// The real agent binary in a temporary ORVXIA_ROOT: start-up, status-driven
// threads and stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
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
  void Provision(const std::string& status) {
    std::filesystem::create_directories(Data("log"));
    WriteAll(Data("device_status"), status);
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
  EXPECT_EQ(FileMode(Data("log")), 0755u);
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
    std::string logged;  // as the log line writes it
    bool cloud, sync;
  } cases[] = {{"init", "init", false, false},
               {"approved\n", "approved\\n", false, false},  // the line end is part of the status
               {"staged", "staged", true, false},
               {"approved", "approved", true, true},
               {"restricted", "restricted", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RemoveTree(Data());
    Provision(c.status);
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
  }
}

TEST_F(ServiceE2E, DataFolderThatCannotBeMadeLeavesAnIdleStoppableProcess) {
  WriteAll(root_ + "/opt", "a file where a folder should be");
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(agent.Start());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.ThreadCount(), 1);  // no worker started
  EXPECT_TRUE(agent.Output().empty()) << agent.Output();  // nothing logged
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("msg=\"Service stopping ...\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"====== Stop service: 1.0.6-00026 ======\""), std::string::npos) << out;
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

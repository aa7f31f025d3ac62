// The common ground of the end-to-end tests that run the real agent binary
// against a real slapd and the cloud simulator, with orvxiactl beside it:
// a sandbox root per test, the three processes, the agent stopped cleanly
// and the logs shown when a test failed, and the reads those tests share.
// Header-only: it names the binaries of the test target (AGENT_BIN, and
// CLI_BIN for the orvxiactl helpers).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/provision.h"
#include "support/sandbox.h"
#include "support/slapd.h"

namespace orvxia::testing {

// What one orvxiactl command printed, and its exit status.
struct CliRun {
  int status = -1;
  std::string out;
};

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = SandboxRoot(); }
  void TearDown() override {
    ShowLogsIfFailed();
    StopAgent();
    agent_.reset();
    cloud_.reset();
    slapd_.reset();
  }

  void ShowLogsIfFailed() const {
    if (!HasFailure()) return;
    if (cloud_) std::cerr << "--- cloud log ---\n" << cloud_->Log() << "\n";
    if (agent_) std::cerr << "--- agent log ---\n" << ReadAll(agent_->ServiceLog()) << "\n";
  }
  // Stops a running agent as the service manager would; it must exit 0.
  void StopAgent() {
    if (agent_ && agent_->running()) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(std::chrono::seconds(20)), 0);
    }
  }

  // A slapd with `options`, the cloud simulator over its seed, and this
  // root a registered ("staged") device reporting `deviceId`, bound as the
  // read-only identity with `reader`.
  void StartDirectoryAndCloud(SlapdOptions options, const std::string& deviceId, bool reader) {
    slapd_ = std::make_unique<Slapd>(options);
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
    cloud_ = std::make_unique<CloudSim>(CloudSimOptions{slapd_->dir() + "/seed.json"});
    ASSERT_TRUE(cloud_->ok()) << cloud_->error();
    ASSERT_EQ(ProvisionDevice(*cloud_, *slapd_, root_, "staged", deviceId, reader), "");
  }
  // The agent, trusting the simulator's CA, once it is connected.
  void StartConnectedAgent(std::map<std::string, std::string> env = {}) {
    env["SSL_CERT_FILE"] = cloud_->caFile();
    agent_ = std::make_unique<AgentProcess>(AGENT_BIN, root_, env);
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(cloud_->WaitForConnected(std::chrono::seconds(20)));
  }
  // The cloud acknowledges every batch from now on and activates the
  // device; returns once the first cycle's "up-to-date" has arrived.
  void AcknowledgeAndActivate() {
    ASSERT_TRUE(cloud_->SetAutoAck(true));
    ActivateAndWaitUpToDate();
  }
  void ActivateAndWaitUpToDate() {
    ASSERT_TRUE(cloud_->Activate().value("ok", false));
    ASSERT_TRUE(cloud_->WaitForMessage(
        "userAndGroupUpdate", [](const nlohmann::json& d) { return d.value("status", "") == "up-to-date"; },
        std::chrono::seconds(30)));
  }

#ifdef CLI_BIN
  // orvxiactl with `args` against this root, as a shell command line (the
  // caller adds redirections, pipes or a bound).
  std::string CliCommand(const std::string& args) const {
    return "ORVXIA_ROOT='" + root_ + "' " CLI_BIN " " + args;
  }
  static CliRun RunShell(const std::string& command) {
    CliRun r;
    r.out = Capture(command, &r.status);
    return r;
  }
  // The agent's get_sync_status answer, through orvxiactl status --json.
  nlohmann::json SyncStatus() {
    const CliRun r = RunShell(CliCommand("status --json 2>&1"));
    EXPECT_EQ(r.status, 0) << r.out;
    try {
      return nlohmann::json::parse(r.out)["sync"];
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << r.out;
      return nlohmann::json::object();
    }
  }
  // Waits (bounded) until the store holds `stored` objects, each acknowledged.
  bool WaitAcknowledged(int64_t stored) {
    for (int i = 0; i < 300; ++i) {
      const nlohmann::json s = SyncStatus();
      if (s.value("unacknowledged", -1) == 0 && s.value("stored_objects", -1) == stored) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
#endif

  // Frames the cloud has received so far.
  size_t Frames() const { return cloud_->summary().value("frames", size_t{0}); }
  // Every record the cloud got from frame `from` on, in order.
  std::vector<nlohmann::json> RecordsSince(size_t from) const {
    std::vector<nlohmann::json> out;
    for (const auto& f : cloud_->Frames("userAndGroupUpdate", from)) {
      const nlohmann::json& d = f["data"];
      if (d.value("type", "") != "request") continue;
      for (const char* list : {"users", "groups"})
        if (d[list].is_array())
          for (const auto& rec : d[list]) out.push_back(rec);
    }
    return out;
  }
  // The seed's users and groups that a cycle sends (not the built-in ones).
  int SeedObjects() const { return SeedUsers() + SeedCount("groups"); }
  int SeedUsers() const { return SeedCount("users"); }

  // Runs an LDAP tool (ldapadd, ldapmodify, ldapdelete) as the directory's
  // admin with `input`; it must succeed.
  static void LdapOn(const Slapd& s, const std::string& tool, const std::string& input) {
    int status = 0;
    const std::string out = s.Run("printf '%s' '" + input + "' | " + tool +
                                      " -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
  }
  void Ldap(const std::string& tool, const std::string& input) const { LdapOn(*slapd_, tool, input); }

  std::string root_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<CloudSim> cloud_;
  std::unique_ptr<AgentProcess> agent_;

 private:
  int SeedCount(const char* list) const {
    int n = 0;
    for (const auto& o : slapd_->seed()[list]) n += o["builtin"].get<bool>() ? 0 : 1;
    return n;
  }
};

}  // namespace orvxia::testing

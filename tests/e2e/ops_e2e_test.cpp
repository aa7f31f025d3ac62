// The agent as an operated service, with the real binary, a real slapd, the
// cloud simulator and orvxiactl: the service manager's notices through a
// datagram socket as NOTIFY_SOCKET (readiness, status lines, watchdog pings,
// stopping), the metrics file read with the Prometheus client's own parser,
// `orvxiactl health` in each state, and status queries on a restricted
// device before and after a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/agent_e2e.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::ReadAll;
using Cli = testing::CliRun;

const char kDeviceId[] = "5D5D5544-0042-3510-8051-B7C04F4E3399";

// A datagram socket standing in for the service manager's notify socket:
// every message received, in order.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard l(mu_);
        messages_.emplace_back(buf, static_cast<size_t>(n));
      }
    });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::vector<std::string> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& m : Messages()) n += m == text ? 1 : 0;
    return n;
  }
  // Waits (bounded) until a message satisfies `match`.
  bool WaitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& m : Messages())
        if (match(m)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

class OpsE2E : public testing::AgentE2ETest {
 protected:
  void SetUp() override {
    AgentE2ETest::SetUp();
    notify_ = std::make_unique<NotifySocket>(root_ + "/notify.sock");
    ASSERT_TRUE(notify_->ok());
  }
  void TearDown() override {
    // A stopped agent or directory must be able to stop.
    if (agent_ && agent_->running()) agent_->Signal(SIGCONT);
    if (slapd_) ::kill(slapd_->pid(), SIGCONT);
    AgentE2ETest::TearDown();
  }
  std::string Data(const std::string& name) const { return root_ + "/opt/Orvella/VexaIdentityLdapSync/" + name; }

  void StartAgent(std::map<std::string, std::string> env) {
    if (cloud_) env["SSL_CERT_FILE"] = cloud_->caFile();
    agent_ = std::make_unique<AgentProcess>(AGENT_BIN, root_, env);
    ASSERT_TRUE(agent_->Start());
  }
  std::map<std::string, std::string> NotifyEnv(const std::string& watchdogUsec = "2000000") const {
    return {{"NOTIFY_SOCKET", notify_->path()}, {"WATCHDOG_USEC", watchdogUsec}};
  }
  Cli Run(const std::string& args) {
    // Bounded from outside too: a health check that hung would show as 124.
    return RunShell("ORVXIA_ROOT='" + root_ + "' timeout 30 " CLI_BIN " " + args + " 2>&1");
  }
  json Status() {
    const Cli r = Run("status --json");
    EXPECT_EQ(r.status, 0) << r.out;
    try {
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << r.out;
      return json::object();
    }
  }
  // The metrics file as the Prometheus client library parses it:
  // {"<name>{label=value,...}": value}.
  json Metrics() {
    const std::string script = root_ + "/parse_metrics.py";
    std::ofstream(script) << R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
out, families = {}, {}
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    families[f.name] = {"type": f.type, "help": f.documentation}
    for s in f.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        out[s.name + ("{" + labels + "}" if labels else "")] = s.value
print(json.dumps({"samples": out, "families": families}))
)";
    int status = -1;
    const std::string out = testing::Capture("/usr/bin/python3 " + script + " " + Data("metrics/orvxia.prom"), &status);
    EXPECT_EQ(status, 0) << out;
    try {
      return json::parse(out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << out;
      return json::object();
    }
  }
  // Approved and through its first sync, every object acknowledged.
  void StartApproved() {
    // With the sync provider: the change feed goes live.
    StartDirectoryAndCloud(testing::SlapdOptions{.syncprov = true}, kDeviceId, false);
    StartConnectedAgent(NotifyEnv());
    AcknowledgeAndActivate();
    for (int i = 0; i < 300; ++i) {
      const json s = Status()["sync"];
      if (s.value("unacknowledged", -1) == 0 && s.value("stored_objects", 0) > 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the first sync was not acknowledged";
  }

  std::unique_ptr<NotifySocket> notify_;
};

// Readiness, the status line, pings at the asked rate and the stop notice;
// a watchdog meant for another process is not served.
TEST_F(OpsE2E, ServiceManagerNoticesOfAnIdleAgent) {
  StartAgent(NotifyEnv());
  ASSERT_TRUE(notify_->WaitFor([](const std::string& m) { return m.rfind("READY=1\n", 0) == 0; }, 20s));
  const auto first = notify_->Messages();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "READY=1\nSTATUS=device init; no sync yet; change feed off");
  // WATCHDOG_USEC of 2 s: a ping every second; ten seconds give several.
  ASSERT_TRUE(notify_->WaitFor([&](const std::string&) { return notify_->Count("WATCHDOG=1") >= 4; }, 10s));
  EXPECT_EQ(notify_->Count("STOPPING=1"), 0u);
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(agent_->Wait(20s), 0);
  const auto all = notify_->Messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "STOPPING=1");
  EXPECT_EQ(notify_->Count("READY=1\nSTATUS=device init; no sync yet; change feed off"), 1u);
  agent_.reset();

  // WATCHDOG_PID names another process: no pings, still ready.
  NotifySocket second(root_ + "/notify2.sock");
  ASSERT_TRUE(second.ok());
  StartAgent({{"NOTIFY_SOCKET", second.path()}, {"WATCHDOG_USEC", "2000000"}, {"WATCHDOG_PID", "1"}});
  ASSERT_TRUE(second.WaitFor([](const std::string& m) { return m.rfind("READY=1\n", 0) == 0; }, 20s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(second.Count("WATCHDOG=1"), 0u);
}

// The whole life of an approved device: health OK after the first sync, the
// metrics file against get_sync_status and the store, the status line,
// held deletions WARNING, a stopped directory CRITICAL past --critical-age,
// a stopped and an ended agent CRITICAL.
TEST_F(OpsE2E, MetricsAndHealthThroughAnApprovedDevicesLife) {
  ASSERT_NO_FATAL_FAILURE(StartApproved());
  EXPECT_TRUE(notify_->WaitFor(
      [](const std::string& m) { return m == "STATUS=device approved; last sync ok under 1m ago; change feed live"; },
      20s))
      << ::testing::PrintToString(notify_->Messages());

  Cli h = Run("health");
  EXPECT_EQ(h.status, 0) << h.out;
  EXPECT_EQ(h.out.rfind("ORVXIA OK - approved, connected", 0), 0u) << h.out;

  // The metrics file after that cycle, against the agent's own answer.
  json s = Status()["sync"];
  json m;
  for (int i = 0; i < 100; ++i) {  // written at the cycle's end; the acknowledgements come after
    m = Metrics();
    if (m["samples"].value("orvxia_sync_unacknowledged_objects", -1.0) == 0 &&
        m["samples"].value("orvxia_change_feed_live", -1.0) == 1)
      break;
    std::this_thread::sleep_for(500ms);
  }
  s = Status()["sync"];
  const json& v = m["samples"];
  const json& last = s["last_cycle"];
  ASSERT_TRUE(last.is_object()) << s.dump();
  EXPECT_EQ(v["orvxia_build_info{version=1.0.6-00026}"], 1.0);
  EXPECT_EQ(v["orvxia_device_status{status=approved}"], 1.0);
  EXPECT_EQ(v["orvxia_cloud_connected"], 1.0);
  EXPECT_EQ(v["orvxia_change_feed_live"], 1.0);
  EXPECT_EQ(v["orvxia_sync_cycles_total{result=ok}"], 1.0);
  for (const char* r : {"error", "over-limit", "group-loop"})
    EXPECT_EQ(v["orvxia_sync_cycles_total{result=" + std::string(r) + "}"], 0.0) << r;
  EXPECT_EQ(v["orvxia_sync_stored_objects"], s["stored_objects"].get<double>());
  EXPECT_EQ(v["orvxia_sync_unacknowledged_objects"], 0.0);
  EXPECT_EQ(v["orvxia_sync_objects_read{type=ou}"], last["read"]["ous"].get<double>());
  EXPECT_EQ(v["orvxia_sync_objects_read{type=user}"], last["read"]["users"].get<double>());
  EXPECT_EQ(v["orvxia_sync_objects_read{type=group}"], last["read"]["groups"].get<double>());
  EXPECT_EQ(v["orvxia_sync_records_sent_total{op=mod}"], last["sent"]["mod"].get<double>());
  EXPECT_EQ(v["orvxia_sync_records_sent_total{op=del}"], 0.0);
  EXPECT_EQ(v["orvxia_sync_held_deletions"], 0.0);
  EXPECT_EQ(v["orvxia_sync_held_users"], 0.0);
  EXPECT_GT(last["sent"]["mod"].get<int>(), 0);
  // The times are the ones get_sync_status shows (to the millisecond).
  auto epoch = [](const std::string& utc) {
    std::tm tm{};
    int ms = 0;
    std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                &tm.tm_min, &tm.tm_sec, &ms);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(::timegm(&tm)) + ms / 1000.0;
  };
  EXPECT_NEAR(v["orvxia_sync_last_cycle_timestamp_seconds"].get<double>(), epoch(last["ended"]), 0.0005);
  EXPECT_NEAR(v["orvxia_sync_last_success_timestamp_seconds"].get<double>(), epoch(s["last_success"]), 0.0005);
  EXPECT_NEAR(v["orvxia_sync_last_cycle_duration_seconds"].get<double>(),
              epoch(last["ended"]) - epoch(last["started"]), 0.002);
  const json& families = m["families"];
  for (const char* f : {"orvxia_build_info", "orvxia_device_status", "orvxia_cloud_connected",
                        "orvxia_change_feed_live", "orvxia_sync_last_cycle_timestamp_seconds",
                        "orvxia_sync_last_success_timestamp_seconds", "orvxia_sync_last_cycle_duration_seconds",
                        "orvxia_sync_objects_read", "orvxia_sync_stored_objects",
                        "orvxia_sync_unacknowledged_objects", "orvxia_sync_held_deletions", "orvxia_sync_held_users"}) {
    EXPECT_EQ(families[f].value("type", ""), "gauge") << f;
    EXPECT_FALSE(families[f].value("help", "").empty()) << f;
  }
  // The parser names counters without their _total.
  EXPECT_EQ(families["orvxia_sync_cycles"].value("type", ""), "counter") << families.dump();
  EXPECT_EQ(families["orvxia_sync_records_sent"].value("type", ""), "counter") << families.dump();
  // Modes, and no user or group named.
  struct stat st {};
  ASSERT_EQ(::stat(Data("metrics").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(Data("metrics/orvxia.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = ReadAll(Data("metrics/orvxia.prom"));
  for (const auto& u : slapd_->seed()["users"]) {
    const std::string name = u["uid"];
    EXPECT_EQ(text.find("\"" + name + "\""), std::string::npos) << name;
    EXPECT_EQ(text.find(u["entryUUID"].get<std::string>()), std::string::npos) << name;
  }
  for (const auto& g : slapd_->seed()["groups"]) EXPECT_EQ(text.find("\"" + g["cn"].get<std::string>() + "\""), std::string::npos);

  // Replaced while idle (no cycle runs for a period of 90 s): a new file
  // within the 30 s rule.
  const ino_t before = st.st_ino;
  bool replaced = false;
  for (int i = 0; i < 80 && !replaced; ++i) {
    std::this_thread::sleep_for(500ms);
    replaced = ::stat(Data("metrics/orvxia.prom").c_str(), &st) == 0 && st.st_ino != before;
  }
  EXPECT_TRUE(replaced);

  // Held deletions: most users leave the directory at once.
  std::string dns;
  int removed = 0;
  for (const auto& u : slapd_->seed()["users"]) {
    if (u["builtin"].get<bool>()) continue;
    dns += u["dn"].get<std::string>() + "\n";
    ++removed;
  }
  ASSERT_GT(removed, 10);
  ASSERT_NO_FATAL_FAILURE(Ldap("ldapdelete", dns));
  Cli sn = Run("sync-now --wait --timeout 120");
  ASSERT_EQ(sn.status, 0) << sn.out;
  h = Run("health");
  EXPECT_EQ(h.status, 1) << h.out;
  EXPECT_EQ(h.out.rfind("ORVXIA WARNING - ", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("deletions held"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("held_deletions=" + std::to_string(removed)), std::string::npos) << h.out;
  ASSERT_TRUE(agent_->WaitForText(agent_->ServiceLog(), "deletions held", 10s));
  for (int i = 0; i < 100; ++i) {
    if (Metrics()["samples"].value("orvxia_sync_held_deletions", 0.0) == removed) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(Metrics()["samples"].value("orvxia_sync_held_deletions", 0.0), removed);
  EXPECT_EQ(Metrics()["samples"].value("orvxia_sync_cycles_total{result=ok}", 0.0), 2.0);

  // The directory stops answering: the cycle asked for hangs on it, and no
  // successful cycle comes within --critical-age.
  sn = Run("sync-now --wait --timeout 120");  // succeeds: a success just now
  ASSERT_EQ(sn.status, 0) << sn.out;
  h = Run("health --warning-age 600 --critical-age 8");
  EXPECT_NE(h.status, 2) << h.out;
  ASSERT_EQ(::kill(slapd_->pid(), SIGSTOP), 0);
  ASSERT_EQ(Run("sync-now").status, 0);
  ASSERT_TRUE(agent_->WaitForText(agent_->ServiceLog(), "Start Sync Data", 10s));
  std::this_thread::sleep_for(9s);
  h = Run("health --warning-age 600 --critical-age 8");
  EXPECT_EQ(h.status, 2) << h.out;
  EXPECT_EQ(h.out.rfind("ORVXIA CRITICAL - no successful sync for ", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("| last_success_age="), std::string::npos) << h.out;
  ASSERT_EQ(::kill(slapd_->pid(), SIGCONT), 0);

  // The agent stopped (SIGSTOP): the check still answers, within its bound.
  ASSERT_TRUE(agent_->Signal(SIGSTOP));
  h = Run("health");
  EXPECT_EQ(h.status, 2) << h.out;
  EXPECT_EQ(h.out.rfind("ORVXIA CRITICAL - the agent does not answer", 0), 0u) << h.out;
  ASSERT_TRUE(agent_->Signal(SIGCONT));

  // The agent ended.
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(agent_->Wait(20s), 0);
  EXPECT_EQ(notify_->Messages().back(), "STOPPING=1");
  h = Run("health");
  EXPECT_EQ(h.status, 2) << h.out;
  EXPECT_EQ(h.out.rfind("ORVXIA CRITICAL - the agent does not answer", 0), 0u) << h.out;
}

// The cloud restricts the device: the status queries answer at once and
// after a restart, and health says CRITICAL.
TEST_F(OpsE2E, StatusQueriesOnARestrictedDevice) {
  ASSERT_NO_FATAL_FAILURE(StartApproved());
  ASSERT_TRUE(cloud_->SendError(5, "tenant restricted"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "at once" : "after a restart");
    json st;
    for (int i = 0; i < 100; ++i) {
      st = Status();
      if (st["connection"].value("device_status", "") == "restricted") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(st["connection"].value("device_status", ""), "restricted") << st.dump();
    EXPECT_GT(st["sync"].value("stored_objects", 0), 0) << st.dump();
    const Cli plain = Run("status");
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_NE(plain.out.find("Device status:       restricted"), std::string::npos) << plain.out;
    const Cli h = Run("health");
    EXPECT_EQ(h.status, 2) << h.out;
    EXPECT_EQ(h.out.rfind("ORVXIA CRITICAL - the device is restricted", 0), 0u) << h.out;
    EXPECT_TRUE(notify_->WaitFor([](const std::string& m) { return m.find("STATUS=device restricted;") != std::string::npos; }, 10s))
        << ::testing::PrintToString(notify_->Messages());
    if (round == 0) {
      ASSERT_TRUE(agent_->Signal(SIGTERM));
      ASSERT_EQ(agent_->Wait(20s), 0);
      StartAgent(NotifyEnv());
      // Ready: the control socket listens.
      ASSERT_TRUE(notify_->WaitFor(
          [&](const std::string&) {
            size_t ready = 0;
            for (const auto& m : notify_->Messages()) ready += m.rfind("READY=1\n", 0) == 0 ? 1 : 0;
            return ready == 2;
          },
          20s));
      EXPECT_EQ(notify_->Count("READY=1\nSTATUS=device restricted; no sync yet; change feed off"), 1u)
          << ::testing::PrintToString(notify_->Messages());
    }
  }
}

}  // namespace
}  // namespace orvxia

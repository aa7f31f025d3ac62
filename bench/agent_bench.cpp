// The real agent binary against a seeded slapd (18000 users and 1800 groups
// unless --users/--groups say otherwise) and the cloud simulator, measured
// from outside:
//   - first sync: from the activation message to the cycle's "up-to-date",
//     and to the last store row acknowledged;
//   - unchanged cycle after a one-user change, in the same process (sync-now
//     to "syncing"), and after a restart from the cloud connection being up to
//     "syncing" (a cycle due at connection starts on that event); the median
//     of five runs each;
//   - orvxiactl plan's request (plan_sync, request to answer) against an
//     unchanged cycle's own time (its report's start to end), in turns in
//     the same process; the median of five each;
//   - the agent's peak resident set (VmHWM) through both cycles, and through
//     the restarted process's cycle;
// with their floors measured in the same run: the paged ldapsearch of the
// same entries and the per-user crypto spread over the cores.
//
//   build/bench/agent_bench [--users N] [--groups N]
// (ORVXIA_BENCH_KEEP_LOG=FILE keeps a copy of the agent's log,
// ORVXIA_BENCH_KEEP_FRAMES=FILE the first sync's frame times.)
// prints one JSON object on its last line; scripts/bench --agent shows it.
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "crypto_floor.h"
#include "ipc/client.h"
#include "ipc/wire.h"
#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/provision.h"
#include "support/sandbox.h"
#include "support/slapd.h"
#include "support/tenant_keys.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace t = orvxia::testing;

constexpr int kRuns = 5;  // of each unchanged-cycle measurement

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "agent_bench: " << what << std::endl;
  std::exit(1);
}

// VmHWM of a process, in KiB.
long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Rows of the live store that are not acknowledged as they are; -1 when
// the store cannot be read (yet).
long Unacknowledged() {
  sqlite3* db = nullptr;
  long out = -1;
  const std::string path = orvxia::utils::GetDataFolder("sqlite.db");
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM Objects WHERE server IS NULL OR server != local", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return out;
}

// Waits up to `timeout` for a frame at or after `from` that carries the
// sync status `status`; returns when this process saw it.
Clock::time_point WaitStatus(t::CloudSim& cloud, const std::string& status, size_t from,
                             std::chrono::seconds timeout) {
  if (!cloud.WaitForMessage(
          "userAndGroupUpdate", [&](const json& d) { return d.value("status", "") == status; }, timeout, from)) {
    Fail("no \"" + status + "\" within " + std::to_string(timeout.count()) + " s:\n" + cloud.Log());
  }
  return Clock::now();
}

// The same without the simulator's change notifications: a first sync
// sends hundreds of frames, and a waiter woken by each would cost the
// simulator (on the agent's cores) several requests per frame. Polls every
// 100 ms; the figures come from the simulator's own frame times.
void PollStatus(t::CloudSim& cloud, const std::string& status, size_t from, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (size_t next = from; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    for (const auto& f : cloud.Frames("userAndGroupUpdate", next)) {
      next = f["index"].get<size_t>() + 1;
      if (f["data"].is_object() && f["data"].value("status", json()) == status) return;
    }
  }
  Fail("no \"" + status + "\" within " + std::to_string(timeout.count()) + " s:\n" + cloud.Log());
}

// The simulator's time of that frame (seconds since it started).
double StatusFrameTime(t::CloudSim& cloud, const std::string& status, size_t from) {
  for (const auto& f : cloud.Frames("userAndGroupUpdate", from)) {
    const json& d = f["data"];
    if (d.is_object() && d.value("status", json()) == status) return f["time"].get<double>();
  }
  Fail("no \"" + status + "\" frame");
}

size_t FrameCount(t::CloudSim& cloud) { return cloud.summary().value("frames", size_t{0}); }

void TouchUser(const t::Slapd& slapd, const std::string& dn, const std::string& text) {
  int status = -1;
  const std::string out = slapd.Run("printf 'dn: " + dn + "\\nchangetype: modify\\nreplace: description\\ndescription: " +
                                        text + "\\n' | ldapmodify -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" 2>&1",
                                    &status);
  if (status != 0) Fail("ldapmodify: " + out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = t::SandboxRoot();
  const auto size = orvxia::bench::DirectorySize(argc, argv);
  t::Slapd slapd(size);
  if (!slapd.ok()) Fail(slapd.error());
  int users = 0;  // users with a stored password: the first cycle's password work
  for (const auto& u : slapd.seed()["users"]) {
    if (u["userPassword"].is_string() && !u["userPassword"].get<std::string>().empty()) ++users;
  }
  long objects = 0;  // what a cycle syncs: every user and group but the built-in ones
  for (const char* kind : {"users", "groups"}) {
    for (const auto& e : slapd.seed()[kind]) objects += e.value("builtin", false) ? 0 : 1;
  }

  // Floors. The crypto floor needs tenant keys in the data folder; the
  // provisioning below starts that folder afresh.
  (void)orvxia::utils::Mkdir(orvxia::utils::GetDataFolder(), 0755);
  t::ProvisionTenantKeys();
  std::string problem;
  double perUserNs = orvxia::bench::CryptoPerUserNs(500, &problem);
  double allCoresNs = orvxia::bench::CryptoPerUserNsOnAllCores(500, &problem);
  if (!problem.empty()) Fail("crypto floor: " + problem);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string search = orvxia::bench::LdapsearchCommand(slapd);
  auto searchOnce = [&] {
    const auto s = Clock::now();
    if (std::system(search.c_str()) != 0) Fail("ldapsearch failed");
    return Ms(Clock::now() - s);
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> searches;
  for (int i = 0; i < 3; ++i) searches.push_back(searchOnce());
  const double searchMs = median(searches);
  // The unchanged cycles are set against searches made right before each of
  // them: the machine is shared, and a floor from a minute earlier can be
  // off by a third.
  std::vector<double> searchesBeside;

  // The cloud keeps frame summaries only and does not check the passwords:
  // its own work stays small beside the agent's.
  t::CloudSim cloud(t::CloudSimOptions{slapd.dir() + "/seed.json", false});
  if (!cloud.ok()) Fail(cloud.error());
  if (!cloud.Control("frame_data", {{"mode", "summary"}}).value("ok", false)) Fail("frame_data: " + cloud.lastError());
  // Nor the fields of each record (the tests do): the real cloud does its
  // checking on its own machines, this one on the agent's cores.
  if (!cloud.Control("record_checks", {{"enabled", false}}).value("ok", false)) {
    Fail("record_checks: " + cloud.lastError());
  }
  if (!cloud.SetAutoAck(true)) Fail("auto_ack: " + cloud.lastError());
  if (std::string p = t::ProvisionDevice(cloud, slapd, root, "staged", t::kProvisionedDeviceId, true); !p.empty()) {
    Fail("provision: " + p);
  }
  const std::map<std::string, std::string> env{{"SSL_CERT_FILE", cloud.caFile()}};
  auto agent = std::make_unique<t::AgentProcess>(AGENT_BIN, root, env);
  if (!agent->Start() || !cloud.WaitForConnected(30s)) Fail("the agent did not connect");

  // First sync.
  size_t from = FrameCount(cloud);
  const double agentCpu0 = orvxia::bench::CpuSeconds(agent->pid()), cloudCpu0 = orvxia::bench::CpuSeconds(cloud.pid()),
               slapdCpu0 = orvxia::bench::CpuSeconds(slapd.pid());
  const auto activated = Clock::now();
  const json activation = cloud.Activate();
  if (!activation.contains("sent")) Fail("activate: " + activation.dump());
  const double activationAt = cloud.state(false)["sent_log"][activation["sent"].get<size_t>()]["time"].get<double>();
  PollStatus(cloud, "up-to-date", from, 900s);
  const double upToDateAt = StatusFrameTime(cloud, "up-to-date", from);
  const double firstMs = (upToDateAt - activationAt) * 1000;
  const double firstSyncingMs = (StatusFrameTime(cloud, "syncing", from) - activationAt) * 1000;
  const double agentCpuMs = (orvxia::bench::CpuSeconds(agent->pid()) - agentCpu0) * 1000;
  const double cloudCpuMs = (orvxia::bench::CpuSeconds(cloud.pid()) - cloudCpu0) * 1000;
  const double slapdCpuMs = (orvxia::bench::CpuSeconds(slapd.pid()) - slapdCpu0) * 1000;
  while (Unacknowledged() != 0) {
    if (Clock::now() - activated > 900s) Fail("the store was not acknowledged");
    std::this_thread::sleep_for(50ms);
  }
  const double storeAckedMs = Ms(Clock::now() - activated);
  if (const char* keep = std::getenv("ORVXIA_BENCH_KEEP_FRAMES"); keep && *keep) {
    std::ofstream(keep) << json{{"activation", activationAt}, {"frames", cloud.Frames("userAndGroupUpdate", from)}}.dump();
  }
  const long rssFirstKb = PeakRssKb(agent->pid());

  // Unchanged cycles but for one user, in the same process (each run
  // changes the user again; the median counts).
  const json& someone = slapd.seed()["users"][slapd.seed()["users"].size() / 2];
  std::vector<double> sameProcess;
  int changes = 0;
  for (int run = 0; run < kRuns; ++run) {
    TouchUser(slapd, someone["dn"], "change " + std::to_string(++changes));
    searchesBeside.push_back(searchOnce());
    from = FrameCount(cloud);
    auto client = orvxia::ipc::IpcClient::Connect(orvxia::ipc::ClientSocketPath());
    if (!client.ok()) Fail("control socket: " + client.error().text());
    const auto requested = Clock::now();
    auto answer = client->Call("sync_now");
    if (!answer.ok() || !answer->success) Fail("sync_now refused");
    sameProcess.push_back(Ms(WaitStatus(cloud, "syncing", from, 300s) - requested));
    (void)WaitStatus(cloud, "up-to-date", from, 300s);
  }
  const long rssBothKb = PeakRssKb(agent->pid());

  // A plan of the next cycle against an unchanged cycle, in turns: the
  // cycle's own time from its report (started to ended: it sends nothing),
  // the plan's from the request to the answer here.
  std::vector<double> unchangedCycles, plans;
  {
    while (Unacknowledged() != 0) std::this_thread::sleep_for(50ms);
    auto client = orvxia::ipc::IpcClient::Connect(orvxia::ipc::ClientSocketPath());
    if (!client.ok()) Fail("control socket: " + client.error().text());
    client->SetAnswerLimit(orvxia::ipc::kMaxListingAnswerSize);
    for (int run = 0; run < kRuns; ++run) {
      auto asked = client->Call("sync_now");
      if (!asked.ok() || !asked->success) Fail("sync_now refused");
      const std::string requestedAt = asked->data.value("requested_at", "");
      json last;
      for (const auto deadline = Clock::now() + 300s;; std::this_thread::sleep_for(20ms)) {
        if (Clock::now() > deadline) Fail("the unchanged cycle did not end");
        auto status = client->Call("get_sync_status");
        if (!status.ok() || !status->success) Fail("get_sync_status refused");
        last = status->data.value("last_cycle", json());
        if (last.is_object() && last.value("started", "") >= requestedAt && !status->data.value("cycle_running", true)) break;
      }
      if (last.value("sent", json::object()).value("mod", -1) != 0) Fail("the cycle was not unchanged: " + last.dump());
      auto utcMs = [](const std::string& text) {
        std::tm tm{};
        int ms = 0;
        if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms) != 7) {
          Fail("bad time " + text);
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        return static_cast<double>(::timegm(&tm)) * 1000 + ms;
      };
      unchangedCycles.push_back(utcMs(last["ended"]) - utcMs(last["started"]));
      const auto planned = Clock::now();
      auto plan = client->Call("plan_sync");
      plans.push_back(Ms(Clock::now() - planned));
      if (!plan.ok() || !plan->success || plan->data.value("result", "") != "ok") Fail("plan_sync failed");
      const auto& changes = plan->data["changes"];
      if (changes.value("add", -1) != 0 || changes.value("update", -1) != 0 || changes.value("delete", -1) != 0) {
        Fail("the plan of an unchanged cycle lists changes: " + plan->data["changes"].dump());
      }
    }
  }

  // Restarted agents: the cycle is due when the connection comes up.
  std::vector<double> restarted;
  long rssRestartKb = 0;
  for (int run = 0; run < kRuns; ++run) {
    if (!agent->Signal(SIGTERM) || agent->Wait(60s) != 0) Fail("the agent did not stop");
    TouchUser(slapd, someone["dn"], "change " + std::to_string(++changes));
    searchesBeside.push_back(searchOnce());
    from = FrameCount(cloud);
    const size_t connections = cloud.summary().value("connections", size_t{0});
    agent = std::make_unique<t::AgentProcess>(AGENT_BIN, root, env);
    if (!agent->Start()) Fail("the agent did not start again");
    (void)WaitStatus(cloud, "syncing", from, 300s);
    const double syncingAt = StatusFrameTime(cloud, "syncing", from);
    const json log = cloud.state(false)["connection_log"];
    if (log.size() <= connections) Fail("no new connection");
    restarted.push_back((syncingAt - log[connections]["opened"].get<double>()) * 1000);
    (void)WaitStatus(cloud, "up-to-date", from, 300s);
    rssRestartKb = std::max(rssRestartKb, PeakRssKb(agent->pid()));
  }
  const double sameProcessMs = median(sameProcess);
  const double restartMs = median(restarted);
  (void)agent->Signal(SIGTERM);
  (void)agent->Wait(60s);
  // The crypto floor once more, now that the set-up's own work is long over:
  // the lower of the two counts.
  perUserNs = std::min(perUserNs, orvxia::bench::CryptoPerUserNs(500, &problem));
  allCoresNs = std::min(allCoresNs, orvxia::bench::CryptoPerUserNsOnAllCores(500, &problem));
  if (!problem.empty()) Fail("crypto floor: " + problem);
  // Spread over the cores as they really run together (see crypto_floor.h);
  // the single-thread cost over the cores for comparison.
  const double cryptoMs = allCoresNs * users / 1e6;
  const double oneThreadCryptoMs = perUserNs * users / cores / 1e6;
  if (const char* keep = std::getenv("ORVXIA_BENCH_KEEP_LOG"); keep && *keep) {
    std::filesystem::copy_file(agent->ServiceLog(), keep, std::filesystem::copy_options::overwrite_existing);
  }

  const json out = {
      {"objects", objects},
      {"users", users},
      {"cores", cores},
      {"ldapsearch_ms", searchMs},
      {"ldapsearch_beside_unchanged_ms", median(searchesBeside)},
      {"crypto_ms", cryptoMs},
      {"one_thread_crypto_ms", oneThreadCryptoMs},
      {"per_user_us", perUserNs / 1000},
      {"all_cores_per_user_us", allCoresNs / 1000},
      {"first_ms", firstMs},
      {"first_to_syncing_ms", firstSyncingMs},
      {"first_cpu_ms", {{"agent", agentCpuMs}, {"cloud", cloudCpuMs}, {"slapd", slapdCpuMs}}},
      {"store_acked_ms", storeAckedMs},
      {"unchanged_same_process_ms", sameProcessMs},
      {"unchanged_after_connection_ms", restartMs},
      {"unchanged_after_connection_runs_ms", restarted},
      {"unchanged_same_process_runs_ms", sameProcess},
      {"unchanged_cycle_ms", median(unchangedCycles)},
      {"plan_ms", median(plans)},
      {"unchanged_cycle_runs_ms", unchangedCycles},
      {"plan_runs_ms", plans},
      {"peak_rss_first_MiB", rssFirstKb / 1024.0},
      {"peak_rss_both_MiB", rssBothKb / 1024.0},
      {"peak_rss_restarted_MiB", rssRestartKb / 1024.0},
  };
  std::cout << out.dump() << std::endl;
  return 0;
}

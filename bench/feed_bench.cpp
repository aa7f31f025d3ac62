// The change feed of the real agent binary against a seeded slapd with the
// sync provider (18000 users and 1800 groups unless --users/--groups say
// otherwise) and the cloud simulator, measured from outside:
//   - latency: from the directory write (ldapmodify returned) to the
//     changed record seen on the simulator, over 20 changes one second
//     apart (p50, p95, max);
//   - a burst of 1000 modifies (one ldapmodify): the cycles it started
//     and the time from the write until the last record was seen;
// beside the sync period (90 s) and a single cycle's duration of the same
// run (started to ended of the last cycle, from get_sync_status).
//
//   build/bench/feed_bench [--users N] [--groups N]
// prints one JSON object on its last line; scripts/bench --feed shows it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "ipc/client.h"
#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/provision.h"
#include "support/sandbox.h"
#include "support/slapd.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace t = orvxia::testing;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "feed_bench: " << what << std::endl;
  std::exit(1);
}

void Ldapmodify(const t::Slapd& slapd, const std::string& ldif) {
  int status = -1;
  const std::string file = slapd.dir() + "/bench-change.ldif";
  t::WriteAll(file, ldif);
  const std::string out =
      slapd.Run("ldapmodify -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -f '" + file + "' 2>&1 >/dev/null",
                &status);
  if (status != 0) Fail("ldapmodify: " + out);
}

// A new mail address (a field every record carries as it is).
std::string Describe(const std::string& dn, const std::string& text) {
  return "dn: " + dn + "\nchangetype: modify\nreplace: mail\nmail: " + text + "\n\n";
}

// Whether a frame's records hold one with this description.
bool Carries(const json& d, const std::string& text) {
  if (!d.is_object() || d.value("type", "") != "request" || !d["users"].is_array()) return false;
  for (const auto& r : d["users"])
    if (r.value("Mail", "") == text) return true;
  return false;
}

json SyncStatus() {
  auto client = orvxia::ipc::IpcClient::Connect(orvxia::ipc::ClientSocketPath());
  if (!client.ok()) Fail("control socket: " + client.error().text());
  auto answer = client->Call("get_sync_status");
  if (!answer.ok() || !answer->success) Fail("get_sync_status failed");
  return answer->data;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = t::SandboxRoot();
  auto size = orvxia::bench::DirectorySize(argc, argv);
  size.syncprov = true;
  t::Slapd slapd(size);
  if (!slapd.ok()) Fail(slapd.error());
  t::CloudSim cloud(t::CloudSimOptions{slapd.dir() + "/seed.json", false});
  if (!cloud.ok()) Fail(cloud.error());
  // The first sync as summaries (its hundreds of frames), the changes whole.
  if (!cloud.Control("frame_data", {{"mode", "summary"}}).value("ok", false)) Fail("frame_data: " + cloud.lastError());
  if (!cloud.Control("record_checks", {{"enabled", false}}).value("ok", false)) Fail("record_checks");
  if (!cloud.SetAutoAck(true)) Fail("auto_ack: " + cloud.lastError());
  if (std::string p = t::ProvisionDevice(cloud, slapd, root, "staged", t::kProvisionedDeviceId, true); !p.empty()) {
    Fail("provision: " + p);
  }
  auto agent = std::make_unique<t::AgentProcess>(AGENT_BIN, root,
                                                 std::map<std::string, std::string>{{"SSL_CERT_FILE", cloud.caFile()}});
  if (!agent->Start() || !cloud.WaitForConnected(30s)) Fail("the agent did not connect");
  size_t from = cloud.summary().value("frames", size_t{0});
  if (!cloud.Activate().contains("sent")) Fail("activate");
  if (!cloud.WaitForMessage(
          "userAndGroupUpdate", [](const json& d) { return d.value("status", "") == "up-to-date"; }, 900s, from)) {
    Fail("no first sync");
  }
  if (!agent->WaitForText(agent->ServiceLog(), "change feed live", 60s)) Fail("the feed did not go live");
  if (!cloud.Control("frame_data", {{"mode", "full"}}).value("ok", false)) Fail("frame_data: " + cloud.lastError());
  std::this_thread::sleep_for(2s);  // the acknowledgements of the first sync settle

  // The users a cycle syncs (not the built-in ones).
  json users = json::array();
  for (const auto& u : slapd.seed()["users"])
    if (!u.value("builtin", false)) users.push_back(u);
  // Latency over 20 changes, one second apart, each to another user.
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    const std::string dn = users[(i * 797 + 13) % users.size()]["dn"];
    const std::string text = "feed-bench-" + std::to_string(i) + "@bench.example.com";
    from = cloud.summary().value("frames", size_t{0});
    Ldapmodify(slapd, Describe(dn, text));
    const auto written = Clock::now();
    if (!cloud.WaitForMessage("userAndGroupUpdate", [&](const json& d) { return Carries(d, text); }, 120s, from)) {
      Fail("change " + std::to_string(i) + " did not arrive");
    }
    latencies.push_back(Ms(Clock::now() - written));
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(3s);
  const json last = SyncStatus()["last_cycle"];
  auto parse = [](const std::string& s) {
    std::tm tm{};
    int ms = 0;
    std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                &tm.tm_min, &tm.tm_sec, &ms);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(::timegm(&tm)) * 1000 + ms;
  };
  const double cycleMs = parse(last.value("ended", "")) - parse(last.value("started", ""));

  // A burst of 1000 modifies over 1000 users.
  from = cloud.summary().value("frames", size_t{0});
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += Describe(users[(i * 17 + 5) % users.size()]["dn"], "burst-" + std::to_string(i) + "@bench.example.com");
  Ldapmodify(slapd, burst);
  const auto written = Clock::now();
  // Each record seen once: wait until all 1000 texts have been seen.
  std::set<std::string> seen;
  size_t next = from;
  const auto deadline = written + 300s;
  while (seen.size() < 1000 && Clock::now() < deadline) {
    for (const auto& f : cloud.Frames("userAndGroupUpdate", next)) {
      next = f["index"].get<size_t>() + 1;
      const json& d = f["data"];
      if (!d.is_object() || !d["users"].is_array()) continue;
      for (const auto& r : d["users"]) {
        const std::string text = r.value("Mail", "");
        if (text.rfind("burst-", 0) == 0) seen.insert(text);
      }
    }
    if (seen.size() < 1000) std::this_thread::sleep_for(20ms);
  }
  const double burstMs = Ms(Clock::now() - written);
  if (seen.size() < 1000) Fail("only " + std::to_string(seen.size()) + " of the burst's records arrived");
  std::this_thread::sleep_for(5s);  // a last cycle the burst may still ask for
  size_t cycles = 0;
  for (const auto& f : cloud.Frames("userAndGroupUpdate", from)) cycles += f["data"].value("status", "") == "syncing";

  const json feed = SyncStatus()["change_feed"];
  agent->Signal(SIGTERM);
  (void)agent->Wait(60s);
  long objects = 0;
  for (const char* kind : {"users", "groups"})
    for (const auto& e : slapd.seed()[kind]) objects += e.value("builtin", false) ? 0 : 1;
  std::cout << json{{"objects", objects},
                    {"latency_p50_ms", Percentile(latencies, 0.5)},
                    {"latency_p95_ms", Percentile(latencies, 0.95)},
                    {"latency_max_ms", *std::max_element(latencies.begin(), latencies.end())},
                    {"cycle_ms", cycleMs},
                    {"period_ms", 90000},
                    {"burst_cycles", cycles},
                    {"burst_last_record_ms", burstMs},
                    {"notifications", feed.value("notifications", 0)}}
                   .dump()
            << std::endl;
  return 0;
}

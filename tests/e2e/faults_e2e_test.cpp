// The real agent, a real slapd and the cloud simulator under faults: the
// agent killed with SIGKILL at random moments of a first sync, the directory
// stopped or down, the cloud connection dropped in the middle of a batch, and
// the log folder on a full file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/keys.h"
#include "ldap/config.h"
#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/sandbox.h"
#include "support/slapd.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::CloudSim;
using testing::ReadAll;
using testing::Slapd;
using Clock = std::chrono::steady_clock;

const char kDeviceId[] = "4C4C4544-0042-3510-8051-B7C04F4E3332";

// One row of the agent's store.
struct StoreRow {
  std::string type, local, server;
};
using Store = std::map<std::string, StoreRow>;

// Reads the store at `path`. With `copy`, the database and its journal files
// are copied first and the copy is opened read-write: that is what the agent
// finds at its next start (recovery included), while the original stays as
// the killed agent left it. Without, the live file is read read-only, beside
// a running agent. No file reads as an empty store. Returns "" or what went
// wrong.
std::string ReadStore(const std::string& path, bool copy, Store* out) {
  out->clear();
  if (!std::filesystem::exists(path)) return "";  // not made yet: an empty store
  std::string open = path;
  std::string tmp;
  if (copy) {
    tmp = testing::MakeTempDir("orvxia-store");
    open = tmp + "/sqlite.db";
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      if (std::filesystem::exists(path + suffix)) std::filesystem::copy_file(path + suffix, open + suffix, ec);
      if (ec) return "copy " + path + suffix + ": " + ec.message();
    }
  }
  std::string problem;
  sqlite3* db = nullptr;
  const int flags = copy ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(open.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    problem = std::string("open: ") + (db ? sqlite3_errmsg(db) : "out of memory");
  } else {
    sqlite3_busy_timeout(db, 5000);
    auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        problem = std::string(sql) + ": " + sqlite3_errmsg(db);
        return;
      }
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
      if (rc != SQLITE_DONE) problem = std::string(sql) + ": " + sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
    };
    auto text = [](sqlite3_stmt* s, int i) {
      const auto* p = sqlite3_column_text(s, i);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string("<null>");
    };
    if (copy) {
      query("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
        if (text(s, 0) != "ok") problem += "integrity: " + text(s, 0) + "; ";
      });
    }
    if (problem.empty()) {
      query("SELECT uuid, type, local, server FROM Objects",
            [&](sqlite3_stmt* s) { (*out)[text(s, 0)] = {text(s, 1), text(s, 2), text(s, 3)}; });
    }
  }
  sqlite3_close_v2(db);
  if (!tmp.empty()) testing::RemoveTree(tmp);
  return problem;
}

class FaultE2E : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::SandboxRoot(); }
  void TearDown() override {
    if (HasFailure() && cloud_) std::cerr << "--- cloud log (tail) ---\n" << Tail(cloud_->Log()) << "\n";
    if (HasFailure() && agent_) std::cerr << "--- agent log (tail) ---\n" << Tail(ReadAll(agent_->ServiceLog())) << "\n";
    agent_.reset();
    if (slapd_ && slapd_->pid() > 0) ::kill(slapd_->pid(), SIGCONT);  // a stopped slapd must be able to stop
  }
  // The last lines of a log, each cut short (the agent logs whole batches).
  static std::string Tail(const std::string& text, size_t lines = 60, size_t width = 400) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line.size() > width ? line.substr(0, width) + "..." : line);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }

  void StartDirectory(testing::SlapdOptions options = {}) {
    slapd_ = std::make_unique<Slapd>(options);
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
  }
  void StartCloud(bool verify) {
    cloud_ = std::make_unique<CloudSim>(testing::CloudSimOptions{slapd_->dir() + "/seed.json", verify});
    ASSERT_TRUE(cloud_->ok()) << cloud_->error();
  }

  // A device as registration leaves it ("staged"), with directory settings.
  void Provision() {
    std::filesystem::remove_all(utils::GetDataFolder());
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
    ASSERT_FALSE(utils::WriteFile(utils::GetDataFolder("device_status"), "staged", 0644));
    ASSERT_FALSE(utils::WriteFile(utils::GetDataFolder("tenant"), "tenant-1", 0600));
    ASSERT_FALSE(utils::WriteFile(utils::GetDataFolder("domain"), cloud_->domain(), 0600));
    auto ws = crypto::GenerateWSKeyPair();
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE(cloud_->SetWsPublicKey(ws->publicKeyString, kDeviceId));
    ASSERT_FALSE(ldap::CreateConfig(slapd_->host(), slapd_->base(), slapd_->adminDn(), slapd_->adminPassword(),
                                    slapd_->port()));
    std::filesystem::create_directories(root_ + "/sys/class/dmi/id");
    testing::WriteAll(root_ + "/sys/class/dmi/id/product_uuid", std::string(kDeviceId) + "\n");
  }

  void StartAgent() {
    agent_ = std::make_unique<AgentProcess>(AGENT_BIN, root_,
                                            std::map<std::string, std::string>{{"SSL_CERT_FILE", cloud_->caFile()}});
    ASSERT_TRUE(agent_->Start());
  }
  void StopAgent() {
    ASSERT_TRUE(agent_->Signal(SIGTERM));
    EXPECT_EQ(agent_->Wait(30s), 0);
  }
  // Starts a provisioned agent and activates it: it is then "approved" and
  // its first sync cycle starts.
  void StartActivated() {
    ASSERT_NO_FATAL_FAILURE(Provision());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_TRUE(cloud_->WaitForConnected(30s));
    const json activation = cloud_->Activate();
    ASSERT_TRUE(activation.value("ok", false)) << activation.dump();
    ASSERT_TRUE(WaitFile("device_status", "approved", 20s));
  }
  bool WaitFile(const std::string& name, const std::string& want, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (ReadAll(utils::GetDataFolder(name)) != want) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // A sync status ("syncing", "up-to-date") among the frames from `from` on.
  bool WaitSyncStatus(const std::string& status, std::chrono::milliseconds timeout, size_t from = 0) {
    return cloud_->WaitForMessage(
        "userAndGroupUpdate", [&](const json& d) { return d.value("status", "") == status; }, timeout, from);
  }
  size_t Frames() { return cloud_->summary().value("frames", size_t{0}); }
  size_t Deliveries() { return cloud_->summary().value("deliveries", size_t{0}); }
  std::string StorePath() const { return utils::GetDataFolder("sqlite.db"); }

  // uuid -> entryCSN of every user and group the agent syncs (the seed's
  // entries that are not built in), as the directory holds them now, in the
  // agent's form (cut at the first "Z").
  std::map<std::string, std::string> DirectoryVersions() {
    std::set<std::string> synced;
    for (const char* kind : {"users", "groups"}) {
      for (const auto& e : slapd_->seed()[kind]) {
        if (!e.value("builtin", false)) synced.insert(e["entryUUID"].get<std::string>());
      }
    }
    int status = -1;
    const std::string ldif = slapd_->Run(
        "ldapsearch -x -LLL -o ldif-wrap=no -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -b '" + slapd_->base() +
            "' '(entryUUID=*)' entryUUID entryCSN",
        &status);
    EXPECT_EQ(status, 0) << ldif;
    std::map<std::string, std::string> out;
    std::istringstream in(ldif + "\n");
    std::string line, uuid, csn;
    while (std::getline(in, line)) {
      if (line.rfind("entryUUID: ", 0) == 0) uuid = line.substr(11);
      if (line.rfind("entryCSN: ", 0) == 0) csn = line.substr(10, line.find('Z') - 10);  // the agent cuts at "Z"
      if (line.empty()) {
        if (synced.count(uuid)) out[uuid] = csn;
        uuid.clear();
        csn.clear();
      }
    }
    EXPECT_EQ(out.size(), synced.size());
    return out;
  }

  // Waits until the live store holds every object of `want` as acknowledged.
  bool WaitStoreSynced(const std::map<std::string, std::string>& want, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      Store store;
      if (ReadStore(StorePath(), false, &store).empty()) {
        size_t synced = 0;
        for (const auto& [uuid, csn] : want) {
          auto it = store.find(uuid);
          synced += it != store.end() && it->second.server == csn ? 1 : 0;
        }
        if (synced == want.size()) return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
  }

  std::string root_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<CloudSim> cloud_;
  std::unique_ptr<AgentProcess> agent_;
};

// ---------------------------------------------------------------------------
// Crash consistency.
//
// The agent does a first sync of a few thousand objects; the cloud
// acknowledges every batch on arrival. The test kills the agent with SIGKILL,
// either a random time after its start (start-up, directory read, store
// writes) or once the cloud has received a random number of records in that
// run (sending, acknowledgements being stored), and starts it again. After
// every kill it opens a copy of the store as the next start will find it.
//
// Properties:
// - the store opens and passes SQLite's integrity check after every kill;
// - no acknowledged row is lost: once the store holds a row's server value,
//   every later store holds it (the directory does not change), and every
//   server value is an entryCSN the cloud acknowledged for that object;
// - no duplicate: a record the cloud receives again with a uuid and
//   entryCSN it has already acknowledged is legitimate only when the agent
//   never stored that acknowledgement, that is when the store the run started
//   from does not hold it (the acknowledgement was lost with a killed
//   process). A record resent although its acknowledgement was stored, or
//   resent within one run after being acknowledged in that run, is a
//   duplicate;
// - in the end the cloud's records equal the directory (every object, its
//   current entryCSN, nothing deleted, nothing unacknowledged), and the store
//   holds exactly the directory's objects, each acknowledged.
// ---------------------------------------------------------------------------

TEST_F(FaultE2E, SigkillDuringFirstSyncLosesNoAcknowledgement) {
  constexpr int kUsers = 1000;
  constexpr int kGroups = 1500;
  constexpr int kMinKills = 24;
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("ORVXIA_CRASH_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::cout << "crash test seed: " << seed << " (ORVXIA_CRASH_SEED=" << seed << " repeats this run)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };

  ASSERT_NO_FATAL_FAILURE(StartDirectory({kUsers, kGroups}));
  ASSERT_NO_FATAL_FAILURE(StartCloud(false));  // the password checks are other tests' job
  ASSERT_TRUE(cloud_->Control("frame_data", {{"mode", "summary"}}).value("ok", false));
  ASSERT_TRUE(cloud_->SetAutoAck(true));
  const auto directory = DirectoryVersions();
  ASSERT_GE(directory.size(), size_t(kUsers + kGroups));

  struct Run {
    size_t firstConnection;  // connections with a higher id belong to this run or a later one
    Store start;             // the store the run started from
  };
  std::vector<Run> runs;
  Store previous;
  int kills = 0, timedKills = 0, progressKills = 0, killsWhileSending = 0;
  int64_t startupToFirstRecordMs = 3000;  // refined by every run that gets as far as sending
  auto remaining = [&](const Store& s) {
    size_t n = 0;
    for (const auto& [uuid, csn] : directory) {
      auto it = s.find(uuid);
      n += it == s.end() || it->second.server != csn ? 1 : 0;
    }
    return n;
  };

  runs.push_back({cloud_->summary().value("connections", size_t{0}), {}});
  const int firstMode = int(uniform(0, 1));  // the kinds of kill take turns
  auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartActivated());
  started = Clock::now();  // the sync starts with the activation
  while (kills < kMinKills) {
    const size_t toSend = remaining(previous);
    ASSERT_GT(toSend, 0u) << "the sync ended after " << kills << " kills; seed " << seed;
    const size_t deliveredBefore = Deliveries();
    std::string how;
    if ((kills + firstMode) % 2 == 0) {
      const int64_t ms = uniform(0, startupToFirstRecordMs);
      std::this_thread::sleep_until(started + std::chrono::milliseconds(ms));
      how = "after " + std::to_string(ms) + " ms";
      ++timedKills;
    } else {
      // Keep at least a third of the work for the runs still to come.
      const int64_t most = std::max<int64_t>(1, std::min<int64_t>(toSend * 2 / 3, 300));
      const size_t records = size_t(uniform(1, most));
      auto delivered = [&](size_t n) {
        return cloud_->WaitFor([&](const json& s) { return s.value("deliveries", size_t{0}) >= deliveredBefore + n; },
                               60s);
      };
      ASSERT_TRUE(delivered(1)) << "run " << runs.size() << " sent nothing; seed " << seed;
      startupToFirstRecordMs = std::max<int64_t>(
          500, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      ASSERT_TRUE(delivered(records)) << "run " << runs.size() << " sent no " << records << " records; seed " << seed;
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 40)));
      how = "after " + std::to_string(records) + " records";
      ++progressKills;
    }
    ASSERT_TRUE(agent_->Signal(SIGKILL));
    ASSERT_EQ(agent_->Wait(10s), -1);
    ++kills;
    const size_t delivered = Deliveries() - deliveredBefore;
    killsWhileSending += delivered > 0 ? 1 : 0;

    Store store;
    const std::string problem = ReadStore(StorePath(), true, &store);
    ASSERT_EQ(problem, "") << "kill " << kills << " (" << how << "); seed " << seed;
    for (const auto& [uuid, row] : previous) {
      if (row.server == "0") continue;
      auto it = store.find(uuid);
      ASSERT_TRUE(it != store.end() && it->second.server == row.server)
          << "kill " << kills << " (" << how << ") lost the acknowledged row " << uuid << "; seed " << seed;
    }
    for (const auto& [uuid, row] : store) {
      ASSERT_TRUE(directory.count(uuid)) << "row of an unknown object " << uuid;
      EXPECT_EQ(row.local, directory.at(uuid)) << uuid;
      EXPECT_TRUE(row.server == "0" || row.server == directory.at(uuid)) << uuid << " " << row.server;
    }
    std::cout << "kill " << kills << " " << how << ": " << delivered << " records received in this run, "
              << directory.size() - remaining(store) << "/" << directory.size() << " stored as acknowledged"
              << std::endl;
    previous = store;

    runs.push_back({cloud_->summary().value("connections", size_t{0}), store});
    started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StartAgent());
  }

  // The last run is left alone to finish.
  ASSERT_TRUE(WaitStoreSynced(directory, 150s)) << "the last run did not finish the sync; seed " << seed;
  StopAgent();

  // The cloud: every object with its current entryCSN, no deletion, nothing unacknowledged.
  const json state = cloud_->state(false);
  EXPECT_EQ(state["violations"], 0) << state["violation_log"].dump();
  EXPECT_EQ(state["unacked_uuids"], json::array());
  std::map<std::string, std::string> cloudRecords;
  for (const auto& [uuid, rec] : state["records"].items()) {
    cloudRecords[uuid] = rec["entryCSN"];
    EXPECT_EQ(rec["operation"], "mod") << uuid;
  }
  EXPECT_EQ(cloudRecords, directory);
  // The store: exactly the directory's objects, each acknowledged.
  Store final;
  ASSERT_EQ(ReadStore(StorePath(), true, &final), "");
  EXPECT_EQ(final.size(), directory.size());
  EXPECT_EQ(remaining(final), 0u);

  // Resends: judged against the store each run started from.
  const json history = cloud_->History();
  ASSERT_TRUE(history.is_object());
  auto runOf = [&](size_t connection) {
    size_t r = 0;
    while (r + 1 < runs.size() && connection > runs[r + 1].firstConnection) ++r;
    return r;
  };
  std::map<std::pair<std::string, std::string>, size_t> ackedInRun;  // version -> run of its first ack
  size_t nextAck = 0, resends = 0, duplicates = 0;
  const json& acks = history["acks"];
  for (const auto& d : history["deliveries"]) {
    // Take in the acknowledgements sent before this record arrived.
    for (; nextAck < acks.size() && acks[nextAck][5] < d[5]; ++nextAck) {
      ackedInRun.emplace(std::make_pair(acks[nextAck][0], acks[nextAck][1]), runOf(acks[nextAck][3]));
    }
    const auto version = std::make_pair(d[0].get<std::string>(), d[1].get<std::string>());
    auto acked = ackedInRun.find(version);
    if (acked == ackedInRun.end()) continue;
    ++resends;
    const size_t run = runOf(d[3]);
    const auto& start = runs[run].start;
    auto row = start.find(version.first);
    const bool storedAtStart = row != start.end() && row->second.server == version.second;
    if (storedAtStart || acked->second == run) {
      ++duplicates;
      ADD_FAILURE() << "duplicate: " << version.first << " " << version.second << " in run " << run
                    << " (acknowledged in run " << acked->second << (storedAtStart ? ", stored" : "") << ")";
    }
  }
  std::cout << "crash test: " << kills << " kills (" << timedKills << " timed, " << progressKills
            << " after records; " << killsWhileSending << " after the run's first record), " << directory.size()
            << " objects, " << history["deliveries"].size() << " records received, " << acks.size()
            << " acknowledged, " << resends - duplicates << " resent after a lost acknowledgement, " << duplicates
            << " duplicates; seed " << seed << std::endl;
  EXPECT_GE(killsWhileSending, kMinKills / 2);  // half the kills hit the sending and acknowledging
}

}  // namespace
}  // namespace orvxia

// The real agent, a real slapd and the cloud simulator under faults: the
// agent killed with SIGKILL at random moments of a first sync, the directory
// stopped or down, the cloud connection dropped in the middle of a batch, and
// the log folder on a full file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/provision.h"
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
    if (HasFailure() && slapd_) {
      const std::string stat = ReadAll("/proc/" + std::to_string(slapd_->pid()) + "/stat");
      std::cerr << "--- slapd pid " << slapd_->pid() << ": " << (stat.empty() ? "gone" : stat.substr(0, 60))
                << " ---\n" << Tail(ReadAll(slapd_->dir() + "/slapd.log"), 20) << "\n";
    }
    agent_.reset();
    if (slapd_ && slapd_->pid() > 0) ::kill(slapd_->pid(), SIGCONT);  // a stopped slapd must be able to stop
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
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

  void StartDirectory(int users = 0, int groups = 0) {
    testing::SlapdOptions options;
    options.users = users;
    options.groups = groups;
    slapd_ = std::make_unique<Slapd>(options);
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
  }
  void StartCloud(bool verify) {
    cloud_ = std::make_unique<CloudSim>(testing::CloudSimOptions{slapd_->dir() + "/seed.json", verify});
    ASSERT_TRUE(cloud_->ok()) << cloud_->error();
  }

  // A device as registration leaves it ("staged"), with directory settings.
  void Provision() { ASSERT_EQ(testing::ProvisionDevice(*cloud_, *slapd_, root_), ""); }

  void StartAgent() {
    agent_ = std::make_unique<AgentProcess>(AGENT_BIN, root_,
                                            std::map<std::string, std::string>{{"SSL_CERT_FILE", cloud_->caFile()}});
    ASSERT_TRUE(agent_->Start());
  }
  // Whether the agent still runs (reaps it when it has ended).
  bool AgentAlive() {
    agent_->Wait(10ms);
    return agent_->running();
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

  // Changes a user's description, which gives the user a new entryCSN.
  void TouchUser(const std::string& uid, const std::string& text) {
    const std::string dn = (*slapd_->User(uid))["dn"];
    int status = -1;
    const std::string out = slapd_->Run("printf 'dn: " + dn + "\\nchangetype: modify\\nreplace: description\\ndescription: " +
                                            text + "\\n' | ldapmodify -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" 2>&1",
                                        &status);
    ASSERT_EQ(status, 0) << out;
  }
  std::string UserUuid(const std::string& uid) { return (*slapd_->User(uid))["entryUUID"]; }
  // The uuids of the records received in frames from `from` on.
  std::set<std::string> ReceivedSince(size_t from) {
    std::set<std::string> out;
    for (const auto& f : cloud_->Frames("userAndGroupUpdate", from)) {
      const json& d = f["data"];
      for (const char* list : {"users", "groups"}) {
        if (d.contains(list) && d[list].is_array()) {
          for (const auto& r : d[list]) out.insert(r["uuid"].get<std::string>());
        }
      }
    }
    return out;
  }
  // The uuids of the records received after the first `from` (the history
  // keeps them also when frames are kept in summary).
  std::set<std::string> DeliveredSince(size_t from) {
    std::set<std::string> out;
    const json history = cloud_->History();
    for (size_t i = from; i < history["deliveries"].size(); ++i) out.insert(history["deliveries"][i][0].get<std::string>());
    return out;
  }
  // Seconds of CPU the agent has used (user and system).
  double AgentCpuSeconds() {
    std::istringstream in(ReadAll("/proc/" + std::to_string(agent_->pid()) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field) fields.push_back(field);
    if (fields.size() < 15) return -1;
    return double(std::stoll(fields[13]) + std::stoll(fields[14])) / double(sysconf(_SC_CLK_TCK));
  }
  // The agent's log text after `offset` bytes.
  std::string LogSince(size_t offset) {
    const std::string log = ReadAll(agent_->ServiceLog());
    return offset <= log.size() ? log.substr(offset) : log;  // smaller: the log was rotated
  }
  size_t LogSize() { return ReadAll(agent_->ServiceLog()).size(); }
  bool WaitLog(const std::string& text, size_t offset, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (LogSince(offset).find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::string root_;
  std::string mounted_;  // a tmpfs the test mounted
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<CloudSim> cloud_;
  std::unique_ptr<AgentProcess> agent_;
};

// ---------------------------------------------------------------------------
// Crash consistency.
//
// The agent does a first sync of a few thousand objects. The test kills it
// with SIGKILL, by turns a random time after its start (start-up, directory
// read, store writes) or once the cloud has received a random number of
// records in that run and the test has acknowledged a random part of them,
// a random moment later (sending, acknowledgements being stored); then it
// starts the agent again. At most 200 acknowledgements per run keep work for
// every run to come. After every kill it opens a copy of the store as the
// next start will find it. The last run is left to finish, with every batch
// acknowledged on arrival.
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

  ASSERT_NO_FATAL_FAILURE(StartDirectory(kUsers, kGroups));
  ASSERT_NO_FATAL_FAILURE(StartCloud(false));  // the password checks are other tests' job
  ASSERT_TRUE(cloud_->Control("frame_data", {{"mode", "summary"}}).value("ok", false));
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
      const size_t records = size_t(uniform(1, std::min<int64_t>(int64_t(toSend), 300)));
      auto delivered = [&](size_t n) {
        return cloud_->WaitFor([&](const json& s) { return s.value("deliveries", size_t{0}) >= deliveredBefore + n; },
                               60s);
      };
      ASSERT_TRUE(delivered(1)) << "run " << runs.size() << " sent nothing; seed " << seed;
      startupToFirstRecordMs = std::max<int64_t>(
          500, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
      ASSERT_TRUE(delivered(records)) << "run " << runs.size() << " sent no " << records << " records; seed " << seed;
      const json sent = cloud_->History()["deliveries"];
      json items = json::array();
      const size_t acks = size_t(uniform(1, 200));
      for (size_t i = deliveredBefore; i < sent.size() && items.size() < acks; ++i) {
        items.push_back({{"uuid", sent[i][0]}, {"entryCSN", sent[i][1]}, {"deleted", false}});
      }
      ASSERT_TRUE(cloud_->Ack(items));
      std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 60)));
      how = "after " + std::to_string(records) + " records and " + std::to_string(items.size()) +
            " acknowledgements";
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
    if (kills == kMinKills) {
      ASSERT_TRUE(cloud_->SetAutoAck(true));
    }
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

// ---------------------------------------------------------------------------
// Faults of the directory, the cloud connection and the disk.
// ---------------------------------------------------------------------------

// A directory that stops answering (SIGSTOP) while a cycle waits on it: the
// cycle ends with an error at the directory time limit (2 minutes), the agent
// lives on, and once the directory is resumed the next cycle syncs.
TEST_F(FaultE2E, DirectoryStoppedDuringACycleThenResumed) {
  ASSERT_NO_FATAL_FAILURE(StartDirectory());
  ASSERT_NO_FATAL_FAILURE(StartCloud(false));
  ASSERT_TRUE(cloud_->SetAutoAck(true));
  ASSERT_NO_FATAL_FAILURE(StartActivated());
  ASSERT_TRUE(WaitStoreSynced(DirectoryVersions(), 60s));
  StopAgent();

  // The next start's first cycle has one change to send, and finds the
  // directory stopped: its connection is accepted by the kernel, but no
  // operation is ever answered.
  ASSERT_NO_FATAL_FAILURE(TouchUser("alice", "changed while stopped"));
  const size_t frames = Frames();
  const size_t log = LogSize();
  ASSERT_EQ(::kill(slapd_->pid(), SIGSTOP), 0);
  StartAgent();
  ASSERT_TRUE(cloud_->WaitForConnected(30s));
  ASSERT_TRUE(WaitLog("Start Sync Data", log, 30s));
  ASSERT_TRUE(WaitLog("get request data failed", log, 200s)) << "the cycle still waits on the stopped directory";
  EXPECT_TRUE(AgentAlive());
  EXPECT_TRUE(ReceivedSince(frames).empty());

  // Resumed: the following cycle sends the change.
  ASSERT_EQ(::kill(slapd_->pid(), SIGCONT), 0);
  const auto want = DirectoryVersions();
  ASSERT_TRUE(WaitSyncStatus("up-to-date", 150s, frames)) << "no cycle synced after the directory came back";
  EXPECT_EQ(ReceivedSince(frames), std::set<std::string>{UserUuid("alice")});
  EXPECT_TRUE(WaitStoreSynced(want, 30s));
  StopAgent();
}

// The directory is down when the agent starts: the agent starts, connects to
// the cloud, logs the failed cycle without sending any status, and syncs
// everything once the directory is up.
TEST_F(FaultE2E, DirectoryDownAtStartSyncsOnceItIsUp) {
  ASSERT_NO_FATAL_FAILURE(StartDirectory());
  ASSERT_NO_FATAL_FAILURE(StartCloud(true));
  ASSERT_TRUE(cloud_->SetAutoAck(true));
  const auto want = DirectoryVersions();
  ASSERT_TRUE(slapd_->Stop()) << slapd_->error();

  ASSERT_NO_FATAL_FAILURE(StartActivated());
  ASSERT_TRUE(agent_->WaitForText(agent_->ServiceLog(), "get request data failed", 60s));
  EXPECT_TRUE(AgentAlive());
  // Nothing goes to the cloud for the failed cycle (an unreachable directory is
  // no "invalid-ldap-info").
  EXPECT_EQ(cloud_->summary()["channels"].value("userAndGroupUpdate", 0), 0);

  ASSERT_TRUE(slapd_->Restart()) << slapd_->error();
  ASSERT_TRUE(WaitSyncStatus("up-to-date", 150s)) << "no cycle synced after the directory came up";
  ASSERT_TRUE(WaitStoreSynced(want, 30s));
  std::set<std::string> all;
  for (const auto& [uuid, csn] : want) all.insert(uuid);
  EXPECT_EQ(ReceivedSince(0), all);
  EXPECT_EQ(cloud_->Violations(), json::array());
  ASSERT_TRUE(cloud_->WaitForChecks(60s));
  EXPECT_EQ(cloud_->CheckFailures(), json::array());
  StopAgent();
}

// The cloud drops the connection (TCP, no close frame) in the middle of the
// batches of a first sync: the batch in transit and the ones after it are
// lost. The agent reconnects; the next cycle sends again exactly the objects
// whose acknowledgement it has not stored, and in the end every object is
// acknowledged.
TEST_F(FaultE2E, CloudDroppedInTheMiddleOfTheBatchesResendsTheUnacknowledged) {
  ASSERT_NO_FATAL_FAILURE(StartDirectory(600, 400));
  ASSERT_NO_FATAL_FAILURE(StartCloud(false));
  ASSERT_TRUE(cloud_->Control("frame_data", {{"mode", "summary"}}).value("ok", false));
  ASSERT_TRUE(cloud_->SetAutoAck(true));
  const auto want = DirectoryVersions();

  // The fourth batch of the first sync is lost with the connection.
  ASSERT_TRUE(cloud_->Control("drop_in_batch", {{"after_records", 350}}).value("ok", false));
  ASSERT_NO_FATAL_FAILURE(StartActivated());
  ASSERT_TRUE(cloud_->WaitFor(
      [](const json& s) { return s.value("connections", 0) >= 2 && !s["current"].is_null(); }, 60s))
      << "the agent did not connect again";
  const size_t deliveredBeforeDrop = Deliveries();

  // Between the reconnection and the next cycle the store is quiet: what it
  // holds as acknowledged is what the next cycle must leave out.
  // A batch the agent had queued may still go out on the new connection.
  // Once every record received is acknowledged and stored, the store is quiet.
  ASSERT_TRUE(cloud_->WaitFor([](const json& s) { return s.value("unacked", 1) == 0; }, 30s));
  std::map<std::string, std::string> received;
  for (const auto& d : cloud_->History()["deliveries"]) received[d[0].get<std::string>()] = d[1].get<std::string>();
  ASSERT_TRUE(WaitStoreSynced(received, 30s));
  Store store;
  ASSERT_EQ(ReadStore(StorePath(), false, &store), "");
  std::set<std::string> unstored;
  for (const auto& [uuid, csn] : want) {
    auto it = store.find(uuid);
    if (it == store.end() || it->second.server != csn) unstored.insert(uuid);
  }
  ASSERT_FALSE(unstored.empty());
  const size_t frames = Frames();
  const size_t delivered = Deliveries();
  const bool resent = WaitSyncStatus("up-to-date", 150s, frames);
  ASSERT_TRUE(resent) << "the unacknowledged objects were not sent again";
  EXPECT_EQ(DeliveredSince(delivered), unstored);
  ASSERT_TRUE(WaitStoreSynced(want, 60s));
  const json state = cloud_->state(false);
  std::map<std::string, std::string> records;
  for (const auto& [uuid, rec] : state["records"].items()) records[uuid] = rec["entryCSN"];
  EXPECT_EQ(records, want);
  EXPECT_EQ(state["unacked_uuids"], json::array());
  EXPECT_EQ(state["violations"], 0) << state["violation_log"].dump();
  std::cout << "dropped after " << deliveredBeforeDrop << " of " << want.size() << " records; " << unstored.size()
            << " sent again" << std::endl;
  StopAgent();
}

// The log folder on a small file system that is full from the start: the
// agent starts, is activated, syncs, and syncs the next change, without
// crashing or spinning on the writes it cannot do; once there is room again
// it logs again.
TEST_F(FaultE2E, FullLogFileSystemDoesNotStopTheSync) {
  ASSERT_NO_FATAL_FAILURE(StartDirectory());
  ASSERT_NO_FATAL_FAILURE(StartCloud(false));
  ASSERT_TRUE(cloud_->SetAutoAck(true));
  ASSERT_NO_FATAL_FAILURE(Provision());
  const std::string logDir = utils::GetDataFolder("log");
  std::filesystem::create_directories(logDir);
  if (::mount("tmpfs", logDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs on " << logDir << ": " << std::strerror(errno)
                 << " (needs root or CAP_SYS_ADMIN)";
  }
  mounted_ = logDir;
  // Fill it to the last byte.
  {
    int status = -1;
    testing::Capture("dd if=/dev/zero of=" + logDir + "/filler bs=4k 2>/dev/null", &status);
    testing::Capture("dd if=/dev/zero of=" + logDir + "/filler2 bs=1 2>/dev/null", &status);
  }
  ASSERT_EQ(std::filesystem::space(logDir).available, 0u);

  StartAgent();
  ASSERT_TRUE(cloud_->WaitForConnected(30s));
  const json activation = cloud_->Activate();
  ASSERT_TRUE(activation.value("ok", false)) << activation.dump();
  ASSERT_TRUE(WaitFile("device_status", "approved", 20s));
  ASSERT_TRUE(WaitSyncStatus("up-to-date", 60s));
  ASSERT_TRUE(WaitStoreSynced(DirectoryVersions(), 30s));

  // Idle between cycles: a writer that retried what it cannot write would
  // burn a core here.
  const double cpuBefore = AgentCpuSeconds();
  std::this_thread::sleep_for(5s);
  const double idleCpu = AgentCpuSeconds() - cpuBefore;
  EXPECT_LT(idleCpu, 1.5) << "the agent is busy while idle";

  // The next cycle still syncs.
  ASSERT_NO_FATAL_FAILURE(TouchUser("alice", "changed on a full disk"));
  const size_t frames = Frames();
  ASSERT_TRUE(WaitSyncStatus("up-to-date", 150s, frames));
  EXPECT_EQ(ReceivedSince(frames), std::set<std::string>{UserUuid("alice")});
  ASSERT_TRUE(WaitStoreSynced(DirectoryVersions(), 30s));
  EXPECT_TRUE(AgentAlive());

  // Room again: the log takes lines again.
  std::filesystem::remove(logDir + "/filler");
  std::filesystem::remove(logDir + "/filler2");
  const size_t offset = LogSize();
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(agent_->Wait(30s), 0);
  EXPECT_NE(LogSince(offset).find("Service stopping"), std::string::npos) << LogSince(offset);
  // Whatever reached the file is whole lines.
  std::istringstream lines(ReadAll(agent_->ServiceLog()));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line.substr(0, 200);
  }
}

}  // namespace
}  // namespace orvxia

// Change detection and the wire records of one sync cycle.
//
// A cycle reads a snapshot, records every object's current entryCSN as its
// `local` value in the store, and sends exactly the objects whose `local`
// differs from the `server` value the cloud last acknowledged, plus a "del"
// job for every stored object that left the directory. Runs on the sync
// thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "directorymessage/directorymessage.h"
#include "ldap/ldap.h"
#include "sqlite/sqlite.h"
#include "sync/change_set.h"
#include "sync/deps.h"
#include "sync/password_work.h"
#include "sync/wire_records.h"

namespace orvxia::sync {

// The directory's records, as a cycle takes them.
using ldap::Data;
using ldap::Datas;
using ldap::Group;
using ldap::Ldap;
using ldap::User;


// Import state of the users of one cycle whose costly password work (SRP
// verifier, NT hash envelope) is left for the objects that will be sent.
struct PendingImports;

// Where the time of one cycle went (for the log and the benchmarks).
struct CycleTimings {
  std::chrono::nanoseconds directoryRead{0};
  std::chrono::nanoseconds passwordImport{0};
  std::chrono::nanoseconds storeWrites{0};
  std::chrono::nanoseconds conversion{0};
};

// What the snapshot of one cycle held after its exclusions (the built-in
// names are not counted); a user held back counts as read.
struct ReadCounts {
  int64_t ous = 0;
  int64_t users = 0;
  int64_t groups = 0;
};

// A user whose own stored values cannot be imported (a malformed password
// hash, say). It is held back for the cycle: not sent, not deleted, its
// store row not changed, and tried again next cycle. `reason` never carries
// the stored value.
struct HeldUser {
  std::string name;
  std::string uuid;
  std::string reason;
};

// When the cycle's options allow it (CycleOptions::passwordWarmup), the
// password work of the users a cycle will most likely send begins while the
// directory is still being read, on most cores, for up to
// kPasswordWarmupUsers of them.
//
// Their results wait, packed (about 600 bytes each), until their records
// go: enough users that the read's idle cores do most of a large first
// cycle's work, few enough that the agent stays well below 100 MiB at the
// object limit.
inline constexpr size_t kPasswordWarmupUsers = 14000;

// The store's row of every user and group of `snapshot` (null where it has
// none), in the order a cycle takes them: each OU's users, then its groups.
// Only reads `view`. On a large directory these lookups cost more than the
// rest of what a cycle does with an unchanged object: from twice
// `perHelper` objects on, contiguous runs of them go to helpers.
inline constexpr size_t kLookupsWorthAHelper = 4000;
std::vector<sqlite::DbObject*> StoredRows(const std::vector<Data>& snapshot,
                                          std::unordered_map<std::string, sqlite::DbObject>& view,
                                          size_t perHelper = kLookupsWorthAHelper);

class SyncPayload {
 public:
  // A cycle over `l` with `deps` (its directory is `l`).
  SyncPayload(const Ldap& l, const CycleDeps& deps);
  ~SyncPayload();

  // Appends the jobs of one cycle: deletions, then users, then groups (and
  // forgets the names of the deleted objects, see ForgetDeleted). A
  // user whose own stored values cannot be imported is held back (warning
  // "user(%v) held back: %v", see heldUsers); failures that are not about
  // one user's values (the key files, the random source, the store) end
  // the cycle. Errors: "get data failed: %v", "convert to payload failed:
  // %v".
  Error GetData(std::vector<LMInfo>* jobs);

  // The same jobs, streamed so that a cycle never holds all its records
  // twice: Prepare reads, imports and appends the deletions (same errors as
  // GetData); then NextRecord hands out the users, then the groups, one by
  // one, each made as it is asked for and taken out of the cycle's records.
  // PendingRecords says how many NextRecord still gives.
  //
  // Prepare imports the first user to send (in snapshot order) and every
  // user with a salt or key of its own in the store, so that what can fail
  // fails before anything is sent; the other users' password work (part of
  // it begun while the directory was read, see CycleOptions) goes on
  // on every core as soon as they are chosen and while the records go out,
  // and NextRecord waits for each. If that work fails after all (the
  // crypto library, not a user's values), NextRecord returns false early
  // and recordError says why, in the words Prepare would have used.
  Error Prepare(std::vector<LMInfo>* deletions);
  size_t PendingRecords() const;
  // The users and groups NextRecord has still to hand out (after Prepare:
  // every one the cycle sends), by uuid.
  const Datas& PendingDatas() const { return datas_; }
  bool NextRecord(LMInfo* job);
  const Error& recordError() const { return recordError_; }
  // Frees what Prepare kept of the store (a map of every row), which the
  // records no longer need; the caller picks the moment.
  void ReleaseStoreView();
  // Ends the password helpers, each once its current job is done: the
  // records NextRecord has not handed out lose their password work. The
  // helpers never outlive the thread that ran the cycle, wherever the rest
  // is freed.
  void StopImports();

  // The read and the import up front (Prepare's first half); the deferred
  // password work is started on the import stream, for NextRecord.
  Error getRequestDatas(Datas* datas);
  // Appends a "del" job per stored object the snapshot lacks. The name maps
  // keep the objects: while a deletion is held, its user is still the
  // cloud's and its password changes are still written back.
  Error GetAllDeletedData(const Datas& datas, std::vector<LMInfo>* jobs);
  // Removes from the name maps the objects of the "del" jobs of `jobs`
  // (from index `from` on) from `names`: called once their deletions go.
  static void ForgetDeleted(ldap::NameMaps& names, const std::vector<LMInfo>& jobs, size_t from = 0);
  Error RemovedSyncedData(Datas* datas);


  const CycleTimings& timings() const { return timings_; }
  const ReadCounts& readCounts() const { return read_; }
  // In snapshot order.
  const std::vector<HeldUser>& heldUsers() const { return held_; }
  bool groupLoop() const { return groupLoop_; }
  // The URLs of the continuation references the read met (each once, in
  // the order met): what lies behind them was not read, so the snapshot's
  // missing objects are not known to be gone.
  const std::vector<std::string>& referrals() const { return referrals_; }
  // The objects the store held before this cycle wrote its rows.
  int64_t storedBefore() const { return storedBefore_; }

 private:
  Error prepare(std::vector<LMInfo>* deletions);
  // NextRecord's parts: whether to make the users' records ahead (once),
  // the next record made ahead, and the password work of the next user
  // made one by one (false when it failed: recordError_ says why).
  void startRecordsAhead();
  RecordsAhead::Got nextMadeAhead(LMInfo* job);
  bool awaitPasswordWork();
  // The read's state and steps (cycle.cpp).
  struct CycleRead;
  Error finishImports(Datas* datas, std::unique_ptr<Warmup> warmup, const std::function<Error()>& alongside,
                      const std::function<void()>& meanwhile);

  const Ldap& ldap_;
  const CycleDeps deps_;
  std::unique_ptr<PendingImports> pending_;
  std::unique_ptr<ImportStream> stream_;
  std::unique_ptr<RecordsAhead> ahead_;  // the users' records made ahead of NextRecord
  bool aheadTried_ = true;               // NextRecord has decided whether to make them ahead
  Error recordError_;
  Datas datas_;         // the records NextRecord has still to hand out
  std::string domain_;  // the mail domain of users without a mail address
  CycleTimings timings_;
  ReadCounts read_;
  std::vector<HeldUser> held_;
  std::unordered_set<std::string> heldUuids_;
  bool groupLoop_ = false;
  std::vector<std::string> referrals_;
  int64_t storedBefore_ = 0;
};

}  // namespace orvxia::sync

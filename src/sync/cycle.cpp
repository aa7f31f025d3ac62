#include "sync/cycle.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/cpus.h"
#include "base/guard.h"
#include "base/worker_pool.h"
#include "sync/log.h"
#include "ldap/name_maps.h"
#include "ldap/password_parse.h"
#include "sync/password_work.h"
#include "sqlite/sqlite.h"

namespace orvxia::sync {

using ldap::FindGroupLoops;
using ldap::GetFQDN;
using ldap::NameMaps;
using ldap::ParsedHash;
using ldap::Records;
using ldap::parseLDAPHashPassword;

using directorymessage::UpdateUserOrGroupInfo;

struct PendingImports {
  struct Item {
    size_t order;  // position in the snapshot, for the first-error rule
    PreparedImport prepared;
    bool deferred = false;  // its work goes to the import stream
  };
  std::unordered_map<std::string, Item> byUuid;  // the last record of a uuid wins
  // The store's rows (uuid, type, local, server) as of the end of this
  // cycle's writes, but for the rows it added.
  std::unordered_map<std::string, sqlite::DbObject> syncingInfo;
  bool haveSyncingInfo = false;
  size_t newRows = 0;  // rows this cycle added to the store (not in the map above)
  // More stored objects than a cycle may send: the cycle sends no user or
  // group, so their costly import is skipped.
  bool overLimit = false;
  // Users the cloud already holds as they are now (their entryCSN is the
  // acknowledged one): they are not sent, so only what the cycle needs of
  // them is kept, not their records.
  std::unordered_set<const sqlite::DbObject*> unchangedUsers;  // their rows in syncingInfo
  bool isUnchanged(const std::string& uuid) const {
    auto row = syncingInfo.find(uuid);
    return row != syncingInfo.end() && unchangedUsers.count(&row->second);
  }
  std::vector<std::vector<std::string>> unchangedMemberOf;  // for the translation's warnings, then spent
  // The first user with a password in snapshot order, when it is unchanged:
  // a cycle that sends no user still imports it whole.
  std::optional<std::pair<User, Item>> firstUnchanged;
  // The row lists of the cycle's store writes, spent once they are written.
  // Freeing a directory's worth of strings is no reason to keep the cloud
  // waiting: they go with the store view, after "syncing" is out.
  std::vector<sqlite::LocalEntryCSN> spentRows, spentWrites;
  std::vector<std::pair<std::string, std::string>> spentNames;
  // What the unchanged users' records held on the heap, for the same reason.
  std::vector<std::string> spentText;
};

// Moves the user's strings that hold memory of their own to `spent`, so
// that the record goes with little to free. Not the password hashes: those
// go with the record, as every password text goes once used.
void SpendText(User* u, std::vector<std::string>* spent) {
  static constexpr std::string User::*kText[] = {
      &User::Address,     &User::Birthday,     &User::DepartmentNumber, &User::DisplayName,     &User::EmployeeNumber,
      &User::EmployeeType, &User::EntryCSN,    &User::EntryDN,          &User::FAX,             &User::FirstName,
      &User::FullName,    &User::GIDNumber,    &User::HomePhone,        &User::LastName,        &User::Mail,
      &User::Mobile,      &User::Name,         &User::Office,           &User::SN,              &User::Status,
      &User::TelephoneNumber, &User::Title,    &User::UIDNumber,        &User::UserDescription, &User::UUID,
      &User::SRPSalt,     &User::SRPVerifier,  &User::HashType,         &User::HashMeta,        &User::AESKey};
  const size_t inPlace = std::string().capacity();
  for (auto field : kText) {
    if ((u->*field).capacity() > inPlace) spent->push_back(std::move(u->*field));
  }
}

SyncPayload::SyncPayload(const Ldap& l, const CycleDeps& deps)
    : ldap_(l), deps_(deps), pending_(std::make_unique<PendingImports>()) {}
SyncPayload::~SyncPayload() {
  ahead_.reset();
  stream_.reset();
}

Error SyncPayload::GetData(std::vector<LMInfo>* jobs) {
  const size_t before = jobs->size();
  if (Error err = Prepare(jobs)) return err;
  ForgetDeleted(*deps_.names, *jobs, before);
  jobs->reserve(jobs->size() + PendingRecords());
  for (LMInfo job; NextRecord(&job);) jobs->push_back(std::move(job));
  if (recordError_) {
    jobs->resize(before);
    return recordError_;
  }
  return {};
}

namespace {
// Adds the time from its start to its end to `total`.
struct Timer {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds* total;
  ~Timer() { *total += std::chrono::steady_clock::now() - start; }
};

// Fewer unchanged users than this log their translation warnings on the
// sync thread: a helper costs more than it saves.
constexpr size_t kUsersWorthAHelper = 2000;

}  // namespace

std::vector<sqlite::DbObject*> StoredRows(const std::vector<Data>& snapshot,
                                          std::unordered_map<std::string, sqlite::DbObject>& view, size_t perHelper) {
  std::vector<size_t> starts;  // the index of each OU's first object
  starts.reserve(snapshot.size());
  size_t total = 0;
  for (const Data& d : snapshot) {
    starts.push_back(total);
    total += d.Users.size() + d.Groups.size();
  }
  std::vector<sqlite::DbObject*> rows(total, nullptr);
  auto lookUp = [&](size_t from, size_t to) {
    if (from >= to) return;
    size_t ou = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), from) - starts.begin()) - 1;
    for (size_t i = from; i < to; ++i) {
      while (i - starts[ou] >= snapshot[ou].Users.size() + snapshot[ou].Groups.size()) ++ou;
      const Data& d = snapshot[ou];
      const size_t k = i - starts[ou];
      const std::string& uuid = k < d.Users.size() ? d.Users[k].UUID : d.Groups[k - d.Users.size()].UUID;
      if (auto row = view.find(uuid); row != view.end()) rows[i] = &row->second;
    }
  };
  const unsigned cores = UsableCpus();
  const size_t parts = std::max<size_t>(1, std::min<size_t>(cores, total / std::max<size_t>(1, perHelper)));
  const size_t each = (total + parts - 1) / parts;
  std::vector<char> looked(parts, 0);  // each part's lookups ended
  {
    WorkerPool helpers(parts - 1);
    for (size_t p = 1; p < parts; ++p) {
      helpers.Submit([&, p] {
        lookUp(p * each, std::min(total, (p + 1) * each));
        looked[p] = 1;
      });
    }
    lookUp(0, std::min(total, each));
    helpers.Wait();  // with no helper, the parts are looked up here
  }
  for (size_t p = 1; p < parts; ++p) {
    if (!looked[p]) lookUp(p * each, std::min(total, (p + 1) * each));  // it failed: here
  }
  return rows;
}

namespace {

// Puts a record's node into the request set under its UUID; a later record
// of the same UUID replaces the earlier one.
template <typename T>
void PutNode(std::map<std::string, T>* to, typename Records<T>::Node&& node) {
  node.key() = node.mapped().UUID;
  auto put = to->insert(std::move(node));
  if (!put.inserted) put.position->second = std::move(put.node.mapped());
}

// Adds the time since `since` to `total` and restarts `since`.
void Lap(std::chrono::steady_clock::time_point* since, std::chrono::nanoseconds* total) {
  const auto now = std::chrono::steady_clock::now();
  *total += now - *since;
  *since = now;
}
}  // namespace

// One cycle's read, from the snapshot to the records it sends: the state
// the read's steps share, and the steps. The helpers it starts are declared
// after everything they touch, so that they end first, whatever way the
// read ends.
struct SyncPayload::CycleRead {
  using Secrets = std::unordered_map<std::string, std::pair<std::string, std::string>>;

  CycleRead(SyncPayload& payload, Datas* records)
      : p(payload), datas(records), pending(*payload.pending_), store(payload.deps_.store()) {}

  // The stored rows as they are before this cycle: salts and keys left by
  // password updates (the cycle's rows overwrite them), the entryCSNs (a row
  // that would be written unchanged is not written again) and the types.
  // Read while the directory answers, on a helper when one can be made.
  void startStoreRead() {
    reader.Start(1);
    reader.Submit([this] { readStore(); });  // with no helper, read once the directory is
  }

  void readStore() {
    if (Error thrown = Guarded([&] {
          secrets = store->GetUserSecrets();
          if (secrets.ok()) info = store->GetSyncView();
        })) {
      secrets = thrown;
    }
    storeRead.store(true, std::memory_order_release);
  }

  // The password work of the users read that the cycle will most likely
  // send begins at once (see Warmup): a user with a password, no salt or key
  // of its own in the store, and not acknowledged as it is now. Users read
  // before the store's rows wait for them. Not with the store read after the
  // directory's: no row would be known in time.
  void startWarmup() {
    const unsigned cores = UsableCpus();
    offering = reader.helpers() > 0 && p.deps_.options.passwordWarmup;
    // Not on every core: the directory server and this thread need some
    // while the read goes on.
    if (offering) warmup = std::make_unique<Warmup>(std::max(1u, cores - 1 - cores / 6), kPasswordWarmupUsers);
  }

  // Each user as the directory's read meets it.
  void seen(const User& u) {
    if (!offering) return;
    if (!storeRead.load(std::memory_order_acquire)) {
      unoffered.push_back(&u);  // it stays where it is until the read ends
      return;
    }
    offerWaiting();
    if (offering) offer(u);
  }

  void offer(const User& u) {
    if (!secrets.ok() || !info.ok()) {
      offering = false;
      return;
    }
    auto row = info->find(u.UUID);
    unstored += row == info->end() ? 1 : 0;
    if (OverLimit(info->size(), unstored)) {
      offering = false;  // a cycle over the limit sends no one
      warmup->Stop();
      return;
    }
    if (u.Password.empty() || secrets->count(u.UUID)) return;
    if (row != info->end() && AcknowledgedAsIs(&row->second, u.EntryCSN)) return;
    ParsedHash parsed;
    if (parseLDAPHashPassword(u.Password, &parsed)) return;
    offering = warmup->Offer({u.UUID, u.Name, u.NTPassword, std::move(parsed.SRPPassword), {}, false});
  }

  void offerWaiting() {
    for (const User* w : unoffered) {
      if (offering) offer(*w);
    }
    unoffered = std::vector<const User*>();
  }

  // The directory's snapshot and the store's rows, both read.
  Error readDirectory() {
    snapshot = p.ldap_.getDataFromLdap([this](const User& u) { seen(u); }, &p.referrals_);
    Lap(&t, &p.timings_.directoryRead);
    reader.Wait();
    if (!snapshot.ok()) return snapshot.error();
    if (offering) offerWaiting();
    if (!secrets.ok()) return secrets.error();
    if (!info.ok()) return Errorf("get all objects' syncing info failed: %v", info.error());
    return {};
  }

  // The store's rows become the cycle's view, and every object read is
  // given its row there.
  void takeStoreView() {
    pending.syncingInfo = std::move(*info);
    pending.haveSyncingInfo = true;
    p.storedBefore_ = static_cast<int64_t>(pending.syncingInfo.size());
    storedRows = StoredRows(*snapshot, pending.syncingInfo);
  }

  void reserve() {
    size_t users = 0, objects = 0;
    for (const Data& d : *snapshot) {
      users += d.Users.size();
      objects += d.Users.size() + d.Groups.size();
    }
    rows.reserve(objects);
    stored.reserve(objects);
    names.reserve(objects);
    pending.unchangedUsers.reserve(users);
    pending.unchangedMemberOf.reserve(users);
    pending.spentText.reserve(users * 4);
  }

  // Each record leaves the snapshot as it is taken: the snapshot and the
  // cycle's records never both hold the directory.
  void takeSnapshot() {
    reserve();
    for (Data& d : *snapshot) {
      while (!d.Users.empty()) takeUser(d.Users.TakeFront());  // freed there unless it goes to `datas`
      while (!d.Groups.empty()) takeGroup(d.Groups.TakeFront());
    }
  }

  void takeUser(Records<User>::Node node) {
    User& u = node.mapped();
    PendingImports::Item item{order++, {}};
    // Unchanged once this cycle's row is written (its local value becomes
    // the entryCSN): nothing of it goes on the wire. Once the first user
    // with a password is known, its password needs no work at all.
    sqlite::DbObject* row = storedRows[taken++];
    const bool unchanged = AcknowledgedAsIs(row, u.EntryCSN);
    if (unchanged && firstPasswordSeen) {
      spendUnchanged(&u, row);
      return;
    }
    if (Error err = PrepareUserPassword(&u, &item.prepared)) {
      // Its own values are bad: hold this user back, sync the others.
      log.Warnf("user(%v) held back: %v", u.Name, err);
      p.held_.push_back({u.Name, u.UUID, err.text()});
      p.heldUuids_.insert(u.UUID);
      heldNames.emplace_back(u.EntryDN, u.UUID);
      return;
    }
    if (auto s = secrets->find(u.UUID); s != secrets->end()) {
      item.prepared.storedSalt = s->second.first;
      item.prepared.storedAESKey = s->second.second;
    }
    rows.push_back({"user", u.UUID, "", "", u.EntryCSN});
    stored.push_back(row);
    names.emplace_back(u.EntryDN, u.UUID);
    if (unchanged) {
      // Reached only before the first user with a password.
      firstPasswordSeen = item.prepared.hasPassword;
      pending.byUuid.erase(u.UUID);
      datas->Users.erase(u.UUID);
      pending.unchangedUsers.insert(row);
      if (item.prepared.hasPassword) {
        pending.unchangedMemberOf.push_back(u.MemberOf);
        pending.firstUnchanged.emplace(std::move(u), std::move(item));
      } else {
        pending.unchangedMemberOf.push_back(std::move(u.MemberOf));
      }
      return;
    }
    firstPasswordSeen = firstPasswordSeen || item.prepared.hasPassword;
    if (row) pending.unchangedUsers.erase(row);
    pending.byUuid[u.UUID] = std::move(item);
    PutNode(&datas->Users, std::move(node));
  }

  // An unchanged user after the first with a password: only its row, its
  // name and its groups stay; its record goes right after, so its strings
  // move.
  void spendUnchanged(User* u, sqlite::DbObject* row) {
    if (u->Password.empty()) log.Warnf("user(%v)'s password is empty", u->Name);
    pending.byUuid.erase(u->UUID);
    datas->Users.erase(u->UUID);
    pending.unchangedUsers.insert(row);
    pending.unchangedMemberOf.push_back(std::move(u->MemberOf));
    names.emplace_back(std::move(u->EntryDN), u->UUID);
    rows.push_back({"user", std::move(u->UUID), "", "", std::move(u->EntryCSN)});
    stored.push_back(row);
    SpendText(u, &pending.spentText);
  }

  void takeGroup(Records<Group>::Node node) {
    const Group& g = node.mapped();
    rows.push_back({"group", g.UUID, "", "", g.EntryCSN});
    stored.push_back(storedRows[taken++]);
    names.emplace_back(g.EntryDN, g.UUID);
    PutNode(&datas->Groups, std::move(node));
  }

  // The rows to write (the last row of a uuid wins; rows the store already
  // holds as they are stay untouched), and how many of them are new.
  void chooseWrites() {
    std::vector<char> isLast(rows.size(), 0);  // the last row of its uuid
    {
      std::unordered_map<std::string_view, size_t> last;  // views of rows' uuids, unchanged while it lives
      last.reserve(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) last[rows[i].uuid] = i;
      for (const auto& [uuid, i] : last) isLast[i] = 1;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      if (!isLast[i]) continue;
      const sqlite::DbObject* row = stored[i];
      if (!NeedsWrite(row, r, secrets->count(r.uuid) != 0)) continue;
      // A new row (a first cycle writes one for every object) is only
      // counted: it is unsent, and its object is among this cycle's
      // records, so the cycle's view of the store never decides by it.
      if (!row) ++pending.newRows;
      writes.push_back(std::move(rows[i]));  // rows[i] is not read again
      origin.push_back(i);
    }
  }

  // Writes them and their objects enter the name maps, on a helper started
  // as soon as the writes are chosen: the import's choice, the stream's
  // setup and the loop check read neither the store nor the name maps.
  void startWrites() {
    writer.Start(1);
    writer.Submit([this] { storeRows(); });
  }

  void storeRows() {
    if (Error thrown = Guarded([&] {
          const auto start = std::chrono::steady_clock::now();
          failed = writes.size();
          storeErr = store->UpdateLocalEntryCSNs(writes, &failed);
          const size_t namedUpTo = failed < writes.size() ? origin[failed] : rows.size();
          (*p.deps_.names).PutMany(&names, namedUpTo);
          p.timings_.storeWrites += std::chrono::steady_clock::now() - start;
        })) {
      storeErr = thrown;
      storeThrew = true;
    }
  }

  // Waits for the writes (or makes them, with no helper) and brings the
  // cycle's view of the store in line with them. Runs beside the password
  // import, which reads neither.
  Error writeRows() {
    writer.Wait();  // with no helper, written here
    if (storeThrew) return storeErr;
    for (size_t i = 0; i < failed; ++i) {
      auto row = pending.syncingInfo.find(writes[i].uuid);
      if (row != pending.syncingInfo.end()) ApplyWrite(writes[i], &row->second);
    }
    if (storeErr) {
      return Errorf(writes[failed].dataType == "user" ? "update local user csn failed: %v"
                                                      : "update local group csn failed: %v",
                    storeErr);
    }
    return {};
  }

  // What the cycle read, counted once the import is done; a held user stays
  // a member of its groups.
  void countRead() {
    for (const auto& [dn, uuid] : heldNames) (*p.deps_.names).Put(dn, uuid);
    ReadCounts& read = p.read_;
    read.ous = static_cast<int64_t>(snapshot->size());
    read.users = static_cast<int64_t>(datas->Users.size() + pending.unchangedUsers.size());
    for (const auto& uuid : p.heldUuids_) {
      read.users += datas->Users.count(uuid) || pending.isUnchanged(uuid) ? 0 : 1;
    }
    read.groups = static_cast<int64_t>(datas->Groups.size());
  }

  // Every user and group now lives in `datas`: release what is left of the
  // snapshot (its OU list); the row lists go with the store view.
  void releaseSnapshot() {
    *snapshot = std::vector<Data>();
    pending.spentRows = std::move(rows);
    pending.spentNames = std::move(names);
    pending.spentWrites = std::move(writes);
  }

  // The loops' report and the translation (they count as conversion).
  Error translate() {
    Timer timer{t, &p.timings_.conversion};
    if (p.ldap_.ReportGroupLoops(*datas, loops)) {
      p.groupLoop_ = true;
      log.Warnf("group loop detected, not synced ...");
      return {};
    }
    const NameMaps& maps = (*p.deps_.names);
    // The unchanged users' warnings read nothing but their lists and the name
    // maps: a helper logs them while this thread translates the groups and
    // the users to send.
    auto warnUnchanged = [&] {
      for (const auto& memberOf : pending.unchangedMemberOf) maps.warnUnknownDns(memberOf);
    };
    Error warnFailed;
    WorkerPool warner(pending.unchangedMemberOf.size() >= kUsersWorthAHelper ? 1 : 0);
    if (warner.helpers() > 0) warner.Submit([&] { warnFailed = Guarded(warnUnchanged); });
    TranslateMembers(pending.syncingInfo, maps, datas);
    if (warner.helpers() > 0) {
      warner.Wait();
    } else {
      warnUnchanged();
    }
    // The lists go with the store view, after "syncing" is out.
    return warnFailed;
  }

  SyncPayload& p;
  Datas* const datas;
  PendingImports& pending;
  const std::shared_ptr<sqlite::SQLite> store;
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();  // the current step's start
  Result<Secrets> secrets = Error("not read");
  Result<std::unordered_map<std::string, sqlite::DbObject>> info = Error("not read");
  std::atomic<bool> storeRead{false};  // set once the helper has read them
  std::unique_ptr<Warmup> warmup;      // the read's password work, until the import stream takes it
  bool offering = false;
  std::vector<const User*> unoffered;  // users read before the store was
  size_t unstored = 0;                 // users read that the store has no row of
  Result<std::vector<Data>> snapshot = Error("not read");
  std::vector<sqlite::DbObject*> storedRows;  // each object's row in the store's view, in the snapshot's order
  size_t taken = 0;  // objects of the snapshot taken so far: storedRows[taken] is the next one's row
  size_t order = 0;  // users taken so far
  bool firstPasswordSeen = false;
  std::vector<sqlite::LocalEntryCSN> rows;
  std::vector<const sqlite::DbObject*> stored;             // each row's stored row, if any (found once)
  std::vector<std::pair<std::string, std::string>> names;  // dn, uuid
  std::vector<std::pair<std::string, std::string>> heldNames;  // dn, uuid
  std::vector<sqlite::LocalEntryCSN> writes;
  std::vector<size_t> origin;  // index in rows of each write
  size_t failed = 0;           // the first write not stored
  Error storeErr;
  bool storeThrew = false;
  std::vector<std::vector<std::string>> loops;
  WorkerPool reader, writer;
};

Error SyncPayload::getRequestDatas(Datas* datas) {
  CycleRead read(*this, datas);
  read.startStoreRead();
  read.startWarmup();
  if (Error err = read.readDirectory()) return err;
  read.takeStoreView();
  read.takeSnapshot();
  read.chooseWrites();
  read.startWrites();
  Lap(&read.t, &timings_.passwordImport);
  // The loop check reads only the groups' member lists: this thread makes
  // it while the helper writes the rows.
  Error imported = finishImports(
      datas, std::move(read.warmup), [&] { return read.writeRows(); },
      [&] { read.loops = FindGroupLoops(*datas); });
  // The prepared imports hold every user's password text: gone once used
  // (the deferred ones went to the import stream).
  pending_->byUuid = decltype(pending_->byUuid)();
  pending_->firstUnchanged.reset();
  Lap(&read.t, &timings_.passwordImport);
  if (imported) return imported;
  read.countRead();
  read.releaseSnapshot();
  return read.translate();
}

namespace {

struct ImportWork {
  User* user;
  PendingImports::Item* item;
};

// The users whose password work is done up front (see finishImports); the
// others to send are marked deferred.
std::vector<ImportWork> ChooseImports(PendingImports& pending, Datas* datas) {
  std::vector<ImportWork> work;
  ImportWork first{nullptr, nullptr};
  ImportWork firstSent{nullptr, nullptr};
  for (auto& [uuid, u] : datas->Users) {
    auto p = pending.byUuid.find(uuid);
    if (p == pending.byUuid.end() || !p->second.prepared.hasPassword) continue;
    if (!first.item || p->second.order < first.item->order) first = {&u, &p->second};
    // The row's local value becomes the user's entryCSN with this cycle's
    // writes, which have not happened yet.
    auto row = pending.syncingInfo.find(uuid);
    const bool unchanged = row != pending.syncingInfo.end() && AcknowledgedAsIs(&row->second, u.EntryCSN);
    if (unchanged || pending.overLimit) continue;
    if (!firstSent.item || p->second.order < firstSent.item->order) firstSent = {&u, &p->second};
    if (p->second.prepared.storedSalt.empty() && p->second.prepared.storedAESKey.empty()) {
      p->second.deferred = true;
    } else {
      work.push_back({&u, &p->second});
    }
  }
  if (firstSent.item) {
    if (firstSent.item->deferred) {
      firstSent.item->deferred = false;
      work.push_back(firstSent);
    }
  } else {
    if (auto& f = pending.firstUnchanged; f && (!first.item || f->second.order < first.item->order)) {
      first = {&f->first, &f->second};
    }
    if (first.item) work.push_back(first);
  }
  return work;
}

// The import stream of the deferred users, in the order NextRecord hands the
// users out (the order of `datas`), with what the read's early work made
// for them; null when no user's work is deferred.
std::unique_ptr<ImportStream> StreamDeferred(PendingImports& pending, const Datas& datas,
                                             std::unique_ptr<Warmup> warmup, size_t runAhead) {
  auto stream = std::make_unique<ImportStream>(runAhead);
  stream->jobs.reserve(static_cast<size_t>(std::count_if(pending.byUuid.begin(), pending.byUuid.end(),
                                                         [](const auto& p) { return p.second.deferred; })));
  if (warmup) warmup->Stop();
  for (const auto& [uuid, u] : datas.Users) {
    auto p = pending.byUuid.find(uuid);
    if (p == pending.byUuid.end() || !p->second.deferred) continue;
    std::string made = warmup ? warmup->Take(uuid, u.Name, u.NTPassword, p->second.prepared.srpPassword) : "";
    if (!made.empty()) {
      stream->AddReady(u, std::move(made));
    } else {
      stream->Add(u, std::move(p->second.prepared));
    }
  }
  warmup.reset();  // what it made for no one
  if (stream->jobs.empty()) return nullptr;
  stream->Start();
  return stream;
}

// The up-front password work, on as many cores as it has users; this thread
// is one of the workers and takes its share in the same order. Each user's
// error is in its place.
std::vector<Error> FinishAll(const std::vector<ImportWork>& work) {
  std::vector<Error> errors(work.size());
  const size_t threads = std::min<size_t>(UsableCpus(), work.size());
  WorkerPool pool(threads > 1 ? threads - 1 : 0);
  for (size_t i = 0; i < work.size(); ++i) {
    pool.Submit([&, i] {
      if (Error thrown = Guarded([&] { errors[i] = FinishUserPassword(work[i].user, work[i].item->prepared); })) {
        errors[i] = thrown;
      }
    });
  }
  while (pool.RunOne()) {
  }
  pool.Wait();
  return errors;
}

// The first failing user in snapshot order decides the error.
Error FirstFailure(const std::vector<ImportWork>& work, const std::vector<Error>& errors) {
  size_t bestOrder = std::numeric_limits<size_t>::max();
  Error result;
  for (size_t i = 0; i < work.size(); ++i) {
    if (errors[i] && work[i].item->order < bestOrder) {
      bestOrder = work[i].item->order;
      result = Errorf("get user(%v) password failed: %v", work[i].user->Name, errors[i]);
    }
  }
  return result;
}

}  // namespace

// Chooses the users whose password work this cycle does (local != server
// once this cycle's rows are written) and does now the part of it that can
// fail: the first of them in snapshot order, where a broken key file or
// random source shows, and those with a salt or key of their own in the
// store, the only values of a user that reach this work unchecked. The rest
// is deferred: its work starts now on the import stream, beside the rest
// of the cycle's preparation, and its records wait for it (with what
// `warmup` made for them). When no user is
// sent (or the store holds more objects than a cycle may send), the first
// user with a password is still imported whole, so that a broken key file
// or random source ends every cycle the same way. `alongside` (the store
// writes) runs on a helper meanwhile; its error comes first, as it would
// have come before the import. This thread runs `meanwhile` once its
// share of the import is done; only a throw from it is an error, the last.
Error SyncPayload::finishImports(Datas* datas, std::unique_ptr<Warmup> warmup, const std::function<Error()>& alongside,
                                 const std::function<void()>& meanwhile) {
  pending_->overLimit = OverLimit(pending_->syncingInfo.size(), pending_->newRows);
  const std::vector<ImportWork> work = ChooseImports(*pending_, datas);
  if (auto stream = StreamDeferred(*pending_, *datas, std::move(warmup), deps_.options.passwordRunAhead)) {
    stream_ = std::move(stream);
  }

  Error besideErr;
  WorkerPool beside(1);
  if (beside.helpers() > 0) {
    beside.Submit([&] {
      if (Error thrown = Guarded([&] { besideErr = alongside(); })) besideErr = thrown;
    });
  } else {
    besideErr = alongside();  // no helper: before the import, as it is written
  }
  const std::vector<Error> errors = FinishAll(work);
  const Error meanwhileErr = Guarded(meanwhile);
  beside.Wait();
  if (besideErr) return besideErr;
  const Error failed = FirstFailure(work, errors);
  return failed ? failed : meanwhileErr;
}

Error SyncPayload::Prepare(std::vector<LMInfo>* deletions) {
  ahead_.reset();
  aheadTried_ = false;
  stream_.reset();
  recordError_ = Error();
  datas_ = Datas();
  referrals_.clear();
  storedBefore_ = 0;
  pending_ = std::make_unique<PendingImports>();  // a second call starts from nothing too
  Error err = prepare(deletions);
  if (err) stream_.reset();  // no record goes: the helpers stop
  aheadTried_ = static_cast<bool>(err);
  return err;
}

Error SyncPayload::prepare(std::vector<LMInfo>* deletions) {
  if (Error err = getRequestDatas(&datas_)) return Errorf("get data failed: %w", err);
  Timer timer{std::chrono::steady_clock::now(), &timings_.conversion};
  Error err = GetAllDeletedData(datas_, deletions);
  if (err) return Errorf("convert to payload failed: %v", Errorf("get all deleted data failed: %v", err));
  err = RemovedSyncedData(&datas_);
  if (err) return Errorf("convert to payload failed: %v", Errorf("remove synced data failed: %v", err));
  if (pending_->overLimit) datas_ = Datas();  // nothing but deletions can go in this cycle

  // Every user left here was imported whole or has its work on the import
  // stream: the import chose its users from the same rows RemovedSyncedData
  // just compared. A user without a mail address gets one in the base DN's
  // domain; without such a domain it cannot be sent.
  domain_.clear();
  for (auto it = datas_.Users.begin(); it != datas_.Users.end();) {
    if (!it->second.Mail.empty() || !domain_.empty()) {
      ++it;
      continue;
    }
    auto fqdn = GetFQDN(ldap_.BaseDn);
    if (fqdn.ok()) {
      domain_ = *fqdn;
      ++it;
    } else {
      log.Errorf("get fqdn failed: %v", fqdn.error());
      it = datas_.Users.erase(it);
    }
  }
  return {};
}

void SyncPayload::StopImports() {
  ahead_.reset();
  stream_.reset();
}

void SyncPayload::ReleaseStoreView() { pending_ = std::make_unique<PendingImports>(); }

namespace {
// From this many users, NextRecord's records are made ahead on helpers;
// this many keep ahead of a consumer that batches and sends them.
constexpr size_t kUsersWorthRecordsAhead = 4 * RecordsAhead::kRunUsers;
constexpr size_t kRecordHelpers = 3;
}  // namespace

size_t SyncPayload::PendingRecords() const {
  return datas_.Users.size() + datas_.Groups.size() - (ahead_ ? ahead_->handedInRun() : 0);
}

namespace {
// The error of a user's record whose password work failed after all.
Error RecordFailure(const std::string& name, const Error& err) {
  return Errorf("get data failed: %w", Errorf("get user(%v) password failed: %v", name, err));
}
}  // namespace

void SyncPayload::startRecordsAhead() {
  aheadTried_ = true;
  const unsigned cores = UsableCpus();
  if (datas_.Users.size() >= kUsersWorthRecordsAhead && cores > 1) {
    ahead_ = std::make_unique<RecordsAhead>(datas_.Users, stream_.get(), domain_);
    if (!ahead_->Start(std::min<size_t>(kRecordHelpers, cores - 1))) ahead_.reset();  // one by one, here
  }
}

RecordsAhead::Got SyncPayload::nextMadeAhead(LMInfo* job) {
  std::string name;
  Error failure;
  std::chrono::nanoseconds waited{0};
  const auto start = std::chrono::steady_clock::now();
  const RecordsAhead::Got got = ahead_->Next(job, &name, &failure, &waited);
  timings_.passwordImport += waited;
  timings_.conversion += std::chrono::steady_clock::now() - start - waited;
  switch (got) {
    case RecordsAhead::Got::kRecord:
      break;
    case RecordsAhead::Got::kFailed:
      recordError_ = RecordFailure(name, failure);
      ahead_.reset();
      stream_.reset();  // the rest would not be sent
      break;
    case RecordsAhead::Got::kEnd:
      ahead_.reset();
      break;
  }
  return got;
}

// Every user with deferred work waits for it, found by its node: even a
// user that left the records out of order cannot make the next ones skip
// their wait.
bool SyncPayload::awaitPasswordWork() {
  auto it = datas_.Users.begin();
  if (it == datas_.Users.end() || !stream_) return true;
  auto work = stream_->index.find(&it->second);
  if (work == stream_->index.end()) return true;
  Timer waited{std::chrono::steady_clock::now(), &timings_.passwordImport};
  Error err = stream_->Wait(work->second);
  if (!err) err = stream_->TakeResults(work->second, &it->second);
  if (err) {
    recordError_ = RecordFailure(it->second.Name, err);
    stream_.reset();  // the rest would not be sent
    return false;
  }
  return true;
}

bool SyncPayload::NextRecord(LMInfo* job) {
  if (recordError_) return false;
  if (!aheadTried_) startRecordsAhead();
  if (ahead_) {
    switch (nextMadeAhead(job)) {
      case RecordsAhead::Got::kRecord:
        return true;
      case RecordsAhead::Got::kFailed:
        return false;
      case RecordsAhead::Got::kEnd:
        break;
    }
  }
  if (!awaitPasswordWork()) return false;
  Timer timer{std::chrono::steady_clock::now(), &timings_.conversion};
  if (auto it = datas_.Users.begin(); it != datas_.Users.end()) {
    *job = LMInfo{"user", UserPayload(std::move(it->second))};
    if (job->Info.Mail.empty()) job->Info.Mail = job->Info.Username + "@" + domain_;
    datas_.Users.erase(it);
    return true;
  }
  if (auto it = datas_.Groups.begin(); it != datas_.Groups.end()) {
    *job = LMInfo{"group", GroupPayload(std::move(it->second))};
    datas_.Groups.erase(it);
    return true;
  }
  return false;
}

Error SyncPayload::GetAllDeletedData(const Datas& datas, std::vector<LMInfo>* jobs) {
  if (!pending_->haveSyncingInfo) {
    auto info = deps_.store()->GetSyncView();
    if (!info.ok()) return Errorf("get db uuid set failed: %v", info.error());
    pending_->syncingInfo = std::move(*info);
    pending_->haveSyncingInfo = true;
    storedBefore_ = static_cast<int64_t>(pending_->syncingInfo.size());
  }
  AppendDeletions(pending_->syncingInfo, pending_->unchangedUsers, heldUuids_, datas, jobs);
  return {};
}

void SyncPayload::ForgetDeleted(ldap::NameMaps& names, const std::vector<LMInfo>& jobs, size_t from) {
  for (size_t i = from; i < jobs.size(); ++i) {
    if (jobs[i].Info.Operation == directorymessage::OpDel) names.RemoveGuid(jobs[i].Info.UUID);
  }
}

Error SyncPayload::RemovedSyncedData(Datas* datas) {
  if (!pending_->haveSyncingInfo) {
    auto info = deps_.store()->GetSyncView();
    if (!info.ok()) return Errorf("get all objects' syncing info failed: %v", info.error());
    pending_->syncingInfo = std::move(*info);
    pending_->haveSyncingInfo = true;
  }
  DropAcknowledged(pending_->syncingInfo, datas);
  return {};
}

}  // namespace orvxia::sync

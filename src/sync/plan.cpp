#include "sync/plan.h"

#include <algorithm>
#include <new>

#include "base/format.h"
#include "base/guard.h"
#include "directorymessage/directorymessage.h"
#include "ldap/config.h"
#include "sync/background_jobs.h"
#include "sync/cycle_gate.h"
#include "sync/delete_guard.h"
#include "sync/log.h"
#include "sync/status.h"

namespace orvxia::sync {
namespace {

// A plan's cycle hands nothing over; should anything try, it goes nowhere.
class NowhereOutbox : public Outbox {
 public:
  Error Send(const std::string&, std::string, bool* queued) override {
    if (queued) *queued = false;
    return Error("a plan sends nothing");
  }
};

// What a plan's cycle worked on: freed on the clean-up worker, as a cycle's
// leftovers are, so that the answer does not wait for a directory's worth
// of strings to be freed.
struct Leftovers {
  std::shared_ptr<sqlite::SQLite> store;
  ldap::NameMaps names;
  NowhereOutbox outbox;
  std::unique_ptr<SyncPayload> payload;
  StoreView before;
};

// Without a clean-up worker (or with a full one) it is freed right here.
void FreeOnWorker(std::shared_ptr<Leftovers> left, JobQueue* cleanup) {
  if (left->payload) left->payload->StopImports();
  if (!cleanup) return;
  try {
    (void)cleanup->Post([left = std::move(left)] {});
  } catch (const std::bad_alloc&) {
  }
}

bool PlanOrder(const PlanObject& a, const PlanObject& b) {
  const bool aDel = a.op == kPlanDelete, bDel = b.op == kPlanDelete;
  if (aDel != bDel) return aDel;
  if (a.name != b.name) return a.name < b.name;
  if (a.type != b.type) return a.type < b.type;
  return a.uuid < b.uuid;
}

bool Unacknowledged(const sqlite::DbObject& row) { return row.Local != row.Server; }

}  // namespace

Json Plan::ToJson(size_t limit) const {
  Json j = Json::object();
  j["result"] = result;
  j["error"] = ToValidUtf8(error);
  j["read"] = ReadCountsJson(read);
  Json c = Json::object();
  c["add"] = add;
  c["update"] = update;
  c["delete"] = del;
  j["changes"] = std::move(c);
  Json list = Json::array();
  for (size_t i = 0; i < objects.size() && i < limit; ++i) {
    const PlanObject& o = objects[i];
    Json e = Json::object();
    e["op"] = o.op;
    e["type"] = o.type;
    e["uuid"] = ToValidUtf8(o.uuid);
    e["name"] = ToValidUtf8(o.name);
    e["unacknowledged"] = o.unacknowledged;
    list.push_back(std::move(e));
  }
  j["objects"] = std::move(list);
  j["truncated"] = objects.size() > limit;
  j["deletions_held"] = deletionsHeld;
  Json names = Json::array();
  for (const auto& n : heldUsers) names.push_back(ToValidUtf8(n));
  j["held_users"] = std::move(names);
  return j;
}

Result<size_t> ParsePlanLimit(const std::optional<Json>& data) {
  if (!data || data->is_null()) return kDefaultPlanLimit;
  if (!data->is_object()) return Error("the data must be a JSON object");
  const Json* limit = FindMemberFold(*data, "limit");
  if (!limit || limit->is_null()) return kDefaultPlanLimit;
  const Error bad("limit must be a whole number from 0 to 20000");
  if (limit->is_number_unsigned()) {
    const auto n = limit->get<uint64_t>();
    return n <= kMaxPlanLimit ? Result<size_t>(static_cast<size_t>(n)) : Result<size_t>(bad);
  }
  if (limit->is_number_integer()) return bad;  // negative
  if (limit->is_number_float()) {
    // 100.0 is a whole number; 1.5, 1e30 and the like are not.
    const double d = limit->get<double>();
    if (d >= 0 && d <= static_cast<double>(kMaxPlanLimit) && d == static_cast<double>(static_cast<size_t>(d))) {
      return static_cast<size_t>(d);
    }
  }
  return bad;
}

namespace {

// The directory a plan reads: the process's, or one made from the settings
// saved now, as the next cycle takes them (ldap::UseSavedSettings), but
// leaving the process's instance as it is.
Result<std::shared_ptr<const ldap::Ldap>> PlanDirectory(const CycleDeps& process) {
  if (process.directory) return process.directory;
  ldap::Config cfg;
  if (Error e = ldap::LoadConfig(&cfg)) return Errorf("load config failed: %v", e);
  auto made = ldap::NewLdap(cfg);
  if (!made.ok()) return Errorf("set ldap instance failed: %v", made.error());
  return std::make_shared<const ldap::Ldap>(std::move(*made));
}

// The plan's own copy of the store and the name maps, and the rows as they
// stand before its cycle writes to that copy.
Error CopyWhatTheCycleWrites(const CycleDeps& process, Leftovers* left) {
  auto store = process.store();
  if (!store) return Error("the store is not open");
  auto copy = store->CopyInMemory();
  if (!copy.ok()) return copy.error();
  left->store = std::move(*copy);
  auto before = left->store->GetSyncView();
  if (!before.ok()) return Errorf("get all objects' syncing info failed: %v", before.error());
  left->before = std::move(*before);
  if (process.names) left->names.CopyFrom(*process.names);
  return {};
}

// The cycle's dependencies, over the copies: it writes nothing the process
// keeps and sends nowhere.
CycleDeps PlanCycleDeps(const CycleDeps& process, std::shared_ptr<const ldap::Ldap> directory, Leftovers* left) {
  CycleDeps deps;
  deps.directory = std::move(directory);
  deps.store = [s = left->store] { return s; };
  deps.names = &left->names;
  deps.outbox = &left->outbox;
  deps.abort = process.abort;
  deps.options = process.options;
  // The read's early password work only hurries the records along: a plan
  // makes none.
  deps.options.passwordWarmup = false;
  return deps;
}

// The guard's decision, as holdDeletionsIfGuarded takes it, but for the
// allowance's proof write: a plan leaves the file as it is.
bool DeletionsHeld(const SyncPayload& payload, const ReadCounts& read, const std::vector<LMInfo>& deletions) {
  if (!payload.referrals().empty()) return true;
  DeletionCounts counts;
  counts.snapshotUsers = read.users;
  counts.snapshotGroups = read.groups;
  counts.stored = payload.storedBefore();
  for (const auto& job : deletions) counts.deletions += job.Info.Operation == directorymessage::OpDel ? 1 : 0;
  auto guard = LoadDeleteGuard();
  if (!guard.ok()) guard = DeleteGuard{};  // what the cycle falls back to
  return !guard->allowOnce && DeletionsWouldBeHeld(*guard, counts);
}

// Every object the cycle would send, counted and in the plan's order.
void ListObjects(const Leftovers& left, const SyncPayload& payload, const std::vector<LMInfo>& deletions,
                 Plan* plan) {
  const ldap::NameMaps& names = left.names;
  plan->objects.reserve(deletions.size() + payload.PendingRecords());
  for (const auto& job : deletions) {
    if (job.Info.Operation != directorymessage::OpDel) continue;
    PlanObject o{kPlanDelete, job.Type, job.Info.UUID, "", false};
    std::optional<std::string> sent = names.RemovedDnOf(o.uuid);
    if (auto dn = names.DnOf(o.uuid)) {
      o.name = std::move(*dn);
    } else if (sent) {
      o.name = *sent;
    }
    auto row = left.before.find(o.uuid);
    o.unacknowledged = sent.has_value() || (row != left.before.end() && Unacknowledged(row->second));
    plan->objects.push_back(std::move(o));
    ++plan->del;
  }
  auto changed = [&](const std::string& type, const std::string& uuid, const std::string& dn) {
    PlanObject o{kPlanAdd, type, uuid, dn, false};
    if (auto row = left.before.find(uuid); row != left.before.end()) {
      o.op = kPlanUpdate;
      o.unacknowledged = Unacknowledged(row->second);
      ++plan->update;
    } else {
      ++plan->add;
    }
    plan->objects.push_back(std::move(o));
  };
  const ldap::Datas& records = payload.PendingDatas();
  for (const auto& [uuid, u] : records.Users) changed("user", uuid, u.EntryDN);
  for (const auto& [uuid, g] : records.Groups) changed("group", uuid, g.EntryDN);
  std::sort(plan->objects.begin(), plan->objects.end(), PlanOrder);
}

}  // namespace

Plan MakePlan(const CycleDeps& process) {
  Plan plan;
  auto failed = [&plan](std::string text) {
    plan.result = kCycleError;
    plan.error = std::move(text);
    plan.add = plan.update = plan.del = 0;
    plan.objects.clear();
    plan.deletionsHeld = false;
    return plan;
  };
  auto directory = PlanDirectory(process);
  if (!directory.ok()) return failed(directory.error().text());
  auto left = std::make_shared<Leftovers>();
  struct FreedOnEveryWayOut {
    std::shared_ptr<Leftovers>& left;
    JobQueue* cleanup;
    ~FreedOnEveryWayOut() { FreeOnWorker(std::move(left), cleanup); }
  } freed{left, process.cleanup};
  if (Error err = CopyWhatTheCycleWrites(process, left.get())) return failed(err.text());
  left->payload = std::make_unique<SyncPayload>(**directory, PlanCycleDeps(process, *directory, left.get()));
  SyncPayload& payload = *left->payload;

  // As the cycle's runCycle takes it, up to the hand-over.
  std::vector<LMInfo> deletions;
  const Error err = payload.Prepare(&deletions);
  payload.StopImports();  // the deferred password work decides nothing
  plan.read = payload.readCounts();
  for (const auto& held : payload.heldUsers()) {
    if (plan.heldUsers.size() == kMaxHeldUserNames) break;
    plan.heldUsers.push_back(held.name);
  }
  if (payload.groupLoop()) {
    plan.result = kCycleGroupLoop;
    plan.error = "group loop detected, not synced ...";
  }
  if (err) return failed(err.text());
  auto count = left->store->GetObjectNum();
  if (!count.ok()) return failed(count.error().text());
  if (*count > ObjectLimitation) {
    // The cycle sends nothing at all.
    plan.result = kCycleOverLimit;
    plan.error = Sprintf("the number of objects(%v) exceeds the limitation(%v)", *count, ObjectLimitation);
    return plan;
  }
  plan.deletionsHeld = DeletionsHeld(payload, plan.read, deletions);
  ListObjects(*left, payload, deletions, &plan);
  return plan;
}

Plan PlanNextCycle(const CycleDeps& process) {
  const auto abort = process.abort ? process.abort() : nullptr;
  if (!process.gate || !process.gate->EnterPlan(abort)) {
    Plan plan;
    plan.result = kCycleError;
    plan.error = process.gate ? "the service is stopping" : "the plan has no cycle gate to wait its turn at";
    return plan;
  }
  struct Leaves {
    CycleGate& gate;
    ~Leaves() { gate.LeavePlan(); }
  } leaves{*process.gate};
  return MakePlan(process);
}

}  // namespace orvxia::sync

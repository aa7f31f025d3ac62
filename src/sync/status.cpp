/*
 * Keeps one lock-guarded record of the sync cycles and answers questions about it. RequestCycle,
 * CycleStarted and CycleEnded take a cycle from asked for to running to last, and Get copies the
 * whole state into a View. The helpers that take a View work on that copy without the lock, so
 * several answers drawn from one View agree with each other. Request and start times are cut to
 * whole milliseconds, the precision FormatUtc prints.
 */
#include "sync/status.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "ldap/config.h"
#include "sqlite/sqlite.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "sync/scheduler.h"

namespace orvxia::sync {

using std::chrono::milliseconds;
using std::chrono::system_clock;

namespace {

const system_clock::time_point processStart = system_clock::now();

// Reports and requests are compared at the precision they are shown with.
system_clock::time_point toMillis(system_clock::time_point t) {
  return std::chrono::time_point_cast<milliseconds>(t);
}

}  // namespace

std::string FormatUtc(system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 ms gives 0 s and
  // -1, corrected here to -1 s and 999, which prints as 23:59:59.999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  if (!::gmtime_r(&secs, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(frac));
  return out;
}

Json ReadCountsJson(const ReadCounts& read) {
  Json r = Json::object();
  r["ous"] = read.ous;
  r["users"] = read.users;
  r["groups"] = read.groups;
  return r;
}

Json CycleReport::ToJson() const {
  Json j = Json::object();
  j["started"] = FormatUtc(started);
  j["ended"] = FormatUtc(ended);
  j["result"] = result;
  j["error"] = error;
  j["read"] = ReadCountsJson(read);
  Json s = Json::object();
  s["mod"] = sentMod;
  s["del"] = sentDel;
  j["sent"] = std::move(s);
  j["held_deletions"] = heldDeletions;
  Json names = Json::array();
  for (const auto& n : heldUsers) names.push_back(ToValidUtf8(n));
  j["held_users"] = std::move(names);
  j["held_user_count"] = heldUserCount;  // the names stop at kMaxHeldUserNames; this does not
  return j;
}

system_clock::time_point SyncState::RequestCycle() {
  std::lock_guard<std::mutex> l(mu_);
  auto t = toMillis(system_clock::now());
  // A cycle that started within this very millisecond must not pass for
  // the one that serves this request.
  if (t <= lastStart_) t = lastStart_ + milliseconds(1);
  requested_ = true;
  lastRequest_ = t;
  return t;
}

bool SyncState::CycleRequested() const {
  std::lock_guard<std::mutex> l(mu_);
  return requested_;
}

system_clock::time_point SyncState::CycleStarted() {
  std::lock_guard<std::mutex> l(mu_);
  auto t = toMillis(system_clock::now());
  // With the last start at .123, a request in that same millisecond is stamped .124. A start that
  // still reads .123 is raised to .124 here, so "started at or after the request" identifies the
  // serving cycle.
  if (requested_ && t < lastRequest_) t = lastRequest_;  // the clock went back
  // Cleared at the start rather than the end, so a request made while this cycle runs stays
  // pending for the next one.
  requested_ = false;
  running_ = true;
  lastStart_ = t;
  return t;
}

void SyncState::CycleEnded(CycleReport report) {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> l(mu_);
    running_ = false;
    ++totals_.cycles[report.result];
    totals_.sentMod += report.sentMod;
    totals_.sentDel += report.sentDel;
    if (report.result == kCycleOk) lastSuccess_ = report.ended;
    // Moved last, because the totals and lastSuccess_ above still read the report.
    last_ = std::move(report);
    listener = listener_;
  }
  // Runs on a copy after the lock is released: mu_ is not recursive, so a listener calling Get()
  // under it would deadlock.
  if (listener) listener();
}

void SyncState::SetPeriod(std::chrono::seconds period) {
  std::lock_guard<std::mutex> l(mu_);
  period_ = period;
}

void SyncState::SetCycleEndedListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> l(mu_);
  listener_ = std::move(listener);
}

void SyncState::SetNextCycle(std::optional<std::chrono::steady_clock::time_point> due) {
  std::lock_guard<std::mutex> l(mu_);
  next_ = due;
}

SyncState::View SyncState::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  // The values are positional: their order must follow the members of View.
  return View{running_, requested_, next_, last_, lastSuccess_, period_, totals_};
}

SyncState& GlobalSyncState() {
  static SyncState state;
  return state;
}

int64_t NextCycleInSeconds(const SyncState::View& v, std::chrono::steady_clock::time_point now) {
  if (!v.nextCycle) return -1;
  if (v.requested || *v.nextCycle <= now) return 0;
  // Rounded up so that 0 is left to a cycle that is due: 200 ms to go gives 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*v.nextCycle - now);
  return left.count();
}

int64_t LastSuccessAgeSeconds(const SyncState::View& v, system_clock::time_point now) {
  const auto from = v.lastSuccess ? *v.lastSuccess : processStart;
  // The wall clock can be set back behind the starting point, hence the floor of 0.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

std::chrono::seconds EffectiveSyncPeriod(const SyncState::View& v) {
  if (v.period) return *v.period;
  ldap::Config cfg;
  if (ldap::LoadConfig(&cfg)) return SyncPeriod(0);
  return SyncPeriod(cfg.SyncPeriod);
}

Result<StoreCounts> CountStore() {
  if (!utils::IsFileExist(utils::GetDataFolder(sqlite::kDBFileName))) return StoreCounts{};
  auto rows = sqlite::GetInstance()->GetAllObjectsSyncingInfo();
  if (!rows.ok()) return rows.error();
  StoreCounts c;
  c.stored = static_cast<int64_t>(rows->size());
  for (const auto& [uuid, row] : *rows) c.unacknowledged += row.Local != row.Server ? 1 : 0;
  return c;
}

}  // namespace orvxia::sync

// The control socket's actions about the sync: the deletion guard, the sync
// status, the change feed's switch, a cycle now and the next cycle's plan.
// All are offered in every device status.
//
//   allow_deletions   -> the guard settings; the next cycle sends its
//                        deletions however many, once
//   set_delete_guard  {"enabled": bool, "percent": 1-100, "minimum": >= 0},
//                     members optional -> the guard settings; a bad value
//                     is refused with code 2 and a reason naming it
//   get_sync_status   -> {"cycle_running", "next_cycle_in_seconds",
//                         "stored_objects", "unacknowledged", "last_cycle",
//                         "delete_guard", "last_success",
//                         "last_success_age_seconds", "sync_period_seconds",
//                         "change_feed"}; last_success is the end of the
//                        last "ok" cycle since the agent started (null
//                        before), its age counts from the agent's start
//                        when there is none; change_feed is
//                        {"state": "live"|"connecting"|"unavailable"|"off",
//                         "reason", "since", "notifications",
//                         "last_notification" (RFC 3339 UTC or "")}
//   set_change_feed   {"enabled": bool} -> {"enabled"}; writes the switch
//                     file; a missing or non-boolean member: code 2
//   sync_now          -> {"requested_at"}; only in status "approved",
//                        otherwise code 2 "device is not approved"
//   plan_sync         {"limit": 0-20000, default 1000} -> the next cycle's
//                     plan (sync/plan.h's Plan::ToJson), made after the
//                     running cycle ends; only in status "approved" (code 2
//                     "device is not approved" otherwise); a bad limit is
//                     refused with code 2 and a reason naming it. The list
//                     is cut further (truncated) should the answer outgrow
//                     kMaxListingAnswerSize.
//
// The guard settings record is {"enabled", "percent", "minimum",
// "allow_once"}. `requested_at` is the time the request was taken (RFC 3339
// UTC, milliseconds): the cycle that serves it is the first whose
// `last_cycle.started` is not earlier.
#pragma once

#include <memory>
#include <optional>

#include "base/json.h"
#include "ipc/router.h"

namespace orvxia::ipc {

// get_sync_status's change_feed record.
Json ChangeFeedJson();

class SetChangeFeedHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class AllowDeletionsHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class SetDeleteGuardHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class GetSyncStatusHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class SyncNowHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

class PlanSyncHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& rawRequest) override;
};

// Adds these actions to a route table.
void addSyncRoutes(Router& router);

}  // namespace orvxia::ipc

/*
 * Answers the control socket's sync requests by calling into the sync code and packing the outcome
 * into a success or failure Response. The handlers hold no fields: what lasts is kept by the guard
 * settings, the change feed's switch and the global sync state. A request is checked before
 * anything is changed, so a refused one has no effect. For an internal failure the log gets the
 * cause while the client gets only a general text; a refused request is answered with its reason
 * or a short request error. addSyncRoutes ties each action name to its handler.
 */
#include "ipc/sync_actions.h"

#include "ipc/log.h"
#include "ipc/wire.h"
#include "base/json.h"
#include "sync/delete_guard.h"
#include "sqlite/sqlite.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "sync/change_feed.h"
#include "sync/scheduler.h"
#include "sync/plan.h"
#include "sync/status.h"
#include "websocket/cycle_deps.h"

namespace orvxia::ipc {
namespace {

Response failed(int code, std::string reason) {
  Response resp;
  resp.SetData(false, ErrorResult{code, std::move(reason)}.ToJson());
  return resp;
}

Response succeeded(Json data) {
  Response resp;
  resp.SetData(true, std::move(data));
  return resp;
}

// Changes the guard settings and answers with them.
Response changeGuard(const char* what, const std::function<Error(sync::DeleteGuard*)>& change) {
  bool wasBroken = false;
  auto g = sync::UpdateDeleteGuard(change, &wasBroken);
  if (wasBroken) log.Warnf("delete_guard could not be parsed; starting from the defaults");
  // The warning above is logged even when the change then fails, since a broken settings file is
  // worth knowing about either way.
  if (!g.ok()) {
    log.Errorf("%v failed: %v", what, g.error());
    return failed(E_INTERNAL, "internal service error");
  }
  return succeeded(g->ToJson());
}

}  // namespace

Json ChangeFeedJson() {
  const auto f = sync::GetChangeFeedStatus();
  Json j = Json::object();
  j["state"] = sync::ChangeFeedText(f.state);
  // JSON text must be UTF-8, so the reason is converted before it enters the record.
  j["reason"] = ToValidUtf8(f.reason);
  j["since"] = sync::FormatUtc(f.since);
  j["notifications"] = f.notifications;
  // No notification yet is an empty string here, whereas the status answer uses null for a missing
  // last_success.
  j["last_notification"] = f.lastNotification ? sync::FormatUtc(*f.lastNotification) : std::string();
  return j;
}

Response AllowDeletionsHandler::Handle(const std::optional<Json>&) {
  log.Infof("deletions allowed for the next cycle");
  // Any data sent with the request is ignored. Only allowOnce is set, and the empty Error reports
  // that the change succeeded.
  return changeGuard("allow deletions", [](sync::DeleteGuard* g) {
    g->allowOnce = true;
    return Error();
  });
}

Response SetDeleteGuardHandler::Handle(const std::optional<Json>& rawRequest) {
  if (!rawRequest || !rawRequest->is_object()) {
    log.Errorf("Failed to parse request: %v", "the data must be a JSON object");
    return failed(E_INVALID_REQUEST, "request error");
  }
  // Checked before the file is touched, so a refusal changes nothing.
  sync::DeleteGuard probe;
  // A trial run on a default guard. A bad member found here is answered with code 2 and its
  // reason; the same error inside changeGuard would reach the client as E_INTERNAL with a general
  // text.
  if (Error err = sync::ApplyDeleteGuardMembers(*rawRequest, false, &probe)) {
    log.Warnf("set delete guard refused: %v", err);
    return failed(E_INVALID_REQUEST, err.text());
  }
  // Applies the same members again, this time to the guard that UpdateDeleteGuard hands over; the
  // probe is discarded.
  Response resp = changeGuard("set delete guard", [&](sync::DeleteGuard* g) {
    return sync::ApplyDeleteGuardMembers(*rawRequest, false, g);
  });
  // Only success is logged here, because changeGuard has already logged a failure.
  if (resp.Success) log.Infof("delete guard set: %v", DumpJson(resp.Data));
  return resp;
}

Response GetSyncStatusHandler::Handle(const std::optional<Json>&) {
  // One reading of the state serves all the cycle fields below, so they agree with each other even
  // if a cycle starts or ends meanwhile.
  const auto view = sync::GlobalSyncState().Get();
  auto counts = sync::CountStore();
  // Without the store's counts the whole answer fails, while unreadable guard settings below only
  // fall back to the defaults.
  if (!counts.ok()) {
    log.Errorf("get sync status failed: %v", counts.error());
    return failed(E_INTERNAL, "internal service error");
  }
  auto guard = sync::LoadDeleteGuard();
  if (!guard.ok()) {
    // The cycles use the defaults then; show what applies.
    log.Warnf("get sync status: %v", guard.error());
    guard = sync::DeleteGuard{};
  }
  Json j = Json::object();
  j["cycle_running"] = view.running;
  j["next_cycle_in_seconds"] = sync::NextCycleInSeconds(view);
  j["stored_objects"] = counts->stored;
  j["unacknowledged"] = counts->unacknowledged;
  j["last_cycle"] = view.last ? view.last->ToJson() : Json(nullptr);
  j["delete_guard"] = guard->ToJson();
  j["last_success"] = view.lastSuccess ? Json(sync::FormatUtc(*view.lastSuccess)) : Json(nullptr);
  j["last_success_age_seconds"] = sync::LastSuccessAgeSeconds(view);
  j["sync_period_seconds"] = sync::EffectiveSyncPeriod(view).count();
  j["change_feed"] = ChangeFeedJson();
  return succeeded(std::move(j));
}

Response SyncNowHandler::Handle(const std::optional<Json>&) {
  // Tested before RequestCycle, so a refusal leaves no request waiting.
  if (utils::GetDeviceStatus() != utils::kStatusApproved) {
    log.Warnf("sync now refused: device is not approved");
    return failed(E_INVALID_REQUEST, "device is not approved");
  }
  // The request is recorded before the thread is woken; in the other order the thread could wake,
  // find nothing asked for and miss it.
  const auto at = sync::GlobalSyncState().RequestCycle();
  sync::WakeSyncThread();  // starts now when connected, not at the next tick
  log.Infof("sync now requested");
  Json j = Json::object();
  j["requested_at"] = sync::FormatUtc(at);
  return succeeded(std::move(j));
}

Response PlanSyncHandler::Handle(const std::optional<Json>& rawRequest) {
  if (utils::GetDeviceStatus() != utils::kStatusApproved) {
    log.Warnf("plan refused: device is not approved");
    return failed(E_INVALID_REQUEST, "device is not approved");
  }
  auto limit = sync::ParsePlanLimit(rawRequest);
  if (!limit.ok()) {
    log.Warnf("plan refused: %v", limit.error());
    return failed(E_INVALID_REQUEST, limit.error().text());
  }
  // No directory: the plan reads with the settings saved now, as the next
  // cycle will.
  sync::CycleDeps deps = websocket::ProcessCycleDeps();
  deps.directory = nullptr;
  // The answer can be slow to come: the plan is made only after a running cycle has ended.
  const sync::Plan plan = sync::PlanNextCycle(deps);
  log.Infof("plan: %v to add, %v to update, %v to delete (%v)", plan.add, plan.update, plan.del, plan.result);
  size_t listed = *limit;
  Json data = plan.ToJson(listed);
  // Cut in halves until it fits: the counts still say how many there are.
  while (listed > 0 && DumpJson(data).size() > kMaxListingAnswerSize) {
    // Each round serializes the answer again to measure it. A limit of 1000 goes to 500, 250, 125,
    // 62 and so on, reaching 0 after ten halvings; at 0 the loop stops whatever the size.
    listed /= 2;
    data = plan.ToJson(listed);
  }
  return succeeded(std::move(data));
}

Response SetChangeFeedHandler::Handle(const std::optional<Json>& rawRequest) {
  if (!rawRequest || !rawRequest->is_object()) {
    log.Errorf("Failed to parse request: %v", "the data must be a JSON object");
    return failed(E_INVALID_REQUEST, "request error");
  }
  const auto it = rawRequest->find("enabled");
  if (it == rawRequest->end()) return failed(E_INVALID_REQUEST, "enabled is missing");
  // Only a JSON boolean passes: the number 1 and the text "true" are both refused.
  if (!it->is_boolean()) return failed(E_INVALID_REQUEST, "enabled must be true or false");
  const bool enabled = it->get<bool>();
  if (Error err = sync::SetChangeFeedEnabled(enabled)) {
    log.Errorf("set change feed failed: %v", err);
    return failed(E_INTERNAL, "internal service error");
  }
  log.Infof("change feed turned %v", enabled ? "on" : "off");
  Json j = Json::object();
  j["enabled"] = enabled;
  return succeeded(std::move(j));
}

// One handler object is made per action and serves all its requests, so a field added to a handler
// would be shared between requests.
void addSyncRoutes(Router& router) {
  router.AddRoute(std::string(kActionSetChangeFeed), {std::make_shared<SetChangeFeedHandler>()});
  router.AddRoute(std::string(kActionAllowDeletions), {std::make_shared<AllowDeletionsHandler>()});
  router.AddRoute(std::string(kActionSetDeleteGuard), {std::make_shared<SetDeleteGuardHandler>()});
  router.AddRoute(std::string(kActionGetSyncStatus), {std::make_shared<GetSyncStatusHandler>()});
  router.AddRoute(std::string(kActionSyncNow), {std::make_shared<SyncNowHandler>()});
  router.AddRoute(std::string(kActionPlanSync), {std::make_shared<PlanSyncHandler>()});
}

}  // namespace orvxia::ipc

/*
 * Keeps the cloud's copy of the directory up to date with a producer and a consumer. RunSyncThread
 * loads the configuration and then decides at each tick whether a sync is due. SyncData reads the
 * changes and pushes them as jobs onto JobChan, while a Consumer thread takes them off and sends
 * them in batches through the conversation. The consumer is told the number of jobs in advance,
 * and the tick loop starts no new sync while it is still running.
 */
#include "websocket/sync_service.h"

#include "base/format.h"
#include "directorymessage/directorymessage.h"
#include "ldap/config.h"
#include "logger/report.h"
#include "sqlite/sqlite.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/service_abort.h"
#include "websocket/conversation.h"
#include "websocket/log.h"
#include "websocket/status_upload.h"

namespace orvxia::websocket {

using directorymessage::UpdateUserOrGroupInfo;
using directorymessage::UpdateUsersAndGroupsReq;

void UpdateSyncingStatus(const std::string& status) {
  UpdateUsersAndGroupsReq req;
  req.Type = "status";
  req.Status = status;
  if (Error err = Conversation().BufferSendRaw(directorymessage::ChannelUserAndGroupUpdate, req.Marshal())) {
    log.Errorf("updateSyncingStatus failed: %v", err);
  }
}

AgentSyncService::AgentSyncService(std::shared_ptr<const ldap::Ldap> obj) : Obj(std::move(obj)) {}

// Destroying a std::thread that is still joinable ends the process, so the consumer is joined
// first.
AgentSyncService::~AgentSyncService() { WaitConsumer(); }

void AgentSyncService::WaitConsumer() {
  if (consumer_.joinable()) consumer_.join();
}

Error AgentSyncService::SyncData() {
  log.Infof("Start Sync Data");
  std::vector<ldap::LMInfo> jobs;
  {
    ldap::SyncPayload payload(*Obj);
    Error err = payload.GetData(&jobs);
    lastTimings_ = payload.timings();
    if (!err) {
      log.Infof("Sync data ready: %d jobs (directory read %v, password import %v, store writes %v, conversion %v)",
                jobs.size(), lastTimings_.directoryRead, lastTimings_.passwordImport, lastTimings_.storeWrites,
                lastTimings_.conversion);
    }
    if (err) {
      // This failure is recognised by its text. It is reported to the cloud as a status and counts
      // as handled, so the caller sees no error.
      if (err.text().find("failed to bind ldap") != std::string::npos) {
        UpdateSyncingStatus(directorymessage::StatusInvalidLdapInfo);
        log.Warnf("get request data failed: %v", err);
        return {};
      }
      log.Errorf("get request data failed: %v", err);
      return err;
    }
  }
  auto count = sqlite::GetInstance()->GetObjectNum();
  if (!count.ok()) {
    log.Errorf("get db object num failed: %v", count.error());
    return count.error();
  }
  // A count equal to the limit still passes.
  if (*count > ObjectLimitation) {
    log.Errorf("the number of objects(%v) exceeds the limitation(%v)", *count, ObjectLimitation);
    UpdateSyncingStatus(directorymessage::StatusExceedMaxSumLimit);
    return {};
  }
  if (jobs.empty()) return {};

  WaitConsumer();  // never two consumers on one queue
  // Set before the thread exists, so ConsumerRunning() is already true when SyncData returns; the
  // consumer clears it as its last step.
  consumerRunning_ = true;
  // The consumer starts before the first push, so the queue is drained while it is being filled.
  // It must get exactly the number of jobs pushed below, because it stops by counting them.
  consumer_ = std::thread(&AgentSyncService::Consumer, this, jobs.size());
  UpdateSyncingStatus(directorymessage::StatusSyncing);
  const auto abort = utils::ServiceAbortCtx();
  for (auto& job : jobs) {
    if (JobChan.Push(std::move(job), abort) != QueueWait::kOk) break;  // the service is stopping
  }
  return {};
}

void AgentSyncService::Consumer(size_t total) {
  auto fresh = [] {
    UpdateUsersAndGroupsReq batch;
    batch.Type = "request";
    return batch;
  };
  UpdateUsersAndGroupsReq batch = fresh();
  size_t count = 0;
  const auto abort = utils::ServiceAbortCtx();
  while (total > 0) {
    auto job = JobChan.Pop(abort);
    if (!job) {
      log.Infof("Consumer Thread Stop");
      break;
    }
    auto& list = job->Type == "user" ? batch.UpdateUsersInfo : batch.UpdateGroupsInfo;
    // A job of another type adds nothing to the batch but still counts towards its size and the
    // total.
    if (job->Type == "user" || job->Type == "group") {
      if (!list) list.emplace();
      list->push_back(std::move(job->Info));
    }
    // `count` is the number of jobs before this one, hence the minus one. If PackageSize were 3,
    // seven jobs would go out as 3, 3 and 1, the last because `total` has reached 1.
    if (count == PackageSize - 1 || total == 1) {
      (void)Conversation().BufferSendRaw(directorymessage::ChannelUserAndGroupUpdate, batch.Marshal());
      if (total == 1) {
        // Queued after the last batch. A consumer stopped early by the abort signal never gets
        // here and drops its unfinished batch.
        UpdateSyncingStatus(directorymessage::StatusUpToDate);
        break;
      }
      batch = fresh();
      count = 0;
    } else {
      ++count;
    }
    --total;
  }
  consumerRunning_ = false;
}

std::chrono::seconds SyncPeriod(int64_t configured) {
  return std::chrono::seconds(configured < minimunSyncPeriod ? minimunSyncPeriod : configured);
}

void RunSyncThread(const SyncThreadOptions& options) {
  log.Infof("[syncThread] start");
  ldap::Config cfg;
  // A configuration that cannot be loaded is tried again at every tick until it loads or the
  // service stops.
  while (Error err = ldap::LoadConfig(&cfg)) {
    log.Warnf("load config failed: %v", err);
    if (utils::ServiceAbortCtx()->WaitFor(options.tick)) {
      log.Infof("[syncThread] stopped");
      return;
    }
  }
  if (Error err = ldap::SetInstance(cfg)) {
    log.Errorf("set ldap instance failed: %v", err);
    return;
  }
  AgentSyncService service(ldap::GetInstance());
  const std::chrono::seconds period = SyncPeriod(cfg.SyncPeriod);
  log.Infof("Sync period: %v", period);
  // Placed more than one period back so that the first sync is due at once: with a period of 600
  // s, `last` is 601 s ago.
  auto last = options.now() - period - std::chrono::seconds(1);
  while (!utils::ServiceAbortCtx()->WaitFor(options.tick)) {
    if (!utils::GlobalWatcher().Get(utils::WebsocketConnected)) continue;
    const auto now = options.now();
    // When one of these conditions fails, `last` stays as it is, so the sync is tried again at the
    // next tick.
    if (now - last >= period && utils::GetDeviceStatus() == utils::kStatusApproved && !service.ConsumerRunning()) {
      (void)service.SyncData();
      // Set whatever SyncData returned: after a failure the next attempt comes a full period
      // later, counted from the start of this one.
      last = now;
    }
    if (logger::NeedReport()) SendLogReport();
  }
  log.Infof("[syncThread] stopped");
}

namespace {
std::atomic<bool> syncThreadRunning{false};
}

void StartSyncThread() {
  // exchange returns the old value, so of several callers at once just one goes on.
  if (syncThreadRunning.exchange(true)) {
    log.Infof("sync thread already running");
    return;
  }
  std::thread([] {
    RunSyncThread();
    // Lets a later call start the loop again once it has returned, for example after SetInstance
    // failed.
    syncThreadRunning = false;
  }).detach();
}

}  // namespace orvxia::websocket

#include "websocket/lifecycle.h"

#include <thread>

#include "auto_update/auto_update.h"
#include "base/guard.h"
#include "crypto/keys.h"
#include "sqlite/sqlite.h"
#include "utils/config_manager.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/flag_watcher.h"
#include "utils/service_abort.h"
#include "sync/background_jobs.h"
#include "websocket/connection.h"
#include "websocket/conversation.h"
#include "websocket/log.h"
#include "websocket/payloads.h"
#include "websocket/status_upload.h"
#include "sync/scheduler.h"
#include "websocket/cycle_deps.h"

namespace orvxia::websocket {
namespace {

void ResetToInit();

constexpr const char* kChannels[] = {"notify", "error", "deviceUpgrade", "updateAck", "userNTPassword"};

// One connection: its conversation and its status-upload thread. A thread
// that cannot be made ends the connection (the loop then reconnects).
Error RunConnection(const std::shared_ptr<AbortSignal>& connectionCtx, std::thread* conversation,
                    std::thread* upload) {
  auto c = StartThread([connectionCtx] {
    log.Infof("Conversation start");
    if (Error err = Guarded([] { Conversation().Run(); })) log.Errorf("conversation failed: %v", err);
    connectionCtx->Raise();  // ends the status upload
    log.Infof("Conversation stop");
  });
  if (!c.ok()) return c.error();
  *conversation = std::move(*c);
  auto u = StartThread([connectionCtx] {
    if (Error err = Guarded([&] { StartUploadStatusThread(connectionCtx); })) {
      log.Errorf("upload status failed: %v", err);
    }
  });
  if (!u.ok()) {
    Conversation().Close();
    conversation->join();
    return u.error();
  }
  *upload = std::move(*u);
  return {};
}

void ConnectionLoop(const std::shared_ptr<ConversationHelper>& helper) {
  while (true) {
    if (utils::IsServiceAborted()) break;
    const std::string status = utils::GetDeviceStatus();
    if (status == utils::kStatusInit || status == utils::kStatusSignatureChanged ||
        status == utils::kStatusDuplicated) {
      log.Infof("deviceStatus go into %v, break", status);
      break;
    }
    Error err = helper->ResetConnectionWithBackoff(utils::ServiceAbortCtx());
    // A rejection raises the abort signal itself; its clean-up below must still run.
    if (utils::IsServiceAborted() && !err.Is(ErrServerReject)) break;
    if (err) {
      log.Warnf("create connection failed: %v", err);
      if (!err.Is(ErrServerReject)) {
        helper->IncreaseBackoff();
        continue;
      }
      // The cloud refused this device: back to unregistered.
      utils::ServiceAbortFunc();
      ResetToInit();
      break;
    }
    // The route table goes in before the conversation reads: the cloud may
    // send its first message (a reset, say) right after the handshake, and
    // a message read before would find no route and be dropped.
    const std::string now = utils::GetDeviceStatus();
    const bool routed = SetRouteForStatus(now);
    // Whatever table an earlier connection installed must not stay in force.
    if (!routed) Conversation().SetRouteMap(LifecycleRouteTable());
    auto connectionCtx = std::make_shared<AbortSignal>();
    std::thread conversation, upload;
    if (Error e = RunConnection(connectionCtx, &conversation, &upload)) {
      log.Errorf("run connection failed: %v", e);
      Conversation().Close();
      helper->IncreaseBackoff();
      continue;
    }
    helper->ResetBackoff();
    if (!routed) {
      log.Infof("deviceStatus go into %v, break", now);
      // This connection runs on until it ends; no reconnection follows.
      conversation.detach();
      upload.detach();
      break;
    }
    utils::GlobalWatcher().Set({utils::WebsocketConnected});
    // A cycle due now need not wait for the sync thread's tick. Without the
    // tenant key it could only fail: the activation that brings the key
    // wakes the thread instead.
    if (crypto::LoadRSAPubKey().ok()) sync::WakeSyncThread();
    conversation.join();
    upload.join();
    Conversation().Close();
    utils::GlobalWatcher().Unset({utils::WebsocketConnected});
  }
}

// Back to unregistered after a reset or a refusal. The data goes first and
// the status last: a crash in between leaves the old status, under which
// the work is done again, never "init" beside an old store.
void ResetToInit() {
  if (Error e = ClearData()) log.Errorf("delete data filed failed: %v", e);
  if (Error e = utils::SetDeviceStatus(utils::kStatusInit)) log.Errorf("set device status failed: %v", e);
}

void setDeviceStatusAndDoQuit(const std::string& status) {
  if (Error err = utils::SetDeviceStatus(status)) {
    log.Errorf("SetDeviceStatus: %v", err);
    return;
  }
  utils::GlobalWatcher().Set({utils::DeviceStatusReady});
}

}  // namespace

std::shared_ptr<MessageRoute> LifecycleRouteTable() {
  auto routes = NewMessageRoute();
  auto dummy = std::make_shared<Dummy>();
  for (const char* channel : kChannels) routes->AddRoute(channel, dummy);
  routes->AddRoute("notify", std::make_shared<NotifyDevice>());
  routes->AddRoute("error", std::make_shared<ErrorHandler>());
  return routes;
}

std::shared_ptr<MessageRoute> RouteTableForStatus(const std::string& status) {
  if (status != utils::kStatusStaged && status != utils::kStatusApproved && status != utils::kStatusRestricted) {
    return nullptr;
  }
  auto routes = LifecycleRouteTable();
  if (status != utils::kStatusRestricted) routes->AddRoute("deviceUpgrade", std::make_shared<DeviceUpgrade>());
  if (status == utils::kStatusApproved) {
    routes->AddRoute("updateAck", std::make_shared<UpdateACK>());
    routes->AddRoute("userNTPassword", std::make_shared<UpdateNTPassword>());
  }
  return routes;
}

bool SetRouteForStatus(const std::string& status) {
  auto routes = RouteTableForStatus(status);
  if (!routes) return false;
  Conversation().SetRouteMap(routes);
  return true;
}

Error ClearData() {
  if (Error err = sqlite::RemoveSqliteDB()) return err;  // already "remove sqlite db failed: ..."
  if (Error err = crypto::DeleteKeyFile()) return Errorf("remove all key file failed: %v", err);
  if (Error err = utils::DeleteConfig("tenant")) return Errorf("delete tenant file failed: %v", err);
  if (Error err = utils::DeleteConfig("domain")) return Errorf("delete domain file failed: %v", err);
  if (Error err = utils::DeleteDataFolderFile("last_connect_time")) {
    return Errorf("delete last connect time file failed: %v", err);
  }
  return {};
}

void RunWebsocketThreads() {
  log.Infof("[websocketThreads] start");
  utils::ResetServiceContext();
  const auto abort = utils::ServiceAbortCtx();
  auto helper = std::make_shared<ConversationHelper>();
  auto loop = StartThread([helper] {
    if (Error err = Guarded([&] { ConnectionLoop(helper); })) log.Errorf("connection loop failed: %v", err);
  });
  if (!loop.ok()) {
    log.Errorf("[websocketThreads] start failed: %v", loop.error());
    return;
  }
  abort->Wait();
  helper->Close();
  loop->join();
  log.Infof("[websocketThreads] stopped");
}

void StartWebsocketThreads() {
  auto t = StartThread([] {
    if (Error err = Guarded(RunWebsocketThreads)) log.Errorf("[websocketThreads] failed: %v", err);
  });
  if (!t.ok()) {
    log.Errorf("[websocketThreads] start failed: %v", t.error());
    return;
  }
  t->detach();
}

void Dummy::Handle(std::string_view) { log.Debugf("Handle Dummy"); }

void DeviceUpgrade::Handle(std::string_view data) {
  auto order = auto_update::ParseDeviceUpgrade(data);
  if (!order.ok()) {
    log.Errorf("Fail to parse device upgrade: %v", order.error());
    return;
  }
  // A download may take long or stall: it runs on its own queue so the
  // cloud's other messages are handled meanwhile.
  sync::UpgradeJobs().Post([order = *order] {
    if (utils::GetDeviceStatus() == utils::kStatusRemoved) {
      log.Warnf("device status is %v, upgrade order dropped", utils::kStatusRemoved);
      return;
    }
    if (Error err = auto_update::Update(order)) log.Errorf("Failed to update, %v", err);
  });
}

void NotifyDevice::Handle(std::string_view data) {
  auto notify = ParseNotifyAction(data);
  if (!notify.ok()) {
    log.Errorf("Fail to parse notify device: %v", notify.error());
    return;
  }
  const std::string& action = notify->Action;
  if (action == "reset") {
    Conversation().SetRouteMap(LifecycleRouteTable());
    Conversation().Close();
    utils::ServiceAbortFunc();
    ResetToInit();
    return;
  }
  if (action == "activate") {
    if (Error e = crypto::DecodeAndStoreTenantKey(notify->NTAESKey, notify->NTRSAPrivateKey, notify->NTRSAPublicKey)) {
      log.Errorf("decode and store tenant key failed: %v", e);
      return;
    }
    if (Error e = utils::SetDeviceStatus(utils::kStatusApproved)) {
      log.Errorf("set device status failed: %v", e);
      return;
    }
    SetRouteForStatus(utils::kStatusApproved);
    // A cycle that is running now, or that failed without the keys, is
    // followed by one that has them: activation asks for a cycle.
    (void)sync::GlobalSyncState().RequestCycle();
    StartSyncThread();  // no second one while a sync thread runs
    sync::WakeSyncThread();   // a running thread starts the asked-for cycle now
    UploadDeviceStatus();
    return;
  }
  log.Warnf("Unknown notify action: %v", action);
}

void ErrorHandler::Handle(std::string_view data) {
  auto parsed = ParseErrorMessage(data);
  if (!parsed.ok()) {
    log.Errorf("Fail to parse error: %v", parsed.error());
    return;
  }
  const int64_t code = parsed->Code;
  switch (code) {
    case ErrCodeConsoleRemoved:
      // From now on only lifecycle messages are obeyed: no password write,
      // no acknowledgement, no upgrade.
      Conversation().SetRouteMap(LifecycleRouteTable());
      setDeviceStatusAndDoQuit(utils::kStatusRemoved);
      Conversation().Close();
      break;
    case ErrCodeDeviceUUIDDupped:
      setDeviceStatusAndDoQuit(utils::kStatusDuplicated);
      Conversation().Close();
      break;
    case ErrCodeTenantRestricted:
      setDeviceStatusAndDoQuit(utils::kStatusRestricted);
      break;
    default:
      log.Warnf("Unknown error code: %v", code);
  }
}

}  // namespace orvxia::websocket

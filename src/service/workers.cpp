#include "service/workers.h"

#include <thread>

#include "updater/updater.h"
#include "utils/service_abort.h"
#include "websocket/lifecycle.h"
#include "websocket/sync_service.h"

namespace orvxia::service {
namespace {
// A worker with no job yet: it only waits for the abort signal.
void StartIdleWorker() {
  std::thread([signal = utils::ServiceAbortCtx()] { signal->Wait(); }).detach();
}
}  // namespace

void StartIpcThread() { StartIdleWorker(); }
void StartWebsocketThreads() { websocket::StartWebsocketThreads(); }
void StartSyncThread() { websocket::StartSyncThread(); }

Error UpdateStoreSchema() {
  updater::DBUpdater dbUpdater;
  return updater::Update(dbUpdater);
}

}  // namespace orvxia::service

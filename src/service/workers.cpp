/*
 * Forwards each start-up step to the module that does the work, so that callers of these functions
 * need not include the ipc, websocket, updater and reporting headers themselves.
 */
#include "service/workers.h"

#include "ipc/ipc.h"
#include "service/metrics.h"
#include "service/systemd_notify.h"
#include "updater/updater.h"
#include "websocket/lifecycle.h"
#include "sync/scheduler.h"
#include "websocket/cycle_deps.h"

namespace orvxia::service {

void StartIpcThread() { ipc::StartIpcThread(); }
void StartWebsocketThreads() { websocket::StartWebsocketThreads(); }
void StartSyncThread() { websocket::StartSyncThread(); }

void StartOperationsReporting() {
  StartMetricsWriter();
  StartServiceNotifier();
}

Error UpdateStoreSchema() {
  updater::DBUpdater dbUpdater;
  return updater::Update(dbUpdater);
}

}  // namespace orvxia::service

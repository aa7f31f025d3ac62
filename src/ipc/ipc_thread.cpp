#include <memory>
#include <thread>

#include "base/guard.h"
#include "ipc/actions.h"
#include "ipc/ipc.h"
#include "ipc/log.h"
#include "ipc/server.h"
#include "utils/device_status.h"
#include "utils/service_abort.h"

namespace orvxia::ipc {

void RunIpcThread() {
  log.Infof("[ipcThread] start");
  std::shared_ptr<IpcServer> server;
  // The signal is read afresh at every check: a registration on a
  // connection that is still open starts the cloud channel, which replaces
  // a raised signal by a fresh one, and the channel then gets a new server.
  while (!utils::IsServiceAborted()) {
    auto made = newIpcServer(Addr(), getIpcRouteMap(utils::GetDeviceStatus()));
    if (!made.ok()) {
      log.Errorf("new ipc server failed: %v", made.error());
      return;
    }
    server = *made;
    while (server->Handle().ok() && !utils::IsServiceAborted()) {
    }
    (void)server->Close();
  }
  if (server) (void)server->Close();
  log.Infof("[ipcThread] stopped");
}

void StartIpcThread() {
  auto t = StartThread([] {
    if (Error err = Guarded(RunIpcThread)) log.Errorf("[ipcThread] failed: %v", err);
  });
  if (!t.ok()) {
    log.Errorf("[ipcThread] start failed: %v", t.error());
    return;
  }
  t->detach();
}

}  // namespace orvxia::ipc

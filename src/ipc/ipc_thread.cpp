#include <memory>
#include <thread>

#include "ipc/actions.h"
#include "ipc/ipc.h"
#include "ipc/log.h"
#include "ipc/server.h"
#include "utils/device_status.h"
#include "utils/service_abort.h"

namespace orvxia::ipc {

void RunIpcThread(const std::shared_ptr<AbortSignal>& stop) {
  log.Infof("[ipcThread] start");
  // One server for the life of the process: a reset of the cloud channel
  // must not take the control socket down with it. Each request gets the
  // actions of the device status at that moment.
  auto made = newIpcServer(Addr(), [] { return getIpcRouteMap(utils::GetDeviceStatus()); });
  if (!made.ok()) {
    log.Errorf("new ipc server failed: %v", made.error());
    return;
  }
  auto server = *made;
  {
    AbortSubscription shutdownOnStop(stop, [server] { server->Shutdown(); });
    while (!stop->IsRaised()) {
      // An accept that failed for a passing reason (no descriptor left)
      // is tried again after a pause.
      if (!server->Handle().ok() && !stop->IsRaised()) stop->WaitFor(std::chrono::milliseconds(100));
    }
  }
  (void)server->Close();
  log.Infof("[ipcThread] stopped");
}

void StartIpcThread() {
  std::thread([] {
    try {
      RunIpcThread(utils::ProcessStopCtx());
    } catch (const std::exception& e) {
      log.Errorf("ipc thread failed: %v", e.what());
    }
  }).detach();
}

}  // namespace orvxia::ipc

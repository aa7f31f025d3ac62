#include <memory>
#include <thread>

#include "base/guard.h"
#include "base/heartbeat.h"
#include "ipc/actions.h"
#include "ipc/ipc.h"
#include "ipc/log.h"
#include "ipc/server.h"
#include "utils/device_status.h"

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
  // Listening: the watchdog check follows this thread from here.
  Heartbeat& beat = ControlSocketHeartbeat();
  HeartbeatScope scope(&beat);
  beat.Started();
  struct EndsTheBeat {
    Heartbeat& beat;
    const std::shared_ptr<AbortSignal>& stop;
    ~EndsTheBeat() { beat.Ended(stop->IsRaised()); }
  } endsTheBeat{beat, stop};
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
  auto t = StartThread([] {
    // The socket serves until the process ends (Stop is followed by the
    // process exit): no signal ends it earlier, so nothing it would log
    // comes after the stop banner. Requests waiting for the cloud see the
    // process stop themselves.
    if (Error err = Guarded([] { RunIpcThread(std::make_shared<AbortSignal>()); })) {
      log.Errorf("[ipcThread] failed: %v", err);
    }
  });
  if (!t.ok()) {
    log.Errorf("[ipcThread] start failed: %v", t.error());
    return;
  }
  t->detach();
}

}  // namespace orvxia::ipc

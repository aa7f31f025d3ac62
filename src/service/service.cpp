#include "service/service.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/version.h"
#include "logger/logger.h"
#include "service/workers.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/service_abort.h"

namespace orvxia::service {
namespace {

logger::Logger& log = logger::New("lib_service");

// The start-up sequence; on any failure the process stays idle until stopped.
void run() {
  const std::string dataFolder = utils::GetDataFolder();
  if (!utils::IsDirExist(dataFolder) && utils::Mkdir(dataFolder, 0755)) return;
  const std::string logFolder = utils::GetDataFolder("log");
  if (!utils::IsDirExist(logFolder) && utils::Mkdir(logFolder, 0755)) return;

  if (logger::InitStdErrFile(utils::JoinPath(logFolder, "stderr.txt"))) {
    log.Errorf("InitStdErrFile failed");
    return;
  }
  logger::ResetLogPathAndLogLevel(utils::JoinPath(logFolder, "service.log"),
                                  utils::GetDataFolder("component.debug"));

  log.Infof("====== Start service: %s ======", kAgentVersion);
  log.Infof("====== Orvella LDAP Sync Tool ======");

  const std::string installers = utils::GetDataFolder("installers");
  if (Error err = utils::RemoveAll(installers)) log.Warnf("remove %v failed: %v", installers, err);

  if (Error err = UpdateStoreSchema()) {
    log.Errorf("updater.DBUpdater failed (%v)", err);
    return;
  }
  if (!utils::CheckDeviceStatusFile()) {
    if (Error err = utils::SetDeviceStatus(utils::kStatusInit)) {
      log.Errorf("SetDeviceStatus failed: %v", err);
      return;
    }
  }
  if (Error err = utils::ReloadDeviceStatus()) {
    log.Errorf("ReloadDeviceStatus failed (%v)", err);
    return;
  }
  const std::string status = utils::GetDeviceStatus();
  log.Infof("Service start with status '%v'", status);

  StartIpcThread();
  if (status == utils::kStatusApproved || status == utils::kStatusStaged) StartWebsocketThreads();
  if (status == utils::kStatusApproved) StartSyncThread();
}

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

Result<Service> New() {
  ServiceConfig config{"orvxia-service", "Orvella Vexa Identity LDAP Sync", "Orvella Vexa Identity LDAP Sync"};
  if (config.Name.empty()) return Error("Config.Name field is required.");
  return Service(std::move(config));
}

Error Start(Service&) {
  std::thread(run).detach();
  return {};
}

Error Stop(Service&) {
  log.Infof("Service stopping ...");
  utils::ServiceAbortFunc();
  utils::ProcessStopCtx()->Raise();
  log.Infof("====== Stop service: %s ======", kAgentVersion);
  return {};
}

Error Service::Run() {
  if (Error err = Start(*this)) return err;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return Stop(*this);
}

}  // namespace orvxia::service

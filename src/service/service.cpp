#include "service/service.h"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/guard.h"
#include "base/version.h"
#include "logger/logger.h"
#include "service/systemd_notify.h"
#include "service/workers.h"
#include "sqlite/sqlite.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/service_abort.h"
#include "websocket/lifecycle.h"

namespace orvxia::service {
namespace {

logger::Logger& log = logger::New("lib_service");

std::mutex failureLock;
Error startFailure;  // guarded by failureLock

// A start-up step failed (and said why in the log): the process ends with
// a failure status, so the service manager can restart it, instead of
// idling as a running service that does nothing.
void failStart(Error err) {
  {
    std::lock_guard<std::mutex> l(failureLock);
    startFailure = Errorf("start-up failed: %v", err);
  }
  ::kill(::getpid(), SIGTERM);  // wakes Run's wait
}

// A registered status needs the registration's files: a reset interrupted
// by a crash (its data cleared, its status not yet written) leaves one
// without them, and such a device could never connect again. It starts over
// as "init", with what is left of the registration removed.
Error startOverWithoutRegistration() {
  const std::string status = utils::GetDeviceStatus();
  // What registration writes; without it the cloud cannot be reached. (The
  // tenant keys are not asked for: the cloud can send them again.)
  std::vector<std::string> needed;
  if (status == utils::kStatusStaged || status == utils::kStatusApproved) needed = {"ws.key", "tenant", "domain"};
  std::vector<std::string> missing;
  for (const auto& name : needed) {
    if (!utils::IsFileExist(utils::GetDataFolder(name))) missing.push_back(name);
  }
  if (missing.empty()) return {};
  log.Warnf("status '%v' without its registration (missing %v): the device starts over as 'init'", status, missing);
  if (Error err = websocket::ClearData()) log.Errorf("clear the registration left behind failed: %v", err);
  if (Error err = utils::SetDeviceStatus(utils::kStatusInit)) {
    log.Errorf("SetDeviceStatus failed: %v", err);
    return err;
  }
  return utils::ReloadDeviceStatus();
}

// The start-up sequence. Returns the failure, already logged, as the log
// line says it: the process's standard error repeats it.
Error run() {
  const std::string dataFolder = utils::GetDataFolder();
  if (!utils::IsDirExist(dataFolder)) {
    if (Error err = utils::Mkdir(dataFolder, 0755)) {
      log.Errorf("create data folder failed: %v", err);
      return Errorf("create data folder failed: %v", err);
    }
  }
  // The log holds personal data of every synced user: the owner's only.
  // An older installation's folder gets the mode too.
  const std::string logFolder = utils::GetDataFolder("log");
  if (Error err = utils::Mkdir(logFolder, 0700)) {
    log.Errorf("create log folder failed: %v", err);
    return Errorf("create log folder failed: %v", err);
  }

  if (Error err = logger::InitStdErrFile(utils::JoinPath(logFolder, "stderr.txt"))) {
    log.Errorf("InitStdErrFile failed");
    return Errorf("InitStdErrFile failed: %v", err);
  }
  logger::ResetLogPathAndLogLevel(utils::JoinPath(logFolder, "service.log"),
                                  utils::GetDataFolder("component.debug"));

  log.Infof("====== Start service: %s ======", kAgentVersion);
  log.Infof("====== Orvella LDAP Sync Tool ======");

  // Files an interrupted atomic write left behind (a crash between the
  // temporary file and its rename) may hold keys: they go.
  if (auto removed = utils::RemoveLeftoverTempFiles(dataFolder); !removed.ok()) {
    log.Warnf("remove temporary files failed: %v", removed.error());
  } else if (*removed > 0) {
    log.Infof("removed %v temporary files of interrupted writes", *removed);
  }

  const std::string installers = utils::GetDataFolder("installers");
  if (Error err = utils::RemoveAll(installers)) log.Warnf("remove %v failed: %v", installers, err);

  if (Error err = UpdateStoreSchema()) {
    log.Errorf("updater.DBUpdater failed (%v)", err);
    return Errorf("updater.DBUpdater failed (%v)", err);
  }
  if (utils::IsFileExist(utils::GetDataFolder(sqlite::kDBFileName))) {
    if (Error err = sqlite::OpenStore()) {
      log.Errorf("open store failed: %v", err);
      return Errorf("open store failed: %v", err);
    }
  }
  if (!utils::CheckDeviceStatusFile()) {
    if (Error err = utils::SetDeviceStatus(utils::kStatusInit)) {
      log.Errorf("SetDeviceStatus failed: %v", err);
      return Errorf("SetDeviceStatus failed: %v", err);
    }
  }
  if (Error err = utils::ReloadDeviceStatus()) {
    log.Errorf("ReloadDeviceStatus failed (%v)", err);
    return Errorf("ReloadDeviceStatus failed (%v)", err);
  }
  if (Error err = startOverWithoutRegistration()) return err;
  const std::string status = utils::GetDeviceStatus();
  log.Infof("Service start with status '%v'", status);

  StartIpcThread();
  if (status == utils::kStatusApproved || status == utils::kStatusStaged) StartWebsocketThreads();
  if (status == utils::kStatusApproved) StartSyncThread();
  StartOperationsReporting();
  return {};
}

void startSequence() {
  Error err;
  try {
    err = run();
  } catch (const std::exception& e) {
    err = Error(e.what());
    log.Errorf("start-up failed: %v", err);
  }
  if (err) failStart(std::move(err));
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
  auto t = StartThread(startSequence);
  if (!t.ok()) return Errorf("start-up failed: %v", t.error());
  t->detach();
  return {};
}

Error Stop(Service&) {
  NotifyStopping();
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
  Error stopped = Stop(*this);
  std::lock_guard<std::mutex> l(failureLock);
  return startFailure ? startFailure : stopped;
}

}  // namespace orvxia::service

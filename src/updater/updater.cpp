/*
 * Brings a store up to the expected version by looking up each migration step by name and running
 * it. Update drives the loop, and invoke finds and runs one step, logging the cause of a failure
 * while returning only a named error.
 */
#include "updater/updater.h"

#include "logger/logger.h"
#include "sqlite/sqlite.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::updater {

const ErrorId ERROR_NO_FUNCTION{"No corresponding function"};
const ErrorId ERROR_UPDATE_FAILED{"Update failed"};

namespace {

logger::Logger& log = logger::New("lib_updater");

Error invoke(IUpdater& updater, const std::string& name) {
  const MigrationSteps& steps = updater.Steps();
  auto step = steps.find(name);
  if (step == steps.end()) {
    log.Errorf("Cannot find function of %v", name);
    return Error::Named(ERROR_NO_FUNCTION);
  }
  if (Error err = step->second()) {
    log.Errorf("%v failed, %v", name, err);
    return Error::Named(ERROR_UPDATE_FAILED);
  }
  return {};
}

}  // namespace

Error Update(IUpdater& updater) {
  log.Infof("Start to update %v", updater.TypeName());
  const int64_t to = updater.getToVersion();
  Result<int64_t> from = updater.getFromVersion();
  if (!from.ok()) return from.error();

  if (!utils::IsFileExist(utils::GetDataFolder(sqlite::kDBFileName))) {
    log.Infof("Stop updating: %s doesn't exist", sqlite::kDBFileName);
    (void)updater.SetVersion(to);
    return {};
  }
  if (*from == to) {
    log.Infof("Already Up-to-date");
    return {};
  }
  // Counting up from the recorded version (not down from the expected one)
  // keeps every value in range, whatever the file held.
  for (int64_t v = *from; v < to; ++v) {
    if (Error err = invoke(updater, Sprintf("Updater_%d_%d", v, v + 1))) return err;
    // Recorded after every step, so a failure resumes where it stopped: going from 1 to 3, if
    // Updater_2_3 fails, the next start begins at 2. A step whose version could not be recorded
    // runs again, so steps must bear repetition.
    if (Error err = updater.SetVersion(v + 1)) return err;
    log.Infof("Update %v success from %v to %v", updater.TypeName(), v, v + 1);
  }
  return {};
}

}  // namespace orvxia::updater

/*
 * Keeps the object store's layout version in a small text file and supplies its migration steps.
 */
#include "updater/updater.h"

#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::updater {

Error DBUpdater::SetVersion(int64_t version) {
  return utils::WriteFile(utils::GetDataFolder(kDBVersionFileName), std::to_string(version), 0600);
}

Result<int64_t> DBUpdater::getFromVersion() {
  const std::string path = utils::GetDataFolder(kDBVersionFileName);
  if (!utils::IsFileExist(path)) return int64_t{1};
  Result<std::string> text = utils::ReadFile(path);
  int64_t version = 0;
  if (!text.ok() || !ParseInt64(*text, &version)) return int64_t{1};
  return version;
}

const MigrationSteps& DBUpdater::Steps() const {
  // With an empty map, raising DBVersion to 2 makes Update fail with ERROR_NO_FUNCTION until
  // "Updater_1_2" is added here.
  static const MigrationSteps none;
  return none;
}

}  // namespace orvxia::updater

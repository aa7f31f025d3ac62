// The settings files of the data folder, read as the agent reads them at
// start and on use. The first byte of an input picks the file, the rest is
// its content:
//   0 config           the directory settings (JSON)
//   1 component.debug  log levels ("component=number" lines)
//   2 device_status    the device status text
//   3 db_version       the store's layout version (decimal text)
//   4 delete_guard     the deletion guard's settings (JSON)
// A new settings file gets its reader as the next entry of kFiles (and seeds
// whose first byte is its number in fuzz/corpus/settings/).
#include <fstream>
#include <map>

#include "base/format.h"
#include "fuzz_support.h"
#include "ldap/config.h"
#include "sync/delete_guard.h"
#include "sqlite/sqlite.h"
#include "logger/logger.h"
#include "updater/updater.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/paths.h"

using namespace orvxia;

namespace {

void Config(std::string_view) {
  ldap::Config cfg;
  if (ldap::LoadConfig(&cfg)) return;
  // What was read is written back the same way and reads back the same.
  ldap::Config again;
  FUZZ_CHECK(!ldap::UnmarshalConfig(ldap::MarshalConfig(cfg), &again));
  FUZZ_CHECK(again.Remote.Host == cfg.Remote.Host && again.Remote.BaseDN == cfg.Remote.BaseDN &&
             again.Remote.BindDN == cfg.Remote.BindDN && again.Remote.Password == cfg.Remote.Password &&
             again.Remote.Port == cfg.Remote.Port && again.SyncPeriod == cfg.SyncPeriod &&
             again.IsLoaded == cfg.IsLoaded);
}

void ComponentDebug(std::string_view content) {
  std::map<std::string, int> levels;
  logger::ParseComponentLevels(content, &levels);
  for (const auto& [name, level] : levels) {
    FUZZ_CHECK(name.find('\n') == std::string::npos && name.find('=') == std::string::npos);
  }
}

void DeviceStatus(std::string_view content) {
  FUZZ_CHECK(utils::CheckDeviceStatusFile());
  if (utils::ReloadDeviceStatus()) return;
  FUZZ_CHECK(utils::GetDeviceStatus() == content);
}

void DbVersion(std::string_view content) {
  updater::DBUpdater db;
  auto from = db.getFromVersion();
  FUZZ_CHECK(from.ok());
  int64_t parsed = 0;
  if (!ParseInt64(content, &parsed)) FUZZ_CHECK(*from == 1);
  // The start-up step: runs no step from a version at or above ours, and
  // reports the missing step below it.
  Error err = updater::Update(db);
  if (*from >= updater::DBVersion) FUZZ_CHECK(!err);
}

void DeleteGuard(std::string_view) {
  auto g = sync::LoadDeleteGuard();
  if (!g.ok()) return;
  FUZZ_CHECK(g->percent >= 1 && g->percent <= 100 && g->minimum >= 0);
  auto again = sync::ParseDeleteGuard(sync::MarshalDeleteGuard(*g));
  FUZZ_CHECK(again.ok() && *again == *g);
}

struct SettingsFile {
  const char* name;
  void (*read)(std::string_view content);
};

constexpr SettingsFile kFiles[] = {
    {"config", Config},
    {"component.debug", ComponentDebug},
    {"device_status", DeviceStatus},
    {"db_version", DbVersion},
    {sync::kDeleteGuardFile, DeleteGuard},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitSandbox();
  // A store file, so that the schema update compares versions instead of
  // recording a fresh installation.
  std::ofstream(utils::GetDataFolder(sqlite::kDBFileName));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const SettingsFile& file = kFiles[data[0] % std::size(kFiles)];
  const std::string_view content = fuzz::AsText(data + 1, size - 1);
  // A plain write: the reading is under test, and an atomic write's fsync
  // would cost more than all the rest.
  std::ofstream(utils::GetDataFolder(file.name), std::ios::binary | std::ios::trunc) << content;
  file.read(content);
  return 0;
}

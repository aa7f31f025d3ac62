// The process-wide store object: made on first use, forgotten by a removal.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "logger/logger.h"
#include "sqlite/sqlite.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::sqlite {
namespace {

logger::Logger& log = logger::New("lib_sqlite");

std::mutex instanceMu;
std::condition_variable removalDone;
std::shared_ptr<SQLite> instance;  // guarded by instanceMu
bool removing = false;             // guarded by instanceMu

// Removes the file when a status query reports anything but "does not exist".
Error removeIfPresent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (::remove(path.c_str()) != 0) {
    return Errorf("remove sqlite db failed: %v", utils::ErrnoError("remove", path, errno));
  }
  return {};
}

}  // namespace

std::shared_ptr<SQLite> GetInstance() {
  std::unique_lock lock(instanceMu);
  // A removal in progress: wait, or the new connection would open the file
  // that is about to be deleted.
  removalDone.wait(lock, [] { return !removing; });
  if (!instance) {
    Error err;
    instance = SQLite::make(utils::GetDataFolder(kDBFileName), &err);
    if (err) log.Errorf("sql create table failed: %v", err);
  }
  return instance;
}

Error OpenStore() {
  std::shared_ptr<SQLite> store;
  Error err;
  {
    std::unique_lock lock(instanceMu);
    removalDone.wait(lock, [] { return !removing; });
    if (!instance) instance = SQLite::make(utils::GetDataFolder(kDBFileName), &err);
    store = instance;
  }
  if (err) return err;
  auto rows = store->GetObjectNum();
  if (!rows.ok()) return rows.error();
  return {};
}

Error RemoveSqliteDB() {
  std::shared_ptr<SQLite> old;
  {
    std::unique_lock lock(instanceMu);
    removalDone.wait(lock, [] { return !removing; });
    removing = true;
    old = std::move(instance);
  }
  // Waits for operations in flight; holders of `old` get errors from now on.
  if (old) old->close();

  // A -wal or -journal file left by a crash must go with its database: next
  // to a new database file it would be taken for that file's log.
  const std::string path = utils::GetDataFolder(kDBFileName);
  Error err = removeIfPresent(path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (!err) err = removeIfPresent(path + suffix);
  }

  {
    std::lock_guard lock(instanceMu);
    removing = false;
  }
  removalDone.notify_all();
  return err;
}

}  // namespace orvxia::sqlite

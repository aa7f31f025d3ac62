/*
 * Serves small named files of the data folder through an in-memory cache, with one lock held
 * across both file and cache access.
 */
#include "utils/config_manager.h"

#include <mutex>

#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::utils {
namespace {
std::mutex configLock;
}

Result<std::string> ConfigManager::GetConfig(const std::string& name) {
  std::lock_guard<std::mutex> lock(configLock);
  if (auto it = configs_.find(name); it != configs_.end()) return it->second;
  Result<std::string> content = ReadFile(GetDataFolder(name));
  if (!content.ok()) return content.error();
  configs_[name] = *content;
  return content;
}

Error ConfigManager::SetConfig(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(configLock);
  // Written before the cache is touched, so a failed write leaves the earlier cached value in
  // place.
  if (Error err = WriteFile(GetDataFolder(name), value, 0600)) return err;
  configs_[name] = value;
  return {};
}

Error ConfigManager::DeleteConfig(const std::string& name) {
  std::lock_guard<std::mutex> lock(configLock);
  // Dropped first: even if the file cannot be deleted, the next GetConfig reads the disk.
  configs_.erase(name);
  return DeleteDataFolderFile(name);
}

ConfigManager& DefaultConfigerMgr() {
  static ConfigManager* mgr = new ConfigManager();
  return *mgr;
}

}  // namespace orvxia::utils

// A cache of single-value settings files in the data folder ("tenant",
// "domain"). A value is cached once read or written and dropped only by
// DeleteConfig. Failed reads are not cached. Thread-safe (one process-wide lock).
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace orvxia::utils {

class ConfigManager {
 public:
  Result<std::string> GetConfig(const std::string& name);
  // Writes the file (mode 0600); the cache changes only when that succeeds.
  Error SetConfig(const std::string& name, const std::string& value);
  // Removes the file (a missing one is success) and forgets the value.
  Error DeleteConfig(const std::string& name);

 private:
  std::map<std::string, std::string> configs_;  // guarded by the process-wide configLock
};

ConfigManager& DefaultConfigerMgr();
inline Result<std::string> GetConfig(const std::string& name) { return DefaultConfigerMgr().GetConfig(name); }
inline Error SetConfig(const std::string& name, const std::string& value) {
  return DefaultConfigerMgr().SetConfig(name, value);
}
inline Error DeleteConfig(const std::string& name) { return DefaultConfigerMgr().DeleteConfig(name); }

}  // namespace orvxia::utils

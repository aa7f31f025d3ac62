/*
 * Keeps the device status in one string that starts as "init" and mirrors a file in the data
 * folder. Reloading copies the file into memory, setting writes the file first and then memory,
 * and readers get a copy of the string without touching the disk.
 */
#include "utils/device_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace orvxia::utils {
namespace {
std::mutex deviceStatusLock;
std::string deviceStatus = kStatusInit;  // guarded by deviceStatusLock

std::string StatusPath() { return GetDataFolder("device_status"); }
}  // namespace

std::string GetDeviceStatus() {
  std::lock_guard<std::mutex> lock(deviceStatusLock);
  return deviceStatus;
}

Error ReloadDeviceStatus() {
  std::lock_guard<std::mutex> lock(deviceStatusLock);
  log.Infof("ReloadDeviceStatus");
  Result<std::string> content = ReadFile(StatusPath());
  // A failed read leaves the status in memory as it was.
  if (!content.ok()) return content.error();
  deviceStatus = *content;
  log.Infof("ReloadDeviceStatus success, deviceStatus = %v", deviceStatus);
  return {};
}

Error SetDeviceStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(deviceStatusLock);
  log.Infof("SetDeviceStatus %v", status);
  const std::string path = StatusPath();
  if (Error err = WriteFile(path, status, 0644)) return err;
  deviceStatus = status;
  // File and memory already hold the new status here, so an error from this step does not mean
  // that the old one still applies.
  if (::chmod(path.c_str(), 0644) != 0) {
    Error err = ErrnoError("chmod", path, errno);
    log.Errorf("Failed to change device_status to proper permission");
    return err;
  }
  return {};
}

bool CheckDeviceStatusFile() { return IsFileExist(StatusPath()); }

}  // namespace orvxia::utils

// Self-update: the cloud's upgrade order names a build, a package address
// and its MD5. A build other than ours is fetched (or an already fetched
// package with the right checksum is reused), checked, and handed to
// "dpkg -i" without waiting for it.
//
// The download ends with an error when the connection cannot be made within
// the connect limit, when it goes slower than the low-speed limit for the
// low-speed time, when the package grows past the size cap, and when the
// service stops. The installers folder is 0700 and packages are 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace orvxia::auto_update {

// The Debian package of the agent: a package by any other name is refused.
inline constexpr char kPackageName[] = "orvxia-ldap-sync";

struct DownloadLimits {
  std::chrono::seconds connect{30};
  int64_t lowSpeedBytesPerSecond = 1024;
  std::chrono::seconds lowSpeedTime{60};
  int64_t maxBytes = int64_t{512} * 1024 * 1024;
};
// Replaces the limits (tests).
void SetDownloadLimitsForTest(const DownloadLimits& limits);

// The upgrade order ("deviceUpgrade").
struct DeviceUpgrade {
  std::string Major;
  std::string Minor;
  std::string Hotfix;
  std::string BuildNumber;
  std::string Url;
  std::string Checksum;
};

// Parses an order; a member of the wrong JSON type is an error.
Result<DeviceUpgrade> ParseDeviceUpgrade(std::string_view payload);

Error Update(const DeviceUpgrade& message);
// A package in the installers folder whose MD5 equals the order's checksum.
// On failure the path of the downloaded file (if any) comes with the error.
Result<std::string> getFile(const DeviceUpgrade& message, std::string* path = nullptr);
// GET with redirects, proxy from the environment, TLS verified against the
// system trust store; the body is stored (mode 0600) whatever the status.
Error downloadFile(const std::string& filepath, const std::string& url);
// "<program folder>dpkg-deb --info <path>" must read the package and name
// it kPackageName. Errors: "dpkg-deb cannot read '%v': %v", "package
// '%v' is '%v', not '%v'".
Error checkPackage(const std::string& path);
Result<std::string> getMd5(const std::string& path);
std::string getInstallName(const std::string& folder);
// Starts "<program folder>dpkg -i <path>" from the first program folder
// where it starts; never waits for it (a reaper thread collects it). The
// installer inherits no descriptor of the agent's but its standard ones.
Error RunInstaller(const std::string& path);

}  // namespace orvxia::auto_update

// Self-update: the cloud's upgrade order names a build, a package address
// and its MD5. A build other than ours is fetched (or an already fetched
// package with the right checksum is reused), checked, and handed to
// "dpkg -i" without waiting for it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace orvxia::auto_update {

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
// system trust store; the body is stored whatever the status.
Error downloadFile(const std::string& filepath, const std::string& url);
Result<std::string> getMd5(const std::string& path);
std::string getInstallName(const std::string& folder);
// Starts "<program folder>dpkg -i <path>" from the first program folder
// where it starts; never waits for it (a reaper thread collects it).
Error RunInstaller(const std::string& path);

}  // namespace orvxia::auto_update

// The device signature: a small hardware fingerprint of this machine (the
// firmware UUID, the UUID of the file system holding "/", the network
// interfaces' hardware addresses). The firmware UUID is the device
// identifier the cloud knows this agent by. Nothing here logs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvxia::device_uuid {

struct DeviceSignature {
  int Version = 0;
  std::string BiosUUID;
  std::vector<std::string> DiskUUIDs;
  std::vector<std::string> MacAddrs;

  // {"version":..,"bios_uuid":..,"disk_uuids":..,"mac_addrs":..}; empty lists are null.
  Json ToJson() const;
};

// The DMI product UUID, without one trailing line end. Errors: "bios uuid is
// not found", "read bios uuid failed: %v".
Result<std::string> GetBiosUUID();
// First output line of "<findmnt> -no UUID -T /" from the first program
// folder where it runs. Error: "system volume disk uuid not found".
Result<std::string> GetSystemVolumeDiskUUID();
Result<std::vector<std::string>> GetDiskUUIDs();
// Hardware addresses ("00:1a:2b:3c:4d:5e") in the system's interface order;
// interfaces without one (loopback) are left out.
Result<std::vector<std::string>> GetMacAddrs();
// The record; on a failure of the addresses it is returned with the error.
Result<DeviceSignature> CollectDeviceSignature(int version, Error* macError = nullptr);
// Writes the record's compact JSON with mode 0600.
Error SaveToFile(const std::string& path, const DeviceSignature& ds);

}  // namespace orvxia::device_uuid

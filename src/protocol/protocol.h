// Records exchanged with the cloud outside the sync batches.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvxia::protocol {

inline constexpr char ChannelDeviceStatus[] = "deviceStatus";
inline constexpr char ChannelDeviceLogV2[] = "deviceLogV2";

// {"version": ..., "device_status": ...}
struct DeviceStatusMessage {
  std::string Version;
  std::string DeviceStatus;
  Json ToJson() const;
};

struct FileLog {
  std::string FileName;
  std::vector<std::string> Logs;
};

// {"fileLogs": [...]} or {"fileLogs": null} when no file could be read.
struct DeviceLogV2Message {
  std::optional<std::vector<FileLog>> FileLogs;
  Json ToJson() const;
  static DeviceLogV2Message FromCollected(const std::map<std::string, std::vector<std::string>>& logs);
};

}  // namespace orvxia::protocol

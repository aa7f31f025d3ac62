// The device status: one text, persisted in `device_status` (mode 0644) and
// cached in memory. Never validated. Thread-safe: file and memory change
// together under one lock.
#pragma once

#include <string>

#include "base/error.h"

namespace orvxia::utils {

inline constexpr const char* kStatusInit = "init";
inline constexpr const char* kStatusStaged = "staged";
inline constexpr const char* kStatusApproved = "approved";
inline constexpr const char* kStatusRemoved = "removed";
inline constexpr const char* kStatusDuplicated = "device_uuid_duplicated";
inline constexpr const char* kStatusRestricted = "restricted";
inline constexpr const char* kStatusSignatureChanged = "device_signature_changed";

std::string GetDeviceStatus();
// Reads the file into memory, byte for byte.
Error ReloadDeviceStatus();
Error SetDeviceStatus(const std::string& status);
bool CheckDeviceStatusFile();

}  // namespace orvxia::utils

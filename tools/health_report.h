// orvxiactl health: the agent's state as a monitoring plugin reports it,
// one line "ORVXIA <STATE> - <summary> | <perfdata>" and the exit status
// 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
//
//   CRITICAL  the agent does not answer; the device is "removed",
//             "restricted", "device_uuid_duplicated" or
//             "device_signature_changed"; approved, and no successful
//             cycle within the critical age
//   WARNING   held deletions or held users; the change feed unavailable;
//             approved, and no successful cycle within the warning age;
//             approved and not connected to the cloud
//   OK        otherwise ("init" and "staged" say so)
//   UNKNOWN   an answer that cannot be read, a device status of no known
//             kind, wrong options
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace orvxia::tools {

enum HealthState : int { kHealthOk = 0, kHealthWarning = 1, kHealthCritical = 2, kHealthUnknown = 3 };

struct HealthReport {
  HealthState state = kHealthUnknown;
  std::string line;  // without a line end
};

// Ages in seconds; nullopt: that many sync periods (2 and 3).
struct HealthOptions {
  std::optional<int64_t> warningAge;
  std::optional<int64_t> criticalAge;
};

// From the agent's answers to get_connection_status and get_sync_status.
HealthReport EvaluateHealth(const Json& connection, const Json& sync, const HealthOptions& options);
// The agent could not be asked: `why` says what failed.
HealthReport AgentUnreachable(const std::string& why);
// Wrong options or an unreadable answer.
HealthReport HealthUnknown(const std::string& why);

}  // namespace orvxia::tools

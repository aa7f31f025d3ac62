// Reports the agent sends without being asked: its device status and
// version ("deviceStatus", at each connection and every 300 seconds), and
// the tails of its log files when an error report is due ("deviceLogV2").
#pragma once

#include <chrono>
#include <memory>

#include "base/abort_signal.h"

namespace orvxia::websocket {

inline constexpr std::chrono::seconds UploadStatusTimePeriod{300};

// Queues one status message; a queueing failure is ignored.
void UploadDeviceStatus();

// The status-upload thread of one connection: uploads at once, then every
// `period`, until `connectionCtx` ends.
void StartUploadStatusThread(std::shared_ptr<AbortSignal> connectionCtx,
                             std::chrono::milliseconds period = UploadStatusTimePeriod);

// The log report step of the sync thread: collects the log tails and queues
// them; on success the report throttle learns that a report went out.
void SendLogReport();

}  // namespace orvxia::websocket

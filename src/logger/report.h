// Error report throttle and log collection.
//
// An error-level message arms the throttle; a report of the log tails is due
// once that error is at least 10 seconds old and the previous report at
// least 24 hours old. Nothing here logs. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace orvxia::logger {

inline constexpr std::chrono::hours sendInterval{24};
inline constexpr std::chrono::seconds sendDelay{10};

// The files a report collects, in order, from the log folder.
extern const std::vector<std::string> kCollectedLogFiles;

void NotifyErrorFired();
bool NeedReport();
void SetLastErrorSent(Clock::TimePoint sent);

// The throttle's current time.
Clock::TimePoint ReportClockNow();

// Replaces the throttle's clock and clears its state (tests).
void SetReportClockForTest(std::shared_ptr<Clock> clock);

// Last 50 lines of each readable collected file in the folder `path`.
Result<std::map<std::string, std::vector<std::string>>> CollectLogs(const std::string& path);

}  // namespace orvxia::logger

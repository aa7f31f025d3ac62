// The metrics file: metrics/orvxia.prom in the data folder, in the
// Prometheus text format, for node_exporter's textfile collector. It is
// replaced whole (written beside, then renamed) after every sync cycle and
// at least every 30 seconds, so a reader never sees half a file, and its
// age tells whether the agent still writes it.
//
// It holds counts and times only, never a user's or a group's name: the
// folder is 0755 and the file 0644, readable by the collector's account.
// Counters count since the agent started.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/abort_signal.h"
#include "base/error.h"
#include "sync/change_feed.h"
#include "sync/status.h"

namespace orvxia::service {

// Everything one file shows.
struct MetricsInputs {
  std::string version;
  std::string deviceStatus;
  bool cloudConnected = false;
  sync::ChangeFeedState changeFeed = sync::ChangeFeedState::kOff;
  sync::SyncState::View sync;
  std::optional<sync::StoreCounts> store;  // nullopt when the store could not be counted
};

// The current inputs: the device status, the cloud connection flag, the
// change feed, the sync state and the store's counts.
MetricsInputs GatherMetrics();

// The file's text: each family with # HELP and # TYPE.
std::string FormatMetrics(const MetricsInputs& in);

// <data folder>/metrics/orvxia.prom
std::string MetricsFilePath();

// Gathers and replaces the file (making the folder, 0755, when missing).
Error WriteMetricsFile();

struct MetricsWriterOptions {
  std::chrono::milliseconds period{std::chrono::seconds(30)};
};

// Writes the file at once, after every cycle's end and every `period`,
// until `stop` is raised. A failed write is logged (once until one
// succeeds again) and tried again at the next turn.
void RunMetricsWriter(const std::shared_ptr<AbortSignal>& stop, const MetricsWriterOptions& options = {});

// Starts RunMetricsWriter, detached, until the process stops.
void StartMetricsWriter();

}  // namespace orvxia::service

// The service wrapper: the agent runs in the foreground under the host's
// service manager (systemd), which stops it with SIGTERM; SIGINT from a
// terminal stops it the same way.
//
// Run() calls Start, which launches the start-up sequence on its own thread
// and returns at once, then waits on the calling thread for SIGTERM or SIGINT
// and calls Stop. The caller must have blocked both signals in every thread
// (BlockStopSignals before any thread starts).
#pragma once

#include <string>

#include "base/error.h"

namespace orvxia::service {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

class Service {
 public:
  explicit Service(ServiceConfig config) : config_(std::move(config)) {}
  const ServiceConfig& config() const { return config_; }

  // Start; wait for SIGTERM or SIGINT; Stop. Returns the start-up failure
  // (the start-up sequence raises SIGTERM itself when it fails), else Stop's
  // result.
  Error Run();

 private:
  ServiceConfig config_;
};

// Blocks SIGTERM and SIGINT (so that Run can wait for them) and ignores
// SIGPIPE (peers closing sockets must not end the process).
void BlockStopSignals();

// Builds the service identity and the service object.
Result<Service> New();

// Launches the start-up sequence on a new thread. When a step of it fails,
// the failure is logged and the process is asked to stop (SIGTERM to itself);
// Run then returns that failure.
Error Start(Service& s);
// Logs, raises the service abort signal, logs the stop banner.
Error Stop(Service& s);

}  // namespace orvxia::service

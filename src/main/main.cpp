// The agent's process entry: hands the agent to the service wrapper.
#include "logger/logger.h"
#include "service/service.h"

namespace {
orvxia::logger::Logger& log = orvxia::logger::New("");
}

#include <cstdio>
#include <cstdlib>

int main() {
  orvxia::service::BlockStopSignals();
  auto svc = orvxia::service::New();
  if (!svc.ok()) log.Fatalf("%v", svc.error());
  if (orvxia::Error err = svc->Run()) log.LogError(err);
  // Worker threads may still be running: end the process without tearing
  // down objects they use. Log lines are written unbuffered; store writes
  // are durable once committed.
  std::fflush(nullptr);
  std::_Exit(0);
}

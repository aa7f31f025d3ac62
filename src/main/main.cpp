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
  const orvxia::Error err = svc->Run();
  if (err) log.LogError(err);
  // Worker threads may still be running: end the process without tearing
  // down objects they use. Log lines are written unbuffered; store writes
  // are durable once committed. A failed start ends with status 1, so the
  // service manager's Restart=on-failure applies.
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}

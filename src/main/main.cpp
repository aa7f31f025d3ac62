// The agent's process entry: hands the agent to the service wrapper.
#include "logger/logger.h"
#include "service/service.h"

namespace {
orvxia::logger::Logger& log = orvxia::logger::New("");
}

int main() {
  orvxia::service::BlockStopSignals();
  auto svc = orvxia::service::New();
  if (!svc.ok()) log.Fatalf("%v", svc.error());
  if (orvxia::Error err = svc->Run()) log.LogError(err);
  return 0;
}

// The agent's process entry: hands the agent to the service wrapper.
#include "logger/logger.h"
#include "service/service.h"

namespace {
orvxia::logger::Logger& log = orvxia::logger::New("");
}

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

int main() {
  // Two malloc arenas for all threads. A sync cycle hands its records from
  // stage to stage across threads (the store read beside the directory
  // read, the store writes beside the password import, the consumer): with
  // an arena per thread, memory one thread frees cannot hold what the next
  // stage allocates on another, and the peak grows by the difference. One
  // arena for all makes the password helpers queue on its lock for every
  // free (a first sync took about 15% more CPU, at 77 against 82 MiB).
  (void)mallopt(M_ARENA_MAX, 2);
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

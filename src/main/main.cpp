// The agent's process entry: checks the arguments, takes the data folder's
// agent lock and hands the agent to the service wrapper.
#include "base/version.h"
#include "logger/logger.h"
#include "service/agent_lock.h"
#include "service/service.h"

namespace {
orvxia::logger::Logger& log = orvxia::logger::New("");
}

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kExitUsage = 64;  // EX_USAGE

constexpr char kUsage[] =
    "usage: orvxia-service [--version | --help]\n"
    "\n"
    "The Orvella Vexa Identity LDAP Sync agent. It runs in the foreground under\n"
    "the service manager (unit orvxia-service.service) and takes no options; its\n"
    "state is in /opt/Orvella/VexaIdentityLdapSync (under $ORVXIA_ROOT when that\n"
    "is set) and orvxiactl controls it. One agent runs per data folder: a second\n"
    "one exits with status 1.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

}  // namespace

int main(int argc, char** argv) {
  // Before anything may move descriptor 2: what an administrator must see
  // goes to the standard error the process started with.
  orvxia::logger::KeepStartupStderr();
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("orvxia-service %s\n", orvxia::kAgentVersion);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1) {
    orvxia::logger::WriteStartupStderr("unknown argument '" + std::string(argv[1]) + "'");
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // First of all, before any file of the data folder is opened: a second
  // agent on the same folder stops here, having changed nothing.
  if (orvxia::Error err = orvxia::service::TakeAgentLock()) {
    const bool held = err.Is(orvxia::service::ErrAnotherAgent);
    orvxia::logger::WriteStartupStderr(held ? err.text() : "start-up failed: " + err.text());
    if (!held) log.Errorf("start-up failed: %v", err);  // the log is not open yet: standard output
    std::fflush(nullptr);
    std::_Exit(1);
  }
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
  if (!svc.ok()) {
    orvxia::logger::WriteStartupStderr(svc.error().text());
    log.Fatalf("%v", svc.error());
  }
  const orvxia::Error err = svc->Run();
  if (err) {
    log.LogError(err);
    // Under systemd the journal shows why the unit keeps restarting.
    orvxia::logger::WriteStartupStderr(err.text());
  }
  // Worker threads may still be running: end the process without tearing
  // down objects they use. Log lines are written unbuffered; store writes
  // are durable once committed. A failed start ends with status 1, so the
  // service manager's Restart=on-failure applies.
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}

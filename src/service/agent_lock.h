// One agent per data folder. Two agents on one folder would share its
// store and keys, and the second would take over the first one's control
// socket, leaving the first running but unreachable. The first agent holds
// an exclusive lock on `agent.lock` in the data folder for as long as its
// process lives; a second one finds it held and stops before it opens,
// writes or logs anything.
//
// The lock is the open descriptor's: it ends when the process exits (also
// when it is killed) and is not inherited by the programs the agent runs
// (close-on-exec), so an installer that restarts the service does not
// keep the next agent out.
#pragma once

#include <string>

#include "base/error.h"

namespace orvxia::service {

inline constexpr char kAgentLockFile[] = "agent.lock";
// The lock is held by another process.
extern const ErrorId ErrAnotherAgent;

// Creates the data folder when it is missing (error "create data folder
// failed: %v"), then takes the lock and writes this process's id into the
// file. When another process holds it: ErrAnotherAgent, "another agent is
// running on <data folder> (pid N)". The descriptor stays open until the process ends.
Error TakeAgentLock();

}  // namespace orvxia::service

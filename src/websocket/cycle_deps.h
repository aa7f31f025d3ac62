// The process's sync cycles, wired: the one place that builds their
// dependencies (the cycle itself reaches no process-wide object). Here
// because only the cloud channel knows the conversation they send on.
#pragma once

#include "sync/deps.h"

namespace orvxia::websocket {

// The store, the name maps, the conversation's outbox, the process's sync
// state and service abort signal, the default options, the error-log
// report, the clean-up worker, the saved settings, the cloud connection's
// flag and the device status. The directory is set by whoever makes the
// instance.
sync::CycleDeps ProcessCycleDeps();

// Starts the sync thread with ProcessCycleDeps (see sync::StartSyncThread).
void StartSyncThread();

}  // namespace orvxia::websocket

// The worker threads the start-up sequence launches, and the store schema
// update it runs first. Each worker runs detached and winds down when the
// service abort signal is raised.
#pragma once

#include "base/error.h"

namespace orvxia::service {

void StartIpcThread();
void StartWebsocketThreads();
void StartSyncThread();
// The metrics file's writer and, under a service manager that asked for
// them (NOTIFY_SOCKET), readiness, status and watchdog notices: started
// last, once the store is open and the workers are started.
void StartOperationsReporting();

// Brings the local store's schema up to date.
Error UpdateStoreSchema();

}  // namespace orvxia::service

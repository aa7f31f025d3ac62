// The local control channel: a UNIX socket in the data folder through which
// administrators' tools register the device, set the directory settings and
// read the connection status.
#pragma once

#include <memory>

#include "base/abort_signal.h"

namespace orvxia::ipc {

// Starts the IPC thread (detached) and returns at once.
void StartIpcThread();

// The IPC thread's body: makes one server on Addr() whose requests get the
// actions of the device status at the time of each request, and accepts
// connections until `stop` (the process stop) is raised; a cloud reset does
// not end it. Then closes the server, which ends idle connections and waits
// only for requests being answered. Returns at once when the server cannot
// be made.
void RunIpcThread(const std::shared_ptr<AbortSignal>& stop);

}  // namespace orvxia::ipc

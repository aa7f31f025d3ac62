// The local control channel: a UNIX socket in the data folder through which
// administrators' tools register the device, set the directory settings and
// read the connection status.
#pragma once

namespace orvxia::ipc {

// Starts the IPC thread (detached) and returns at once.
void StartIpcThread();

// The IPC thread's body. While the service abort signal is not raised:
// makes a server on Addr() with the actions of the current device status,
// accepts connections until an accept fails or the signal is raised (the
// signal is looked at after each accept), then closes the server, which
// waits for its open connections to end. Returns at once when a server
// cannot be made; otherwise once the signal is raised and the last server
// is closed.
void RunIpcThread();

}  // namespace orvxia::ipc

// The device lifecycle on the cloud channel: the connection loop that keeps
// one conversation alive while the device status allows, the route table
// of each status, and the lifecycle messages (activation, reset, errors).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "websocket/message.h"

namespace orvxia::websocket {

// Starts the cloud-channel thread (detached) and returns at once. The
// thread replaces the service abort signal with a fresh one and runs the
// connection loop until that signal is raised.
void StartWebsocketThreads();

}  // namespace orvxia::websocket

// The device lifecycle on the cloud channel: the connection loop that keeps
// one conversation alive while the device status allows, the route table
// of each status, and the lifecycle messages (activation, reset, errors).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "websocket/message.h"

namespace orvxia::websocket {

// Error codes of the "error" channel.
inline constexpr int ErrCodeConsoleRemoved = 3;
inline constexpr int ErrCodeDeviceUUIDDupped = 4;
inline constexpr int ErrCodeTenantRestricted = 5;

// Starts the cloud-channel thread (detached) and returns at once. The
// thread replaces the service abort signal with a fresh one and runs the
// connection loop until that signal is raised.
void StartWebsocketThreads();
// The cloud-channel thread's body (tests run it directly).
void RunWebsocketThreads();

// Builds and installs the route table of a status; false (nothing
// installed) for a status without one.
bool SetRouteForStatus(const std::string& status);
// The table itself, or null.
std::shared_ptr<MessageRoute> RouteTableForStatus(const std::string& status);
// The table of a device that obeys only lifecycle messages ("notify",
// "error"); every other channel is read and ignored. In force once the
// cloud has removed the device, and for any status without a table of its own.
std::shared_ptr<MessageRoute> LifecycleRouteTable();

// Removes the registration data: the store, the key files, "tenant",
// "domain" (file and cached value) and "last_connect_time".
Error ClearData();

class NotifyDevice : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};
class ErrorHandler : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};
class Dummy : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};
// The cloud's upgrade order ("deviceUpgrade").
class DeviceUpgrade : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};
// Acknowledgements of synced objects ("updateAck").
class UpdateACK : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};
// Password changes made on the cloud side ("userNTPassword").
class UpdateNTPassword : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

}  // namespace orvxia::websocket

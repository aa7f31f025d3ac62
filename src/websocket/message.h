// The envelope of every WebSocket message in both directions, the handler
// table, and what the conversation needs of a connection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvxia::websocket {

inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;

// {"channel": ..., "data": <raw JSON>}; Data is kept as its exact JSON text.
struct Message {
  std::string Channel;
  std::string Data;
};

// The largest message the agent reads from the cloud (16 MiB). A larger one
// ends the connection.
inline constexpr size_t kMaxMessageSize = 16 * 1024 * 1024;

// Serialises an envelope; `data` must be JSON text.
std::string MarshalMessage(std::string_view channel, std::string_view data);
// Parses an envelope in one pass, keeping `data` as its exact JSON text
// (null when absent). The whole text must be JSON nested at most
// kMaxJsonDepth deep and at most kMaxMessageSize bytes long. The error names
// a byte offset, never the text's bytes.
Result<Message> UnmarshalMessage(std::string_view text);
// "{<channel> <data>}", as the log lines show a message.
std::string RenderMessage(const Message& m);

class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  // Gets the raw payload of one message; reports its own failures in the log.
  virtual void Handle(std::string_view data) = 0;
};

class MessageRoute {
 public:
  void AddRoute(const std::string& channel, std::shared_ptr<MessageHandlerInterface> handler) {
    routeMap_[channel] = std::move(handler);
  }
  std::shared_ptr<MessageHandlerInterface> Route(const std::string& channel) const {
    auto it = routeMap_.find(channel);
    return it == routeMap_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, std::shared_ptr<MessageHandlerInterface>> routeMap_;
};

inline std::shared_ptr<MessageRoute> NewMessageRoute() { return std::make_shared<MessageRoute>(); }

struct ReadResult {
  int type = 0;
  std::string data;
};

// The live WebSocket connection, as the conversation uses it. ReadMessage
// and WriteMessage may be called from two threads at once; Close may be
// called from any thread and makes a blocked ReadMessage fail.
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual Error Close() = 0;
  virtual Result<ReadResult> ReadMessage() = 0;
  virtual Error WriteMessage(int type, std::string_view data) = 0;
};

}  // namespace orvxia::websocket

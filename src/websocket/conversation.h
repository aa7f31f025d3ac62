// The conversation: owns the live cloud connection and pumps messages
// through two buffers served by three workers (reader, dispatcher, sender).
//
// There is one conversation in the process (Conversation()). At each
// connection its owner calls Reset and SetConn, installs a route table and
// calls Run on its own thread; Run returns when the connection has ended.
// Any thread may queue a message with BufferSend. Handlers run one at a
// time, in arrival order, on the dispatcher thread.
//
// Locks: `lock_` guards the route table and the per-connection fields; it
// is never held while waiting on a buffer, doing I/O or calling a handler.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/abort_signal.h"
#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/json.h"
#include "websocket/message.h"

namespace orvxia::websocket {

// The error of a BufferSend that found no room for 10 seconds.
extern const ErrorId ErrorTimeout;  // "websocket timeout"
inline constexpr std::chrono::seconds bufferSendTimeout{10};

class ConversationImpl {
 public:
  ConversationImpl() = default;
  ConversationImpl(const ConversationImpl&) = delete;
  ConversationImpl& operator=(const ConversationImpl&) = delete;

  // New buffers (read: capacity 0, send: capacity 1) and a new context.
  void Reset();
  void SetConn(std::shared_ptr<ConnectionInterface> conn);
  void SetRouteMap(std::shared_ptr<MessageRoute> routes);
  // The handler the installed table gives a channel, or null.
  std::shared_ptr<MessageHandlerInterface> RouteFor(const std::string& channel);

  // Runs the three workers; returns when all have stopped. A failing worker
  // ends the context, which closes the connection and stops the others.
  void Run();

  // Queues one envelope. Success means queued, or dropped because the
  // connection is ending; ErrorTimeout when the buffer stayed full.
  Error BufferSend(const std::string& channel, const Json& payload);
  // The same with a payload that is already JSON text.
  Error BufferSendRaw(const std::string& channel, std::string jsonPayload);
  // The same; *queued tells whether the envelope went into the buffer of a
  // connection that was not ending (false when it was dropped or not
  // queued at all).
  Error BufferSendRaw(const std::string& channel, std::string jsonPayload, bool* queued);

  // Closes the connection, if any (which ends Run).
  void Close();
  bool isDone();

  // Shortens the queueing limit (tests).
  void SetSendTimeoutForTest(std::chrono::milliseconds timeout);

 private:
  // A queued envelope: its wire text, and its parts for the log line.
  struct Outgoing {
    Message parts;
    std::string wire;
  };
  struct Link {
    std::shared_ptr<ConnectionInterface> conn;
    std::shared_ptr<BoundedQueue<std::string>> readBuffer;
    std::shared_ptr<BoundedQueue<Outgoing>> sendBuffer;
    std::shared_ptr<AbortSignal> ctx;
  };
  Link current();
  Error readConn(const Link& l);
  Error handleMessage(const Link& l);
  Error Send(const Link& l);

  std::mutex lock_;
  std::shared_ptr<ConnectionInterface> conn_;             // guarded by lock_
  std::shared_ptr<MessageRoute> routeMap_;                // guarded by lock_
  std::shared_ptr<BoundedQueue<std::string>> readBuffer_;  // guarded by lock_
  std::shared_ptr<BoundedQueue<Outgoing>> sendBuffer_;     // guarded by lock_
  std::shared_ptr<AbortSignal> ctx_;                      // guarded by lock_
  std::chrono::milliseconds sendTimeout_{bufferSendTimeout};  // guarded by lock_
};

// How frames are logged. Outgoing frames, and incoming ones that carry
// records ("updateAck", "userNTPassword"), are one ">>> "/"<<< " line with
// their summary at info; at the debug level of the component the line goes
// on with the whole envelope. Other incoming frames are logged whole at info.

// "[channel]", then per member of the payload: the length of each list
// ("users=100") and the value of "type", "status" and "device_status" when
// not empty; then "size=" and the payload's length in bytes. For example
// "[userAndGroupUpdate] type=request users=100 size=171234". Every
// outgoing line thus holds "[channel]" (the log report looks for
// ">>> [deviceLogV2]").
std::string FrameSummary(const Message& m);

// The debug form of an outgoing envelope: as RenderMessage, with every SRP
// verifier replaced by "(masked)" (they are the users' credentials).
std::string LoggedForm(const Message& m);

// The process-wide conversation.
ConversationImpl& Conversation();

}  // namespace orvxia::websocket

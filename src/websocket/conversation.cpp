#include "websocket/conversation.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "websocket/log.h"

namespace orvxia::websocket {

logger::Logger& log = logger::New("lib_websocket");
const ErrorId ErrorTimeout{"websocket timeout"};

namespace {

}  // namespace

std::string LoggedForm(const Message& m) {
  static constexpr std::string_view kKey = "\"SRPVerifier\":\"";
  std::string data;
  size_t from = 0;
  for (size_t at = m.Data.find(kKey); at != std::string::npos; at = m.Data.find(kKey, from)) {
    const size_t valueStart = at + kKey.size();
    const size_t valueEnd = m.Data.find('"', valueStart);  // hex digits: no escapes inside
    if (valueEnd == std::string::npos) break;
    data.append(m.Data, from, valueStart - from);
    if (valueEnd > valueStart) data += "(masked)";
    from = valueEnd;
  }
  if (from == 0) return RenderMessage(m);
  data.append(m.Data, from, std::string::npos);
  return RenderMessage(Message{m.Channel, std::move(data)});
}

ConversationImpl& Conversation() {
  static ConversationImpl* c = new ConversationImpl();
  return *c;
}

void ConversationImpl::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  readBuffer_ = std::make_shared<BoundedQueue<std::string>>(0);
  sendBuffer_ = std::make_shared<BoundedQueue<Outgoing>>(1);
  ctx_ = std::make_shared<AbortSignal>();
}

void ConversationImpl::SetConn(std::shared_ptr<ConnectionInterface> conn) {
  std::lock_guard<std::mutex> lock(lock_);
  conn_ = std::move(conn);
}

void ConversationImpl::SetRouteMap(std::shared_ptr<MessageRoute> routes) {
  std::lock_guard<std::mutex> lock(lock_);
  routeMap_ = std::move(routes);
}

std::shared_ptr<MessageHandlerInterface> ConversationImpl::RouteFor(const std::string& channel) {
  std::lock_guard<std::mutex> lock(lock_);
  return routeMap_ ? routeMap_->Route(channel) : nullptr;
}

void ConversationImpl::SetSendTimeoutForTest(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(lock_);
  sendTimeout_ = timeout;
}

ConversationImpl::Link ConversationImpl::current() {
  std::lock_guard<std::mutex> lock(lock_);
  return Link{conn_, readBuffer_, sendBuffer_, ctx_};
}

bool ConversationImpl::isDone() {
  auto ctx = current().ctx;
  return !ctx || ctx->IsRaised();
}

void ConversationImpl::Close() {
  if (auto conn = current().conn) (void)conn->Close();
}

void ConversationImpl::Run() {
  const Link link = current();
  if (!link.conn || !link.ctx) return;
  // An ended context closes the connection, which wakes a blocked reader.
  AbortSubscription closeOnEnd(link.ctx, [conn = link.conn] { (void)conn->Close(); });

  auto worker = [this, &link](Error (ConversationImpl::*step)(const Link&), const char* doneLine) {
    while (!link.ctx->IsRaised()) {
      Error err;
      if (Error thrown = Guarded([&] { err = (this->*step)(link); })) err = thrown;
      if (err) {
        log.Warnf("%v", err);
        link.ctx->Raise();
        break;
      }
    }
    log.Infof("%s", doneLine);
  };
  using Step = Error (ConversationImpl::*)(const Link&);
  const std::pair<Step, const char*> steps[] = {{&ConversationImpl::readConn, "readConn thread done"},
                                                {&ConversationImpl::handleMessage, "handle message thread done"},
                                                {&ConversationImpl::Send, "send thread done"}};
  std::vector<std::thread> workers;
  for (const auto& [step, doneLine] : steps) {
    auto t = StartThread([&worker, step = step, doneLine = doneLine] { worker(step, doneLine); });
    if (!t.ok()) {
      log.Warnf("%v", t.error());
      link.ctx->Raise();  // the workers already running stop at their next wait
      break;
    }
    workers.push_back(std::move(*t));
  }
  for (auto& t : workers) t.join();
}

Error ConversationImpl::readConn(const Link& l) {
  auto msg = l.conn->ReadMessage();
  if (!msg.ok()) return msg.error();
  if (msg->type != TextMessage) return Error("fail to get text message");
  (void)l.readBuffer->Push(std::move(msg->data), l.ctx);  // dropped when the context ends
  return {};
}

Error ConversationImpl::handleMessage(const Link& l) {
  auto bytes = l.readBuffer->Pop(l.ctx);
  if (!bytes) return {};
  auto msg = UnmarshalMessage(*bytes);
  if (!msg.ok()) return Errorf("fail to load message json: %w", msg.error());
  log.Infof("<<< %s", RenderMessage(*msg));
  std::shared_ptr<MessageHandlerInterface> handler;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (routeMap_) handler = routeMap_->Route(msg->Channel);
  }
  if (!handler) {
    log.Warnf("Unknown message '%v'", msg->Channel);
    return {};
  }
  log.Infof("Handle message '%v' start", msg->Channel);
  // A handler reports its own failures; one that throws has failed too, and
  // the conversation goes on with the next message.
  if (Error err = Guarded([&] { handler->Handle(msg->Data); })) {
    log.Errorf("Handle message '%v' failed: %v", msg->Channel, err);
  }
  log.Infof("Handle message '%v' done", msg->Channel);
  return {};
}

Error ConversationImpl::Send(const Link& l) {
  auto out = l.sendBuffer->Pop(l.ctx);
  if (!out) return {};
  if (log.Enabled(logger::Level::kInfo)) log.Infof(">>> %s", LoggedForm(out->parts));
  return l.conn->WriteMessage(TextMessage, out->wire);
}

Error ConversationImpl::BufferSend(const std::string& channel, const Json& payload) {
  // Text that is not UTF-8 is written with U+FFFD, so serialising cannot fail.
  return BufferSendRaw(channel, DumpJson(payload));
}

Error ConversationImpl::BufferSendRaw(const std::string& channel, std::string jsonPayload) {
  bool queued = false;
  return BufferSendRaw(channel, std::move(jsonPayload), &queued);
}

Error ConversationImpl::BufferSendRaw(const std::string& channel, std::string jsonPayload, bool* queued) {
  *queued = false;
  std::shared_ptr<BoundedQueue<Outgoing>> buffer;
  std::shared_ptr<AbortSignal> ctx;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> lock(lock_);
    buffer = sendBuffer_;
    ctx = ctx_;
    timeout = sendTimeout_;
  }
  if (!buffer || !ctx) return Error("websocket not connected");
  if (ctx->IsRaised()) return {};  // the connection is ending: dropped
  std::string wire = MarshalMessage(channel, jsonPayload);
  switch (buffer->Push(Outgoing{Message{channel, std::move(jsonPayload)}, std::move(wire)}, ctx, timeout)) {
    case QueueWait::kOk:
      *queued = true;
      return {};
    case QueueWait::kCancelled:
      return {};
    case QueueWait::kTimeout:
      return Error::Named(ErrorTimeout);
  }
  return {};
}

}  // namespace orvxia::websocket

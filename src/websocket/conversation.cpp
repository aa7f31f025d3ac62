/*
 * Carries frames between the connection and the channel handlers. Received text goes from readConn
 * through the read buffer to handleMessage, which parses it and calls the handler the route table
 * gives; an outgoing envelope goes from BufferSendRaw through the send buffer to Send, which
 * writes it. Run repeats these three steps on separate threads until the shared context is raised,
 * and a step that fails raises it for the others. Reset must come before messages can be queued,
 * and Run also needs SetConn, or it returns at once.
 */
#include "websocket/conversation.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/guard.h"
#include "base/json_scan.h"
#include "websocket/log.h"

namespace orvxia::websocket {

logger::Logger& log = logger::New("lib_websocket");
const ErrorId ErrorTimeout{"websocket timeout"};

namespace {

// The channels whose incoming frames carry records: acknowledgements of
// every synced object, and password pushes with the users' enciphered
// hashes. The others are lifecycle orders, logged whole.
bool CarriesRecords(std::string_view channel) { return channel == "updateAck" || channel == "userNTPassword"; }

// The elements of a JSON array text.
size_t ElementCount(std::string_view array) {
  // The text must start with '[' and be well formed, which the scan in FrameSummary has checked.
  // For "[1, 2]" the walk starts at index 1, ValueEnd stops at the comma and n becomes 1; the
  // second pass reaches ']' with n at 2. "[]" gives 0 without entering the loop.
  size_t n = 0;
  size_t i = json_scan::SkipSpace(array, 1);
  while (i < array.size() && array[i] != ']') {
    i = json_scan::SkipSpace(array, json_scan::ValueEnd(array, i));
    ++n;
    if (i < array.size() && array[i] == ',') i = json_scan::SkipSpace(array, i + 1);
  }
  return n;
}

// The members that name what a frame is: short texts the agent and the
// cloud choose from fixed sets, never a record's field.
bool IsKindMember(std::string_view key) { return key == "type" || key == "status" || key == "device_status"; }

}  // namespace

// A payload that is not valid JSON, or not an object, yields just the channel and the size.
std::string FrameSummary(const Message& m) {
  std::string out = "[" + m.Channel + "]";
  std::vector<JsonMemberSpan> members;
  auto type = ScanJson(m.Data, &members);
  if (type.ok() && *type == Json::value_t::object) {
    for (const JsonMemberSpan& member : members) {
      const std::string key = DecodeJsonString(member.key);
      if (member.value.starts_with('[')) {
        out += " " + key + "=" + std::to_string(ElementCount(member.value));
      } else if (member.value.starts_with('"') && IsKindMember(key)) {
        std::string value = DecodeJsonString(member.value);
        if (value.empty()) continue;
        if (value.size() > 40) value = value.substr(0, 40) + "...";
        out += " " + key + "=" + value;
      }
    }
  }
  out += " size=" + std::to_string(m.Data.size());
  return out;
}

std::string LoggedForm(const Message& m) {
  static constexpr std::string_view kKey = "\"SRPVerifier\":\"";
  std::string data;
  size_t from = 0;
  // Copies the text up to and including a value's opening quote, then resumes at its closing
  // quote: {"SRPVerifier":"ab12"} becomes {"SRPVerifier":"(masked)"}, and an empty value stays
  // empty.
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
  // Allocated once and never destroyed, so a detached thread that still runs while the process
  // exits does not find a destroyed object.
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
  // Copied under one lock; the shared pointers keep these objects alive for the caller even if
  // Reset or SetConn replaces the members meanwhile.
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
      // Guarded turns an exception into an Error, so a step that throws ends the run like one that
      // returns an error.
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
  // The workers refer to link and worker on this stack, so Run may not return before they have all
  // stopped, even when a later thread failed to start.
  for (auto& t : workers) t.join();
}

Error ConversationImpl::readConn(const Link& l) {
  auto msg = l.conn->ReadMessage();
  if (!msg.ok()) return msg.error();
  // A frame of another type is an error and so ends the whole conversation, not just this read.
  if (msg->type != TextMessage) return Error("fail to get text message");
  (void)l.readBuffer->Push(std::move(msg->data), l.ctx);  // dropped when the context ends
  return {};
}

Error ConversationImpl::handleMessage(const Link& l) {
  auto bytes = l.readBuffer->Pop(l.ctx);
  if (!bytes) return {};
  auto msg = UnmarshalMessage(*bytes);
  // A malformed envelope ends the connection, whereas an unknown channel or a throwing handler
  // below costs only that message.
  if (!msg.ok()) return Errorf("fail to load message json: %w", msg.error());
  if (!CarriesRecords(msg->Channel)) {
    log.Infof("<<< %s", RenderMessage(*msg));
  } else if (log.Enabled(logger::Level::kDebug)) {
    log.Debugf("<<< %s %s", FrameSummary(*msg), RenderMessage(*msg));
  } else if (log.Enabled(logger::Level::kInfo)) {
    log.Infof("<<< %s", FrameSummary(*msg));
  }
  std::shared_ptr<MessageHandlerInterface> handler;
  {
    // Looked up for each message, so a table installed by one handler applies from the next
    // message on. The lock must be released before Handle runs: a handler may call SetRouteMap, as
    // NotifyDevice does, and would deadlock on this mutex.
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
  // A first sync sends every user's record: in full they would rotate the
  // sync's own start, warnings and errors out of the log.
  if (log.Enabled(logger::Level::kDebug)) {
    log.Debugf(">>> %s %s", FrameSummary(out->parts), LoggedForm(out->parts));
  } else if (log.Enabled(logger::Level::kInfo)) {
    log.Infof(">>> %s", FrameSummary(out->parts));
  }
  // The frame was logged before this write, so ">>>" shows an attempt, not a delivery; a failed
  // write is returned and ends the run.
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
    // Taken together and used after unlocking, because Push may wait up to the timeout while other
    // threads need the lock.
    std::lock_guard<std::mutex> lock(lock_);
    buffer = sendBuffer_;
    ctx = ctx_;
    timeout = sendTimeout_;
  }
  if (!buffer || !ctx) return Error("websocket not connected");
  if (ctx->IsRaised()) return {};  // the connection is ending: dropped
  // Must come before the Push below, which moves jsonPayload away.
  std::string wire = MarshalMessage(channel, jsonPayload);
  switch (buffer->Push(Outgoing{Message{channel, std::move(jsonPayload)}, std::move(wire)}, ctx, timeout)) {
    case QueueWait::kOk:
      *queued = true;
      return {};
    case QueueWait::kCancelled:
      // The context ended during the wait: success is returned, and only *queued, still false,
      // shows that the envelope was dropped.
      return {};
    case QueueWait::kTimeout:
      return Error::Named(ErrorTimeout);
  }
  return {};
}

}  // namespace orvxia::websocket

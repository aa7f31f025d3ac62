// The conversation over an in-memory connection, and the message envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "support/memory_connection.h"
#include "websocket/connection.h"
#include "websocket/cycle_deps.h"
#include "websocket/conversation.h"
#include "websocket/lifecycle.h"
#include "websocket/log.h"
#include "websocket/payloads.h"
#include "websocket/status_upload.h"
#include "sync/background_jobs.h"
#include "sync/cycle_gate.h"
#include "sync/scheduler.h"
#include "sync/status.h"
#include "logger/report.h"
#include "support/sandbox.h"
#include "ldap/config.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "websocket/ws_client.h"
#include "ldap/name_maps.h"
#include "sqlite/sqlite.h"

namespace orvxia::websocket {
namespace {

using namespace std::chrono_literals;
using namespace ::orvxia::sync;  // the sync status and scheduler these tests read
using orvxia::testing::MemoryConnection;

// Keeps what it is handed for the test to compare. Handle runs on the conversation's side while
// the test thread waits, so the list is guarded by the mutex and each arrival wakes the waiter.
class Recorder : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    // Stored as an own string, since a string_view does not keep the bytes behind it alive.
    got.emplace_back(data);
    cv.notify_all();
  }
  // True once at least n payloads have arrived since the recorder was made, false after five
  // seconds without them. The count is cumulative, so later waits need a higher n.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
};

// Reads its payload the unchecked way a careless handler might.
class CarelessHandler : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override {
    (void)Json::parse(data).at("action").get<std::string>();  // throws on a number, or on no object
  }
};

// One connection's conversation, run on its own thread.
class ConversationTest : public ::testing::Test {
 protected:
  // Conversation() is shared by the whole process, so what an earlier test left is reset first.
  // Connection, routes and timeout are all in place before the thread starts Run, which works with
  // them.
  void SetUp() override {
    conn_ = std::make_shared<MemoryConnection>();
    auto routes = NewMessageRoute();
    routes->AddRoute("notify", recorder_);
    routes->AddRoute("careless", std::make_shared<CarelessHandler>());
    Conversation().Reset();
    Conversation().SetConn(conn_);
    Conversation().SetRouteMap(routes);
    // Long enough that a briefly full send buffer does not fail a test; the timeout test shortens
    // it for itself.
    Conversation().SetSendTimeoutForTest(10000ms);
    runner_ = std::thread([] { Conversation().Run(); });
  }
  // Close makes Run return, and the join must follow: destroying a thread that is still joinable
  // ends the process.
  void TearDown() override {
    Conversation().Close();
    runner_.join();
  }
  // Polls for at most 500 times 10ms, about five seconds, and then reports the state as it is, so
  // a conversation that never ends fails the test instead of hanging it.
  bool WaitEnded() {
    for (int i = 0; i < 500 && !Conversation().isDone(); ++i) std::this_thread::sleep_for(10ms);
    return Conversation().isDone();
  }
  std::shared_ptr<MemoryConnection> conn_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::thread runner_;
};

TEST_F(ConversationTest, PayloadsReachTheHandlerAsTheirExactText) {
  const std::vector<std::string> payloads = {R"({"action": "activate", "n": 1.50})", R"("text \u003c")",
                                             R"([1, {"a":null}])", "null"};
  conn_->PushIncoming(TextMessage, R"({"channel":"nobody","data":{}})");  // unknown: logged, skipped
  for (const auto& p : payloads) conn_->PushIncoming(TextMessage, R"({"channel":"notify","data":)" + p + "}");
  conn_->PushIncoming(TextMessage, R"({"Channel":"notify"})");  // keys match without case; no data is null
  // Four payloads plus the one without data make five. The message for "nobody" reaches no handler
  // and is not counted.
  ASSERT_TRUE(recorder_->WaitFor(payloads.size() + 1));
  std::vector<std::string> want = payloads;
  want.push_back("null");
  // The list is read without the lock, which holds only because all pushed messages have been
  // handled by now.
  EXPECT_EQ(recorder_->got, want);
  EXPECT_FALSE(Conversation().isDone());
}

// A handler that throws on a payload with members of the wrong JSON types
// fails its own message only: the next message is still handled.
TEST_F(ConversationTest, AThrowingHandlerFailsOnlyItsMessage) {
  // Reading the number 5 as a string throws, and so does looking up "action" in the array of the
  // next message, so two different exceptions are covered.
  conn_->PushIncoming(TextMessage, R"({"channel":"careless","data":{"action":5}})");
  conn_->PushIncoming(TextMessage, R"({"channel":"careless","data":[1]})");
  conn_->PushIncoming(TextMessage, R"({"channel":"notify","data":{"after":true}})");
  // Messages are handled in the order they arrive, so once the third is recorded both failures are
  // already past.
  ASSERT_TRUE(recorder_->WaitFor(1));
  EXPECT_EQ(recorder_->got, std::vector<std::string>{R"({"after":true})"});
  EXPECT_FALSE(Conversation().isDone());
}

TEST_F(ConversationTest, BadFramesEndTheConversation) {
  // The frames are, in order: valid content of the wrong frame type, no JSON, a channel that is
  // not a string, a leading byte order mark, lists nested 100 deep against a limit of 64, and a
  // text that exceeds kMaxMessageSize once the envelope is added.
  struct Case {
    int type;
    std::string data;
  } cases[] = {{BinaryMessage, R"({"channel":"notify","data":{}})"},
               {TextMessage, "not json"},
               {TextMessage, R"({"channel":5,"data":{}})"},
               {TextMessage, "\xEF\xBB\xBF" R"({"channel":"notify","data":{}})"},
               {TextMessage, R"({"channel":"notify","data":)" + std::string(100, '[') + std::string(100, ']') + "}"},
               {TextMessage, R"({"channel":"notify","data":")" + std::string(kMaxMessageSize, 'x') + "\"}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A bad frame ends the conversation for good, so each case needs a new one. The first TearDown
    // ends the fixture's own run, and the last SetUp is matched by the fixture's TearDown. The
    // recorder is not replaced, so its empty list speaks for the cases before as well.
    TearDown();
    SetUp();
    conn_->PushIncoming(c.type, c.data);
    EXPECT_TRUE(WaitEnded());
    EXPECT_TRUE(conn_->closed());
    EXPECT_TRUE(recorder_->got.empty());
  }
}

TEST_F(ConversationTest, SendBufferTimeoutAndEnding) {
  Conversation().SetSendTimeoutForTest(300ms);
  conn_->BlockWrites(true);
  // The sender takes the first envelope and blocks writing it; the second
  // fills the buffer; the third finds no room.
  ASSERT_FALSE(Conversation().BufferSend("deviceStatus", Json{{"n", 1}}));
  // A true result is an error, meaning the first envelope still fills the buffer. The loop ends
  // when the second one gets in, which proves that the sender holds the first and is stuck in its
  // write.
  for (int i = 0; i < 100 && Conversation().BufferSend("deviceStatus", Json{{"n", 2}}); ++i) {
    std::this_thread::sleep_for(10ms);  // until the sender has taken the first one
  }
  const auto start = std::chrono::steady_clock::now();
  Error err = Conversation().BufferSend("deviceStatus", Json{{"n", 3}});
  // The call must really have waited for room. The bound is a little below the 300ms set above, so
  // small timing differences do not matter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "websocket timeout");
  EXPECT_TRUE(err.Is(ErrorTimeout));

  // While the connection ends, queueing succeeds and nothing more is sent.
  Conversation().Close();
  // The ending must be complete before the next send, which would otherwise meet the full buffer
  // and time out instead of succeeding.
  EXPECT_TRUE(WaitEnded());
  EXPECT_FALSE(Conversation().BufferSend("deviceStatus", Json{{"n", 4}}));
  conn_->BlockWrites(false);
  // Nothing is written even after writes are let through again, the first envelope included,
  // though the sender had already taken it.
  EXPECT_TRUE(conn_->Written().empty());
}

TEST_F(ConversationTest, StatusAndLogReports) {
  // The conversation fixture sets up no sandbox, so tests that touch the data folder do it
  // themselves.
  orvxia::testing::SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder("log"), 0755));
  ASSERT_FALSE(utils::SetDeviceStatus("removed"));
  UploadDeviceStatus();
  ASSERT_TRUE(conn_->WaitWritten(1, 5s));
  EXPECT_EQ(conn_->Written()[0],
            R"({"channel":"deviceStatus","data":{"version":"1.0.6-00026","device_status":"removed"}})");

  // Time stands still unless the test moves it, so when a report falls due depends on the steps
  // below and not on how fast the test runs.
  class Clock : public orvxia::Clock {
   public:
    TimePoint Now() const override { return now; }
    TimePoint now = TimePoint(std::chrono::hours(500000));
  };
  auto clock = std::make_shared<Clock>();
  logger::SetReportClockForTest(clock);
  logger::NotifyErrorFired();
  // The error alone is not checked for a report; ten seconds after it, one is due.
  clock->now += 10s;
  ASSERT_TRUE(logger::NeedReport());
  // No readable log file: fileLogs is null and the report still counts as sent.
  SendLogReport();
  ASSERT_TRUE(conn_->WaitWritten(2, 5s));
  EXPECT_EQ(conn_->Written()[1], R"({"channel":"deviceLogV2","data":{"fileLogs":null}})");
  // Sending settles the need, so the same error does not cause a second report.
  EXPECT_FALSE(logger::NeedReport());

  // The second line looks like the log's own record of an earlier report. In the upload it shrinks
  // to "[deviceLogV2] (content)", and the final newline gives the empty last entry.
  orvxia::testing::WriteAll(utils::GetDataFolder("log/service.log"), "a\n>>> [deviceLogV2] x\n");
  logger::NotifyErrorFired();
  clock->now += 25h;
  SendLogReport();
  ASSERT_TRUE(conn_->WaitWritten(3, 5s));
  EXPECT_EQ(conn_->Written()[2],
            R"js({"channel":"deviceLogV2","data":{"fileLogs":[{"fileName":"service.log","logs":["a","[deviceLogV2] (content)",""]}]}})js");
  // The clock was set for the whole process; passing null withdraws it, so later tests do not
  // inherit its frozen time.
  logger::SetReportClockForTest(nullptr);
}

TEST_F(ConversationTest, EnvelopesGoOutAsOneTextFrameEach) {
  ASSERT_FALSE(Conversation().BufferSend("deviceStatus", Json{{"version", "1"}, {"device_status", "a<b"}}));
  ASSERT_FALSE(Conversation().BufferSendRaw("deviceLogV2", R"({"fileLogs":null})"));
  ASSERT_TRUE(conn_->WaitWritten(2, 5s));
  EXPECT_EQ(conn_->Written()[0], R"({"channel":"deviceStatus","data":{"version":"1","device_status":"a\u003cb"}})");
  EXPECT_EQ(conn_->Written()[1], R"({"channel":"deviceLogV2","data":{"fileLogs":null}})");
}

TEST(Message, Unmarshal) {
  struct Case {
    std::string text;
    bool ok;
    std::string channel, data;
  } cases[] = {
      {R"({"channel":"a","data":{"x":[1,2]}})", true, "a", R"({"x":[1,2]})"},
      {R"( { "data" : "s\"}" , "channel" : "b" } )", true, "b", R"("s\"}")"},
      {R"({"channel":"a","data":1,"data":2})", true, "a", "2"},
      {R"({"channel":"a"})", true, "a", "null"},
      {R"([1])", false, "", ""},
      {R"({"channel":["a"]})", false, "", ""},
      {R"({"channel":)", false, "", ""},
      {R"({"\u0063hannel":"a\u00e9","DATA":[ 1 ]})", true, "a\xC3\xA9", "[ 1 ]"},
      {"{\"channel\":null,\"data\":{\"k\":\"\xff\"}}", true, "", "{\"k\":\"\xff\"}"},  // bad UTF-8 passes
      {"null", true, "", "null"},
      {"\xEF\xBB\xBF" R"({"channel":"a","data":{}})", false, "", ""},
      {R"({"channel":"a","data":{}} {})", false, "", ""},
      {R"({"channel":"a","data":)" + std::string(63, '[') + std::string(63, ']') + "}", true, "a",
       std::string(63, '[') + std::string(63, ']')},
      {R"({"channel":"a","data":)" + std::string(64, '[') + std::string(64, ']') + "}", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = UnmarshalMessage(c.text);
    EXPECT_EQ(m.ok(), c.ok);
    // A refused text has no message to look into, so the field checks must be skipped.
    if (!m.ok()) continue;
    EXPECT_EQ(m->Channel, c.channel);
    EXPECT_EQ(m->Data, c.data);
  }
  // The rendered form is the channel, a blank and the raw data in braces.
  EXPECT_EQ(RenderMessage(Message{"notify", R"({"a":1})"}), R"({notify {"a":1}})");

  // The errors name where the text went wrong, never what it held.
  const std::pair<std::string, std::string> errors[] = {
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 0"},
      {R"({'channel':'notify','data':{'password':'Secret-1'}})", "invalid JSON at byte 1"},
      {R"({"channel":"notify","data":{"password":"Secret-1})", "unexpected end of JSON input"},
      {R"(["Secret-1"])", "json: cannot unmarshal array into Go value of type websocket.Message"},
      {R"({"channel":{"password":"Secret-1"}})",
       "json: cannot unmarshal object into Go struct field Message.channel of type string"},
      {R"({"data":)" + std::string(64, '[') + std::string(64, ']') + "}", "JSON nested deeper than 64 levels"},
      {std::string(kMaxMessageSize + 1, ' '), "message of 16777217 bytes exceeds the limit of 16777216 bytes"},
  };
  // Several of these texts hold a password, and comparing the whole error proves that none of it
  // leaks. Positions count from 0: after "{" the single quote is byte 1. The last text is one byte
  // over the limit, 16777217 against 16777216, and consists of blanks only, so its size alone
  // decides.
  for (const auto& [text, want] : errors) {
    auto m = UnmarshalMessage(text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), want);
  }
}

TEST(Message, FrameSummaries) {
  // The wanted text leaves out the size, which the loop appends. Lists are given by their length:
  // null is left out while an empty list shows as 0, and an empty status is dropped. Strings such
  // as "a,]" and nested lists check that only the outer entries are counted.
  struct Case {
    std::string channel, data, want;
  } cases[] = {
      {"userAndGroupUpdate",
       R"js({"type":"request","users":[{"uuid":"u-1","member":["a,]","b"],"x":{"y":[1,2]}},{"uuid":"u-2"}],"groups":null,"status":""})js",
       "[userAndGroupUpdate] type=request users=2"},
      {"userAndGroupUpdate", R"js({"type":"status","users":null,"groups":null,"status":"up-to-date"})js",
       "[userAndGroupUpdate] type=status status=up-to-date"},
      {"userAndGroupUpdate", R"js({"type":"request","users":[],"groups":[ {"uuid":"g"} , {} ],"status":""})js",
       "[userAndGroupUpdate] type=request users=0 groups=2"},
      {"deviceStatus", R"js({"version":"1.0.6-00026","device_status":"approved"})js",
       "[deviceStatus] device_status=approved"},
      {"deviceLogV2", R"js({"fileLogs":[{"fileName":"service.log","logs":["a","b"]}]})js",
       "[deviceLogV2] fileLogs=1"},
      {"updateAck", R"js({"Ack":[{"uuid":"u-1","entryCSN":"x","deleted":false}]})js", "[updateAck] Ack=1"},
      {"userNTPassword", R"js({"NTPasswordInfos":[{"name":"alice","uuid":"u-1","UserSrpSalt":"ab"}]})js",
       "[userNTPassword] NTPasswordInfos=1"},
      {"x", "null", "[x]"},
      {"x", "[1,2]", "[x]"},
      {"x", R"js({"type":"")js", "[x]"},  // not JSON: its size only
  };
  for (const auto& c : cases) {
    // The size is that of the payload in bytes, without the envelope around it.
    EXPECT_EQ(FrameSummary(Message{c.channel, c.data}), c.want + " size=" + std::to_string(c.data.size())) << c.data;
  }
}

// What the cloud channel's log gets of each frame, at info and at debug.
TEST_F(ConversationTest, FramesAreLoggedInOneLineAtInfoAndWholeAtDebug) {
  // Collects log lines in memory. The lock is needed because the conversation's threads write
  // while the test thread takes.
  class Capture : public logger::Output {
   public:
    Error Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      text.append(line);
      return {};
    }
    std::string Take() {
      std::lock_guard<std::mutex> lock(mu);
      // Taking also empties the text, so each exchange is judged by its own lines.
      return std::exchange(text, {});
    }
    std::mutex mu;
    std::string text;
  } capture;
  // Kept for the end of the test, as the log is shared beyond it.
  const int threshold = log.threshold();
  // The log now points at a local object, so the output must be switched back before this function
  // returns.
  log.SetOutput(&capture);
  // Holds an identifier, a name, a mail address and a verifier, so that the checks below can look
  // for each kind of value at each level.
  const std::string batch =
      R"js({"type":"request","users":[{"uuid":"6f1c9a0e-user","name":"alice.smith","SRPVerifier":"9abc0def","mail":"alice@example.com"}],"groups":null,"status":""})js";
  const std::string ack = R"js({"Ack":[{"uuid":"6f1c9a0e-user","entryCSN":"20240501102030.000000Z#000000#000#000000","deleted":false}]})js";
  const std::string notify = R"js({"action":"reset-me-not"})js";
  // Both counts run on through the whole test, because the connection and the recorder keep
  // everything since SetUp.
  size_t written = 0, handled = 0;
  // One frame each way; returns the log lines they made.
  auto exchange = [&] {
    EXPECT_FALSE(Conversation().BufferSendRaw("userAndGroupUpdate", batch));
    EXPECT_TRUE(conn_->WaitWritten(++written, 5s));
    // No route exists for updateAck in this fixture, yet its frame must still be logged. It is
    // pushed ahead of the notify frame, whose arrival at the recorder therefore shows that the ack
    // has been logged too.
    conn_->PushIncoming(TextMessage, R"({"channel":"updateAck","data":)" + ack + "}");
    conn_->PushIncoming(TextMessage, R"({"channel":"notify","data":)" + notify + "}");
    EXPECT_TRUE(recorder_->WaitFor(++handled));  // the dispatcher has logged both
    return capture.Take();
  };

  // At threshold 4 info lines are written and debug lines are not; at 5, further down, the same
  // frames appear as debug lines.
  log.SetThreshold(4);
  const std::string info = exchange();
  // The closing quote after the size belongs to the searched text, so the line must end there and
  // cannot carry the payload behind its summary.
  EXPECT_NE(info.find(R"(level=info msg=">>> [userAndGroupUpdate] type=request users=1 size=)" +
                      std::to_string(batch.size()) + "\""),
            std::string::npos)
      << info;
  EXPECT_NE(info.find(R"(level=info msg="<<< [updateAck] Ack=1 size=)" + std::to_string(ack.size()) + "\""),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("reset-me-not"), std::string::npos) << info;  // lifecycle orders stay whole
  // At info the summary gives counts only, so none of the values that stand for a person or a
  // directory entry may appear.
  for (const char* field : {"6f1c9a0e-user", "alice.smith", "9abc0def", "alice@example.com", "20240501102030"}) {
    EXPECT_EQ(info.find(field), std::string::npos) << field << " in " << info;
  }

  log.SetThreshold(5);
  const std::string debug = exchange();
  EXPECT_NE(debug.find(R"(level=debug msg=">>> [userAndGroupUpdate] type=request users=1 size=)"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find(R"(level=debug msg="<<< [updateAck] Ack=1 size=)"), std::string::npos) << debug;
  // At debug the same values must be there, along with "(masked)" in the place of the verifier.
  for (const char* field : {"6f1c9a0e-user", "alice.smith", "alice@example.com", "20240501102030", "(masked)"}) {
    EXPECT_NE(debug.find(field), std::string::npos) << field << " not in " << debug;
  }
  EXPECT_EQ(debug.find("9abc0def"), std::string::npos) << debug;  // verifiers stay masked

  // A log report carries the log's tail; the line of an earlier report in
  // it goes as a placeholder at either level, so reports do not nest.
  const std::string dir = orvxia::testing::MakeTempDir();
  for (const int level : {4, 5}) {
    log.SetThreshold(level);
    // The report itself is the frame of interest: sending it writes a log line about the report,
    // and that line is then fed back in as the content of a log file.
    EXPECT_FALSE(Conversation().BufferSendRaw("deviceLogV2", R"({"fileLogs":[{"fileName":"service.log","logs":["x"]}]})"));
    EXPECT_TRUE(conn_->WaitWritten(++written, 5s));
    // The captured text stands in for the log on disk, so CollectLogs reads what the logger really
    // wrote at this level.
    orvxia::testing::WriteAll(dir + "/service.log", capture.Take());
    auto logs = logger::CollectLogs(dir);
    ASSERT_TRUE(logs.ok());
    // (The capture may also hold the last line of the exchange before.)
    const auto& lines = logs->at("service.log");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[deviceLogV2] (content)"), lines.end()) << level;
    // Both forms have to go, the summary with "fileLogs=1" at info and the whole payload at debug;
    // either would contain this word.
    for (const std::string& line : lines) EXPECT_EQ(line.find("fileLogs"), std::string::npos) << line;
  }
  orvxia::testing::RemoveTree(dir);

  // Undoes both changes to the shared log; after the function returns, the capture object no
  // longer exists.
  log.SetThreshold(threshold);
  log.SetOutput(&logger::StdoutOutput());
}

TEST(Message, LoggedFormMasksVerifiers) {
  // A filled verifier becomes "(masked)" wherever it stands in the list, an empty one stays empty
  // so the log still shows that none was set, and the other members are untouched.
  struct Case {
    std::string data, want;
  } cases[] = {
      {R"js({"users":[{"SRPVerifier":"ab12","x":1},{"SRPVerifier":""},{"SRPVerifier":"ff"}]})js",
       R"js({u {"users":[{"SRPVerifier":"(masked)","x":1},{"SRPVerifier":""},{"SRPVerifier":"(masked)"}]}})js"},
      {R"js({"device_status":"approved"})js", R"js({u {"device_status":"approved"}})js"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedForm(Message{"u", c.data}), c.want);
}

TEST(SyncStatus, TimesAndTheNextCycle) {
  using std::chrono::system_clock;
  // The milliseconds always take three digits: 1500ms after the epoch is one second and ".500",
  // and a whole second in the next line still ends in ".000".
  EXPECT_EQ(FormatUtc(system_clock::time_point(std::chrono::milliseconds(1500))), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(FormatUtc(system_clock::time_point(std::chrono::seconds(1781510457))), "2026-06-15T08:00:57.000Z");
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    bool running, requested;
    std::optional<std::chrono::steady_clock::time_point> nextCycle;
    // Without a planned cycle the answer is -1, even when one was requested. Otherwise a request
    // or a time already past gives 0, and a remainder is rounded up, so 1500ms becomes 2 and the
    // caller is not told too short a wait.
    int64_t want;
  } cases[] = {
      {"no sync thread", false, false, std::nullopt, -1},
      {"no sync thread, requested", false, true, std::nullopt, -1},
      {"due", false, false, now - std::chrono::seconds(3), 0},
      {"requested", false, true, now + std::chrono::seconds(60), 0},
      {"a part of a second counts as one", false, false, now + std::chrono::milliseconds(1500), 2},
      {"a whole period", true, false, now + std::chrono::seconds(90), 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState::View view;
    view.running = c.running;
    view.requested = c.requested;
    view.nextCycle = c.nextCycle;
    // The same fixed time that built the cases is passed in, so the results do not depend on how
    // long the loop takes.
    EXPECT_EQ(NextCycleInSeconds(view, now), c.want);
  }
}

// Each channel's payload: what is read, and broken payloads refused with
// the error naming the member.
TEST(CloudPayloads, DecodedOrRefused) {
  // This and the next three functions flatten a parsed payload into one string, or pass its error
  // on, so that four different result types fit a single table. Empty fields stay visible as
  // nothing between two separators.
  auto notify = [](std::string_view d) -> Result<std::string> {
    auto n = ParseNotifyAction(d);
    if (!n.ok()) return n.error();
    return n->Action + "|" + n->NTAESKey + "|" + n->NTRSAPrivateKey + "|" + n->NTRSAPublicKey;
  };
  auto error = [](std::string_view d) -> Result<std::string> {
    auto e = ParseErrorMessage(d);
    if (!e.ok()) return e.error();
    return std::to_string(e->Code) + "|" + e->Message;
  };
  auto acks = [](std::string_view d) -> Result<std::string> {
    auto a = ParseUpdateAck(d);
    if (!a.ok()) return a.error();
    std::string out;
    // A null entry in the list is kept as an entry with empty fields, which prints as ",,-;"
    // between its neighbours.
    for (const auto& e : *a) out += e.UUID + "," + e.EntryCSN + "," + (e.Deleted ? "d" : "-") + ";";
    return out;
  };
  auto passwords = [](std::string_view d) -> Result<std::string> {
    auto p = ParseNTPasswordInfos(d);
    if (!p.ok()) return p.error();
    std::string out;
    for (const auto& i : *p) {
      out += i.UserName + "," + i.UUID + "," + i.UserAESKey + "," + i.UserNTPassword + "," + i.UserHashPassword +
             "," + i.UserSrpSalt + ";";
    }
    return out;
  };
  using Parser = std::function<Result<std::string>(std::string_view)>;
  struct Case {
    const char* name;
    Parser parse;
    std::string data;
    bool ok;
    // For refused payloads this is only searched for in the error text. An empty piece is found in
    // any text, so "notify broken" checks nothing beyond the refusal.
    std::string want;  // the fields, or a piece of the error
  } cases[] = {
      {"notify", notify, R"({"action":"activate","NTEncryptKey":{"NTAESKey":"a","NTRSAPrivateKey":"b","NTRSAPublicKey":"c"}})",
       true, "activate|a|b|c"},
      {"notify names in any case", notify, R"({"ACTION":"reset","ntencryptkey":{"ntaeskey":"k"}})", true, "reset|k||"},
      {"notify escaped name", notify, R"({"\u0061ction":"reset"})", true, "reset|||"},
      {"notify null", notify, "null", true, "|||"},
      {"notify keys not an object", notify, R"({"NTEncryptKey":"x"})", false, "NTEncryptKey"},
      {"notify action a number", notify, R"({"action":1})", false, "action"},
      {"notify array", notify, "[]", false, "cannot unmarshal"},
      {"notify broken", notify, R"({"action":)", false, ""},
      {"error", error, R"({"code":3,"message":"removed","timestamp":1700000000})", true, "3|removed"},
      {"error code a text", error, R"({"code":"3"})", false, "code"},
      {"error code a fraction", error, R"({"code":3.5})", false, "code"},
      {"error timestamp a text", error, R"({"timestamp":"now"})", false, "timestamp"},
      {"acks", acks, R"({"Ack":[{"uuid":"u1","entryCSN":"c1"},null,{"UUID":"u2","deleted":true}]})", true,
       "u1,c1,-;,,-;u2,,d;"},
      {"acks absent", acks, R"({"other":1})", true, ""},
      {"acks not a list", acks, R"({"Ack":{}})", false, "Ack"},
      {"acks entry a number", acks, R"({"Ack":[1]})", false, "Ack"},
      {"acks deleted a text", acks, R"({"Ack":[{"deleted":"yes"}]})", false, "deleted"},
      {"acks deep", acks, R"({"Ack":[[[[[[[[[[]]]]]]]]]]})", false, "Ack"},
      {"passwords", passwords,
       R"({"NTPasswordInfos":[{"name":"n","uuid":"u","UserAESKey":"k","UserNTPassword":"p","UserHashPassword":"h","UserSrpSalt":"s"}]})",
       true, "n,u,k,p,h,s;"},
      {"passwords member a number", passwords, R"({"NTPasswordInfos":[{"UserSrpSalt":5}]})", false, "UserSrpSalt"},
      {"passwords text", passwords, R"("x")", false, "cannot unmarshal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.parse(c.data);
    // Must stop the test on a mismatch, since the lines below read either the value or the error
    // and only one of them exists.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
    }
  }
}

TEST(SyncService, PeriodIsAtLeastNinetySeconds) {
  // Anything below 90 is lifted to 90, zero and negative settings included; 90 itself and larger
  // values pass unchanged.
  const std::pair<int64_t, int64_t> cases[] = {{30, 90}, {0, 90}, {-5, 90}, {90, 90}, {600, 600}};
  for (const auto& [configured, want] : cases) EXPECT_EQ(SyncPeriod(configured).count(), want) << configured;
}

TEST(Connection, BackoffDelays) {
  const ConnectionTiming t;
  // The delays follow 2^n - 1 seconds: 1, 3, then 7. The fourth would be 15 and is capped at 10.
  // The count of 63 checks that a long outage still gives the cap, where plain doubling would
  // overflow.
  const std::pair<int, std::chrono::milliseconds> cases[] = {{0, 0ms},     {1, 1000ms},   {2, 3000ms},
                                                              {3, 7000ms},  {4, 10000ms}, {10, 10000ms},
                                                              {63, 10000ms}};
  for (const auto& [count, want] : cases) EXPECT_EQ(BackoffDelay(count, t), want) << count;
}

TEST(Connection, ProxyFromTheEnvironment) {
  // An empty result means no proxy is used. In the exception list a leading dot matches the end of
  // a host name, "*" matches every host, and an entry with a port also covers the bare host.
  // "example" does not match "cloudexample", because a match must begin at a dot.
  struct Case {
    const char* httpsProxy;
    const char* noProxy;
    const char* host;
    const char* want;
  } cases[] = {
      {"", "", "cloud.example", ""},
      {"http://proxy:3128", "", "cloud.example", "http://proxy:3128"},
      {"http://proxy:3128", "example.com,cloud.example", "cloud.example", ""},
      {"http://proxy:3128", ".example", "cloud.example", ""},
      {"http://proxy:3128", "example", "cloudexample", "http://proxy:3128"},
      {"http://proxy:3128", "*", "cloud.example", ""},
      {"http://proxy:3128", "127.0.0.1:8443", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.httpsProxy) + " / " + c.noProxy + " / " + c.host);
    ::setenv("HTTPS_PROXY", c.httpsProxy, 1);
    ::setenv("NO_PROXY", c.noProxy, 1);
    // The variables are set anew for each case and the next call has to follow them, so values
    // remembered from an earlier case would fail here.
    EXPECT_EQ(ProxyForHost(c.host), c.want);
  }
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
}

TEST(Lifecycle, RouteTables) {
  // The second column says whether the status gets a table at all, the third whether
  // acknowledgements and password updates reach their real handlers, which is so only for
  // "approved".
  struct Case {
    const char* status;
    bool table;
    bool ackActs;
  } cases[] = {{"staged", true, false},
               {"approved", true, true},
               {"restricted", true, false},
               {"removed", false, false},
               {"init", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto routes = RouteTableForStatus(c.status);
    ASSERT_EQ(routes != nullptr, c.table);
    // A status without a table has been checked fully by now, and its null pointer must not be
    // used below.
    if (!routes) continue;
    // The type of the handler tells whether a channel acts; these two act in every table.
    EXPECT_TRUE(dynamic_cast<NotifyDevice*>(routes->Route("notify").get()));
    EXPECT_TRUE(dynamic_cast<ErrorHandler*>(routes->Route("error").get()));
    EXPECT_EQ(dynamic_cast<UpdateACK*>(routes->Route("updateAck").get()) != nullptr, c.ackActs);
    EXPECT_EQ(dynamic_cast<UpdateNTPassword*>(routes->Route("userNTPassword").get()) != nullptr, c.ackActs);
    // Upgrades follow a rule of their own: they act for "staged" as well as "approved", but not
    // for "restricted".
    EXPECT_EQ(dynamic_cast<DeviceUpgrade*>(routes->Route("deviceUpgrade").get()) != nullptr,
              std::string(c.status) != "restricted");
    // A channel that must not act still has an entry, a Dummy, which takes the message without
    // effect. That differs from a channel nobody knows, which gives null.
    if (!c.ackActs) {
      EXPECT_TRUE(dynamic_cast<Dummy*>(routes->Route("updateAck").get()));
      EXPECT_TRUE(dynamic_cast<Dummy*>(routes->Route("userNTPassword").get()));
    }
    EXPECT_EQ(routes->Route("other"), nullptr);
  }
}

// "updateAck" applies its list in order; a row the store refuses ends the
// list there, the rows before it stay applied; a payload that does not parse
// changes nothing.
TEST(Lifecycle, UpdateAckWritesTheStore) {
  orvxia::testing::SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  // Rows left by an earlier run would show up in the whole-map comparison below, so the store
  // starts empty.
  ASSERT_FALSE(sqlite::RemoveSqliteDB());
  auto store = sqlite::GetInstance();
  // Gives each of the four entries a local value "L"; the server side is what the handler is
  // expected to change.
  for (const char* uuid : {"u1", "u2", "u3", "u4"}) ASSERT_FALSE(store->UpdateLocalEntryCSN("user", uuid, "", "", "L"));
  // Reads the server value of every row, so a comparison also notices rows that were added or
  // removed.
  auto servers = [&] {
    std::map<std::string, std::string> out;
    auto rows = store->GetAllObjectsSyncingInfo();
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& [uuid, row] : *rows) out[uuid] = row.Server;
    }
    return out;
  };
  // u2's deletion went out: its last DN is kept until the cloud acknowledges it.
  ldap::DnGuidMaps().Put("uid=u2,dc=example", "u2");
  // Removing the mapping leaves the DN behind as the last one known, which the next line confirms
  // before the handler is tried.
  ldap::DnGuidMaps().RemoveGuid("u2");
  ASSERT_EQ(ldap::DnGuidMaps().RemovedDnOf("u2"), "uid=u2,dc=example");
  UpdateACK handler;
  handler.Handle(R"({"Ack":[{"uuid":"u1","entryCSN":"L"},{"uuid":"u2","entryCSN":"","deleted":true},)"
                 R"({"uuid":"nobody","entryCSN":"X"},{"uuid":"u3","entryCSN":"L","deleted":false}]})");
  // u1 takes "L", u2 is acknowledged as deleted and its row is gone. "nobody" adds no row, and u3,
  // listed after it, still takes "L". u4 was not in the list and keeps its initial "0".
  EXPECT_EQ(servers(), (std::map<std::string, std::string>{{"u1", "L"}, {"u3", "L"}, {"u4", "0"}}));
  // The acknowledged deletion also drops the DN kept for u2, so it does not linger once nobody
  // needs it.
  EXPECT_EQ(ldap::DnGuidMaps().RemovedDnOf("u2"), std::nullopt);
  handler.Handle(R"({"Ack":[{"uuid":"u4","entryCSN":7}]})");  // wrong type: nothing applied
  handler.Handle(R"({"Ack":null})");
  EXPECT_EQ(servers()["u4"], "0");
  // Releases this test's hold on the store before its files are removed.
  store.reset();
  EXPECT_FALSE(sqlite::RemoveSqliteDB());
}

// Once the cloud has removed the device, only lifecycle messages act.
TEST(Lifecycle, RemovedDeviceObeysOnlyLifecycleMessages) {
  orvxia::testing::SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusApproved));
  // Starts from the table in which all channels act, so that a Dummy found later can only come
  // from the error message.
  Conversation().SetRouteMap(RouteTableForStatus(utils::kStatusApproved));
  ASSERT_TRUE(dynamic_cast<UpdateACK*>(Conversation().RouteFor("updateAck").get()));
  // Code 3 both stores the status "removed" and changes the routes of the conversation in place,
  // without waiting for a new connection.
  ErrorHandler().Handle(R"({"code":3,"message":"removed"})");
  EXPECT_EQ(utils::GetDeviceStatus(), utils::kStatusRemoved);
  for (const char* channel : {"updateAck", "userNTPassword", "deviceUpgrade"}) {
    EXPECT_TRUE(dynamic_cast<Dummy*>(Conversation().RouteFor(channel).get())) << channel;
  }
  // The lifecycle channels must go on acting, or the device could not be told to start again. The
  // table for "removed" is null, so these routes come from the handler's change and not from that
  // table.
  EXPECT_TRUE(dynamic_cast<NotifyDevice*>(Conversation().RouteFor("notify").get()));
  EXPECT_TRUE(dynamic_cast<ErrorHandler*>(Conversation().RouteFor("error").get()));
  // The status is shared by the process, so it is put back for the tests that follow.
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));
}

// The process's cycle dependencies answer what the sync thread asks before
// a cycle from the process itself: the cloud connection's flag, the device
// status and the settings file as it is at each call.
TEST(SyncService, ProcessDepsAnswerFromTheProcess) {
  orvxia::testing::SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  const CycleDeps deps = ProcessCycleDeps();
  ASSERT_FALSE(MissingSyncThreadDeps(deps));
  EXPECT_EQ(deps.cleanup, &CleanupJobs());  // a cycle's leftovers go off the sync thread
  EXPECT_EQ(deps.gate, &sync::Cycles());    // plans wait their turn at the same gate as cycles

  // The same deps object is asked twice with the flag changed in between, so an answer fixed when
  // it was built would fail. Ending on false leaves the flag down.
  for (bool up : {true, false}) {
    if (up) utils::GlobalWatcher().Set({utils::WebsocketConnected});
    if (!up) utils::GlobalWatcher().Unset({utils::WebsocketConnected});
    EXPECT_EQ(deps.cloudConnected(), up);
  }
  for (const char* status : {utils::kStatusApproved, utils::kStatusStaged, utils::kStatusRemoved}) {
    ASSERT_FALSE(utils::SetDeviceStatus(status));
    // Only "approved" permits cycles; "staged" and "removed" are both refused.
    EXPECT_EQ(deps.deviceApproved(), std::string(status) == utils::kStatusApproved) << status;
  }
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));

  (void)ldap::RemoveConfig();
  // With no settings file, both questions must say so: nothing is saved, and loading gives an
  // error instead of empty settings.
  EXPECT_FALSE(deps.settingsSaved());
  EXPECT_FALSE(deps.savedSettings().ok());
  ASSERT_FALSE(ldap::CreateConfig("127.0.0.1", "dc=example,dc=org", "cn=reader", "Pw-Deps-1", "389"));
  EXPECT_TRUE(deps.settingsSaved());
  auto saved = deps.savedSettings();
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // Compares the instance itself, so the sync thread and the rest of the process work on the same
  // settings.
  EXPECT_EQ(*saved, ldap::GetInstance());  // the process's instance from now on
  ASSERT_FALSE(ldap::RemoveConfig());
  EXPECT_FALSE(deps.settingsSaved());

  // A builder that leaves one out gets a sync thread that names it and
  // ends, instead of one that fails at its first tick.
  CycleDeps partial = deps;
  partial.cloudConnected = nullptr;
  // The error has to name the member left out, since that is what tells the builder of the
  // dependencies what to add.
  const Error missing = MissingSyncThreadDeps(partial);
  EXPECT_NE(missing.text().find("cloudConnected"), std::string::npos) << missing.text();
  // The check is that this call returns. With a tick of one hour, a thread that entered its loop
  // despite the gap would keep the test waiting.
  RunSyncThread(partial, {.tick = std::chrono::hours(1)});
}

TEST(Message, SendBeforeAnyConnectionFailsAtOnce) {
  // A separate object is used because the shared conversation may have had a connection from an
  // earlier test.
  ConversationImpl fresh;
  EXPECT_TRUE(fresh.BufferSend("deviceStatus", Json::object()));
}

}  // namespace
}  // namespace orvxia::websocket

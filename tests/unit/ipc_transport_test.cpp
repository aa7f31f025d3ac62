// The control socket's transport: framing, the largest frame, the socket
// file, connection ends and the server's close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ipc/channel.h"
#include "ipc/log.h"
#include "ipc/router.h"
#include "ipc/server.h"
#include "unit/ipc_test_support.h"

namespace orvxia::ipc {
namespace {

using namespace std::chrono_literals;
using testing::LogMark;
using testing::RawClient;
using testing::RunningServer;
using testing::TestLogPath;

const std::string D(kDelimiter);

// Answers {"size": <length of the data text>}.
class SizeHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& data) override {
    Response r;
    Json result = Json::object();
    result["size"] = data && data->is_string() ? data->get<std::string>().size() : 0;
    r.SetData(true, result);
    return r;
  }
};

// Reads its data the unchecked way a careless handler might: a string
// member read as a number throws nlohmann's type_error.
class CarelessHandler : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>& data) override {
    Response r;
    r.SetData(true, Json{{"n", data->at("n").get<int64_t>() + 1}});
    return r;
  }
};

std::shared_ptr<Router> SizeRoutes() {
  auto r = NewRouter();
  r->AddRoute("size", {std::make_shared<SizeHandler>()});
  r->AddRoute("careless", {std::make_shared<CarelessHandler>()});
  return r;
}

std::string SizeRequest(const std::string& text) { return R"({"action":"size","data":")" + text + R"("})"; }
std::string SizeAnswer(size_t n) { return R"({"success":true,"data":{"size":)" + std::to_string(n) + "}}"; }
const std::string kInvalid = R"({"success":false,"data":{"code":2,"reason":"invalid request"}})";

class IpcTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(utils::HostRoot(), orvxia::testing::SandboxRoot());  // never the host's own data folder
    TestLogPath();
    address_ = utils::GetDataFolder("transport.sock");
  }
  std::string address_;
};

TEST(IpcTokenize, SplitRule) {
  StringIpc s(-1, kDelimiter, kMaxTokenSize);
  struct Case {
    std::string name, data;
    bool atEOF;
    size_t advance;
    std::optional<std::string> token;
  } cases[] = {
      {"clean end", "", true, 0, std::nullopt},
      {"no delimiter yet", "abc", false, 0, std::nullopt},
      {"last bytes at the end", "abc", true, 3, "abc"},
      {"first delimiter ends the token", "a" + D + "b" + D, false, 14, "a"},
      {"bare delimiter", D, false, 13, ""},
      {"part of a delimiter at the end", "a^^2552*18", true, 10, "a^^2552*18"},
      {"part of a delimiter, more to come", "a^^2552*18", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = s.tokenize(c.data, c.atEOF);
    EXPECT_EQ(split.advance, c.advance);
    ASSERT_EQ(split.token.has_value(), c.token.has_value());
    if (c.token) {
      EXPECT_EQ(*split.token, *c.token);
    }
  }
}

TEST_F(IpcTransportTest, FramesAreAnsweredInArrivalOrder) {
  RunningServer server(address_, SizeRoutes());
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    bool halfClose;
    std::vector<std::string> answers;
  } cases[] = {
      {"two requests in one write", {SizeRequest("ab") + D + SizeRequest("abcd") + D}, false,
       {SizeAnswer(2), SizeAnswer(4)}},
      {"last frame without delimiter, then half-close", {SizeRequest("a") + D + SizeRequest("xyz")}, true,
       {SizeAnswer(1), SizeAnswer(3)}},
      {"delimiter split over two writes", {SizeRequest("abc") + "^^2552*", "1814^^"}, false, {SizeAnswer(3)}},
      {"bare delimiter", {D}, false, {kInvalid}},
      {"two delimiters in a row, then a request", {D + D + SizeRequest("") + D}, false,
       {kInvalid, kInvalid, SizeAnswer(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(address_);
    ASSERT_TRUE(client.connected());
    for (const auto& w : c.writes) {
      ASSERT_TRUE(client.Send(w));
      std::this_thread::sleep_for(20ms);  // lets the writes arrive apart
    }
    if (c.halfClose) client.ShutdownWrite();
    for (const auto& want : c.answers) EXPECT_EQ(client.ReadFrame(), want);
    if (c.halfClose) {
      EXPECT_EQ(client.ReadFrame(), std::nullopt);  // the agent ends the connection after the last frame
      EXPECT_EQ(client.leftover(), "");
    }
  }
}

// A handler that throws on a payload of the wrong JSON types fails that
// request only: an internal error is answered and the connection goes on.
TEST_F(IpcTransportTest, AThrowingHandlerFailsOnlyItsRequest) {
  RunningServer server(address_, SizeRoutes());
  ASSERT_TRUE(server);
  RawClient client(address_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(R"({"action":"careless","data":{"n":"one"}})" + D));
  EXPECT_EQ(client.ReadFrame(), R"({"success":false,"data":{"code":1,"reason":"internal service error"}})");
  ASSERT_TRUE(client.Send(R"({"action":"careless","data":{"n":1}})" + D + SizeRequest("ab") + D));
  EXPECT_EQ(client.ReadFrame(), R"({"success":true,"data":{"n":2}})");
  EXPECT_EQ(client.ReadFrame(), SizeAnswer(2));
}

TEST_F(IpcTransportTest, LargestFrameIs64KiB) {
  RunningServer server(address_, SizeRoutes());
  ASSERT_TRUE(server);
  const size_t overhead = SizeRequest("").size();
  struct Case {
    size_t messageSize;
    bool answered;
  } cases[] = {{kMaxMessageSize, true}, {kMaxMessageSize + 1, false}};
  ASSERT_EQ(kMaxMessageSize, 65523u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messageSize);
    LogMark mark;
    RawClient client(address_);
    ASSERT_TRUE(client.connected());
    const std::string request = SizeRequest(std::string(c.messageSize - overhead, 'x'));
    ASSERT_EQ(request.size(), c.messageSize);
    client.Send(request + D);  // may fail once the agent has hung up
    if (c.answered) {
      EXPECT_EQ(client.ReadFrame(), SizeAnswer(c.messageSize - overhead));
      EXPECT_FALSE(mark.Has("error", "channel closed unexpectedly (token too long)"));
    } else {
      EXPECT_EQ(client.ReadFrame(), std::nullopt);
      EXPECT_TRUE(mark.Has("error", "channel closed unexpectedly (token too long)")) << mark.Text();
    }
  }
}

// Leaves a socket file behind, as a crashed agent would.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(IpcTransportTest, WhateverIsAtThePathIsReplacedBySocketWithMode0600) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> leave;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"regular file", [](const std::string& p) { orvxia::testing::WriteAll(p, "old"); }},
      {"directory tree",
       [](const std::string& p) {
         std::filesystem::create_directories(p + "/sub");
         orvxia::testing::WriteAll(p + "/sub/file", "x");
       }},
      {"stale socket", MakeStaleSocket},
  };
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(utils::RemoveAll(address_));
    c.leave(address_);
    {
      RunningServer server(address_, SizeRoutes());
      ASSERT_TRUE(server);
      struct stat st {};
      ASSERT_EQ(::lstat(address_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      RawClient client(address_);
      EXPECT_EQ(client.Call(SizeRequest("ok")), SizeAnswer(2));
    }
  }
  ::umask(oldMask);
}

// Polls the log until it holds the message (bounded).
bool WaitForLog(const LogMark& mark, const std::string& level, const std::string& msg) {
  for (int i = 0; i < 500; ++i) {
    if (mark.Has(level, msg)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(IpcTransportTest, ConnectionEndsAreLogged) {
  RunningServer server(address_, SizeRoutes());
  ASSERT_TRUE(server);
  const int threshold = log.threshold();
  log.SetThreshold(static_cast<int>(logger::Level::kDebug));
  {
    LogMark mark;
    RawClient silent(address_);
    ASSERT_TRUE(silent.connected());
    silent.Close();
    EXPECT_TRUE(WaitForLog(mark, "debug", "channel closed by client")) << mark.Text();
    EXPECT_EQ(mark.Text().find("level=error"), std::string::npos) << mark.Text();
  }
  log.SetThreshold(threshold);
}

bool CanConnect(const std::string& path) { return RawClient(path).connected(); }

// Answers once `release` is set (a request that takes a while).
class SlowHandler : public IHandler {
 public:
  explicit SlowHandler(std::atomic<bool>* started, std::atomic<bool>* release) : started_(started), release_(release) {}
  void AfterHandle(const Response&) override {}
  Response Handle(const std::optional<Json>&) override {
    *started_ = true;
    for (int i = 0; i < 3000 && !*release_; ++i) std::this_thread::sleep_for(10ms);
    Response r;
    r.SetData(true, Json::object());
    return r;
  }

 private:
  std::atomic<bool>* started_;
  std::atomic<bool>* release_;
};

TEST_F(IpcTransportTest, CloseEndsIdleConnectionsAndAnswersRequestsInProgress) {
  std::atomic<bool> started{false}, release{false};
  auto routes = SizeRoutes();
  routes->AddRoute("slow", {std::make_shared<SlowHandler>(&started, &release)});
  auto made = newIpcServer(address_, routes);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto server = *made;
  LogMark mark;
  std::thread loop([server] {
    while (server->Handle().ok()) {
    }
  });
  RawClient idle(address_);
  ASSERT_EQ(idle.Call(SizeRequest("a")), SizeAnswer(1));
  RawClient busy(address_);
  ASSERT_TRUE(busy.Send(R"({"action":"slow"})" + D));
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(server->Close());
    closed = true;
  });
  // Nobody new gets in, and the idle client is hung up on without having
  // to leave first ...
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !CanConnect(address_);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  loop.join();
  EXPECT_TRUE(mark.Has("info", "ipc need to stop, stop handle")) << mark.Text();
  EXPECT_FALSE(idle.ReadFrame());
  // ... while the request in progress is still answered, and Close waits for it.
  EXPECT_FALSE(closed);
  release = true;
  EXPECT_EQ(busy.ReadFrame(), R"({"success":true,"data":{}})");
  closer.join();
  EXPECT_TRUE(closed);

  EXPECT_FALSE(server->Close());  // a second Close succeeds and does nothing
  EXPECT_TRUE(server->Handle());  // a closed server accepts nothing
}

TEST_F(IpcTransportTest, LimitsOnSlowClientsAndOnConnections) {
  ServerLimits limits;
  limits.requestReadLimit = 300ms;
  limits.maxConnections = 2;
  auto made = newIpcServer(address_, SizeRoutes(), limits);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto server = *made;
  std::thread loop([server] {
    while (server->Handle().ok()) {
    }
  });
  struct Stopper {  // a failed assertion must not leave the loop running
    std::shared_ptr<IpcServer> server;
    std::thread& loop;
    ~Stopper() {
      (void)server->Close();
      if (loop.joinable()) loop.join();
    }
  } stopper{server, loop};
  LogMark mark;
  {
    // A request that never ends ends its connection once the limit has passed.
    RawClient slow(address_);
    ASSERT_TRUE(slow.Send(R"({"action":"size","da)"));
    EXPECT_FALSE(slow.ReadFrame());
    EXPECT_TRUE(WaitForLog(mark, "error", "channel closed unexpectedly (read timeout)")) << mark.Text();
  }
  {
    // The limit runs per request: a client that keeps asking is served.
    RawClient steady(address_);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(steady.Call(SizeRequest("ab")), SizeAnswer(2));
    }
  }
  {
    // Two connections are served; a third is hung up on at once. (The
    // server may not have seen the earlier clients leave yet: try again.)
    std::unique_ptr<RawClient> first, second;
    for (int i = 0; i < 200; ++i) {
      first = std::make_unique<RawClient>(address_);
      second = std::make_unique<RawClient>(address_);
      if (first->Call(SizeRequest("a")) == SizeAnswer(1) && second->Call(SizeRequest("a")) == SizeAnswer(1)) break;
      first.reset();
      second.reset();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(first && second);
    RawClient third(address_);
    EXPECT_FALSE(third.Call(SizeRequest("a")));
    EXPECT_TRUE(WaitForLog(mark, "warning", "too many connections, the new one is closed")) << mark.Text();
    first->Close();
    bool servedAgain = false;
    for (int i = 0; i < 200 && !servedAgain; ++i) {
      RawClient again(address_);
      servedAgain = again.Call(SizeRequest("abc")) == SizeAnswer(3);
      if (!servedAgain) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(servedAgain);
  }
}

}  // namespace
}  // namespace orvxia::ipc

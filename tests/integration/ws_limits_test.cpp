// The cloud connection against the cloud simulator over real TLS: a cloud
// that stops reading ends the connection within the idle limit (its pings
// go unanswered) or the write limit (a message cannot go out).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "crypto/keys.h"
#include "support/cloud_sim.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "websocket/connection.h"

namespace orvxia::websocket {
namespace {

using namespace std::chrono_literals;
using orvxia::testing::CloudSim;

const char kDeviceId[] = "4C4C4544-0042-3510-8051-B7C04F4E3339";

class WsLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvxia::testing::SandboxRoot();
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
    sim_ = std::make_unique<CloudSim>();
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ::setenv("SSL_CERT_FILE", sim_->caFile().c_str(), 1);
    auto keys = crypto::GenerateWSKeyPair();
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE(sim_->SetWsPublicKey(keys->publicKeyString, kDeviceId));
  }
  void TearDown() override {
    SetConnectionTimingForTest(ConnectionTiming{});
    if (HasFailure()) std::cerr << sim_->Log() << "\n";
  }
  std::shared_ptr<ConnectionInterface> Connect(const ConnectionTiming& timing) {
    SetConnectionTimingForTest(timing);
    auto key = crypto::LoadWSKey();
    EXPECT_TRUE(key.ok());
    if (!key.ok()) return nullptr;
    auto conn = GetConnection(kDeviceId, "tenant-1", sim_->domain(), std::string_view(key->data(), key->size()));
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
    if (!conn.ok()) return nullptr;
    EXPECT_TRUE(sim_->WaitForConnected(10s));
    return *conn;
  }
  std::unique_ptr<CloudSim> sim_;
};

TEST_F(WsLimitsTest, SilentCloudEndsTheConnectionAtTheIdleLimit) {
  ConnectionTiming timing;
  timing.idleTimeout = 1s;
  auto conn = Connect(timing);
  ASSERT_TRUE(conn);
  // A cloud that answers pings keeps an idle connection open.
  auto read = std::async(std::launch::async, [conn] { return conn->ReadMessage(); });
  EXPECT_EQ(read.wait_for(2500ms), std::future_status::timeout);
  ASSERT_TRUE(sim_->Stall(true));
  const bool ended = read.wait_for(30s) == std::future_status::ready;
  if (!ended) (void)conn->Close();  // frees the reader so the test can end
  ASSERT_TRUE(ended);
  EXPECT_FALSE(read.get().ok());
}

TEST_F(WsLimitsTest, CloudThatStopsReadingEndsTheConnectionAtTheWriteLimit) {
  ConnectionTiming timing;
  timing.writeTimeout = 1s;
  timing.idleTimeout = 600s;
  auto conn = Connect(timing);
  ASSERT_TRUE(conn);
  auto reader = std::async(std::launch::async, [conn] { return conn->ReadMessage(); });
  ASSERT_TRUE(sim_->Stall(true));
  const std::string big(1 << 20, 'x');
  auto writes = std::async(std::launch::async, [conn, &big] {
    for (int i = 0; i < 256; ++i) {
      if (Error err = conn->WriteMessage(TextMessage, big)) return err;
    }
    return Error();
  });
  const bool ended = writes.wait_for(60s) == std::future_status::ready;
  if (!ended) (void)conn->Close();
  ASSERT_TRUE(ended);
  Error err = writes.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "websocket write timed out");
  // The connection is closed: the reader ends too.
  EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace orvxia::websocket

// Heartbeats and the watchdog check, the service manager's status line, the
// metrics text and the writer that replaces the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/heartbeat.h"
#include "service/metrics.h"
#include "service/systemd_notify.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::service {
namespace {

using namespace std::chrono_literals;
using Clock = Heartbeat::Clock;

TEST(Watchdog, StuckAndDeadThreadsWithholdThePing) {
  const auto t0 = Clock::now();
  Heartbeat ipc("control socket thread", 60s), sync("sync thread", 120s);
  // Before the control socket listens there is nothing to vouch for.
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0), "the control socket thread is not running");
  ipc.Started(t0);
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0 + 60s), std::nullopt);  // no sync thread yet: not asked about
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0 + 61s),
            "the control socket thread made no progress for 1m1s (its limit is 1m0s)");
  ipc.Beat(t0 + 61s);
  sync.Started(t0);
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0 + 120s), std::nullopt);  // a directory wait may take its 2 minutes
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0 + 121s), "the sync thread made no progress for 2m1s (its limit is 2m0s)");
  sync.Beat(t0 + 100s);
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0 + 121s), std::nullopt);
  sync.Ended(true);  // told to end (a reset): no longer checked
  ipc.Beat(t0 + 990s);
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0 + 1000s), std::nullopt);
  sync.Started(t0 + 1000s);
  sync.Ended(false);  // ended on its own while it should run
  EXPECT_EQ(WatchdogProblem(ipc, sync, t0 + 1000s), "the sync thread has ended");

  // Beats reach a thread's heartbeat through its scope, from any depth.
  Heartbeat own("worker", 1s);
  own.Started(t0);
  {
    HeartbeatScope scope(&own);
    BeatThisThread();
  }
  EXPECT_EQ(own.Problem(Clock::now() + 500ms), std::nullopt);
  BeatThisThread();  // no scope: nothing to beat, nothing breaks
}

TEST(StatusLine, AtMinuteResolution) {
  const auto now = std::chrono::system_clock::now();
  sync::CycleReport r;
  r.result = "error";
  struct Case {
    std::optional<std::chrono::seconds> age;
    std::string line;
  } cases[] = {
      {std::nullopt, "device staged; no sync yet; change feed off"},
      {0s, "device staged; last sync error under 1m ago; change feed off"},
      {59s, "device staged; last sync error under 1m ago; change feed off"},
      {60s, "device staged; last sync error 1m ago; change feed off"},
      {3725s, "device staged; last sync error 1h2m ago; change feed off"},
  };
  for (const auto& c : cases) {
    std::optional<sync::CycleReport> last;
    if (c.age) {
      last = r;
      last->ended = now - *c.age;
    }
    EXPECT_EQ(StatusLine("staged", last, sync::ChangeFeedState::kOff, now), c.line);
  }
  EXPECT_EQ(StatusLine("a\nb", std::nullopt, sync::ChangeFeedState::kUnavailable, now),
            "device a b; no sync yet; change feed unavailable");
}

TEST(Metrics, TextOfEveryFamily) {
  MetricsInputs in;
  in.version = "1.0.6-00026";
  in.deviceStatus = "odd \"status\"\\\n";
  in.cloudConnected = true;
  in.changeFeed = sync::ChangeFeedState::kLive;
  sync::CycleReport last;
  last.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797321657123));
  last.ended = last.started + 2500ms;
  last.read = {3, 11, 6};
  last.heldDeletions = 4;
  last.heldUsers = {"carol"};
  last.heldUserCount = 1;
  in.sync.last = last;
  in.sync.lastSuccess = last.ended;
  in.sync.totals.cycles = {{"ok", 2}, {"error", 1}};
  in.sync.totals.sentMod = 17;
  in.sync.totals.sentDel = 2;
  in.store = sync::StoreCounts{20, 5};
  const std::string text = FormatMetrics(in);
  for (const char* line : {
           "orvxia_build_info{version=\"1.0.6-00026\"} 1\n",
           "orvxia_device_status{status=\"odd \\\"status\\\"\\\\\\n\"} 1\n",
           "orvxia_cloud_connected 1\n",
           "orvxia_change_feed_live 1\n",
           "orvxia_sync_cycles_total{result=\"ok\"} 2\n",
           "orvxia_sync_cycles_total{result=\"error\"} 1\n",
           "orvxia_sync_cycles_total{result=\"over-limit\"} 0\n",
           "orvxia_sync_cycles_total{result=\"group-loop\"} 0\n",
           "orvxia_sync_last_cycle_timestamp_seconds 1797321659.623\n",
           "orvxia_sync_last_success_timestamp_seconds 1797321659.623\n",
           "orvxia_sync_last_cycle_duration_seconds 2.500\n",
           "orvxia_sync_objects_read{type=\"ou\"} 3\n",
           "orvxia_sync_objects_read{type=\"user\"} 11\n",
           "orvxia_sync_objects_read{type=\"group\"} 6\n",
           "orvxia_sync_records_sent_total{op=\"mod\"} 17\n",
           "orvxia_sync_records_sent_total{op=\"del\"} 2\n",
           "orvxia_sync_stored_objects 20\n",
           "orvxia_sync_unacknowledged_objects 5\n",
           "orvxia_sync_held_deletions 4\n",
           "orvxia_sync_held_users 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("carol"), std::string::npos);
  EXPECT_NE(text.find("# TYPE orvxia_sync_records_sent_total counter\n"), std::string::npos);

  // Before any cycle: zeros, and a store that could not be counted is left out.
  const std::string empty = FormatMetrics(MetricsInputs{"v", "init", false, {}, {}, std::nullopt});
  EXPECT_NE(empty.find("orvxia_sync_last_success_timestamp_seconds 0\n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("orvxia_sync_last_cycle_duration_seconds 0.000\n"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("orvxia_sync_stored_objects"), std::string::npos) << empty;
}

// The writer replaces the file every period and after a cycle's end, and
// ends when told.
TEST(Metrics, WriterReplacesTheFile) {
  (void)testing::SandboxRoot();
  ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
  auto stop = std::make_shared<AbortSignal>();
  auto inode = [] {
    struct stat st {};
    return ::stat(MetricsFilePath().c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto waitForNewFile = [&](ino_t before) {
    for (int i = 0; i < 500; ++i) {
      if (const ino_t now = inode(); now != 0 && now != before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // A long period: only a cycle's end brings a new file.
  std::thread writer([&] { RunMetricsWriter(stop, {std::chrono::hours(1)}); });
  ASSERT_TRUE(waitForNewFile(0));
  struct stat st {};
  ASSERT_EQ(::stat(utils::GetDataFolder("metrics").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(MetricsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto& state = sync::GlobalSyncState();
  sync::CycleReport r;
  r.started = state.CycleStarted();
  r.ended = r.started + 1s;
  const ino_t first = inode();
  state.CycleEnded(r);
  ASSERT_TRUE(waitForNewFile(first));
  EXPECT_NE(utils::ReadFile(MetricsFilePath())->find("orvxia_sync_cycles_total{result=\"ok\"} 1\n"), std::string::npos);
  stop->Raise();
  writer.join();

  // A short period: new files without any cycle.
  auto again = std::make_shared<AbortSignal>();
  std::thread idle([&] { RunMetricsWriter(again, {20ms}); });
  const ino_t before = inode();
  ASSERT_TRUE(waitForNewFile(before));
  ASSERT_TRUE(waitForNewFile(inode()));
  again->Raise();
  idle.join();
}

}  // namespace
}  // namespace orvxia::service

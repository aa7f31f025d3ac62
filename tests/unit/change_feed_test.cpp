// The change feed's timing rules, through the clock the caller passes: when
// a burst of notifications asks for a cycle, and the waits between
// reconnection attempts.
#include "ldap/change_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvxia::ldap {
namespace {

using Clock = FeedTrigger::Clock;
using std::chrono::milliseconds;

// A timeline: notifications at the given times (ms), the intervals (ms,
// [from, to)) in which a cycle runs, and the times at which the trigger
// must have asked for a cycle.
struct Timeline {
  std::string name;
  std::vector<int> notifications;
  std::vector<std::pair<int, int>> running;
  std::vector<int> requests;
};

// Walks the timeline in 10 ms steps, as the feed's loop would ask (more
// often than it does: an early answer would show).
std::vector<int> Replay(const Timeline& t, int until) {
  FeedTrigger trigger;
  const Clock::time_point zero{};
  std::vector<int> asked;
  size_t next = 0;
  for (int ms = 0; ms <= until; ms += 10) {
    while (next < t.notifications.size() && t.notifications[next] <= ms) {
      trigger.Notify(zero + milliseconds(t.notifications[next]));
      ++next;
    }
    bool running = false;
    for (auto [from, to] : t.running) running = running || (ms >= from && ms < to);
    if (trigger.Due(zero + milliseconds(ms), running)) asked.push_back(ms);
  }
  return asked;
}

TEST(FeedTrigger, BurstsAskForCyclesByTheRules) {
  const std::vector<Timeline> cases = {
      {"one change: 1 s after it", {0}, {}, {1000}},
      {"nothing: no cycle", {}, {}, {}},
      {"a short burst: 1 s after its last", {0, 200, 400}, {}, {1400}},
      // Notifications every 500 ms never leave a quiet second: the first
      // bounds the wait at 3 s, and the rest form the next burst.
      {"a long burst: 3 s after its first, then 2 s apart",
       {0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000},
       {},
       {3000, 6000}},
      {"a cycle that runs when due: at its end", {0}, {{500, 2500}}, {2500}},
      {"change-started cycles at least 2 s apart", {0, 1100}, {}, {1000, 3000}},
      {"a change during a cycle: a cycle after it", {0, 1500}, {{1010, 4000}}, {1000, 4000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replay(c, 10000), c.requests) << c.name;
  }
}

TEST(FeedTrigger, NextCheckIsWhenItCanFire) {
  FeedTrigger trigger;
  const Clock::time_point zero{};
  EXPECT_FALSE(trigger.NextCheck());
  trigger.Notify(zero);
  trigger.Notify(zero + milliseconds(2500));
  ASSERT_TRUE(trigger.NextCheck());
  EXPECT_EQ(*trigger.NextCheck(), zero + milliseconds(3000));  // the first's bound comes before last + 1 s
  EXPECT_FALSE(trigger.Due(zero + milliseconds(2990), false));
  EXPECT_TRUE(trigger.Due(zero + milliseconds(3000), false));
  EXPECT_FALSE(trigger.Pending());
  EXPECT_FALSE(trigger.NextCheck());
  trigger.Notify(zero + milliseconds(3100));
  EXPECT_EQ(*trigger.NextCheck(), zero + milliseconds(5000));  // 2 s after the last request
}

TEST(FeedBackoff, DoublesToAMinuteWithJitterAndStartsOverOnReset) {
  FeedBackoff backoff(42);
  const std::vector<int64_t> steps = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (int round = 0; round < 2; ++round) {
    for (int64_t step : steps) {
      const int64_t got = backoff.Next().count();
      EXPECT_LE(got, step);
      EXPECT_GE(got, step * 3 / 4);
    }
    backoff.Reset();
  }
  // Jitter: two agents (seeds) do not wait alike.
  FeedBackoff a(1), b(2);
  std::vector<int64_t> wa, wb;
  for (int i = 0; i < 8; ++i) {
    wa.push_back(a.Next().count());
    wb.push_back(b.Next().count());
  }
  EXPECT_NE(wa, wb);
}

TEST(ChangeFeed, CookieAndFilter) {
  EXPECT_EQ(FeedCookie({"20240101000000.000001Z#000000#000#000000"}),
            "rid=000,csn=20240101000000.000001Z#000000#000#000000");
  EXPECT_EQ(FeedCookie({"a#000#001#0", "b#000#002#0"}), "rid=000,csn=a#000#001#0;b#000#002#0");
  Ldap l;
  l.Attributes.UserObjectFilter = "(uid=a*)";
  EXPECT_EQ(FeedFilter(l),
            "(|(objectClass=organizationalUnit)(&(objectClass=posixAccount)(uid=a*))(&(objectClass=posixGroup)))");
}

}  // namespace
}  // namespace orvxia::ldap

// The directory's change feed: a content-synchronization search in
// refreshAndPersist mode that stays open and is told of every add, modify,
// delete and rename under the base DN, and what turns its notifications
// into sync cycles.
//
// The feed is a trigger, not a source: it asks for no attributes, and the
// cycle still reads the content. It starts from "now": before the search it
// reads the suffix's contextCSN and sends it as the cookie, so the server's
// refresh phase finds nothing to send (the whole content is never asked
// for). A (re)start costs a bind, a read of the root DSE, a read of the
// suffix entry and the search itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "base/abort_signal.h"
#include "base/error.h"
#include "ldap/ldap.h"

namespace orvxia::ldap {

// The sync request control (and the OID the root DSE lists when the
// server offers content synchronization).
inline constexpr char kSyncRequestControl[] = "1.3.6.1.4.1.4203.1.9.1.1";

// Why a server gives no feed: the control is not offered, or the sync
// search was refused to the bind identity. The feed then waits for the
// period's cycles and tries again later; a dropped connection is not this.
extern const ErrorId ErrFeedUnavailable;

// Whether the server lists the sync request control in its root DSE.
Result<bool> OffersContentSync(const Session& s);

// What enables the feed on a directory that lacks it.
extern const char kFeedOverlayAdvice[];

// The feed's search filter: the objects the cycle reads (organizational
// units, users and groups with the configured filters).
std::string FeedFilter(const Ldap& l);

// The cookie that starts a session at the given contextCSN values:
// "rid=000,csn=<csn>[;<csn>...]".
std::string FeedCookie(const std::vector<std::string>& contextCsns);

// Turns notifications into cycle requests. A burst of notifications asks
// for one cycle, at most `quiet` after its last notification and at most
// `maxDelay` after its first; never while a cycle runs (it waits for that
// one's end), and change-started cycles start at least `minGap` apart. The
// clock is the caller's: every call takes the time.
class FeedTrigger {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rules {
    std::chrono::milliseconds quiet{1000};
    std::chrono::milliseconds maxDelay{3000};
    std::chrono::milliseconds minGap{2000};
  };
  FeedTrigger() : FeedTrigger(Rules{}) {}
  explicit FeedTrigger(Rules rules) : rules_(rules) {}

  void Notify(Clock::time_point now);
  // True when a cycle should be asked for now; the burst is then served
  // (the caller asks for the cycle).
  bool Due(Clock::time_point now, bool cycleRunning);
  // The earliest time Due can answer true (a running cycle may push it
  // later); nullopt when no notification waits.
  std::optional<Clock::time_point> NextCheck() const;
  bool Pending() const { return first_.has_value(); }

 private:
  Rules rules_;
  std::optional<Clock::time_point> first_, last_;
  std::optional<Clock::time_point> lastRequest_;
};

// The waits between connection attempts: 1 s doubling up to 60 s, each
// drawn at random between 3/4 and all of its step so that agents restarted
// together do not all knock at once.
class FeedBackoff {
 public:
  explicit FeedBackoff(uint64_t seed = std::random_device{}()) : rng_(seed) {}
  std::chrono::milliseconds Next();
  void Reset() { step_ = std::chrono::milliseconds(1000); }

 private:
  std::chrono::milliseconds step_{1000};
  std::mt19937_64 rng_;
};

// One open feed: a bound session with the sync search running.
class FeedSession {
 public:
  // Connects as the cycle does (bind identity, TLS, limits, keep-alive),
  // checks that the server offers the control, reads the suffix's
  // contextCSN and starts the search; returns once the server has ended
  // the refresh phase. Errors: ErrFeedUnavailable (with the reason) when
  // there is no feed to be had, any other error for a connection that
  // failed.
  static Result<FeedSession> Open(const Ldap& l, std::shared_ptr<AbortSignal> abort);

  // Waits at most `wait` for notifications; returns how many came (0 when
  // none). An error when the session ended (the connection dropped, the
  // server ended the search, the abort); an ended search that refuses the
  // identity (a time or size limit) is ErrFeedUnavailable.
  Result<int> Wait(std::chrono::milliseconds wait);

  // Changes reported by the refresh phase (made between the contextCSN
  // read and the search).
  int refreshed() const { return refreshed_; }

 private:
  Session session_;
  int msgid_ = -1;
  int refreshed_ = 0;
};

}  // namespace orvxia::ldap

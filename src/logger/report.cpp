/*
 * Decides when an error report is due and gathers the log tails for it. NotifyErrorFired, called
 * by Logger::Emit for errors and worse, stores when the first pending error occurred; NeedReport
 * weighs that time and the last send against the clock; SetLastErrorSent ends the round by
 * clearing the pending error. They work on one shared Throttle, while CollectLogs only reads files
 * and touches none of that state.
 */
#include "logger/report.h"

#include <fstream>
#include <iterator>
#include <mutex>

namespace orvxia::logger {
namespace {

struct Throttle {
  std::mutex lock;
  std::shared_ptr<Clock> clock = SystemClock();
  Clock::TimePoint errorFired{};     // zero: no error pending
  Clock::TimePoint lastErrorSent{};  // zero: no report yet
};

Throttle& TheThrottle() {
  static Throttle* t = new Throttle();
  return *t;
}

// Length of a white-space character at s[i] (ASCII and Unicode spaces), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto rest = s.substr(i);
  static const char* const kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (const char* sp : kSpaces) {
    if (rest.starts_with(sp)) return std::char_traits<char>::length(sp);
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Find the start of the last character, then test it.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = SpaceAt(s, start);
    // The space must reach exactly to end. A space followed by a stray continuation byte fails
    // this, and the trim stops rather than dropping that byte.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

const std::vector<std::string> kCollectedLogFiles = {"install.log", "servicectrl.log", "stderr.txt",
                                                     "service.log", "login.log",
                                                     "auto_test_commands.log"};

void NotifyErrorFired() {
  Throttle& t = TheThrottle();
  const Clock::TimePoint now = t.clock->Now();
  std::lock_guard<std::mutex> lock(t.lock);
  // Only the first error sets the time; if later ones moved it, a steady stream of errors would
  // postpone the report forever.
  if (t.errorFired == Clock::TimePoint{}) t.errorFired = now;
}

// An error at time t is due at t + sendDelay, or at the last send + sendInterval if that is later.
// Asking changes nothing, so the answer stays true until SetLastErrorSent.
bool NeedReport() {
  Throttle& t = TheThrottle();
  std::lock_guard<std::mutex> lock(t.lock);
  if (t.errorFired == Clock::TimePoint{}) return false;
  const Clock::TimePoint now = t.clock->Now();
  if (t.lastErrorSent != Clock::TimePoint{} && now - t.lastErrorSent < sendInterval) return false;
  return now - t.errorFired >= sendDelay;
}

void SetLastErrorSent(Clock::TimePoint sent) {
  Throttle& t = TheThrottle();
  std::lock_guard<std::mutex> lock(t.lock);
  t.lastErrorSent = sent;
  t.errorFired = Clock::TimePoint{};
}

Clock::TimePoint ReportClockNow() {
  Throttle& t = TheThrottle();
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    // The copied pointer keeps the clock alive if it is swapped, and lets Now() run without the
    // lock.
    clock = t.clock;
  }
  return clock->Now();
}

void SetReportClockForTest(std::shared_ptr<Clock> clock) {
  Throttle& t = TheThrottle();
  std::lock_guard<std::mutex> lock(t.lock);
  t.clock = clock ? std::move(clock) : SystemClock();
  // Times taken from the previous clock can't be compared with the new one, so both go back to
  // unset.
  t.errorFired = Clock::TimePoint{};
  t.lastErrorSent = Clock::TimePoint{};
}

Result<std::map<std::string, std::vector<std::string>>> CollectLogs(const std::string& path) {
  constexpr size_t kKeepLines = 50;
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& name : kCollectedLogFiles) {
    std::ifstream in(path + "/" + name, std::ios::binary);
    // A file that can't be opened is left out of the map and doesn't fail the call.
    if (!in) continue;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    while (true) {
      const size_t nl = content.find('\n', pos);
      if (nl == std::string::npos) {
        pieces.emplace_back(std::string_view(content).substr(pos));
        break;
      }
      pieces.emplace_back(std::string_view(content).substr(pos, nl - pos));
      pos = nl + 1;
    }
    // With 120 pieces first is 70, so 70 to 119 are kept. A final newline yields an empty last
    // piece, which counts as one of the 50.
    const size_t first = pieces.size() > kKeepLines ? pieces.size() - kKeepLines : 0;
    std::vector<std::string> lines;
    lines.reserve(pieces.size() - first);
    for (size_t i = first; i < pieces.size(); ++i) {
      // A marked line is replaced as a whole, which keeps its content out of the result.
      if (pieces[i].find(">>> [deviceLogV2]") != std::string_view::npos) {
        lines.emplace_back("[deviceLogV2] (content)");
      } else {
        lines.push_back(TrimSpace(pieces[i]));
      }
    }
    out.emplace(name, std::move(lines));
  }
  return out;
}

}  // namespace orvxia::logger

/*
 * Finds the log line that explains a refused request. FindLoggedCause cuts the text at newlines
 * and gives each piece to ParseAgentLogLine, which reads time, level and msg in that fixed order
 * through ReadField; one position moves along the line from call to call. ParseTime then turns the
 * time into Unix seconds, so lines with different zone offsets compare directly. A piece that does
 * not parse is passed over, and the prefix tables hold message starts to filter by.
 */
#include "agent_log.h"

#include <cstdio>
#include <ctime>

namespace orvxia::tools {
namespace {

// Reads `key=` at *pos and its value, bare or quoted; moves *pos past it.
bool ReadField(std::string_view line, size_t* pos, std::string_view key, std::string* value) {
  // The second substr runs only after the key matched, so its start is at most line.size(); substr
  // throws beyond that. Taking one character as a string makes a key at the very end of the line a
  // mismatch.
  if (line.substr(*pos, key.size()) != key || line.substr(*pos + key.size(), 1) != "=") return false;
  size_t i = *pos + key.size() + 1;
  value->clear();
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[i + 1];
        // Only these two escapes are undone: \" becomes a bare quote, while \n stays a backslash
        // and an n. Stepping over both characters keeps an escaped quote from ending the value.
        if (next == '"' || next == '\\') {
          *value += next;
        } else {
          // Control and invisible characters stay escaped: the text goes to a terminal.
          *value += '\\';
          *value += next;
        }
        i += 2;
        continue;
      }
      *value += line[i++];
    }
    if (i >= line.size()) return false;  // no closing quote: a torn line
    ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\n') *value += line[i++];
  }
  *pos = i;
  // Leaves *pos on the next key, where the following call expects it. A failed call returns before
  // this and leaves *pos unmoved.
  if (*pos < line.size() && line[*pos] == ' ') ++*pos;
  return true;
}

// "2026-12-15T08:00:57Z" or "2026-12-15T09:00:57+01:00".
std::optional<int64_t> ParseTime(const std::string& text) {
  int y, mo, d, h, mi, s, n = 0;
  // %n stores the characters read and does not count towards the 6. Requiring 19 refuses short
  // forms: "2026-1-15T08:00:57" matches six numbers but gives 18.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm takes the fields as UTC, so the machine's own time zone plays no part.
  int64_t t = static_cast<int64_t>(::timegm(&tm));
  const std::string zone = text.substr(19);
  if (zone == "Z") return t;
  int oh, om, m = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
      std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &oh, &om, &m) != 2 || m != 5) {
    return std::nullopt;
  }
  // The written clock is ahead of UTC for a plus sign, so the offset is subtracted: 09:00:57+01:00
  // has offset 3600 and becomes 08:00:57 UTC.
  const int64_t offset = (oh * 3600 + om * 60) * (zone[0] == '+' ? 1 : -1);
  return t - offset;
}

}  // namespace

std::optional<AgentLogLine> ParseAgentLogLine(std::string_view line) {
  size_t pos = 0;
  std::string time, level, msg;
  if (!ReadField(line, &pos, "time", &time) || !ReadField(line, &pos, "level", &level)) return std::nullopt;
  // An empty message has no field; a field that does not end is a torn line.
  if (line.substr(pos, 4) == "msg=" && !ReadField(line, &pos, "msg", &msg)) return std::nullopt;
  auto t = ParseTime(time);
  if (!t) return std::nullopt;
  return AgentLogLine{*t, level, msg};
}

std::optional<AgentLogLine> FindLoggedCause(std::string_view logText, int64_t from, int64_t to,
                                            const std::vector<std::string_view>& prefixes) {
  std::optional<AgentLogLine> found;
  size_t start = 0;
  while (start < logText.size()) {
    size_t end = logText.find('\n', start);
    if (end == std::string_view::npos) end = logText.size();
    auto line = ParseAgentLogLine(logText.substr(start, end - start));
    // When the text lacks a final newline, end is the text's size, so start goes one past it and
    // the loop ends.
    start = end + 1;
    if (!line || line->unixTime < from || line->unixTime > to) continue;
    if (line->level != "warning" && line->level != "error") continue;
    for (std::string_view p : prefixes) {
      if (std::string_view(line->msg).substr(0, p.size()) == p) {
        // The break leaves only the prefix loop; later lines are still read, and a later match
        // replaces this one.
        found = std::move(line);
        break;
      }
    }
  }
  return found;
}

const std::vector<std::string_view>& SetLdapRefusalPrefixes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the views point at string literals, which last as long.
  static const std::vector<std::string_view> prefixes = {
      "connect to ldap server failed: ", "base DN check failed: ", "create config failed: ", "ldap server's ", "Failed to parse request: "};
  return prefixes;
}

const std::vector<std::string_view>& RegisterRefusalPrefixes() {
  static const std::vector<std::string_view> prefixes = {
      "Failed to register: ", "Failed to parse connect key: ", "Device status not in init status",
      "server display name is empty", "Failed to parse request: "};
  return prefixes;
}

}  // namespace orvxia::tools

/*
 * Turns the agent's check results, held as JSON, into text for a terminal and into a yes or no on
 * failure. FormatCheckReport goes over its tables twice, first to find a column width and then to
 * print, and leaves early when there is no coverage or no reason to list. Small readers turn a
 * missing or mistyped field into empty text or zero, so a gap in the answer leaves a gap in the
 * report. AnyCheckFailed works from the same JSON, independently of the printing.
 */
#include "check_report.h"

#include <algorithm>
#include <cstdio>

namespace orvxia::tools {
namespace {

// Texts from the directory reach the terminal: control characters are
// shown escaped, never sent as they are.
std::string Printable(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
  // hence below 0x20, and UTF-8 names would come out escaped. A newline becomes the four
  // characters \x0a.
  for (const unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  // The text is already escaped when it is returned, so callers can measure it, pad it and print
  // it directly.
  return it != obj.end() && it->is_string() ? Printable(it->get<std::string>()) : "";
}

int64_t Number(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  // A fraction such as 3.5, or a number sent as a string, counts as 0.
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string Mark(const std::string& state) {
  if (state == "ok") return "[ ok ]";
  if (state == "warn") return "[warn]";
  if (state == "fail") return "[FAIL]";
  if (state == "skipped") return "[skip]";
  return "[ ?? ]";
}

std::string Pad(std::string s, size_t width) {
  // Longer text is returned whole, never cut.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string CountLine(const std::string& name, int64_t n, size_t width) {
  char num[32];
  // The cast matches %lld whatever type int64_t is on the platform. Eight is a minimum width; the
  // longest 64-bit value takes 20 characters and fits the buffer.
  std::snprintf(num, sizeof num, "%8lld", static_cast<long long>(n));
  return "  " + Pad(name, width) + num + "\n";
}

// The names line under a count: every name the agent sent, and how many
// more it counted than its answer had room for.
std::string NamesLine(const Json& list, int64_t count) {
  if (!list.is_array()) return "";
  std::string line;
  int64_t shown = 0;
  for (const auto& u : list) {
    if (!u.is_string()) continue;
    if (!line.empty()) line += ", ";
    line += Printable(u.get<std::string>());
    ++shown;
  }
  // With count 5 and three names the line ends in "and 2 more". Entries that are not strings were
  // not shown, so they fall into this remainder too.
  if (count > shown) {
    line += (line.empty() ? "" : ", ") + std::string("and ") + std::to_string(count - shown) +
            " more (the agent's answer has no room for more names)";
  }
  return line.empty() ? "" : "      " + line + "\n";
}

}  // namespace

bool AnyCheckFailed(const Json& data) {
  // contains has to come before the index: operator[] on a const Json must not be given an absent
  // key.
  if (!data.is_object() || !data.contains("checks") || !data["checks"].is_array() || data["checks"].empty()) {
    return true;
  }
  for (const auto& c : data["checks"]) {
    if (Text(c, "state") == "fail") return true;
  }
  return false;
}

std::string FormatCheckReport(const Json& data, bool withUsers) {
  std::string out;
  size_t nameWidth = 0;
  // A named local, because checks may refer to it throughout both loops below.
  const Json empty = Json::array();
  const Json& checks = data.is_object() && data.contains("checks") && data["checks"].is_array() ? data["checks"] : empty;
  // Measures the escaped name, the same text that is padded and printed in the next loop.
  for (const auto& c : checks) nameWidth = std::max(nameWidth, Text(c, "name").size());
  for (const auto& c : checks) {
    out += Mark(Text(c, "state")) + " " + Pad(Text(c, "name"), nameWidth) + "  " + Text(c, "detail") + "\n";
  }
  out += "\n";
  // A null pointer stands for an absent coverage; the object itself is not copied.
  const Json* cov = data.is_object() && data.contains("coverage") ? &data["coverage"] : nullptr;
  if (!cov || !cov->is_object()) {
    out += "Password coverage: not measured (the directory could not be read)\n";
    return out;
  }
  out += "Password coverage: " + std::to_string(Number(*cov, "users")) + " users, " +
         std::to_string(Number(*cov, "with_password")) + " with a stored password, " +
         std::to_string(Number(*cov, "with_nt_hash")) + " with an NT hash\n";
  // Both tables share one width, at least 24, so their numbers stand in one column.
  size_t width = 24;
  for (const char* key : {"by_scheme", "unverifiable"}) {
    if (cov->contains(key) && (*cov)[key].is_object()) {
      for (const auto& [name, n] : (*cov)[key].items()) width = std::max(width, name.size() + 2);
    }
  }
  // Three spaces and "users" make eight characters, the width CountLine gives a number, so the
  // heading ends above the last digit.
  out += "  " + Pad("scheme", width) + "   users\n";
  if (cov->contains("by_scheme") && (*cov)["by_scheme"].is_object()) {
    for (const auto& [name, n] : (*cov)["by_scheme"].items()) {
      const int64_t count = n.is_number_integer() ? n.get<int64_t>() : 0;
      out += CountLine(Printable(name), count, width);
      // Users without a stored password cannot sign in with one either.
      if (withUsers && name == "none" && cov->contains("no_password_users")) {
        out += NamesLine((*cov)["no_password_users"], count);
      }
    }
  }
  const Json* reasons = cov->contains("unverifiable") ? &(*cov)["unverifiable"] : nullptr;
  if (!reasons || !reasons->is_object() || reasons->empty()) {
    out += "  The cloud can check every stored password.\n";
    return out;
  }
  out += "  " + Pad("cannot be checked by the cloud", width) + "\n";
  const Json* names = cov->contains("unverifiable_users") ? &(*cov)["unverifiable_users"] : nullptr;
  for (const auto& [reason, n] : reasons->items()) {
    const int64_t count = n.is_number_integer() ? n.get<int64_t>() : 0;
    out += CountLine(Printable(reason), count, width);
    // The lookup uses the reason as the agent sent it; only the printed copy is escaped, since an
    // escaped key might not match.
    if (withUsers && names && names->is_object() && names->contains(reason)) out += NamesLine((*names)[reason], count);
  }
  return out;
}

}  // namespace orvxia::tools

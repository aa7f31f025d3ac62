#include "check_report.h"

#include <algorithm>
#include <cstdio>

namespace orvxia::tools {
namespace {

// Texts from the directory reach the terminal: control characters are
// shown escaped, never sent as they are.
std::string Printable(const std::string& s) {
  std::string out;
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
  return it != obj.end() && it->is_string() ? Printable(it->get<std::string>()) : "";
}

int64_t Number(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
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
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string CountLine(const std::string& name, int64_t n, size_t width) {
  char num[32];
  std::snprintf(num, sizeof num, "%8lld", static_cast<long long>(n));
  return "  " + Pad(name, width) + num + "\n";
}

}  // namespace

bool AnyCheckFailed(const Json& data) {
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
  const Json empty = Json::array();
  const Json& checks = data.is_object() && data.contains("checks") && data["checks"].is_array() ? data["checks"] : empty;
  for (const auto& c : checks) nameWidth = std::max(nameWidth, Text(c, "name").size());
  for (const auto& c : checks) {
    out += Mark(Text(c, "state")) + " " + Pad(Text(c, "name"), nameWidth) + "  " + Text(c, "detail") + "\n";
  }
  out += "\n";
  const Json* cov = data.is_object() && data.contains("coverage") ? &data["coverage"] : nullptr;
  if (!cov || !cov->is_object()) {
    out += "Password coverage: not measured (the directory could not be read)\n";
    return out;
  }
  out += "Password coverage: " + std::to_string(Number(*cov, "users")) + " users, " +
         std::to_string(Number(*cov, "with_password")) + " with a stored password, " +
         std::to_string(Number(*cov, "with_nt_hash")) + " with an NT hash\n";
  size_t width = 24;
  for (const char* key : {"by_scheme", "unverifiable"}) {
    if (cov->contains(key) && (*cov)[key].is_object()) {
      for (const auto& [name, n] : (*cov)[key].items()) width = std::max(width, name.size() + 2);
    }
  }
  out += "  " + Pad("scheme", width) + "   users\n";
  if (cov->contains("by_scheme") && (*cov)["by_scheme"].is_object()) {
    for (const auto& [name, n] : (*cov)["by_scheme"].items()) {
      out += CountLine(Printable(name), n.is_number_integer() ? n.get<int64_t>() : 0, width);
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
    out += CountLine(Printable(reason), n.is_number_integer() ? n.get<int64_t>() : 0, width);
    if (!withUsers || !names || !names->is_object() || !names->contains(reason)) continue;
    const Json& list = (*names)[reason];
    if (!list.is_array()) continue;
    std::string line;
    for (const auto& u : list) {
      if (!u.is_string()) continue;
      if (!line.empty()) line += ", ";
      line += Printable(u.get<std::string>());
    }
    const int64_t count = n.is_number_integer() ? n.get<int64_t>() : 0;
    if (count > static_cast<int64_t>(list.size())) line += ", ... (" + std::to_string(count - static_cast<int64_t>(list.size())) + " more)";
    if (!line.empty()) out += "      " + line + "\n";
  }
  return out;
}

}  // namespace orvxia::tools

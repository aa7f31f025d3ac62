/*
 * Turns a sync plan held as JSON into a text table or CSV, and answers whether it failed and
 * whether it would send anything. The public functions read the JSON through small lookup helpers,
 * which replace an absent or wrongly typed value with zero, an empty string, false or null. An
 * incomplete plan therefore still gives output. Nothing is kept between calls.
 */
#include "plan_report.h"

#include <cstdio>

namespace orvxia::tools {
namespace {

int64_t count(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference into `obj`, which must outlive it. A missing key gives a shared null value;
// as that is not an object, count() on it is simply 0.
const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// For example, a"b,c becomes "a""b,c".
std::string csvField(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

std::string FormatPlanTable(const Json& data) {
  const Json& changes = member(data, "changes");
  const Json& objects = member(data, "objects");
  const int64_t add = count(changes, "add"), update = count(changes, "update"), del = count(changes, "delete");
  std::string line = "Plan: " + std::to_string(add) + " to add, " + std::to_string(update) + " to update, " +
                     std::to_string(del) + " to delete";
  if (flag(data, "deletions_held") && del > 0) {
    line += " (held by the deletion guard; allow them with 'orvxiactl allow-deletions')";
  }
  // A missing result adds nothing here, although PlanFailed counts it as a failure.
  if (const std::string result = text(data, "result"); !result.empty() && result != "ok") {
    const std::string error = text(data, "error");
    line += "; result " + result + (error.empty() ? "" : ": " + error);
  }
  if (const Json& held = member(data, "held_users"); held.is_array() && !held.empty()) {
    std::string names;
    for (const auto& n : held) {
      if (n.is_string()) names += (names.empty() ? "" : ", ") + n.get<std::string>();
    }
    line += "; held users: " + names;
  }
  const size_t listed = objects.is_array() ? objects.size() : 0;
  const int64_t total = add + update + del;
  // With 120 changes and 50 objects listed, the line says 70 are not listed.
  if (flag(data, "truncated") && total > static_cast<int64_t>(listed)) {
    line += "; " + std::to_string(total - static_cast<int64_t>(listed)) + " not listed (see --limit)";
  }
  std::string out = line + "\n";
  if (!objects.is_array()) return out;
  for (const auto& o : objects) {
    std::string name = text(o, "name");
    if (name.empty()) name = "(" + text(o, "uuid") + ")";
    // Both columns are padded and cut to fixed widths, 15 characters with their gaps, so they fit.
    // The name is appended outside the buffer and keeps its full length.
    char head[32];
    std::snprintf(head, sizeof head, "%-6.6s  %-5.5s  ", text(o, "op").c_str(), text(o, "type").c_str());
    out += head + name + (flag(o, "unacknowledged") ? "  (not yet acknowledged)" : "") + "\n";
  }
  return out;
}

std::string FormatPlanCsv(const Json& data) {
  std::string out = "op,type,uuid,name,unacknowledged\r\n";
  const Json& objects = member(data, "objects");
  if (!objects.is_array()) return out;
  for (const auto& o : objects) {
    out += csvField(text(o, "op")) + "," + csvField(text(o, "type")) + "," + csvField(text(o, "uuid")) + "," +
           csvField(text(o, "name")) + "," + (flag(o, "unacknowledged") ? "true" : "false") + "\r\n";
  }
  return out;
}

// A missing or non-string result reads as empty and so counts as failed.
bool PlanFailed(const Json& data) {
  const std::string result = text(data, "result");
  return result != "ok" && result != "group-loop";
}

// Held deletions alone do not count: 4 deletions and nothing else give false while held, but one
// update makes it true.
bool PlanWouldSend(const Json& data) {
  const Json& changes = member(data, "changes");
  return count(changes, "add") + count(changes, "update") > 0 ||
         (count(changes, "delete") > 0 && !flag(data, "deletions_held"));
}

}  // namespace orvxia::tools

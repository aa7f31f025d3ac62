/*
 * Judges the agent's state from its two status answers and words it as a single line.
 * EvaluateHealth first makes sure the fields it depends on are there, then builds the perfdata,
 * then tests its cases in an order that matters: the first deciding case returns, and later ones
 * rely on what was ruled out before. Warnings are collected rather than returned one at a time, so
 * the line names them together. Every result is put together by report, which keeps the state and
 * the word in the line in step.
 */
#include "health_report.h"

#include <vector>

namespace orvxia::tools {
namespace {

const char* stateName(HealthState s) {
  switch (s) {
    case kHealthOk:
      return "OK";
    case kHealthWarning:
      return "WARNING";
    case kHealthCritical:
      return "CRITICAL";
    case kHealthUnknown:
      break;
  }
  // Standing after the switch, this also covers a value outside the enumerators.
  return "UNKNOWN";
}

HealthReport report(HealthState s, const std::string& summary, const std::string& perfdata) {
  HealthReport r{s, std::string("ORVXIA ") + stateName(s) + " - " + summary};
  if (!perfdata.empty()) r.line += " | " + perfdata;
  // One line, whatever texts the agent's answers held.
  for (char& c : r.line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return r;
}

std::optional<int64_t> intOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // Absence is kept apart from zero, so the caller can decide whether a missing number makes the
  // answer unreadable or merely counts as 0.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// "1h2m3s" with the larger units only when needed.
std::string age(int64_t seconds) {
  std::string out;
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  // Minutes are taken modulo 60 because whole hours are already written: 3723 gives 1h2m3s. The
  // smaller units stay once a larger one is shown, so 3600 gives 1h0m0s.
  if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
  return out + std::to_string(seconds % 60) + "s";
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

HealthReport AgentUnreachable(const std::string& why) {
  return report(kHealthCritical, "the agent does not answer: " + why, "");
}

HealthReport HealthUnknown(const std::string& why) { return report(kHealthUnknown, why, ""); }

HealthReport EvaluateHealth(const Json& connection, const Json& sync, const HealthOptions& options) {
  if (!connection.is_object() || !sync.is_object()) return HealthUnknown("the agent's answer cannot be read");
  auto statusIt = connection.find("device_status");
  auto readyIt = connection.find("ready");
  const auto successAge = intOf(sync, "last_success_age_seconds");
  const auto period = intOf(sync, "sync_period_seconds");
  const auto unacknowledged = intOf(sync, "unacknowledged");
  const auto stored = intOf(sync, "stored_objects");
  // These fields are required, since a default of 0 for the success age would make an unreadable
  // answer look healthy.
  if (statusIt == connection.end() || !statusIt->is_string() || readyIt == connection.end() ||
      !readyIt->is_boolean() || !successAge || !period || !unacknowledged || !stored) {
    return HealthUnknown("the agent's answer cannot be read");
  }
  const std::string status = statusIt->get<std::string>();
  const bool connected = readyIt->get<bool>();
  // Unlike the fields above, the held counts are optional: without a last_cycle object they stay 0
  // and the result text stays empty.
  int64_t heldDeletions = 0, heldUsers = 0;
  std::string lastResult;
  if (auto last = sync.find("last_cycle"); last != sync.end() && last->is_object()) {
    heldDeletions = intOf(*last, "held_deletions").value_or(0);
    // The count, when the agent gives it: its list of names is capped.
    if (auto count = intOf(*last, "held_user_count")) {
      heldUsers = *count;
    } else if (auto users = last->find("held_users"); users != last->end() && users->is_array()) {
      heldUsers = static_cast<int64_t>(users->size());
    }
    if (auto r = last->find("result"); r != last->end() && r->is_string()) lastResult = r->get<std::string>();
  }
  const bool approved = status == "approved";
  // Built before the status is judged, so each verdict below carries the same figures. The
  // unacknowledged and stored counts are only reported; they do not change the state.
  const std::string perfdata = "last_success_age=" + std::to_string(*successAge) +
                               "s unacknowledged=" + std::to_string(*unacknowledged) +
                               " held_deletions=" + std::to_string(heldDeletions) +
                               " held_users=" + std::to_string(heldUsers) + " stored=" + std::to_string(*stored);
  // Each age falls back on its own: with a period of 300 seconds the defaults are 600 and 900, and
  // setting one option leaves the other at its default.
  const int64_t warningAge = options.warningAge.value_or(2 * *period);
  const int64_t criticalAge = options.criticalAge.value_or(3 * *period);

  // Tested ahead of the ages, so the line names the status as the cause and not the missing syncs
  // that follow from it.
  if (status == "removed" || status == "restricted" || status == "device_uuid_duplicated" ||
      status == "device_signature_changed") {
    return report(kHealthCritical, "the device is " + status + ": it does not sync", perfdata);
  }
  // Returns before the age and held tests, so neither can raise a warning for a device that is not
  // registered.
  if (status == "init") return report(kHealthOk, "not registered yet (device status init)", perfdata);
  // Past this point the status is either approved or staged.
  if (!approved && status != "staged") return report(kHealthUnknown, "unknown device status '" + status + "'", perfdata);

  // The comparison is strict: with a limit of 900, an age of 900 is not yet critical and 901 is.
  if (approved && *successAge > criticalAge) {
    return report(kHealthCritical,
                  "no successful sync for " + age(*successAge) + " (critical after " + age(criticalAge) + ")" +
                      (lastResult.empty() ? "" : "; last cycle: " + lastResult),
                  perfdata);
  }
  std::vector<std::string> warnings;
  if (heldDeletions > 0) warnings.push_back(plural(heldDeletions, "deletion held", "deletions held") +
                                            " (orvxiactl allow-deletions sends them)");
  if (heldUsers > 0) warnings.push_back(plural(heldUsers, "user held back", "users held back") + " (see the log)");
  // The object test comes first because value() throws on other JSON types. The null default makes
  // a missing state compare unequal to "unavailable".
  if (auto feed = sync.find("change_feed");
      feed != sync.end() && feed->is_object() && feed->value("state", Json()) == "unavailable") {
    warnings.push_back("the change feed is unavailable");
  }
  // Ages over the critical limit have already returned, so with limits of 600 and 900 this catches
  // 601 to 900. If the warning age is set at or above the critical one, this warning cannot occur.
  if (approved && *successAge > warningAge) {
    warnings.push_back("no successful sync for " + age(*successAge) + " (warning after " + age(warningAge) + ")");
  }
  if (approved && !connected) warnings.push_back("not connected to the cloud");
  if (!warnings.empty()) {
    std::string summary;
    for (const auto& w : warnings) summary += (summary.empty() ? "" : "; ") + w;
    return report(kHealthWarning, summary, perfdata);
  }
  if (status == "staged") return report(kHealthOk, "registered, waiting for the cloud's approval (device status staged)", perfdata);
  // Only an approved device with no warnings gets here. A lost connection would have added one, so
  // the word "connected" holds.
  return report(kHealthOk,
                "approved, connected, last successful sync " + age(*successAge) + " ago, " +
                    plural(*unacknowledged, "object", "objects") + " not acknowledged yet",
                perfdata);
}

}  // namespace orvxia::tools

// The forms orvxiactl prints the agent's "plan_sync" answer in, and what
// the answer means for the exit status.
#pragma once

#include <string>

#include "base/json.h"

namespace orvxia::tools {

// A summary line (what would be added, updated and deleted, whether the
// guard would hold the deletions, the result when it is not "ok", the held
// users, how many objects are not listed), then one line per object listed:
// op, type, name (the uuid in parentheses when no name is known; an object
// sent before and not yet acknowledged is marked so).
std::string FormatPlanTable(const Json& data);

// A header "op,type,uuid,name,unacknowledged", then one row per object
// listed (RFC 4180: a field with a comma, a quote or a line break is quoted,
// its quotes doubled; lines end in CRLF).
std::string FormatPlanCsv(const Json& data);

// The plan failed: the cycle would fail too, or send nothing because the
// store holds more objects than a cycle may send.
bool PlanFailed(const Json& data);

// The cycle would send something: an object to add or update, or deletions
// the guard would let through.
bool PlanWouldSend(const Json& data);

}  // namespace orvxia::tools

// The text orvxiactl prints for the agent's "run_checks" answer: one line
// per check (a mark, the name, the detail), then the password coverage.
#pragma once

#include <string>

#include "base/json.h"

namespace orvxia::tools {

// True when a check's state is "fail" (or the answer holds no checks).
bool AnyCheckFailed(const Json& data);

// The readable report. `withUsers` adds, under each reason the cloud cannot
// check, the user names the agent listed.
std::string FormatCheckReport(const Json& data, bool withUsers);

}  // namespace orvxia::tools

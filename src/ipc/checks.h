// The diagnosis behind the "run_checks" action: eleven checks, in a fixed
// order, of what the agent needs to sync, and the password coverage of the
// directory's users (who can sign in to the cloud with their directory
// password).
//
// The diagnosis only reads: it changes no file, sends nothing to the cloud
// (the reachability check makes a TLS handshake and one HEAD request that
// carries nothing of the device) and logs no secret. Every check that
// waits on a peer has its own time limit, so the whole answer comes in
// well under a minute even when the directory or the cloud hangs.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"

namespace orvxia::ipc {

// The checks' names, in their order.
inline constexpr const char* kCheckNames[] = {
    "data-folder",     "directory-settings", "directory-connection", "base-dn",         "objects",
    "group-membership", "password-coverage", "registration",         "cloud-reachable", "cloud-connection",
    "change-feed",
};

// A check's state.
inline constexpr char kCheckOk[] = "ok";
inline constexpr char kCheckWarn[] = "warn";
inline constexpr char kCheckFail[] = "fail";
inline constexpr char kCheckSkipped[] = "skipped";

struct CheckLimits {
  std::chrono::milliseconds perCheck{10000};  // at most this long on one check
  std::chrono::milliseconds total{55000};     // and on all of them together
  std::chrono::seconds clockOffsetWarn{300};  // against the cloud's Date header
};

// Runs the checks and returns the action's result record:
// {"checks": [{"name","state","detail"}...], "coverage": {...} or null when
// the directory could not be read}.
Json RunChecks(const CheckLimits& limits = {});

}  // namespace orvxia::ipc

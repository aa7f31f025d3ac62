// A plan: the next cycle up to the moment it would hand anything over. It
// reads the directory and compares it with the store exactly as that cycle
// would (the same directory instance and settings, filters, exclusions,
// held users, object limit, loop check and deletion guard), then sends
// nothing, writes nothing and acknowledges nothing: the cycle's code runs on
// a copy of the store held in memory, with name maps of its own and an
// outbox that sends nowhere, and only its decisions are kept.
//
// What it lists is what the cycle would send: "add" for an object the store
// has no row of, "update" for one whose row's acknowledged entryCSN
// (`server`) is not the one read now, "delete" for a stored object the read
// no longer holds (held by the guard or not). `unacknowledged` marks what
// went to the cloud before and has no acknowledgement yet: a row whose
// `local` differs from its `server`, or a deletion already sent.
//
// The costly password work (SRP verifiers, NT envelopes) of the objects to
// send is not done: it decides nothing about what is sent. The work a cycle
// does before it sends anything (each user's own stored values, which hold
// a user back; the first user to send and the users with a salt or key of
// their own, where a broken key file or random source shows) is done, so
// that the plan fails and holds users back as the cycle would.
//
// Threads: any thread; PlanNextCycle waits its turn with the cycles
// (sync/cycle_gate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sync/cycle.h"
#include "sync/deps.h"
#include "sync/status.h"

namespace orvxia::sync {

// The objects an answer lists when the request does not say, and at most.
inline constexpr size_t kDefaultPlanLimit = 1000;
inline constexpr size_t kMaxPlanLimit = 20000;

inline constexpr char kPlanAdd[] = "add";
inline constexpr char kPlanUpdate[] = "update";
inline constexpr char kPlanDelete[] = "delete";

struct PlanObject {
  std::string op;    // kPlanAdd, kPlanUpdate or kPlanDelete
  std::string type;  // "ou", "user" or "group"
  std::string uuid;
  std::string name;  // the DN; for a deletion the last one known ("" when none is)
  bool unacknowledged = false;
};

struct Plan {
  std::string result = kCycleOk;  // as a cycle report's
  std::string error;          // "" when ok
  ReadCounts read;
  int64_t add = 0, update = 0, del = 0;
  std::vector<PlanObject> objects;  // every one: deletions first, then by name
  bool deletionsHeld = false;
  std::vector<std::string> heldUsers;  // names, at most kMaxHeldUserNames

  // {"result","error","read":{"ous","users","groups"},
  //  "changes":{"add","update","delete"},"objects":[{"op","type","uuid",
  //  "name","unacknowledged"}...],"truncated","deletions_held","held_users"}
  // with the first `limit` objects.
  Json ToJson(size_t limit) const;
};

// The `limit` of a plan request's data: absent or null data, or a missing
// or null member, give kDefaultPlanLimit. Errors: "the data must be a JSON
// object", "limit must be a whole number from 0 to 20000".
Result<size_t> ParsePlanLimit(const std::optional<Json>& data);

// The next cycle's plan, with the process's dependencies (`process`: its
// store, name maps and abort signal, and the directory to read, or none
// for the settings saved now, which the next cycle reads; its outbox and
// state are not used). Waits for a running cycle to end, and holds off the cycles
// that become due meanwhile. Failures are the plan's result "error", worded
// as the cycle's.
Plan PlanNextCycle(const CycleDeps& process);

// The same without the wait (the caller has the gate, or runs no cycles).
Plan MakePlan(const CycleDeps& process);

}  // namespace orvxia::sync

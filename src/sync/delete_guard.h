// The deletion guard: a safeguard against directory mistakes (a wrong base
// DN, an ACL that hides the users from the bind identity, a half-restored
// server) that would otherwise delete accounts in the cloud.
//
// A cycle's deletions are held when the guard is on and
//   (a) the snapshot holds no user and no group while the store holds at
//       least one object, or
//   (b) there are more than `minimum` deletions and they are more than
//       `percent` % of the objects the store held before the cycle (the
//       cycle's new objects must not dilute a mass deletion).
// Held deletions are not sent; the store keeps their rows, so the next
// cycle computes them afresh. An administrator's allowance (`allow_once`)
// lets the next cycle that reaches the decision send its deletions however
// many; it is used up only once such a cycle has handed all of them to an
// open connection and ended well, so that a cycle that loses its
// connection first leaves it for the next one.
//
// The settings live in the data-folder file `delete_guard` (JSON, mode 0600,
// replaced atomically); an absent file means the defaults:
//   {"enabled": true, "percent": 20, "minimum": 10, "allow_once": false}
//
// Threads: the file is read and changed by the sync thread and by control
// socket handlers; every change is a read-modify-write under one lock of
// this module, which is never held while logging.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvxia::sync {

inline constexpr char kDeleteGuardFile[] = "delete_guard";
// The file is a handful of members; anything bigger is not ours.
inline constexpr size_t kDeleteGuardMaxSize = 4096;

struct DeleteGuard {
  bool enabled = true;
  double percent = 20;  // 1 to 100
  int64_t minimum = 10;  // 0 or more
  bool allowOnce = false;

  bool operator==(const DeleteGuard&) const = default;
  // {"enabled", "percent", "minimum", "allow_once"}; a whole percent is
  // written as an integer.
  Json ToJson() const;
};

// Applies the members of a JSON object to `g`: "enabled" (bool), "percent"
// (number from 1 to 100), "minimum" (whole number, 0 or more) and, with
// `withAllowOnce`, "allow_once" (bool). Member names match without regard
// to case; absent or null members keep their value; unknown members are
// ignored. The error names the first bad member ("percent must be a number
// from 1 to 100") and `g` is then left unchanged.
Error ApplyDeleteGuardMembers(const Json& obj, bool withAllowOnce, DeleteGuard* g);

// The file's text to settings; any text is safe to hand it. Errors:
// "delete_guard is too large" (more than kDeleteGuardMaxSize bytes),
// "delete_guard is not JSON: %v" (a NUL byte counts as not JSON),
// "delete_guard is not a JSON object", or the member error of
// ApplyDeleteGuardMembers.
Result<DeleteGuard> ParseDeleteGuard(std::string_view text);

// The file's text for the settings (indented by four spaces).
std::string MarshalDeleteGuard(const DeleteGuard& g);

// The current settings: the defaults when the file is absent. Errors:
// "read delete_guard failed: %v", "parse delete_guard failed: %v".
Result<DeleteGuard> LoadDeleteGuard();

// Changes the settings under the module's lock: loads them (the defaults
// when the file is absent or cannot be parsed; *wasBroken, when given, tells
// the latter), runs `change`, and writes the file when `change` succeeds.
// Returns the settings as written. Errors: the error of `change`, "read
// delete_guard failed: %v", "write delete_guard failed: %v".
Result<DeleteGuard> UpdateDeleteGuard(const std::function<Error(DeleteGuard*)>& change,
                                      bool* wasBroken = nullptr);

// What one cycle's guard decision needs to know.
struct DeletionCounts {
  int64_t snapshotUsers = 0;
  int64_t snapshotGroups = 0;
  int64_t stored = 0;     // rows in the store before the cycle's writes
  int64_t deletions = 0;  // stored objects missing from the snapshot
};

// The rule above, without the allowance.
bool DeletionsWouldBeHeld(const DeleteGuard& g, const DeletionCounts& c);

// The guard decision of one cycle that is about to send: true when its
// deletions must be held. An allowance lets them through and sets
// *allowance (when given); it stays in the file until the cycle calls
// UseUpAllowance. An allowance whose file cannot be written now is not
// used, so that one that could not be cleared never lets a second cycle
// through. A file that cannot be read is taken as the defaults. `problem`
// (when given) gets what went wrong with the file, for the caller to log.
bool DecideDeletions(const DeletionCounts& c, Error* problem = nullptr, bool* allowance = nullptr);

// Clears the allowance in the file (nothing to do when there is none or
// the file cannot be parsed). Errors: "read delete_guard failed: %v",
// "write delete_guard failed: %v".
Error UseUpAllowance();

}  // namespace orvxia::sync

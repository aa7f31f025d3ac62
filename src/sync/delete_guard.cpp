/*
 * Keeps the deletion guard's settings in a small JSON file and decides from them whether a cycle's
 * deletions are held. The functions that load, change or decide take fileLock and then use the
 * Locked helpers, which take no lock themselves. Reading goes from the raw text through
 * ParseDeleteGuard, which lays the members over the defaults, and writing goes back through
 * MarshalDeleteGuard. A cycle calls DecideDeletions first and UseUpAllowance later, and the lock
 * is free in between, so the file may change between the two.
 */
#include "sync/delete_guard.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::sync {
namespace {

// Guards every read-modify-write of the file.
std::mutex fileLock;

// The finite test is needed because floor(infinity) equals infinity and would pass as whole.
bool isWhole(double v) { return std::isfinite(v) && std::floor(v) == v; }

// 20.0 is written as 20, while 12.5 stays a fraction. The size limit keeps the cast within
// int64_t.
Json percentJson(double p) {
  if (isWhole(p) && std::fabs(p) < 1e15) return Json(static_cast<int64_t>(p));
  return Json(p);
}

std::string path() { return utils::GetDataFolder(kDeleteGuardFile); }

// The file's content, or nullopt when there is no file.
Result<std::optional<std::string>> readFile() {
  if (!utils::IsFileExist(path())) return std::optional<std::string>();
  auto content = utils::ReadFile(path());
  if (!content.ok()) {
    if (!utils::IsFileExist(path())) return std::optional<std::string>();  // removed meanwhile
    return Errorf("read delete_guard failed: %v", content.error());
  }
  return std::optional<std::string>(std::move(*content));
}

// The caller holds fileLock. `broken` also picks the policy for text that does not parse: with it
// the defaults come back and the flag is set, without it the call fails. A file that cannot be
// read is an error either way.
Result<DeleteGuard> loadLocked(bool* broken) {
  if (broken) *broken = false;
  auto text = readFile();
  if (!text.ok()) return text.error();
  if (!*text) return DeleteGuard{};
  auto g = ParseDeleteGuard(**text);
  if (!g.ok()) {
    if (broken) {
      *broken = true;
      return DeleteGuard{};
    }
    return Errorf("parse delete_guard failed: %v", g.error());
  }
  return g;
}

Error saveLocked(const DeleteGuard& g) {
  if (Error err = utils::WriteFile(path(), MarshalDeleteGuard(g), 0600)) {
    return Errorf("write delete_guard failed: %v", err);
  }
  return {};
}

}  // namespace

Json DeleteGuard::ToJson() const {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["percent"] = percentJson(percent);
  j["minimum"] = minimum;
  j["allow_once"] = allowOnce;
  return j;
}

// Works on a copy, so {"percent": 30, "minimum": -1} fails at the second member and leaves the old
// percent in `g` too.
Error ApplyDeleteGuardMembers(const Json& obj, bool withAllowOnce, DeleteGuard* g) {
  if (!obj.is_object()) return Error("the settings must be a JSON object");
  DeleteGuard next = *g;
  if (const Json* v = FindMemberFold(obj, "enabled"); v && !v->is_null()) {
    if (!v->is_boolean()) return Error("enabled must be true or false");
    next.enabled = v->get<bool>();
  }
  if (const Json* v = FindMemberFold(obj, "percent"); v && !v->is_null()) {
    if (!v->is_number()) return Error("percent must be a number from 1 to 100");
    const double p = v->get<double>();
    if (!std::isfinite(p) || p < 1 || p > 100) return Error("percent must be a number from 1 to 100");
    next.percent = p;
  }
  if (const Json* v = FindMemberFold(obj, "minimum"); v && !v->is_null()) {
    const char* bad = "minimum must be a whole number of 0 or more";
    // Tested first because is_number_integer is also true for unsigned values; the range is
    // checked before narrowing to int64_t.
    if (v->is_number_unsigned()) {
      const uint64_t m = v->get<uint64_t>();
      if (m > static_cast<uint64_t>(INT64_MAX)) return Error(bad);
      next.minimum = static_cast<int64_t>(m);
    } else if (v->is_number_integer()) {
      const int64_t m = v->get<int64_t>();
      if (m < 0) return Error(bad);
      next.minimum = m;
    } else if (v->is_number_float()) {
      // 5.0 is a whole number; JSON does not tell it from 5.
      const double m = v->get<double>();
      // The bound lies just below INT64_MAX (about 9.22e18), so the cast below cannot overflow.
      if (!isWhole(m) || m < 0 || m >= 9.2e18) return Error(bad);
      next.minimum = static_cast<int64_t>(m);
    } else {
      return Error(bad);
    }
  }
  if (withAllowOnce) {
    if (const Json* v = FindMemberFold(obj, "allow_once"); v && !v->is_null()) {
      if (!v->is_boolean()) return Error("allow_once must be true or false");
      next.allowOnce = v->get<bool>();
    }
  }
  *g = next;
  return {};
}

Result<DeleteGuard> ParseDeleteGuard(std::string_view text) {
  if (text.size() > kDeleteGuardMaxSize) return Error("delete_guard is too large");
  // The JSON reader would take a NUL byte for the end of the text.
  if (text.find('\0') != std::string_view::npos) return Error("delete_guard is not JSON: it holds a NUL byte");
  auto j = ParseJson(text);
  if (!j.ok()) {
    // nlohmann's message may end with the bytes it last read.
    std::string why = j.error().text();
    if (const size_t at = why.find("; last read:"); at != std::string::npos) why.resize(at);
    return Errorf("delete_guard is not JSON: %v", why);
  }
  if (!j->is_object()) return Error("delete_guard is not a JSON object");
  // Starts from the defaults, so a file holding only {"percent": 50} still gets a minimum of 10.
  DeleteGuard g;
  if (Error err = ApplyDeleteGuardMembers(*j, true, &g)) return err;
  return g;
}

std::string MarshalDeleteGuard(const DeleteGuard& g) { return DumpJson(g.ToJson(), 4); }

Result<DeleteGuard> LoadDeleteGuard() {
  std::lock_guard<std::mutex> l(fileLock);
  return loadLocked(nullptr);
}

// `change` runs with fileLock held, so it must not call a function here that locks it again. If it
// fails, the file stays as it was, even a broken one.
Result<DeleteGuard> UpdateDeleteGuard(const std::function<Error(DeleteGuard*)>& change, bool* wasBroken) {
  std::lock_guard<std::mutex> l(fileLock);
  bool broken = false;
  auto g = loadLocked(&broken);
  if (wasBroken) *wasBroken = broken;
  if (!g.ok()) return g.error();
  if (Error err = change(&*g)) return err;
  if (Error err = saveLocked(*g)) return err;
  return g;
}

bool DeletionsWouldBeHeld(const DeleteGuard& g, const DeletionCounts& c) {
  if (!g.enabled) return false;
  // An empty snapshot bypasses `minimum`: 3 deletions out of 3 stored objects are held although 3
  // is below 10.
  if (c.snapshotUsers == 0 && c.snapshotGroups == 0 && c.stored > 0) return c.deletions > 0;
  if (c.deletions <= g.minimum) return false;
  // With the defaults and 100 stored objects, 20 deletions pass (2000 is not more than 2000) and
  // 21 are held.
  return static_cast<double>(c.deletions) * 100.0 > g.percent * static_cast<double>(c.stored);
}

bool DecideDeletions(const DeletionCounts& c, Error* problem, bool* allowance) {
  if (allowance) *allowance = false;
  DeleteGuard g;
  bool allowed = false;
  {
    std::lock_guard<std::mutex> l(fileLock);
    bool broken = false;
    auto loaded = loadLocked(&broken);
    // After a failed read or parse `g` has the default allowOnce of false, so the block below does
    // not overwrite the faulty file.
    if (!loaded.ok()) {
      if (problem) *problem = loaded.error();
    } else {
      if (broken && problem) *problem = Error("delete_guard cannot be parsed; the defaults apply");
      g = *loaded;
    }
    if (g.allowOnce) {
      // Written as it is: the proof that the cycle can clear it later.
      if (Error err = saveLocked(g)) {
        if (problem) *problem = Errorf("the allowance is not used: %v", err);
      } else {
        allowed = true;
      }
    }
  }
  if (allowed) {
    // Set even when the rule alone would have let the deletions pass.
    if (allowance) *allowance = true;
    return false;
  }
  return DeletionsWouldBeHeld(g, c);
}

Error UseUpAllowance() {
  std::lock_guard<std::mutex> l(fileLock);
  bool broken = false;
  auto g = loadLocked(&broken);
  if (!g.ok()) return g.error();
  // Returns without writing, so a broken file is not replaced by defaults.
  if (broken || !g->allowOnce) return {};
  g->allowOnce = false;
  return saveLocked(*g);
}

}  // namespace orvxia::sync

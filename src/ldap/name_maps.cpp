/*
 * Keeps directory names findable from either side, DN to UUID and back, plus the last DN of a UUID
 * taken out. Writers change the maps together under the exclusive lock, while lookups share it.
 * RemoveGuid moves a name to the removed ones, where it stays until the UUID is put again or
 * forgotten, or the maps are cleared or replaced. Warnings about unknown DNs are written after the
 * lock is released.
 */
#include "ldap/name_maps.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "ldap/log.h"

namespace orvxia::ldap {

namespace {
using Map = std::unordered_map<std::string, std::string>;

// DnToGUIDMap[dn] = uuid and GUIDToDnMap[uuid] = dn, the caller holding the
// lock. Every cycle puts every name again: most are already there as they
// are, and cost no copy. Given rvalues, the second map takes their strings.
template <class Dn, class Uuid>
void PutLocked(Map& dnToGuid, Map& guidToDn, Map& removed, Dn&& dn, Uuid&& uuid) {
  if (!removed.empty()) removed.erase(uuid);
  // Both strings are copied here because the second map below may move them away, so this map has
  // to come first.
  if (auto [it, added] = dnToGuid.try_emplace(dn, uuid); !added && it->second != uuid) it->second = uuid;
  if (auto it = guidToDn.find(uuid); it == guidToDn.end()) {
    guidToDn.emplace(std::forward<Uuid>(uuid), std::forward<Dn>(dn));
  } else if (it->second != dn) {
    it->second = std::forward<Dn>(dn);
  }
}
}  // namespace

void NameMaps::Put(const std::string& dn, const std::string& uuid) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  PutLocked(dnToGuid_, guidToDn_, removed_, dn, uuid);
}

void NameMaps::PutMany(std::vector<std::pair<std::string, std::string>>* names, size_t count) {
  // A larger count is cut to the list's size, so the loop cannot index past the end.
  count = std::min(count, names->size());
  std::unique_lock<std::shared_mutex> lock(lock_);
  // A fresh process fills empty maps: sized once, not grown step by step.
  if (dnToGuid_.empty()) dnToGuid_.reserve(count);
  if (guidToDn_.empty()) guidToDn_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto& [dn, uuid] = (*names)[i];
    PutLocked(dnToGuid_, guidToDn_, removed_, std::move(dn), std::move(uuid));  // the pair is spent
  }
}

void NameMaps::RemoveGuid(const std::string& uuid) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto it = guidToDn_.find(uuid);
  if (it == guidToDn_.end()) return;
  // The DN is needed as a key here before the next line moves it away; the entry goes last, since
  // both steps read through its iterator.
  dnToGuid_.erase(it->second);
  removed_.insert_or_assign(uuid, std::move(it->second));
  guidToDn_.erase(it);
}

std::optional<std::string> NameMaps::RemovedDnOf(const std::string& uuid) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = removed_.find(uuid);
  if (it == removed_.end()) return std::nullopt;
  return it->second;
}

void NameMaps::ForgetRemoved(const std::string& uuid) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  removed_.erase(uuid);
}

void NameMaps::CopyFrom(const NameMaps& other) {
  if (&other == this) return;
  Map dnToGuid, guidToDn, removed;
  {
    // Copying into locals first means two threads copying in opposite directions cannot block each
    // other.
    std::shared_lock<std::shared_mutex> lock(other.lock_);
    dnToGuid = other.dnToGuid_;
    guidToDn = other.guidToDn_;
    removed = other.removed_;
  }
  std::unique_lock<std::shared_mutex> lock(lock_);  // never both locks at once
  dnToGuid_ = std::move(dnToGuid);
  guidToDn_ = std::move(guidToDn);
  removed_ = std::move(removed);
}

std::optional<std::string> NameMaps::DnOf(const std::string& uuid) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  auto it = guidToDn_.find(uuid);
  if (it == guidToDn_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> NameMaps::transDnToGUIDs(const std::vector<std::string>& DNs) const {
  std::vector<std::string> out;
  std::vector<std::string> missing;
  out.reserve(DNs.size());
  {
    std::shared_lock<std::shared_mutex> lock(lock_);
    for (const std::string& dn : DNs) {
      auto it = dnToGuid_.find(dn);
      if (it == dnToGuid_.end()) {
        // An unknown DN leaves no gap, so positions need not match the input: three DNs with the
        // second unknown give two UUIDs.
        missing.push_back(dn);
      } else {
        out.push_back(it->second);
      }
    }
  }
  for (const std::string& dn : missing) log.Warnf("%v's GUID not found", dn);
  return out;
}

void NameMaps::warnUnknownDns(const std::vector<std::string>& DNs) const {
  std::vector<const std::string*> missing;
  {
    std::shared_lock<std::shared_mutex> lock(lock_);
    for (const std::string& dn : DNs) {
      // Pointers suffice, as the caller's list outlives the call.
      if (!dnToGuid_.count(dn)) missing.push_back(&dn);
    }
  }
  for (const std::string* dn : missing) log.Warnf("%v's GUID not found", *dn);
}

void NameMaps::Clear() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  dnToGuid_.clear();
  guidToDn_.clear();
  removed_.clear();
}

NameMaps& DnGuidMaps() {
  // Created on first use and never deleted, so it stays usable while the process shuts down.
  static NameMaps* maps = new NameMaps();
  return *maps;
}

}  // namespace orvxia::ldap

// DnToGUIDMap and GUIDToDnMap: entry DN <-> UUID of every object seen since
// the process started. Written by the sync thread, read by the password
// write-back on the cloud channel's thread; one readers-writer lock guards
// both maps.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvxia::ldap {

class NameMaps {
 public:
  // DnToGUIDMap[dn] = uuid and GUIDToDnMap[uuid] = dn.
  void Put(const std::string& dn, const std::string& uuid);
  // Put for each of the first `count` (dn, uuid) pairs, in order, under one
  // lock; it may take the pairs' strings.
  void PutMany(std::vector<std::pair<std::string, std::string>>* names, size_t count);
  // Removes the uuid and its DN, when known. The DN stays known as the
  // uuid's last one (RemovedDnOf) until the uuid is put again.
  void RemoveGuid(const std::string& uuid);
  std::optional<std::string> DnOf(const std::string& uuid) const;
  // The DN a removed uuid had: its deletion has gone to the cloud.
  std::optional<std::string> RemovedDnOf(const std::string& uuid) const;
  // Forgets a removed uuid's last DN: the cloud acknowledged its deletion,
  // so no plan lists it again (and the removed names do not pile up).
  void ForgetRemoved(const std::string& uuid);
  // Makes this a copy of `other` (which is only read, under its own lock).
  void CopyFrom(const NameMaps& other);
  // Replaces DNs by their UUIDs; unknown DNs are dropped with the warning
  // "%v's GUID not found". The result is never absent.
  std::vector<std::string> transDnToGUIDs(const std::vector<std::string>& DNs) const;
  // What transDnToGUIDs logs for these DNs, without making the list: for a
  // record whose translated list is not needed.
  void warnUnknownDns(const std::vector<std::string>& DNs) const;
  void Clear();

 private:
  mutable std::shared_mutex lock_;
  // Hashed: the DNs of one directory share long suffixes, which an ordered
  // map would compare again and again.
  std::unordered_map<std::string, std::string> dnToGuid_;  // guarded by lock_
  std::unordered_map<std::string, std::string> guidToDn_;  // guarded by lock_
  std::unordered_map<std::string, std::string> removed_;   // guarded by lock_: uuid -> last DN
};

NameMaps& DnGuidMaps();

}  // namespace orvxia::ldap

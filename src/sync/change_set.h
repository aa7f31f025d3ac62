// The change-detection rules of a sync cycle, as functions of plain values:
// the snapshot's objects, the store's rows, the users held back and the
// guard's settings. One thread, no I/O (the name maps they are given are
// memory). The cycle (cycle.cpp) applies each rule where it streams the
// directory through; ComputeChangeSet applies them all, in the cycle's
// order, to values held at once, so that the rules can be read, and tested,
// without a server.
//
// The store's row of an object holds `local`, the entryCSN the agent last
// read, and `server`, the one the cloud last acknowledged ("" or "0": none).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ldap/name_maps.h"
#include "ldap/records.h"
#include "sqlite/sqlite.h"
#include "sync/delete_guard.h"
#include "sync/wire_records.h"

namespace orvxia::sync {

// The largest number of stored objects for which a cycle still sends.
inline constexpr int64_t ObjectLimitation = 20000;

// The store's rows by uuid.
using StoreView = std::unordered_map<std::string, sqlite::DbObject>;

// The cloud holds the object as it is now: its row's acknowledged entryCSN
// is the one just read. Nothing of such a user goes on the wire.
bool AcknowledgedAsIs(const sqlite::DbObject* row, const std::string& entryCSN);

// Whether the cycle writes `write` over `row` (null: the store has none):
// a row the store already holds as it would be written stays untouched,
// unless the user has a salt or key of its own in the store.
bool NeedsWrite(const sqlite::DbObject* row, const sqlite::LocalEntryCSN& write, bool hasOwnSecrets);

// The row as the store holds it once `write` is stored.
void ApplyWrite(const sqlite::LocalEntryCSN& write, sqlite::DbObject* row);

// The row's local value is the acknowledged one: the object is not sent.
bool Acknowledged(const StoreView& view, const std::string& uuid);

// More stored objects (with the cycle's new rows) than a cycle may send.
bool OverLimit(size_t storedRows, size_t newRows);

// A "del" job for every stored object the cycle neither read, held back nor
// found acknowledged as it is (`unchanged`: those users' rows in `view`), in
// the view's order.
void AppendDeletions(const StoreView& view, const std::unordered_set<const sqlite::DbObject*>& unchanged,
                     const std::unordered_set<std::string>& held, const ldap::Datas& records,
                     std::vector<LMInfo>* jobs);

// Drops the records whose rows are acknowledged as they now stand. A uuid
// that is both a group and a user loses only its group.
void DropAcknowledged(const StoreView& view, ldap::Datas* records);

// Replaces the member DNs of the records to send by their UUIDs; a group
// acknowledged as it stands is only checked for unknown DNs (the warnings).
void TranslateMembers(const StoreView& view, const ldap::NameMaps& names, ldap::Datas* records);

// The whole rule set, for values held at once.
struct ChangeInput {
  std::vector<ldap::User> users;  // in snapshot order
  std::vector<ldap::Group> groups;
  StoreView rows;                       // the store before the cycle
  std::unordered_set<std::string> held;  // users whose own values cannot be imported
  DeleteGuard guard;
};

struct ChangeSet {
  std::vector<sqlite::LocalEntryCSN> writes;  // the rows the cycle stores
  ldap::Datas send;                           // the records to send, members by UUID
  std::vector<LMInfo> deletions;              // sent unless deletionsHeld
  bool deletionsHeld = false;                 // by the guard's rule (an allowance aside)
  bool overLimit = false;                     // nothing is sent
  bool groupLoop = false;                     // members are not translated
};

ChangeSet ComputeChangeSet(ChangeInput in);

}  // namespace orvxia::sync

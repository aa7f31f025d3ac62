/*
 * Compares what was read from the directory with the stored rows and works out what to store, what
 * to send and which deletions to report. ComputeChangeSet runs the smaller rules over one shared
 * row map, whose entries it updates in place and points into, so their order matters. Rows are
 * updated before any test of local against server, and deletions are collected while the records
 * to send are still complete. Acknowledged records are dropped only after that.
 */
#include "sync/change_set.h"

#include <string_view>
#include <utility>

#include "ldap/ldap.h"

namespace orvxia::sync {

bool AcknowledgedAsIs(const sqlite::DbObject* row, const std::string& entryCSN) {
  // Without the empty check, an unacknowledged row would match an entry read with an empty
  // entryCSN.
  return row && !row->Server.empty() && row->Server == entryCSN;
}

bool NeedsWrite(const sqlite::DbObject* row, const sqlite::LocalEntryCSN& write, bool hasOwnSecrets) {
  // An empty Server counts as a difference because ApplyWrite would turn it into "0".
  const bool same = row && row->Local == write.localEntryCSN && !row->Server.empty() && row->Type == write.dataType &&
                    !hasOwnSecrets;
  return !same;
}

void ApplyWrite(const sqlite::LocalEntryCSN& write, sqlite::DbObject* row) {
  // Server keeps its old value, so a changed object has Local unlike Server and stays due for
  // sending.
  row->Local = write.localEntryCSN;
  if (row->Server.empty()) row->Server = "0";
  row->Type = write.dataType;
}

bool Acknowledged(const StoreView& view, const std::string& uuid) {
  auto row = view.find(uuid);
  return row != view.end() && row->second.Local == row->second.Server;
}

bool OverLimit(size_t storedRows, size_t newRows) {
  // Exactly 20000 objects still pass; 20001 do not.
  return static_cast<int64_t>(storedRows + newRows) > ObjectLimitation;
}

// `unchanged` is matched by address, so its pointers must come from this same `view`, not a copy.
void AppendDeletions(const StoreView& view, const std::unordered_set<const sqlite::DbObject*>& unchanged,
                     const std::unordered_set<std::string>& held, const ldap::Datas& records,
                     std::vector<LMInfo>* jobs) {
  for (const auto& [uuid, row] : view) {
    // The hashed sets first: in a quiet cycle nearly every stored object is
    // an unchanged user.
    if (unchanged.count(&row) || held.count(uuid) || records.Users.count(uuid) || records.Groups.count(uuid)) {
      continue;
    }
    LMInfo job;
    job.Type = row.Type;
    job.Info.Operation = directorymessage::OpDel;
    job.Info.UUID = uuid;
    jobs->push_back(std::move(job));
  }
}

void DropAcknowledged(const StoreView& view, ldap::Datas* records) {
  // Walks the cycle's records (in a quiet cycle far fewer than the stored
  // rows).
  std::erase_if(records->Users,
                [&](const auto& u) { return Acknowledged(view, u.first) && !records->Groups.count(u.first); });
  // Groups go second because the user test above looks them up; the other way round, a uuid in
  // both maps could lose both records.
  std::erase_if(records->Groups, [&](const auto& g) { return Acknowledged(view, g.first); });
}

void TranslateMembers(const StoreView& view, const ldap::NameMaps& names, ldap::Datas* records) {
  for (auto& [uuid, g] : records->Groups) {
    // A group acknowledged as it now stands is dropped by DropAcknowledged,
    // the same test: only the warnings of its translation matter.
    if (Acknowledged(view, uuid)) {
      names.warnUnknownDns(g.Member);
      names.warnUnknownDns(g.MemberOf);
      continue;
    }
    g.Member = names.transDnToGUIDs(g.Member);
    g.MemberOf = names.transDnToGUIDs(g.MemberOf);
  }
  for (auto& [uuid, u] : records->Users) u.MemberOf = names.transDnToGUIDs(u.MemberOf);
}

ChangeSet ComputeChangeSet(ChangeInput in) {
  ChangeSet out;
  StoreView& view = in.rows;
  const int64_t storedBefore = static_cast<int64_t>(view.size());
  ldap::NameMaps names;
  std::unordered_set<const sqlite::DbObject*> unchanged;
  std::vector<std::pair<sqlite::LocalEntryCSN, const sqlite::DbObject*>> rows;  // each read object's row
  auto rowOf = [&](const std::string& uuid) -> sqlite::DbObject* {
    auto it = view.find(uuid);
    return it == view.end() ? nullptr : &it->second;
  };
  int64_t readUsers = 0;
  for (ldap::User& u : in.users) {
    ++readUsers;
    names.Put(u.EntryDN, u.UUID);  // a held user stays a member of its groups
    if (in.held.count(u.UUID)) continue;  // not sent, not deleted, its row untouched
    sqlite::DbObject* row = rowOf(u.UUID);
    // Recorded even for an acknowledged user: with Local "5", Server "7" and "7" read, nothing is
    // sent, but Local must still become "7".
    rows.push_back({{"user", u.UUID, "", "", u.EntryCSN}, row});
    if (AcknowledgedAsIs(row, u.EntryCSN)) {
      unchanged.insert(row);
      // When a uuid is read twice the later entry decides, so an earlier copy queued for sending
      // is withdrawn.
      out.send.Users.erase(u.UUID);
      continue;
    }
    if (row) unchanged.erase(row);
    const std::string uuid = u.UUID;
    out.send.Users.insert_or_assign(uuid, std::move(u));
  }
  for (ldap::Group& g : in.groups) {
    names.Put(g.EntryDN, g.UUID);
    rows.push_back({{"group", g.UUID, "", "", g.EntryCSN}, rowOf(g.UUID)});
    const std::string uuid = g.UUID;
    out.send.Groups.insert_or_assign(uuid, std::move(g));
  }
  // The last row of a uuid wins.
  std::unordered_map<std::string_view, size_t> last;
  // The keys are views into `rows`, which must not grow from here on. Groups were added after
  // users, so a uuid that is both is stored as a group.
  for (size_t i = 0; i < rows.size(); ++i) last[rows[i].first.uuid] = i;
  size_t newRows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (last[rows[i].first.uuid] != i || !NeedsWrite(rows[i].second, rows[i].first, false)) continue;
    newRows += rows[i].second ? 0 : 1;
    out.writes.push_back(rows[i].first);
  }
  out.overLimit = OverLimit(view.size(), newRows);
  // With Local and Server "5" and a group read at "7", skipping this step would make the group
  // look acknowledged and drop it. New objects get no row in the view, so they count as
  // unacknowledged.
  for (const auto& w : out.writes) {
    if (sqlite::DbObject* row = rowOf(w.uuid)) ApplyWrite(w, row);
  }
  // Taken before acknowledged groups are dropped, so the guard sees every distinct group read.
  const int64_t readGroups = static_cast<int64_t>(out.send.Groups.size());
  out.groupLoop = !ldap::FindGroupLoops(out.send).empty();
  if (!out.groupLoop) TranslateMembers(view, names, &out.send);
  AppendDeletions(view, unchanged, in.held, out.send, &out.deletions);
  DropAcknowledged(view, &out.send);
  // Emptied only now: before AppendDeletions, it would make changed objects that were read look
  // deleted.
  if (out.overLimit) out.send = ldap::Datas();
  DeletionCounts counts;
  counts.snapshotUsers = readUsers;
  counts.snapshotGroups = readGroups;
  counts.stored = storedBefore;
  counts.deletions = static_cast<int64_t>(out.deletions.size());
  out.deletionsHeld = DeletionsWouldBeHeld(in.guard, counts);
  return out;
}

}  // namespace orvxia::sync

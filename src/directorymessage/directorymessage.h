// The sync records exchanged with the cloud on "userAndGroupUpdate" and
// "updateAck": one changed object, the batch and status envelope, and the
// vocabulary of operations and statuses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvxia::directorymessage {

// Operations (updateOpSet). The agent sends "mod" and "del", never "add".
inline constexpr char OpAdd[] = "add";
inline constexpr char OpMod[] = "mod";
inline constexpr char OpDel[] = "del";
bool IsUpdateOp(std::string_view op);

// Sync statuses (UpdateDirectoryStatusMap), and the agent's own extra one.
inline constexpr char StatusSyncing[] = "syncing";
inline constexpr char StatusExceedMaxSumLimit[] = "exceed-max-sum-limit";
inline constexpr char StatusLoopInGroups[] = "loop-in-groups";
inline constexpr char StatusUpToDate[] = "up-to-date";
inline constexpr char StatusInvalidLdapInfo[] = "invalid-ldap-info";
bool IsUpdateDirectoryStatus(std::string_view status);

inline constexpr char ChannelUserAndGroupUpdate[] = "userAndGroupUpdate";
inline constexpr char ChannelUpdateAck[] = "updateAck";

// The wire record of one changed user or group: always all 36 keys, in
// this order; an unset text is "", an unset list null.
struct UpdateUserOrGroupInfo {
  std::string Operation;
  std::string UUID;
  std::string USNchanged;
  std::string Description;
  std::optional<std::vector<std::string>> MemberOf;
  std::string EntryCSN;
  std::string DN;
  std::string FullName;
  std::string Username;
  std::string AccountStatus;
  std::string EmployeeNumber;
  std::string EmployeeType;
  std::string FAX;
  std::string DisplayName;
  std::string FirstName;
  std::string LastName;
  std::string HomePhone;
  std::string Address;
  std::string Office;
  std::string Mail;
  std::string SecondaryMail;
  std::string Mobile;
  std::string Department;
  std::string WorkPhone;
  std::string Title;
  std::string Birthday;
  std::string SRPSalt;
  std::string SRPVerifier;
  std::string HashType;
  std::string HashMeta;
  std::string SambaSID;
  std::string AESKey;
  std::string NTPassword;
  std::string ActivateMethod;
  std::string Groupname;
  std::optional<std::vector<std::string>> Member;

  Json ToJson() const;
  // The same text as DumpJson(ToJson()), written directly (a sync batch
  // holds up to 100 records, a first sync tens of thousands).
  void AppendJson(std::string* out) const;
};

// One payload field: its name, its JSON key and where it lives.
struct PayloadField {
  const char* name;
  const char* jsonKey;
  std::string UpdateUserOrGroupInfo::*text = nullptr;                            // text fields
  std::optional<std::vector<std::string>> UpdateUserOrGroupInfo::*list = nullptr;  // list fields
};
// All 36 fields in declaration (and wire) order.
const std::vector<PayloadField>& PayloadFields();

// A batch ("request") or a status report ("status").
struct UpdateUsersAndGroupsReq {
  std::string Type;
  std::optional<std::vector<UpdateUserOrGroupInfo>> UpdateUsersInfo;
  std::optional<std::vector<UpdateUserOrGroupInfo>> UpdateGroupsInfo;
  std::string Status;

  Json ToJson() const;
  // DumpJson(ToJson()), written directly.
  std::string Marshal() const;
};

}  // namespace orvxia::directorymessage

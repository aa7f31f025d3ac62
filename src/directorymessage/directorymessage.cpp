/*
 * Turns sync records and their batch envelope into JSON, in two ways: as a Json tree, or as text
 * appended straight to a string. Both ways walk the one table in PayloadFields for a record, so
 * the keys, their order and the members behind them are decided in a single place. A batch nests
 * the record writer of the same kind inside its users and groups lists. Two small predicates test
 * a word against the known operations and statuses.
 */
#include "directorymessage/directorymessage.h"

namespace orvxia::directorymessage {

// The match is exact and case-sensitive: "mod" passes, "Mod" and the empty string do not.
bool IsUpdateOp(std::string_view op) { return op == OpAdd || op == OpMod || op == OpDel; }

// StatusInvalidLdapInfo is not among the accepted values, so this returns false for it.
bool IsUpdateDirectoryStatus(std::string_view s) {
  return s == StatusSyncing || s == StatusExceedMaxSumLimit || s == StatusLoopInGroups || s == StatusUpToDate;
}

// Each row sets exactly one of the two member pointers; list rows pass nullptr for text, and the
// writers choose their branch by that. A new member of the record reaches the JSON only through a
// row here, and moving a row moves its key in AppendJson's output. The key can differ from the
// member name: USNchanged is written as uSNchanged.
const std::vector<PayloadField>& PayloadFields() {
  using U = UpdateUserOrGroupInfo;
  static const std::vector<PayloadField> fields = {
      {"Operation", "operation", &U::Operation},
      {"UUID", "uuid", &U::UUID},
      {"USNchanged", "uSNchanged", &U::USNchanged},
      {"Description", "Description", &U::Description},
      {"MemberOf", "memberOf", nullptr, &U::MemberOf},
      {"EntryCSN", "entryCSN", &U::EntryCSN},
      {"DN", "DN", &U::DN},
      {"FullName", "FullName", &U::FullName},
      {"Username", "Username", &U::Username},
      {"AccountStatus", "AccountStatus", &U::AccountStatus},
      {"EmployeeNumber", "EmployeeNumber", &U::EmployeeNumber},
      {"EmployeeType", "EmployeeType", &U::EmployeeType},
      {"FAX", "FAX", &U::FAX},
      {"DisplayName", "DisplayName", &U::DisplayName},
      {"FirstName", "FirstName", &U::FirstName},
      {"LastName", "LastName", &U::LastName},
      {"HomePhone", "HomePhone", &U::HomePhone},
      {"Address", "Address", &U::Address},
      {"Office", "Office", &U::Office},
      {"Mail", "Mail", &U::Mail},
      {"SecondaryMail", "SecondaryMail", &U::SecondaryMail},
      {"Mobile", "Mobile", &U::Mobile},
      {"Department", "Department", &U::Department},
      {"WorkPhone", "WorkPhone", &U::WorkPhone},
      {"Title", "Title", &U::Title},
      {"Birthday", "Birthday", &U::Birthday},
      {"SRPSalt", "SRPSalt", &U::SRPSalt},
      {"SRPVerifier", "SRPVerifier", &U::SRPVerifier},
      {"HashType", "HashType", &U::HashType},
      {"HashMeta", "HashMeta", &U::HashMeta},
      {"SambaSID", "SambaSID", &U::SambaSID},
      {"AESKey", "AESKey", &U::AESKey},
      {"NTPassword", "NTPassword", &U::NTPassword},
      {"ActivateMethod", "activateMethod", &U::ActivateMethod},
      {"Groupname", "Groupname", &U::Groupname},
      {"Member", "member", nullptr, &U::Member},
  };
  return fields;
}

Json UpdateUserOrGroupInfo::ToJson() const {
  Json j = Json::object();
  for (const PayloadField& f : PayloadFields()) {
    if (f.text) {
      j[f.jsonKey] = this->*f.text;
    } else {
      const auto& list = this->*f.list;
      // An unset list and an empty one stay distinct: null for the first, [] for the second.
      if (!list) {
        j[f.jsonKey] = nullptr;
      } else {
        Json arr = Json::array();
        for (const auto& s : *list) arr.push_back(s);
        j[f.jsonKey] = std::move(arr);
      }
    }
  }
  return j;
}

// Appends to whatever out already holds and never clears it, which lets Marshal string records
// together in one buffer. A change to how ToJson treats a value has to be made here as well, or
// the two texts part.
void UpdateUserOrGroupInfo::AppendJson(std::string* out) const {
  *out += '{';
  bool first = true;
  // Keys are copied without escaping, so a jsonKey must not contain a quote, a backslash or a
  // control character.
  for (const PayloadField& f : PayloadFields()) {
    if (!first) *out += ',';
    first = false;
    *out += '"';
    *out += f.jsonKey;
    *out += "\":";
    if (f.text) {
      AppendJsonString(out, this->*f.text);
      continue;
    }
    const auto& list = this->*f.list;
    if (!list) {
      *out += "null";
      continue;
    }
    *out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) *out += ',';
      AppendJsonString(out, (*list)[i]);
    }
    *out += ']';
  }
  *out += '}';
}

// With both lists unset, a report reads
// {"type":"status","users":null,"groups":null,"status":"up-to-date"}.
std::string UpdateUsersAndGroupsReq::Marshal() const {
  // For 100 users and no groups the reservation is 64 + 2048 * 100 = 204864 bytes; longer records
  // still fit, as the string then grows.
  std::string out;
  // A user's record with its password fields is about 1.7 KB: room for a
  // batch without growing it record by record.
  out.reserve(64 + 2048 * ((UpdateUsersInfo ? UpdateUsersInfo->size() : 0) +
                           (UpdateGroupsInfo ? UpdateGroupsInfo->size() : 0)));
  out += "{\"type\":";
  AppendJsonString(&out, Type);
  auto list = [&out](const char* key, const std::optional<std::vector<UpdateUserOrGroupInfo>>& infos) {
    out += ",\"";
    out += key;
    out += "\":";
    if (!infos) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < infos->size(); ++i) {
      if (i) out += ',';
      (*infos)[i].AppendJson(&out);
    }
    out += ']';
  };
  // The order of these calls is the order of the keys in the text, and ToJson adds them in the
  // same order.
  list("users", UpdateUsersInfo);
  list("groups", UpdateGroupsInfo);
  out += ",\"status\":";
  AppendJsonString(&out, Status);
  out += '}';
  return out;
}

Json UpdateUsersAndGroupsReq::ToJson() const {
  auto list = [](const std::optional<std::vector<UpdateUserOrGroupInfo>>& infos) {
    // Json(nullptr) rather than a bare nullptr: the lambda's return type is deduced, so both
    // returns must have the same type.
    if (!infos) return Json(nullptr);
    Json arr = Json::array();
    for (const auto& i : *infos) arr.push_back(i.ToJson());
    return arr;
  };
  Json j = Json::object();
  j["type"] = Type;
  j["users"] = list(UpdateUsersInfo);
  j["groups"] = list(UpdateGroupsInfo);
  j["status"] = Status;
  return j;
}

}  // namespace orvxia::directorymessage

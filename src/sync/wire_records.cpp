/*
 * Turns users and groups into "mod" records by following name tables instead of hand-written
 * assignments. Resolve joins a table (payload name, source name) with the payload's field list and
 * a map from names to member pointers; this happens once per record kind, at the first UserPayload
 * or GroupPayload call. Fill then walks the resolved entries for each record and moves the values
 * across. Mapping another field therefore takes a table entry and, if its source name is new, an
 * entry in the by-name map.
 */
#include "sync/wire_records.h"

#include <map>
#include <optional>
#include <type_traits>
#include <variant>

#include "sync/log.h"

namespace orvxia::sync {

using directorymessage::UpdateUserOrGroupInfo;
using ldap::Group;
using ldap::User;

namespace {

using TextField = std::string User::*;
using ListField = std::vector<std::string> User::*;
using GroupTextField = std::string Group::*;
using GroupListField = std::vector<std::string> Group::*;

// Source fields by name.
const std::map<std::string, std::variant<TextField, ListField>>& UserFieldsByName() {
  // The variant remembers whether a member is text or a list, and Fill chooses the payload side
  // from that. Being listed here sends nothing: Password and FullName, for instance, have no entry
  // in UserLdapKey, so Fill leaves them in the User.
  static const std::map<std::string, std::variant<TextField, ListField>> fields = {
      {"Address", &User::Address},       {"Birthday", &User::Birthday},
      {"DepartmentNumber", &User::DepartmentNumber},
      {"DisplayName", &User::DisplayName}, {"EmployeeNumber", &User::EmployeeNumber},
      {"EmployeeType", &User::EmployeeType}, {"EntryCSN", &User::EntryCSN},
      {"EntryDN", &User::EntryDN},       {"FAX", &User::FAX},
      {"FirstName", &User::FirstName},   {"FullName", &User::FullName},
      {"GIDNumber", &User::GIDNumber},   {"HomePhone", &User::HomePhone},
      {"LastName", &User::LastName},     {"Mail", &User::Mail},
      {"MemberOf", &User::MemberOf},     {"Mobile", &User::Mobile},
      {"Name", &User::Name},             {"NTPassword", &User::NTPassword},
      {"Office", &User::Office},         {"Password", &User::Password},
      {"SN", &User::SN},                 {"Status", &User::Status},
      {"TelephoneNumber", &User::TelephoneNumber}, {"Title", &User::Title},
      {"UIDNumber", &User::UIDNumber},   {"UserDescription", &User::UserDescription},
      {"UUID", &User::UUID},             {"SRPSalt", &User::SRPSalt},
      {"SRPVerifier", &User::SRPVerifier}, {"HashType", &User::HashType},
      {"HashMeta", &User::HashMeta},     {"AESKey", &User::AESKey},
  };
  return fields;
}

const std::map<std::string, std::variant<GroupTextField, GroupListField>>& GroupFieldsByName() {
  static const std::map<std::string, std::variant<GroupTextField, GroupListField>> fields = {
      {"Description", &Group::Description}, {"EntryDN", &Group::EntryDN},
      {"GIDNumber", &Group::GIDNumber},     {"Member", &Group::Member},
      {"MemberOf", &Group::MemberOf},       {"GroupName", &Group::GroupName},
      {"UUID", &Group::UUID},               {"EntryCSN", &Group::EntryCSN},
  };
  return fields;
}

// One mapping-table entry resolved to its payload field and source field.
template <class Member>
struct Resolved {
  // Points into the list PayloadFields() gives, which must outlive the static resolved tables
  // below.
  const directorymessage::PayloadField* field;
  std::string sourceName;
  std::optional<Member> source;  // none: the record has no field of that name
  bool lastUse = true;           // no later entry reads the same source field
};

// The result follows the order of PayloadFields(), not of the table. A table entry whose payload
// name is not in that list is dropped silently, while an unknown source name is kept with no
// source, so that Fill can warn of it.
template <class Member, class Fields>
std::vector<Resolved<Member>> Resolve(const std::vector<std::pair<std::string, std::string>>& table,
                                      const Fields& byName) {
  std::vector<Resolved<Member>> out;
  for (const auto& f : directorymessage::PayloadFields()) {
    for (const auto& [payloadName, sourceName] : table) {
      if (payloadName != f.name) continue;
      auto src = byName.find(sourceName);
      out.push_back({&f, sourceName, src == byName.end() ? std::nullopt : std::optional<Member>(src->second)});
    }
  }
  // An entry loses lastUse as soon as a later one has the same source name. If entries 0, 4 and 9
  // all read UUID, 0 and 4 copy it and only 9 moves it. The order of the entries must not change
  // after this pass.
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = i + 1; j < out.size(); ++j) {
      if (out[j].sourceName == out[i].sourceName) out[i].lastUse = false;
    }
  }
  return out;
}

// Moves the resolved source fields into a fresh "mod" record (a field read
// twice is copied but the last time).
template <class Record, class Member>
UpdateUserOrGroupInfo Fill(Record& r, const std::vector<Resolved<Member>>& resolved) {
  UpdateUserOrGroupInfo info;
  info.Operation = directorymessage::OpMod;
  for (const auto& e : resolved) {
    // Tested here and not in Resolve, so the warning comes once for each record made; the other
    // fields are still filled.
    if (!e.source) {
      log.Warnf("invalid field: %v", e.sourceName);
      continue;
    }
    std::visit(
        [&](auto member) {
          // Moving before the last use would leave the later entries an emptied value to read.
          auto take = [&](auto* to) {
            if (e.lastUse) {
              *to = std::move(r.*member);
            } else {
              *to = r.*member;
            }
          };
          // The choice must be made at compile time, as a string cannot be assigned to a list
          // member or the reverse. A payload field that has no member of the source's kind is
          // passed over without a warning.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.*member)>, std::string>) {
            if (e.field->text) take(&(info.*(e.field->text)));
          } else {
            if (e.field->list) take(&(info.*(e.field->list)));
          }
        },
        *e.source);
  }
  return info;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& UserLdapKey() {
  // The two names of a pair often differ: the payload's LastName comes from SN and not from the
  // User field called LastName, and Description comes from UserDescription.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"UUID", "UUID"},
      {"Description", "UserDescription"},
      {"MemberOf", "MemberOf"},
      {"EntryCSN", "EntryCSN"},
      {"DN", "EntryDN"},
      {"Username", "Name"},
      {"AccountStatus", "Status"},
      {"EmployeeNumber", "EmployeeNumber"},
      {"EmployeeType", "EmployeeType"},
      {"FAX", "FAX"},
      {"DisplayName", "DisplayName"},
      {"LastName", "SN"},
      {"HomePhone", "HomePhone"},
      {"Address", "Address"},
      {"Mail", "Mail"},
      {"Mobile", "Mobile"},
      {"Department", "DepartmentNumber"},
      {"Title", "Title"},
      {"Birthday", "Birthday"},
      {"SRPSalt", "SRPSalt"},
      {"SRPVerifier", "SRPVerifier"},
      {"HashType", "HashType"},
      {"HashMeta", "HashMeta"},
      {"AESKey", "AESKey"},
      {"NTPassword", "NTPassword"},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& GroupLdapKey() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"UUID", "UUID"},         {"Description", "Description"}, {"MemberOf", "MemberOf"},
      {"EntryCSN", "EntryCSN"}, {"DN", "EntryDN"},               {"Groupname", "GroupName"},
      {"Member", "Member"},
  };
  return table;
}

UpdateUserOrGroupInfo UserPayload(User&& u) {
  // Resolved at the first call and kept; the language makes this initialization safe when several
  // threads make their first call together.
  static const auto resolved = Resolve<std::variant<TextField, ListField>>(UserLdapKey(), UserFieldsByName());
  // The mapped fields of u are moved from after this, so a caller that still needs one, such as
  // the UUID, must copy it beforehand.
  return Fill(u, resolved);
}

UpdateUserOrGroupInfo GroupPayload(Group&& g) {
  static const auto resolved =
      Resolve<std::variant<GroupTextField, GroupListField>>(GroupLdapKey(), GroupFieldsByName());
  return Fill(g, resolved);
}
}  // namespace orvxia::sync

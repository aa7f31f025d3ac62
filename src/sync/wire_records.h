// The wire records of a cycle: users and groups made into the cloud's
// record through the mapping tables (payload field <- record field).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "directorymessage/directorymessage.h"
#include "ldap/records.h"

namespace orvxia::sync {

// One job: "user" or "group" (for a deletion, the stored type) and its record.
struct LMInfo {
  std::string Type;
  directorymessage::UpdateUserOrGroupInfo Info;
};

// Payload field name -> source record field name.
const std::vector<std::pair<std::string, std::string>>& UserLdapKey();
const std::vector<std::pair<std::string, std::string>>& GroupLdapKey();

// A "mod" record made from a user or group through the mapping tables,
// taking the mapped fields out of it ("invalid field: %v" warns of a table
// entry naming no field).
directorymessage::UpdateUserOrGroupInfo UserPayload(ldap::User&& u);
directorymessage::UpdateUserOrGroupInfo GroupPayload(ldap::Group&& g);

}  // namespace orvxia::sync

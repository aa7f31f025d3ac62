// A search result entry: its DN and its attributes with their values, in
// the order the server sent them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ldap/records.h"

namespace orvxia::ldap {

struct Attribute {
  std::string name;
  std::vector<std::string> values;
};

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;

  // The first attribute named exactly `name` (case-sensitive), or null.
  const Attribute* Find(std::string_view name) const {
    if (name.empty()) return nullptr;
    for (const Attribute& a : attributes) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  // The first value of that attribute, or "".
  std::string First(std::string_view name) const {
    const Attribute* a = Find(name);
    return a && !a->values.empty() ? a->values.front() : std::string();
  }
};

// Maps an entry through the attribute map.
User getUser(const DirAttributes& attrs, const Entry& e);
Group getGroup(const DirAttributes& attrs, const Entry& e);
// "" stays "", "1" becomes "false", anything else "true".
void fillUserEnabled(User* user);

}  // namespace orvxia::ldap

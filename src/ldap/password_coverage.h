// Which users can sign in to the cloud with their directory password.
//
// The cloud checks a password by hashing the cleartext with the scheme and
// parameters the import sent and proving the result against the SRP
// verifier. That works only for schemes the import knows and the cloud can
// recompute. This module sorts stored values the way the import reads them
// and says, per user, whether the cloud can check them and if not, why.
// It reads values only: nothing here logs, and no stored value or part of
// one (beyond a scheme tag or crypt(3) method prefix) leaves it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ldap/records.h"

namespace orvxia::ldap {

// Reasons the cloud cannot check a user's password.
inline constexpr char kUnverifiableUnknownScheme[] = "unknown-scheme";      // a tag the import does not know
inline constexpr char kUnverifiableUnsupportedCrypt[] = "unsupported-crypt";  // a crypt(3) method the cloud cannot redo
inline constexpr char kUnverifiableCleartext[] = "cleartext";                // the directory holds the cleartext
inline constexpr char kUnverifiableInvalid[] = "invalid-value";              // the import rejects the values

// The "none" scheme: a user without a stored value.
inline constexpr char kSchemeNone[] = "none";

struct PasswordClass {
  // The scheme name: the import's ("SSHA", "RAW", ...), {CRYPT} values as
  // "CRYPT" and their crypt(3) method prefix ("CRYPT $6$"), an unknown tag
  // as it stands ("{SSHA512}"), or "none".
  std::string scheme;
  // "" when the cloud can check it, otherwise one of the reasons above.
  std::string unverifiable;
};

// Sorts one user's stored values (userPassword and sambaNTPassword).
PasswordClass ClassifyStoredPassword(std::string_view password, std::string_view ntPassword);

// The coverage of a set of users.
struct PasswordCoverage {
  // Bounds that keep the record small whatever the directory holds: more
  // distinct scheme names than this are counted under "other", a name is
  // cut to this many bytes, and names stop being kept once they fill the
  // largest answer the control socket can carry (no more could be shown).
  static constexpr size_t kMaxSchemes = 64;
  static constexpr size_t kMaxNameBytes = 100;
  static constexpr size_t kMaxKeptNameBytes = 64 * 1024;

  int64_t users = 0;
  int64_t withPassword = 0;
  int64_t withNtHash = 0;
  std::map<std::string, int64_t> byScheme;
  std::map<std::string, int64_t> unverifiable;
  // The names of the users counted in `unverifiable`, per reason, and of
  // the users without a stored password, in the order added: every one
  // while they fit in kMaxKeptNameBytes.
  std::map<std::string, std::vector<std::string>> unverifiableUsers;
  std::vector<std::string> noPasswordUsers;

  void Add(const User& user);
  int64_t unverifiableTotal() const;
  // {"users","with_password","by_scheme","unverifiable","with_nt_hash","unverifiable_users",
  //  "no_password_users"}
  Json ToJson() const;

 private:
  void KeepName(const User& user, std::vector<std::string>* names);
  size_t keptNameBytes_ = 0;
};

}  // namespace orvxia::ldap

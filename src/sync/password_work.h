// Password hash import: from the stored password value of a user to the
// scheme name and parameters, an SRP-6a salt and verifier (the hash text
// plays the password, the UUID the account), and the NT hash in its
// envelope for the cloud. Neither the stored value nor any derived secret is
// ever part of an error or a log line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ldap/password_parse.h"
#include "ldap/records.h"

namespace orvxia::sync {

using ldap::ParsedHash;
using ldap::parseLDAPHashPassword;
using ldap::User;

struct SaltAndVerifier {
  std::string salt;      // the stored salt, or 64 fresh lower-case hex digits
  std::string verifier;  // v as lower-case hex of its minimal bytes
};
Result<SaltAndVerifier> getSRPSaltAndVerifier(const std::string& uuid, std::string_view password);

// The import in two steps, so that a sync cycle can check every user's
// stored values at once and spend the costly work (the SRP verifier, the NT
// hash envelope) only on the users it will send:
//  - PrepareUserPassword checks what the stored values decide (the scheme,
//    the SRP inputs, the NT hash text) and sets HashType and HashMeta. It
//    returns the error GetUserPassword would return for those values.
//  - FinishUserPassword does the rest with the salt and key read from the
//    store before the cycle overwrote them.
// GetUserPassword is the two steps back to back.
struct PreparedImport {
  bool hasPassword = false;
  std::string srpPassword;
  std::string storedSalt;    // "" when none is stored
  std::string storedAESKey;  // base64; "" when none is stored
};
Error PrepareUserPassword(User* user, PreparedImport* out);
Error FinishUserPassword(User* user, const PreparedImport& p);

// What FinishUserPassword makes of a user (SRPSalt, SRPVerifier, AESKey,
// NTPassword), packed to wait for its record in little memory: lower-case
// hex and canonical base64 as the bytes they spell, any other text as it
// is. Unpacking gives back the four texts exactly; it fails (and leaves
// the user as it is) only on a string that packing did not make.
std::string PackImportResults(const User& u);
bool UnpackImportResults(std::string_view packed, User* u);

// Completes a user's password-derived fields (HashType, HashMeta,
// SRPSalt, SRPVerifier, the NT hash envelope and the wrapped AES key) with
// the salt and key the store holds for it. An empty stored value is only a
// warning; a malformed one is an error.
Error GetUserPassword(User* user);

}  // namespace orvxia::sync

// Stored password values: the scheme tag, its parameters and the text an
// SRP verifier is made from. Neither the stored value nor anything derived
// from it is ever part of an error or a log line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvxia::ldap {

struct ParsedHash {
  std::string HashType;     // "MD5", "SMD5", "SHA", "SSHA", "CRYPT", "NTHASH" or "RAW"
  std::string HashMeta;     // the scheme's salt bytes or crypt(3) setting
  std::string SRPPassword;  // the hash text without its tag
};

// Splits a stored value by its tag. On failure HashType is still set.
// Error: "invalid password format" (followed by the decoding error, if any).
Error parseLDAPHashPassword(std::string_view ldapPassword, ParsedHash* out);

}  // namespace orvxia::ldap

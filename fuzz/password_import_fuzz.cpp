// The password hash import of one user, from the values a directory holds:
//   <userPassword>\0<sambaNTPassword>\0<entryUUID>[\0<stored SRP salt>]
// With the fourth field the costly half runs too (SRP verifier, NT hash
// envelope under the tenant test key).
#include <string>

#include "base/base64.h"
#include "fuzz_support.h"
#include "sync/password_work.h"

using namespace orvxia;

namespace {
bool HasOddByte(std::string_view s) {
  for (const unsigned char c : s) {
    if (c >= 0x80 || (c < 0x20 && c != '\r' && c != '\n' && c != '\t')) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitSandbox(/*tenantKeys=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::SplitFields(fuzz::AsText(data, size), 4);

  ldap::ParsedHash parsed;
  Error err = ldap::parseLDAPHashPassword(f[0], &parsed);
  FUZZ_CHECK(!parsed.HashType.empty());
  if (!err) {
    // The SRP password is the end of the stored text: as stored (a
    // cleartext value), without the line breaks an LDIF tool may have
    // wrapped a base64 value with, or the canonical base64 text of the same
    // bytes as that end (stray trailing bits cleared).
    std::string unwrapped;
    for (char c : f[0]) {
      if (c != '\r' && c != '\n') unwrapped += c;
    }
    const std::string& pw = parsed.SRPPassword;
    if (!f[0].ends_with(pw) && !std::string_view(unwrapped).ends_with(pw)) {
      auto bytes = base64::Decode(pw);
      FUZZ_CHECK(bytes.ok() && base64::Encode(*bytes) == pw && unwrapped.size() >= pw.size());
      auto stored = base64::Decode(std::string_view(unwrapped).substr(unwrapped.size() - pw.size()));
      FUZZ_CHECK(stored.ok() && *stored == *bytes);
    }
  }

  ldap::User user;
  user.Name = "fuzz";
  user.Password = std::string(f[0]);
  if (f.size() > 1) user.NTPassword = std::string(f[1]);
  if (f.size() > 2) user.UUID = std::string(f[2]);
  sync::PreparedImport prepared;
  err = sync::PrepareUserPassword(&user, &prepared);
  // The stored value must not show in an error. Only values with a byte no
  // fixed error text has are looked for, so that no wording matches by chance.
  if (err && f[0].size() >= 8 && HasOddByte(f[0])) FUZZ_CHECK(err.text().find(f[0]) == std::string::npos);
  if (err || f.size() < 4 || !prepared.hasPassword) return 0;
  prepared.storedSalt = std::string(f[3]);
  err = sync::FinishUserPassword(&user, prepared);
  if (!err) FUZZ_CHECK(!user.SRPVerifier.empty() && !user.AESKey.empty());
  return 0;
}

/*
 * Turns a directory user's stored password values into what the import carries: hash type and
 * parameters, an SRP salt and verifier, and the NT hash encrypted with an AES key.
 * PrepareUserPassword first checks and parses without touching the store, the caller then fills in
 * the stored salt and key, and FinishUserPassword computes and encrypts. GetUserPassword runs
 * these steps for one user. The stored text, less a known scheme tag, serves as the SRP password.
 */
#include "ldap/password_import.h"

#include <openssl/rand.h>

#include "base/base64.h"
#include "crypto/ciphers.h"
#include "ldap/ldap.h"
#include "ldap/log.h"
#include "sqlite/sqlite.h"
#include "srp/srp.h"

namespace orvxia::ldap {
namespace {

const srp::BigInt& Multiplier() {
  static const srp::BigInt k = *srp::NumberFromString(srp::RFC5054Group2048Multiplier);
  return k;
}

std::string HexOf(const unsigned char* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// Salted schemes carry "base64(digest | salt)": the salt is what follows the digest.
Error SaltAfterDigest(std::string_view rest, size_t digestLen, std::string* meta) {
  auto decoded = base64::Decode(rest);
  if (!decoded.ok()) return Errorf("invalid password format: %v", decoded.error());
  // A shorter value would make substr throw. With the 20-byte SSHA digest, 28 decoded bytes leave
  // the last 8 as salt; exactly 20 leave an empty salt, which is accepted.
  if (decoded->size() < digestLen) return Error("invalid password format");
  *meta = decoded->substr(digestLen);
  return {};
}

// LDIF tools wrap long base64 values; the cloud hashes the cleartext into
// the unwrapped text, so that is the SRP password.
std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

Error parseLDAPHashPassword(std::string_view value, ParsedHash* out) {
  struct Scheme {
    std::string_view tag;
    const char* name;
    bool base64;  // the rest is base64 text, which may come wrapped
  };
  static const Scheme schemes[] = {{"{MD5}", "MD5", true},       {"{SMD5}", "SMD5", true},
                                   {"{SHA}", "SHA", true},       {"{SSHA}", "SSHA", true},
                                   {"{CRYPT}", "CRYPT", false},  {"{NTHASH}", "NTHASH", false}};
  *out = ParsedHash{};
  for (const Scheme& s : schemes) {
    // Letter case counts, so "{ssha}..." falls through to RAW with its tag kept. Each tag ends in
    // a brace, so none is a prefix of another and the table's order does not matter.
    if (!value.starts_with(s.tag)) continue;
    out->HashType = s.name;
    const std::string_view rest = value.substr(s.tag.size());
    Error err;
    if (out->HashType == "SMD5") {
      err = SaltAfterDigest(rest, 16, &out->HashMeta);
    } else if (out->HashType == "SSHA") {
      err = SaltAfterDigest(rest, 20, &out->HashMeta);
    } else if (out->HashType == "CRYPT") {
      const size_t first = value.find('$');
      if (first == std::string_view::npos) {
        err = Error("invalid password format");
      } else {
        const size_t last = value.rfind('$');
        // The parameters run from the first "$" through the last: "{CRYPT}$6$ab$xyz" gives
        // "$6$ab$", while the SRP password becomes "$6$ab$xyz".
        out->HashMeta = std::string(value.substr(first, last - first + 1));
      }
    }
    if (err) {
      // HashType stays set on failure, since callers read it even then; SRPPassword is still
      // empty.
      out->HashMeta.clear();
      return err;
    }
    out->SRPPassword = s.base64 ? WithoutLineBreaks(rest) : std::string(rest);
    return {};
  }
  out->HashType = "RAW";
  out->SRPPassword = std::string(value);
  return {};
}

namespace {

Error RequireSrpInputs(const std::string& uuid, std::string_view password) {
  if (uuid.empty() || password.empty()) return Errorf("uuid(%v) and password are required", uuid);
  return {};
}

// Salt (stored or fresh) and verifier. Errors as getSRPSaltAndVerifier.
Result<SaltAndVerifier> SaltAndVerifierWith(const std::string& uuid, std::string_view password,
                                            const std::string& storedSalt) {
  if (Error err = RequireSrpInputs(uuid, password)) return err;
  SaltAndVerifier out;
  out.salt = storedSalt;
  // A stored salt is reused so that the same UUID and password give the same verifier again. A
  // fresh one is 32 random bytes written as 64 hex digits; it goes back to the caller and is not
  // stored here.
  if (out.salt.empty()) {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return Errorf("rand.Read failed: %v", Error("random source failed"));
    out.salt = HexOf(raw, sizeof raw);
  }
  const auto& groups = srp::KnownGroups();
  auto client = srp::NewSRPClientWithSalt(&groups.at(srp::RFC5054Group2048), Multiplier(), uuid, password, out.salt);
  if (!client.ok()) {
    return Errorf("create SRP client with salt failed: %v, salt: %v, uuid: %v", client.error(), out.salt, uuid);
  }
  auto v = client->Verifier();
  if (!v.ok()) return Errorf("get verifier from srp client failed: %v", v.error());
  out.verifier = v->Hex();
  return out;
}

}  // namespace

Result<SaltAndVerifier> getSRPSaltAndVerifier(const std::string& uuid, std::string_view password) {
  if (Error err = RequireSrpInputs(uuid, password)) return err;
  auto stored = sqlite::GetInstance()->GetSrpSalt(uuid);
  if (!stored.ok()) return stored.error();
  return SaltAndVerifierWith(uuid, password, *stored);
}

Error PrepareUserPassword(User* user, PreparedImport* out) {
  *out = PreparedImport{};
  if (user->Password.empty()) {
    log.Warnf("user(%v)'s password is empty", user->Name);
    user->NTPassword.clear();  // no NT hash leaves the agent outside its envelope
    return {};
  }
  out->hasPassword = true;
  ParsedHash parsed;
  Error err = parseLDAPHashPassword(user->Password, &parsed);
  // Set before the error check, so a user whose value does not parse still carries its scheme.
  user->HashType = parsed.HashType;
  user->HashMeta = parsed.HashMeta;
  if (err) return Errorf("parse ldap hash password failed: %v", err);
  if (Error e = RequireSrpInputs(user->UUID, parsed.SRPPassword)) {
    return Errorf("get user(%s) SRP salt and verifier failed: %v", user->Name, e);
  }
  // The NT hash text must read as base64 once upper-cased.
  std::string upper = user->NTPassword;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only a check: the decoded bytes are dropped and the user's own text keeps its case. A hash of
  // 32 hex digits passes, as those are all base64 characters and 32 is a multiple of 4.
  if (auto decoded = base64::Decode(upper); !decoded.ok()) {
    return Errorf("base64 deocde ntPassword failed: %v", decoded.error());
  }
  out->srpPassword = std::move(parsed.SRPPassword);
  return {};
}

Error FinishUserPassword(User* user, const PreparedImport& p) {
  if (!p.hasPassword) return {};
  auto sv = SaltAndVerifierWith(user->UUID, p.srpPassword, p.storedSalt);
  if (!sv.ok()) return Errorf("get user(%s) SRP salt and verifier failed: %v", user->Name, sv.error());
  crypto::SecureString key;
  if (!p.storedAESKey.empty()) {
    auto decoded = crypto::Base64DecodeSecret(p.storedAESKey);
    if (decoded.ok()) {
      key = std::move(*decoded);
    } else {
      log.Warnf("base64 decode failed: %v", decoded.error());
    }
  }
  // Also reached when the stored key could not be decoded, which costs a warning and a new key but
  // not the user's import.
  if (key.empty()) {
    auto fresh = crypto::MakeAESKey();
    if (!fresh.ok()) return fresh.error();
    key = std::move(*fresh);
  }
  auto nt = crypto::MakeNTPassword(user->NTPassword, std::string_view(key.data(), key.size()));
  if (!nt.ok()) return nt.error();
  // Nothing above changes the user, so an error leaves its fields as they were. From here
  // NTPassword holds the encrypted value, and a second run on the same user would encrypt it
  // again.
  user->NTPassword = std::move(nt->encryptedNTPassword);
  user->AESKey = std::move(nt->encryptedUserAESKey);
  user->SRPSalt = std::move(sv->salt);
  user->SRPVerifier = std::move(sv->verifier);
  return {};
}

Error Ldap::GetUserPassword(User* user) const {
  PreparedImport p;
  if (Error err = PrepareUserPassword(user, &p)) return err;
  // A user without a password succeeds here with no store lookup. Below, an empty salt or key
  // makes FinishUserPassword create a fresh one.
  if (!p.hasPassword) return {};
  auto store = sqlite::GetInstance();
  auto salt = store->GetSrpSalt(user->UUID);
  if (!salt.ok()) return Errorf("get user(%s) SRP salt and verifier failed: %v", user->Name, salt.error());
  p.storedSalt = *salt;
  auto key = store->GetUserAESKey(user->UUID);
  if (!key.ok()) return key.error();
  p.storedAESKey = *key;
  return FinishUserPassword(user, p);
}

}  // namespace orvxia::ldap

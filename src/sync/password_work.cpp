#include "sync/password_work.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "crypto/ciphers.h"
#include "sync/log.h"
#include "sqlite/sqlite.h"
#include "srp/srp.h"

namespace orvxia::sync {
namespace {

const srp::BigInt& Multiplier() {
  static const srp::BigInt k = *srp::NumberFromString(srp::RFC5054Group2048Multiplier);
  return k;
}

std::string HexOf(const unsigned char* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  char* o = out.data();
  for (size_t i = 0; i < n; ++i) {
    *o++ = hex[p[i] >> 4];
    *o++ = hex[p[i] & 15];
  }
  return out;
}

}  // namespace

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

// How PackImportResults holds each text.
enum class Held : unsigned char { kText = 0, kHex = 1, kBase64 = 2 };

bool IsLowerHex(std::string_view t) {
  if (t.size() % 2 != 0) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int HexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

void PackOne(std::string_view text, std::string* out) {
  Held how = Held::kText;
  std::string bytes;
  if (!text.empty() && IsLowerHex(text)) {
    how = Held::kHex;
    bytes.resize(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
    }
  } else if (auto decoded = base64::Decode(text); !text.empty() && decoded.ok() && base64::Encode(*decoded) == text) {
    how = Held::kBase64;
    bytes = std::move(*decoded);
  }
  const std::string_view held = how == Held::kText ? text : std::string_view(bytes);
  const auto n = static_cast<uint32_t>(held.size());
  out->push_back(static_cast<char>(how));
  out->append(reinterpret_cast<const char*>(&n), sizeof n);
  out->append(held);
}

bool UnpackOne(std::string_view* packed, std::string* text) {
  uint32_t n = 0;
  if (packed->size() < 1 + sizeof n) return false;
  const auto how = static_cast<Held>((*packed)[0]);
  std::memcpy(&n, packed->data() + 1, sizeof n);
  packed->remove_prefix(1 + sizeof n);
  if (packed->size() < n) return false;
  const std::string_view held = packed->substr(0, n);
  packed->remove_prefix(n);
  switch (how) {
    case Held::kText:
      text->assign(held);
      return true;
    case Held::kHex:
      *text = HexOf(reinterpret_cast<const unsigned char*>(held.data()), held.size());
      return true;
    case Held::kBase64:
      *text = base64::Encode(held);
      return true;
  }
  return false;
}

}  // namespace

std::string PackImportResults(const User& u) {
  std::string out;
  out.reserve(4 * 5 + u.SRPSalt.size() / 2 + u.SRPVerifier.size() / 2 + u.AESKey.size() * 3 / 4 + u.NTPassword.size());
  for (const std::string* text : {&u.SRPSalt, &u.SRPVerifier, &u.AESKey, &u.NTPassword}) PackOne(*text, &out);
  return out;
}

bool UnpackImportResults(std::string_view packed, User* u) {
  std::string texts[4];
  for (std::string& t : texts) {
    if (!UnpackOne(&packed, &t)) return false;
  }
  if (!packed.empty()) return false;
  u->SRPSalt = std::move(texts[0]);
  u->SRPVerifier = std::move(texts[1]);
  u->AESKey = std::move(texts[2]);
  u->NTPassword = std::move(texts[3]);
  return true;
}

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
  user->HashType = parsed.HashType;
  user->HashMeta = parsed.HashMeta;
  if (err) return Errorf("parse ldap hash password failed: %v", err);
  if (Error e = RequireSrpInputs(user->UUID, parsed.SRPPassword)) {
    return Errorf("get user(%s) SRP salt and verifier failed: %v", user->Name, e);
  }
  // The NT hash text must read as base64 once upper-cased.
  std::string upper = user->NTPassword;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
  if (key.empty()) {
    auto fresh = crypto::MakeAESKey();
    if (!fresh.ok()) return fresh.error();
    key = std::move(*fresh);
  }
  auto nt = crypto::MakeNTPassword(user->NTPassword, std::string_view(key.data(), key.size()));
  if (!nt.ok()) return nt.error();
  user->NTPassword = std::move(nt->encryptedNTPassword);
  user->AESKey = std::move(nt->encryptedUserAESKey);
  user->SRPSalt = std::move(sv->salt);
  user->SRPVerifier = std::move(sv->verifier);
  return {};
}

Error GetUserPassword(User* user) {
  PreparedImport p;
  if (Error err = PrepareUserPassword(user, &p)) return err;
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

}  // namespace orvxia::sync

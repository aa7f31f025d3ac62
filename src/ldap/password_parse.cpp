#include "ldap/password_parse.h"

#include <cstdint>
#include <cstring>

#include "base/base64.h"

namespace orvxia::ldap {
namespace {

// Salted schemes carry "base64(digest | salt)": the salt is what follows the digest.
Error SaltAfterDigest(std::string_view rest, size_t digestLen, std::string* meta) {
  auto decoded = base64::Decode(rest);
  if (!decoded.ok()) return Errorf("invalid password format: %v", decoded.error());
  if (decoded->size() < digestLen) return Error("invalid password format");
  *meta = decoded->substr(digestLen);
  return {};
}

// The cloud hashes the cleartext and writes the digest as canonical base64,
// so the SRP password must be that text. A stored value can differ from it
// and still decode to the same bytes: LDIF tools wrap long values, and some
// encoders leave the unused low bits of the last character set. So a value
// that decodes is written again; one that does not is kept as it stands,
// without its line breaks.
std::string CanonicalBase64(std::string_view text) {
  if (auto decoded = base64::Decode(text); decoded.ok()) return base64::Encode(*decoded);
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
        out->HashMeta = std::string(value.substr(first, last - first + 1));
      }
    }
    if (err) {
      out->HashMeta.clear();
      return err;
    }
    out->SRPPassword = s.base64 ? CanonicalBase64(rest) : std::string(rest);
    return {};
  }
  out->HashType = "RAW";
  out->SRPPassword = std::string(value);
  return {};
}

}  // namespace orvxia::ldap

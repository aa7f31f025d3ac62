/*
 * Builds the text that a request's signature covers and signs data with an RSA key. GetSignString
 * splits the list in the sign-headers header into names and joins their values in list order:
 * names starting with a parenthesis go to the fieldValue callback, others are looked up as
 * headers. RsaSignWithSha256 is independent of that and returns the raw signature bytes, not
 * base64. Both ends must build the same bytes, so a change to order, spacing or name splitting
 * makes signatures fail to verify.
 */
#include "signature/signature.h"

#include <openssl/evp.h>

#include <cctype>

#include "base/base64.h"
#include "crypto/keys.h"
#include "crypto/openssl_util.h"

namespace orvxia::signature {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decodes one UTF-8 character at s[i]; returns its length (1 for a bad byte).
size_t NextChar(std::string_view s, size_t i, char32_t* c) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text counts as one bad byte, so the loop below never
  // reads past the end.
  if (i + len > s.size()) len = 1;
  // The mask keeps the lead byte's payload bits. For C3 A9 the length is 2, the mask 0x1F and the
  // start value 3; adding the low six bits of A9 gives 0xE9.
  char32_t v = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      *c = 0xFFFD;
      // Only the lead byte is consumed, so decoding resumes at the byte that broke the sequence.
      return 1;
    }
    v = (v << 6) | (cc & 0x3F);
  }
  *c = len == 1 && b >= 0x80 ? 0xFFFD : v;
  return len;
}

bool IsLetterOrNumber(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  // Letters and numbers beyond ASCII: everything printable that is not a
  // space, punctuation or symbol block is taken as a letter.
  if (c == 0xFFFD) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  // The exceptions are Latin-1 letters and number forms, such as 0xB5 (micro sign) and 0xBD (one
  // half).
  if (c == 0xA0 || (c >= 0xA1 && c <= 0xBF && c != 0xAA && c != 0xB2 && c != 0xB3 && c != 0xB5 && c != 0xB9 &&
                    c != 0xBA && c != 0xBC && c != 0xBD && c != 0xBE)) {
    return false;
  }
  // The multiplication and division signs sit among the Latin-1 letters.
  if (c == 0xD7 || c == 0xF7) return false;
  return true;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name) && !v.empty()) return v.front();
  }
  return "";
}

std::string Request::RequestURI() const { return rawQuery.empty() ? path : path + "?" + rawQuery; }

bool IsValid(char32_t c) { return c == '-' || IsLetterOrNumber(c); }

Result<std::string> GetSignFieldValueDefault(const std::string& field, Request& req) {
  if (field == "(body)") return req.body;  // kept in memory: reading it does not consume it
  if (field == "(host)") return req.host;
  if (field == "(path)") return req.RequestURI();
  if (field == "(method)") return req.method;
  return Errorf("Bad field %v", field);
}

Result<std::string> GetSignString(Request& req, const FieldValueFunc& fieldValue) {
  const std::string list = req.Header(SignHeadersHeader);
  // The separators stay when a part is empty: GET on /a without query or body gives "GET /a" and
  // two spaces.
  if (list.empty()) return req.method + " " + req.path + " " + req.rawQuery + " " + req.body;
  std::vector<std::string> names;
  std::string current;
  for (size_t i = 0; i < list.size();) {
    char32_t c = 0;
    const size_t len = NextChar(list, i, &c);
    // Any other character ends a name, so "Host, (path)" gives "Host" and "(path)", and "a_b"
    // gives "a" and "b".
    if (IsValid(c) || c == '(' || c == ')') {
      current.append(list, i, len);
    } else if (!current.empty()) {
      names.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    }
    i += len;
  }
  if (!current.empty()) names.push_back(std::move(current));
  if (names.empty()) return Errorf("No available field in %v: %v", SignHeadersHeader, list);
  std::string out;
  for (const std::string& name : names) {
    // Empty names are never stored, so front() is valid here.
    if (name.front() == '(') {
      auto v = fieldValue(name, req);
      if (!v.ok()) return v.error();
      out += *v;
    } else {
      // A header the request lacks adds an empty value, not an error; its space still follows.
      out += req.Header(name);
    }
    out += ' ';
  }
  out.pop_back();
  return out;
}

Result<std::string> RsaSignWithSha256(std::string_view privateKeyText, std::string_view data) {
  auto der = crypto::Base64DecodeSecret(privateKeyText);
  if (!der.ok()) return Wrap(der.error(), "private key decode error");
  auto key = crypto::ParsePKCS1PrivateKey(std::string_view(der->data(), der->size()));
  if (!key.ok()) return Wrap(key.error(), "ParsePKCS1PrivateKey err");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  // The first EVP_DigestSign call has no output buffer and only asks for the largest signature
  // size.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call sets len to the bytes written, which may be fewer than the size asked for.
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Wrap(crypto::OpenSSLError("sign"), "Error from signing:");
  return sig;
}

}  // namespace orvxia::signature

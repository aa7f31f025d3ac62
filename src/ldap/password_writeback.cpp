// Password write-back: a password changed on the cloud side is written into
// the user's entry as a crypt(3) hash and an NT hash, in one modify.
#include <ldap.h>

#include <cctype>

#include "ldap/ldap.h"
#include "ldap/log.h"
#include "ldap/name_maps.h"

namespace orvxia::ldap {
// Masks each value wherever it occurs in the error text, ignoring case. Values are taken in order,
// so one that contains another must come first, or its remainder stays in the text.
Error WithoutValues(const Error& err, std::initializer_list<std::string_view> values) {
  std::string text = err.text();
  for (std::string_view value : values) {
    // An empty value would match at every position without moving the search on, so the loop below
    // would never end.
    if (value.empty()) continue;
    // The search runs on lowercase copies, but the pieces are cut from the original text.
    // Lowercasing byte by byte keeps the length, so offsets agree.
    std::string lowerText = text;
    for (char& c : lowerText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lowerValue(value);
    for (char& c : lowerValue) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string out;
    size_t from = 0;
    for (size_t at = lowerText.find(lowerValue); at != std::string::npos; at = lowerText.find(lowerValue, from)) {
      out.append(text, from, at - from);
      out += "(masked)";
      from = at + value.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return Error(std::move(text));
}

Error Ldap::SetUserPassword(const std::string& uuid, std::string_view userNTPassword,
                            const std::string& userHashPasssword) const {
  // The connection comes before the lookup, so an unreachable directory is an error even for an
  // unknown uuid, which is otherwise only logged and returns success.
  auto session = Connect();
  if (!session.ok()) return Errorf("get connection failed: %v", session.error());
  const auto dn = DnGuidMaps().DnOf(uuid);
  if (!dn) {
    log.Warnf("set user password failed: uuid(%v) not exist", uuid);
    return {};
  }
  std::string crypt = "{CRYPT}" + userHashPasssword;
  static const char hex[] = "0123456789abcdef";
  std::string nt;
  nt.reserve(userNTPassword.size() * 2);
  // Unsigned bytes keep the index within 0 to 15: 0xA7 gives 10 and 7, so "a7".
  for (unsigned char c : userNTPassword) {
    nt += hex[c >> 4];
    nt += hex[c & 15];
  }
  char* cryptVals[] = {crypt.data(), nullptr};
  char* ntVals[] = {nt.data(), nullptr};
  // Replace drops every earlier value of the attribute. Both changes share one request, which the
  // server applies whole or not at all.
  LDAPMod modPassword{LDAP_MOD_REPLACE, const_cast<char*>("userPassword"), {cryptVals}};
  LDAPMod modNt{LDAP_MOD_REPLACE, const_cast<char*>("sambaNTPassword"), {ntVals}};
  LDAPMod* mods[] = {&modPassword, &modNt, nullptr};
  LDAP* ld = session->handle();
  int msgid = 0;
  int rc = ldap_modify_ext(ld, dn->c_str(), mods, nullptr, nullptr, &msgid);
  Error err;
  if (rc != LDAP_SUCCESS) {
    err = Errorf("failed to change password: %v",
                 WithoutValues(LdapError(ld, rc), {crypt, userHashPasssword, nt}));
  } else {
    LDAPMessage* res = nullptr;
    auto got = session->WaitResult(msgid, LDAP_MSG_ALL, &res);
    int code = LDAP_OTHER;
    if (!got.ok()) {
      // After a timeout the outcome is unknown: the server may still have applied the change.
      err = Errorf("failed to change password: %w", got.error());
    } else if ((rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1)) != LDAP_SUCCESS ||
               code != LDAP_SUCCESS) {
      // rc is a local parsing failure, code the server's answer; parsing has already freed res.
      err = Errorf("failed to change password: %v",
                   WithoutValues(LdapError(ld, rc != LDAP_SUCCESS ? rc : code), {crypt, userHashPasssword, nt}));
    }
  }
  // The hashes are secrets: wipe our copies.
  std::fill(crypt.begin(), crypt.end(), '\0');
  // Wiped only now, because the request and the masking read these strings.
  std::fill(nt.begin(), nt.end(), '\0');
  return err;
}

}  // namespace orvxia::ldap

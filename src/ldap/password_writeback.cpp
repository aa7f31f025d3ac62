// Password write-back: a password changed on the cloud side is written into
// the user's entry as a crypt(3) hash and an NT hash, in one modify.
#include <ldap.h>

#include "ldap/ldap.h"
#include "ldap/log.h"
#include "ldap/name_maps.h"

namespace orvxia::ldap {

Error Ldap::SetUserPassword(const std::string& uuid, std::string_view userNTPassword,
                            const std::string& userHashPasssword) const {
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
  for (unsigned char c : userNTPassword) {
    nt += hex[c >> 4];
    nt += hex[c & 15];
  }
  char* cryptVals[] = {crypt.data(), nullptr};
  char* ntVals[] = {nt.data(), nullptr};
  LDAPMod modPassword{LDAP_MOD_REPLACE, const_cast<char*>("userPassword"), {cryptVals}};
  LDAPMod modNt{LDAP_MOD_REPLACE, const_cast<char*>("sambaNTPassword"), {ntVals}};
  LDAPMod* mods[] = {&modPassword, &modNt, nullptr};
  const int rc = ldap_modify_ext_s(session->handle(), dn->c_str(), mods, nullptr, nullptr);
  Error err;
  if (rc != LDAP_SUCCESS) err = Errorf("failed to change password: %v", LdapError(session->handle(), rc));
  // The hashes are secrets: wipe our copies.
  std::fill(crypt.begin(), crypt.end(), '\0');
  std::fill(nt.begin(), nt.end(), '\0');
  return err;
}

}  // namespace orvxia::ldap

// The directory settings file `config` in the data folder: which server,
// which subtree and which bind identity the agent reads. Written by the
// local "set_ldap_info" action after a test bind, deleted by
// "reset_ldap_info", read by the sync thread and the registration.
// The file holds the bind password; it is mode 0600 and never logged.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvxia::ldap {

struct RemoteConfig {
  std::string Host;
  std::string BaseDN;
  std::string BindDN;
  std::string Password;
  std::string Port;  // decimal text
  // "none", "ldaps" or "starttls"; empty (a file without the member, as
  // every file written before TLS existed) means "none".
  std::string Tls{};
  std::string CaFile{};  // PEM file of the CA certificates; empty: trust store
};

struct Config {
  RemoteConfig Remote;
  int64_t SyncPeriod = 0;  // seconds; written as 90
  bool IsLoaded = false;   // written as false, never consulted
};

// Serialises a Config the way the file holds it (four-space indent, fixed
// key order, <, > and & as \u escapes, no trailing newline). "tls" and
// "cafile" follow "port" only for an "ldaps" or "starttls" link, so plain
// settings are written byte for byte as before TLS existed.
std::string MarshalConfig(const Config& cfg);
// Decodes the file's JSON: keys match without regard to case, unknown keys
// are ignored, a member of the wrong JSON type fails. `out` receives what
// was decoded, also on failure.
Error UnmarshalConfig(std::string_view text, Config* out);

Error CreateConfig(const std::string& host, const std::string& basedn, const std::string& binddn,
                   const std::string& password, const std::string& port, const std::string& tls = "",
                   const std::string& cafile = "");
Error LoadConfig(Config* out);
Error RemoveConfig();

}  // namespace orvxia::ldap

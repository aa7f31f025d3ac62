// A seeded slapd on 127.0.0.1 for integration tests, benchmarks' helpers and
// end-to-end tests: starts the fixture tool in a temporary folder and stops
// it when the object goes away.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvxia::testing {

struct SlapdOptions {
  int users = 0;   // extra generated users
  int groups = 0;  // extra generated groups
  bool loop = false;
  // StartTLS on the plain port and an ldaps:// listener, with a throw-away
  // CA (caFile()) and a server certificate for `tlsNames` (comma-separated
  // DNS names and IP addresses; empty: localhost and 127.0.0.1).
  bool tls = false;
  std::string tlsNames{};
  std::string tlsCommonName{};  // the certificate's common name; empty: its first name
  // Offers content synchronization (the syncprov overlay).
  bool syncprov = false;
};

class Slapd {
 public:
  explicit Slapd(SlapdOptions options = {});
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string host() const { return info_.value("host", ""); }
  std::string port() const { return std::to_string(info_.value("port", 0)); }
  std::string base() const { return info_.value("base", ""); }
  std::string adminDn() const { return info_.value("admin_dn", ""); }
  std::string adminPassword() const { return info_.value("admin_password", ""); }
  std::string readerDn() const { return info_.value("readonly_dn", ""); }
  std::string readerPassword() const { return info_.value("readonly_password", ""); }
  std::string uri() const { return info_.value("uri", ""); }
  // With SlapdOptions::tls: the LDAPS port and the CA file that signed the
  // server certificate.
  std::string ldapsPort() const { return std::to_string(info_.value("ldaps_port", 0)); }
  std::string caFile() const { return info_.value("ca_file", ""); }
  const std::string& dir() const { return dir_; }
  // The seed description: users (uid, dn, entryUUID, cleartext, scheme,
  // userPassword, sambaNTPassword, memberOf, builtin, ...) and groups.
  const nlohmann::json& seed() const { return seed_; }
  const nlohmann::json* User(const std::string& uid) const;
  const nlohmann::json* Group(const std::string& cn) const;

  // The slapd process (changes with Restart).
  int pid() const { return info_.value("pid", 0); }
  // Takes the server down (SIGTERM, then SIGKILL) and brings it back on the
  // same port with the same data; each returns whether it worked.
  bool Stop();
  bool Restart();

  // Runs a command line with the fixture's admin credentials exported as
  // LDAP_URI/ADMIN_DN/ADMIN_PW; returns its standard output.
  std::string Run(const std::string& cmd, int* status = nullptr) const;

 private:
  bool start(const std::string& cmd);  // runs the fixture's start and takes its answer

  bool ok_ = false;
  std::string error_;
  std::string dir_;
  nlohmann::json info_;
  nlohmann::json seed_;
};

// The fixture tool's path.
std::string SlapdFixtureScript();

}  // namespace orvxia::testing

// Connects to the directory once, as the agent's test bind does, and prints
// "ok" or the error. libldap reads the host's LDAP client settings
// (ldap.conf, LDAPCONF, the ldaprc files, LDAPTLS_* variables) once, at its
// first use in a process: run as a child with a given environment, working
// folder and HOME, this shows what those settings do to the agent's link.
//
//   ldap_tls_probe HOST PORT TLS CAFILE BINDDN PASSWORD
#include <cstdio>

#include "ldap/ldap.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT TLS CAFILE BINDDN PASSWORD\n", argv[0]);
    return 2;
  }
  const orvxia::Error err = orvxia::ldap::TryConnect(argv[1], "", argv[5], argv[6], argv[2], argv[3], argv[4]);
  std::printf("%s\n", err ? err.text().c_str() : "ok");
  return 0;
}

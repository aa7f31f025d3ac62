// Helpers shared by the benchmarks that read a slapd.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/slapd.h"

namespace orvxia::bench {

// The directory size of a benchmark: 18000 users and 1800 groups (with the
// seed's own entries 19817 objects, under the cloud's limit of 20000, so a
// first cycle does all its work) unless "--users N" / "--groups N" say
// otherwise.
inline testing::SlapdOptions DirectorySize(int argc, char** argv) {
  testing::SlapdOptions o{.users = 18000, .groups = 1800};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--users") o.users = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--groups") o.groups = std::atoi(argv[i + 1]);
  }
  return o;
}

// The process's peak resident set, in KiB.
inline long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// CPU seconds (user and system) a process has used so far.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// ldapsearch of what a snapshot reads (OUs, users, groups; all user and
// operational attributes; pages of 1000), as the read-only identity.
inline std::string LdapsearchCommand(const testing::Slapd& s) {
  const std::string base = "ldapsearch -x -LLL -E pr=1000/noprompt -H " + s.uri() + " -D '" + s.readerDn() +
                           "' -w '" + s.readerPassword() + "' -b '" + s.base() + "' ";
  return base + "'(objectClass=organizationalUnit)' dn > /dev/null && " + base +
         "'(&(objectClass=posixAccount))' '*' '+' > /dev/null && " + base +
         "'(&(objectClass=posixGroup))' '*' '+' > /dev/null";
}

}  // namespace orvxia::bench

// Host paths of the agent. Every absolute host path comes from here.
//
// Production values: the data folder /opt/Orvella/VexaIdentityLdapSync, the
// DMI file /sys/class/dmi/id/product_uuid, and the program folders /bin/,
// /usr/bin/, /usr/local/bin/. When the environment variable ORVXIA_ROOT is
// set (tests and the local demo), all of them lie under that root instead.
// The root is read once, on first use.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvxia::utils {

// The sandbox root ("" in production), without a trailing slash.
const std::string& HostRoot();

// The data folder, or the cleaned path of `name` inside it ("*.key" works).
std::string GetDataFolder(std::string_view name = {});

// The DMI product UUID file.
std::string GetDmiProductUuidPath();

// "/bin/<name>", "/usr/bin/<name>", "/usr/local/bin/<name>" (under the root).
std::array<std::string, 3> GetPotentialBinPaths(std::string_view name);

// Lexical clean-up of a slash-separated path: "." and ".." elements and
// duplicate separators are resolved, as for a rooted or relative path.
std::string CleanPath(std::string_view path);

// Joins and cleans.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace orvxia::utils

/*
 * Builds host paths below a root taken once from the environment, and cleans them as text without
 * looking at the disk. Links are therefore not resolved: ".." simply removes the element written
 * before it.
 */
#include "utils/paths.h"

#include <cstdlib>
#include <vector>

namespace orvxia::utils {

const std::string& HostRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("ORVXIA_ROOT");
    std::string r = env ? env : "";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // The loop above keeps a lone "/". It is cleared here so that the root followed by "/opt" does
    // not start with two slashes.
    if (r == "/") r.clear();
    return r;
  }();
  return root;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "a/../../b" the first ".." removes "a" and the second has nothing left to remove, so it
      // is kept and the result is "../b". In "/a/../../b" it is dropped, since nothing lies above
      // the root, which gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // An absolute b still lands below a: "/x" and "/y" give "/x/y".
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string GetDataFolder(std::string_view name) {
  const std::string folder = HostRoot() + "/opt/Orvella/VexaIdentityLdapSync";
  return name.empty() ? folder : JoinPath(folder, name);
}

std::string GetDmiProductUuidPath() { return HostRoot() + "/sys/class/dmi/id/product_uuid"; }

std::array<std::string, 3> GetPotentialBinPaths(std::string_view name) {
  const std::string& r = HostRoot();
  return {r + "/bin/" + std::string(name), r + "/usr/bin/" + std::string(name),
          r + "/usr/local/bin/" + std::string(name)};
}

}  // namespace orvxia::utils

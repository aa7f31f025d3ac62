#include "base/cpus.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

namespace orvxia {
namespace cpus {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A positive decimal number of digits only.
std::optional<uint64_t> Positive(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<unsigned> QuotaOverPeriod(std::string_view quota, std::string_view period) {
  const auto q = Positive(quota);
  const auto p = Positive(period);
  if (!q || !p) return std::nullopt;
  const uint64_t n = (*q + *p - 1) / *p;  // a quota of 1.5 CPUs keeps two busy in turn
  return static_cast<unsigned>(std::min<uint64_t>(n, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[256];
  while (text.size() < 4096 && in.read(buf, sizeof buf).gcount() > 0) text.append(buf, in.gcount());
  if (in.bad()) return std::nullopt;
  return text;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<unsigned> Smaller(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The smallest limit `limitOf` finds in the folder of `path` under `mount`
// and in each of its ancestors up to the mount itself.
template <class LimitOf>
std::optional<unsigned> WalkUp(const std::string& mount, std::string_view path, LimitOf limitOf) {
  std::optional<unsigned> found;
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  for (int depth = 0; depth < 64; ++depth) {  // a cgroup path is never deeper
    found = Smaller(found, limitOf(mount + p));
    if (p.empty()) break;
    const size_t slash = p.rfind('/');
    p.resize(slash == std::string::npos ? 0 : slash);
  }
  return found;
}

bool HasController(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<unsigned> FromCpuMax(std::string_view text) {
  text = Trim(text);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return QuotaOverPeriod(text.substr(0, space), text.substr(space + 1));  // "max" is no number: unlimited
}

std::optional<unsigned> FromCfsQuota(std::string_view quota, std::string_view period) {
  return QuotaOverPeriod(quota, period);  // -1 is no positive number: unlimited
}

std::optional<unsigned> CgroupLimit(std::string_view procCgroup, const std::string& root) {
  const std::string base = root + "/sys/fs/cgroup";
  std::optional<unsigned> limit;
  while (!procCgroup.empty()) {
    const size_t nl = procCgroup.find('\n');
    const std::string_view line = procCgroup.substr(0, nl);
    procCgroup.remove_prefix(nl == std::string_view::npos ? procCgroup.size() : nl + 1);
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = Trim(line.substr(c2 + 1));
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      // cgroup v2: mounted at the base itself (or at "unified" beside v1 ones).
      for (const std::string& mount : {base, base + "/unified"}) {
        if (!IsDirectory(mount)) continue;
        limit = Smaller(limit, WalkUp(mount, path, [](const std::string& dir) -> std::optional<unsigned> {
                          const auto text = ReadSmallFile(dir + "/cpu.max");
                          return text ? FromCpuMax(*text) : std::nullopt;
                        }));
      }
    } else if (HasController(controllers, "cpu")) {
      // cgroup v1: the cpu hierarchy is mounted under its controller list, and
      // distributions add a "cpu" link when that list is longer.
      for (const std::string& mount : {base + "/" + std::string(controllers), base + "/cpu"}) {
        if (!IsDirectory(mount)) continue;
        limit = Smaller(limit, WalkUp(mount, path, [](const std::string& dir) -> std::optional<unsigned> {
                          const auto quota = ReadSmallFile(dir + "/cpu.cfs_quota_us");
                          const auto period = ReadSmallFile(dir + "/cpu.cfs_period_us");
                          return quota && period ? FromCfsQuota(*quota, *period) : std::nullopt;
                        }));
        break;  // both name the same hierarchy
      }
    }
  }
  return limit;
}

std::optional<unsigned> AffinityCpus() {
  // The set must be as large as the kernel's; grow it until it is.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) return std::nullopt;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return n > 0 ? std::optional<unsigned>(static_cast<unsigned>(n)) : std::nullopt;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

unsigned Combine(std::optional<unsigned> affinity, std::optional<unsigned> quota, unsigned fallback) {
  const std::optional<unsigned> n = Smaller(affinity, quota);
  return std::max(1u, n ? *n : fallback);
}

}  // namespace cpus

unsigned UsableCpus() {
  static const unsigned n = [] {
    std::ifstream in("/proc/self/cgroup", std::ios::binary);
    const std::string cgroups((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cpus::Combine(cpus::AffinityCpus(), cpus::CgroupLimit(cgroups, ""), std::thread::hardware_concurrency());
  }();
  return n;
}

}  // namespace orvxia

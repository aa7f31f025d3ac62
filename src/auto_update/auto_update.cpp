/*
 * Turns a device upgrade order into a running package install. ParseDeviceUpgrade reads the order
 * from JSON, and Update drives the rest: compare build numbers, get the package, check its name,
 * start dpkg. getFile prefers a file already in the installers folder whose MD5 matches the order
 * and otherwise downloads one, hashing it before handing out its path. The download limits are the
 * state shared between threads; each transfer works on its own copy. Success from Update means
 * that dpkg was started or that the build already matches, not that an install finished.
 */
#include "auto_update/auto_update.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/guard.h"
#include "base/version.h"
#include "logger/logger.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/service_abort.h"

extern char** environ;

namespace orvxia::auto_update {
namespace {

logger::Logger& log = logger::New("lib_auto_update");

std::mutex limitsLock;
DownloadLimits limits;  // guarded by limitsLock

// Hands out a copy, so the lock is not held during a transfer and one download sees a single
// consistent set of limits.
DownloadLimits Limits() {
  std::lock_guard<std::mutex> l(limitsLock);
  return limits;
}

// Where the body goes, and how much of it may come.
struct Sink {
  // Borrowed: downloadFile opens and closes it.
  int fd = -1;
  int64_t written = 0;
  int64_t maxBytes = 0;
  // Tells a refused size from a failed write; curl sees the same short return for both.
  bool tooLarge = false;
};

// Ends a transfer once the service stops (or the cloud channel is reset).
int AbortOnStop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes curl abort the transfer.
  return utils::IsProcessStopping() || utils::IsServiceAborted() ? 1 : 0;
}

// Curl calls this with the OpenSSL context before the handshake; it adds OpenSSL's default
// certificate locations to that context.
CURLcode UseSystemTrustStore(CURL*, void* sslctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslctx));
  return CURLE_OK;
}

// Curl takes any return other than size * n as a failure. A chunk that would pass the limit is
// refused whole: with maxBytes 100 and 90 written, 10 more bytes are accepted, while 20 more give
// 110 and nothing of them is written.
size_t WriteToFd(char* data, size_t size, size_t n, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const int fd = sink.fd;
  size_t left = size * n;
  if (sink.written + static_cast<int64_t>(left) > sink.maxBytes) {
    sink.tooLarge = true;
    return 0;  // makes curl fail with a write error
  }
  sink.written += static_cast<int64_t>(left);
  const char* p = data;
  while (left > 0) {
    // write may take only part of the chunk, so the loop goes on from where it stopped.
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;  // makes curl fail with a write error
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return size * n;
}

// Text that does not parse as an integer counts as build 0.
int64_t BuildNumberOf(const std::string& text) {
  int64_t n = 0;
  return ParseInt64(text, &n) ? n : 0;
}

}  // namespace

// A JSON null gives an order with its fields unset; any other non-object is an error. Members not
// in the table below are ignored.
Result<DeviceUpgrade> ParseDeviceUpgrade(std::string_view payload) {
  auto parsed = ParseJson(payload);
  if (!parsed.ok()) return parsed.error();
  DeviceUpgrade m;
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) {
    return Errorf("json: cannot unmarshal %v into Go value of type protocol.DeviceUpgrade", parsed->type_name());
  }
  const std::pair<const char*, std::string*> fields[] = {{"major", &m.Major},      {"minor", &m.Minor},
                                                         {"hotfix", &m.Hotfix},    {"build_number", &m.BuildNumber},
                                                         {"url", &m.Url},          {"checksum", &m.Checksum}};
  for (const auto& [key, out] : fields) {
    const Json* v = FindMemberFold(*parsed, key);
    // An absent or null member leaves its field as it was; a number or other non-string is
    // refused, so a build number must come quoted.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Errorf("json: cannot unmarshal %v into field %v of type string", v->type_name(), key);
    *out = v->get<std::string>();
  }
  return m;
}

// Reads the file in blocks, so a large package is never held in memory whole. The result is hex
// text, which getFile compares with the ordered checksum character by character.
Result<std::string> getMd5(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::ErrnoError("open", path, errno);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[65536];
  Error err;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = utils::ErrnoError("read", path, errno);
      // Leaves the loop instead of returning, so that the descriptor and the digest context are
      // released below.
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (err) return err;
  return Sprintf("%x", std::string(reinterpret_cast<char*>(digest), len));
}

std::string getInstallName(const std::string& folder) {
  unsigned char u[16];
  if (RAND_bytes(u, sizeof u) != 1) log.Fatalf("generate uuid failed");
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char first8[9];
  // Only the first four random bytes reach the name: 0a 1b 2c 3d gives installer-0a1b2c3d.deb. The
  // buffer holds eight digits and the closing NUL.
  std::snprintf(first8, sizeof first8, "%02x%02x%02x%02x", u[0], u[1], u[2], u[3]);
  return utils::JoinPath(folder, std::string("installer-") + first8 + ".deb");
}

// Affects downloads that read the limits afterwards; one already under way keeps its copy.
void SetDownloadLimitsForTest(const DownloadLimits& l) {
  std::lock_guard<std::mutex> lock(limitsLock);
  limits = l;
}

// Writes the body straight to filepath, replacing what was there. On a failed transfer the file is
// left in place, holding what had arrived.
Error downloadFile(const std::string& filepath, const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error("curl init failed");
  const int fd = ::open(filepath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    curl_easy_cleanup(curl);
    return utils::ErrnoError("open", filepath, errno);
  }
  ::fchmod(fd, 0600);  // a file that was already there keeps no wider mode
  const DownloadLimits lim = Limits();
  Sink out{fd, 0, lim.maxBytes, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The option takes milliseconds, so a limit of 30 seconds becomes 30000.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect.count() * 1000));
  // There is no limit on the total time: a transfer ends when it stays below this speed for the
  // time set next, so a slow but steady download can finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(lim.lowSpeedBytesPerSecond));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.lowSpeedTime.count()));
  // Lets curl refuse by the announced size; WriteToFd counts the bytes that really come, which
  // also covers a server that announces none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lim.maxBytes));
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortOnStop);
  // Without this curl never calls the progress callback, and a stopping service would not end the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseSystemTrustStore);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFd);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  ::close(fd);
  // Checked before the general error, so that both ways of hitting the limit give the same
  // message.
  if (out.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return Errorf("Get %q: the package is larger than %v bytes", url, lim.maxBytes);
  }
  if (rc != CURLE_OK) {
    return Errorf("Get %q: %v", url, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  return {};
}

Result<std::string> getFile(const DeviceUpgrade& message, std::string* downloaded) {
  const std::string folder = utils::GetDataFolder("installers");
  (void)utils::Mkdir(folder, 0700);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return utils::ErrnoError("open", folder, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the choice among several matching files
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = utils::JoinPath(folder, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto md5 = getMd5(path);
    // Content decides, not the name. A file that cannot be hashed is passed over, and at worst the
    // package is downloaded.
    if (md5.ok() && *md5 == message.Checksum) {
      log.Infof("md5 of '%v' match, use it", path);
      return path;
    }
  }
  const std::string path = getInstallName(folder);
  // Set before the download starts, so the caller learns the path even when the download or its
  // checksum fails.
  if (downloaded) *downloaded = path;
  log.Infof("No md5-matched file exists, download from '%v' to '%v'", message.Url, path);
  if (Error err = downloadFile(path, message.Url)) return err;
  auto md5 = getMd5(path);
  if (!md5.ok()) return md5.error();
  if (*md5 != message.Checksum) {
    return Errorf("file checksum not match for '%v': '%v' != '%v'", path, *md5, message.Checksum);
  }
  return path;
}

Error checkPackage(const std::string& path) {
  // Reported only when no candidate path is executable.
  Error last = Error("no dpkg-deb found");
  for (const std::string& dpkgDeb : utils::GetPotentialBinPaths("dpkg-deb")) {
    if (::access(dpkgDeb.c_str(), X_OK) != 0) continue;
    // The first executable dpkg-deb decides: its failure is returned and no further candidate is
    // tried.
    auto lines = utils::RunProgram({dpkgDeb, "--info", path});
    if (!lines.ok()) return Errorf("dpkg-deb cannot read '%v': %v", path, lines.error());
    // The control file comes indented by one space: " Package: <name>".
    for (const std::string& line : *lines) {
      // For " Package: foo", start is 1, the eight characters from there match, and the rest "
      // foo" is trimmed to "foo".
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, 8, "Package:") != 0) continue;
      std::string name = line.substr(start + 8);
      name.erase(0, name.find_first_not_of(" \t"));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) name.pop_back();
      if (name != kPackageName) return Errorf("package '%v' is '%v', not '%v'", path, name, kPackageName);
      return {};
    }
    return Errorf("package '%v' is '%v', not '%v'", path, "", kPackageName);
  }
  return Errorf("dpkg-deb cannot read '%v': %v", path, last);
}

Error RunInstaller(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    // Gives the installer its own standard streams, so it neither reads the service's input nor
    // writes to its output.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  utils::CloseInheritedDescriptors(&actions);
  // The installer must not inherit the stop signals blocked for the service.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The empty mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  Error last;
  bool started = false;
  for (const std::string& dpkg : utils::GetPotentialBinPaths("dpkg")) {
    const char* argv[] = {dpkg.c_str(), "-i", path.c_str(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno. On failure the next
    // candidate path is tried.
    const int rc = ::posix_spawn(&pid, dpkg.c_str(), &actions, &attr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
      last = Errorf("fork/exec %v: %v", dpkg, Error(std::strerror(rc)));
      continue;
    }
    // Never waited for by the caller; collected here so no zombie stays.
    auto reaper = StartThread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    if (reaper.ok()) {
      reaper->detach();
    } else {
      // The install still counts as started; only the collecting of its exit status is lost.
      log.Warnf("installer %v is not waited for: %v", pid, reaper.error());
    }
    started = true;
    break;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return started ? Error() : last;
}

Error Update(const DeviceUpgrade& message) {
  const std::string version = kAgentVersion;
  const size_t dash = version.find('-');
  // Builds are compared only when the version has exactly one dash: "1.4.0-215" gives 215, while
  // "1.4.0-215-x" skips the comparison and goes on to the install.
  if (dash != std::string::npos && version.find('-', dash + 1) == std::string::npos) {
    const int64_t ours = BuildNumberOf(version.substr(dash + 1));
    const int64_t ordered = BuildNumberOf(message.BuildNumber);
    // Only an equal number stops here; a lower one is installed like a higher one.
    if (ours == ordered) {
      log.Infof("deviceUpgrade version is the same as current version %v", message.BuildNumber);
      return {};
    }
    log.Infof("deviceUpgrade from '%v' to '%v'", ours, ordered);
  }
  auto path = getFile(message);
  if (!path.ok()) {
    log.Errorf("getFile failed, %v", path.error());
    return path.error();
  }
  // Comes after the checksum match in getFile and before dpkg runs, so a package of another name
  // is never installed.
  if (Error err = checkPackage(*path)) {
    log.Errorf("checkPackage failed, %v", err);
    return err;
  }
  log.Infof("RunInstaller '%v'", *path);
  if (Error err = RunInstaller(*path)) {
    log.Errorf("RunInstaller failed for '%v'", *path);
    return err;
  }
  return {};
}

}  // namespace orvxia::auto_update

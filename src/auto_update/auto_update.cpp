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
#include <cstdio>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/guard.h"
#include "base/version.h"
#include "logger/logger.h"
#include "utils/files.h"
#include "utils/paths.h"

extern char** environ;

namespace orvxia::auto_update {
namespace {

logger::Logger& log = logger::New("lib_auto_update");

CURLcode UseSystemTrustStore(CURL*, void* sslctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslctx));
  return CURLE_OK;
}

size_t WriteToFd(char* data, size_t size, size_t n, void* user) {
  const int fd = *static_cast<int*>(user);
  size_t left = size * n;
  const char* p = data;
  while (left > 0) {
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

int64_t BuildNumberOf(const std::string& text) {
  int64_t n = 0;
  return ParseInt64(text, &n) ? n : 0;
}

}  // namespace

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
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Errorf("json: cannot unmarshal %v into field %v of type string", v->type_name(), key);
    *out = v->get<std::string>();
  }
  return m;
}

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
  std::snprintf(first8, sizeof first8, "%02x%02x%02x%02x", u[0], u[1], u[2], u[3]);
  return utils::JoinPath(folder, std::string("installer-") + first8 + ".deb");
}

Error downloadFile(const std::string& filepath, const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error("curl init failed");
  const int fd = ::open(filepath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    curl_easy_cleanup(curl);
    return utils::ErrnoError("open", filepath, errno);
  }
  int out = fd;
  char errbuf[CURL_ERROR_SIZE] = {0};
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
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  ::close(fd);
  if (rc != CURLE_OK) {
    return Errorf("Get %q: %v", url, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  return {};
}

Result<std::string> getFile(const DeviceUpgrade& message, std::string* downloaded) {
  const std::string folder = utils::GetDataFolder("installers");
  (void)utils::Mkdir(folder, 0755);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return utils::ErrnoError("open", folder, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = utils::JoinPath(folder, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto md5 = getMd5(path);
    if (md5.ok() && *md5 == message.Checksum) {
      log.Infof("md5 of '%v' match, use it", path);
      return path;
    }
  }
  const std::string path = getInstallName(folder);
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

Error RunInstaller(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The installer must not inherit the stop signals blocked for the service.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  Error last;
  bool started = false;
  for (const std::string& dpkg : utils::GetPotentialBinPaths("dpkg")) {
    const char* argv[] = {dpkg.c_str(), "-i", path.c_str(), nullptr};
    pid_t pid = -1;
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
  if (dash != std::string::npos && version.find('-', dash + 1) == std::string::npos) {
    const int64_t ours = BuildNumberOf(version.substr(dash + 1));
    const int64_t ordered = BuildNumberOf(message.BuildNumber);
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
  log.Infof("RunInstaller '%v'", *path);
  if (Error err = RunInstaller(*path)) {
    log.Errorf("RunInstaller failed for '%v'", *path);
    return err;
  }
  return {};
}

}  // namespace orvxia::auto_update

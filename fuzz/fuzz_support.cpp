/*
 * Gives a fuzz target a throwaway root directory and splits its input into fields. InitSandbox
 * creates the root and exports it as ORVXIA_ROOT before it asks for the data folder, then keeps
 * that path for key copying and DataFolder. It must therefore run before either is used. An exit
 * handler deletes the root.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/paths.h"

namespace orvxia::fuzz {
namespace {

std::string g_root;
std::string g_data;

void RemoveRoot() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

void CopyKey(const char* name) {
  const std::string from = std::string(ORVXIA_FUZZ_KEYS_DIR) + "/" + name;
  const std::string to = g_data + "/" + name;
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz: cannot read %s\n", from.c_str());
    std::abort();
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << text.str();
  if (!out) std::abort();
  ::chmod(to.c_str(), 0600);
}

}  // namespace

void InitSandbox(bool tenantKeys) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvxia-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  g_root = pattern;
  std::atexit(RemoveRoot);
  ::setenv("ORVXIA_ROOT", g_root.c_str(), 1);
  g_data = utils::GetDataFolder();
  std::filesystem::create_directories(g_data);
  if (tenantKeys) PutTestKeys();
  // Text still buffered must go out before descriptor 1 is pointed at /dev/null.
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

void PutTestKeys() {
  for (const char* name : {"ws.key", "rsa.key", "rsa_pub.key"}) CopyKey(name);
}

const std::string& DataFolder() { return g_data; }

// Cuts at NUL bytes; the last field keeps the remainder, NULs included. With maxFields 2, a NUL b
// NUL c gives "a" and then b NUL c. Empty text gives one empty field. The views point into the
// caller's bytes.
std::vector<std::string_view> SplitFields(std::string_view text, size_t maxFields) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < maxFields) {
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  fields.push_back(text);
  return fields;
}

}  // namespace orvxia::fuzz

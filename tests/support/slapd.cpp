/*
 * Drives the slapd fixture script through shell commands and keeps its JSON answers. The
 * constructor starts the server in a fresh folder, takes the connection details from the output
 * and then loads the seed; ok_ turns true only after both are parsed. Restart shares start(), so
 * it replaces the details and keeps the seed.
 */
#include "support/slapd.h"

#include "support/sandbox.h"

namespace orvxia::testing {

std::string SlapdFixtureScript() { return std::string(ORVXIA_SOURCE_DIR) + "/tests/fixtures/slapd/slapd_fixture.py"; }

namespace {
std::string FixtureCommand(const std::string& action, const std::string& dir) {
  return "/usr/bin/python3 -B " + SlapdFixtureScript() + " " + action + " --dir " + dir;
}
}  // namespace

Slapd::Slapd(SlapdOptions o) {
  dir_ = MakeTempDir("orvxia-slapd");
  std::string cmd = FixtureCommand("start", dir_);
  if (o.users) cmd += " --users " + std::to_string(o.users);
  if (o.groups) cmd += " --groups " + std::to_string(o.groups);
  if (o.loop) cmd += " --loop";
  if (o.tls) cmd += " --tls";
  if (o.syncprov) cmd += " --syncprov";
  if (!o.tlsNames.empty()) cmd += " --tls-names '" + o.tlsNames + "'";
  if (!o.tlsCommonName.empty()) cmd += " --tls-cn '" + o.tlsCommonName + "'";
  if (!start(cmd)) return;
  try {
    seed_ = nlohmann::json::parse(ReadAll(dir_ + "/seed.json"));
    ok_ = true;
  } catch (const std::exception& e) {
    error_ = std::string("bad seed file: ") + e.what();
  }
}

bool Slapd::start(const std::string& cmd) {
  int status = 0;
  const std::string out = Capture(cmd + " 2>&1", &status);
  if (status != 0) {
    error_ = "slapd fixture failed: " + out;
    return false;
  }
  try {
    // Standard error is merged into the output, so parsing starts at the first brace. Without one,
    // substr throws out_of_range and the catch below reports the whole output.
    info_ = nlohmann::json::parse(out.substr(out.find('{')));
    return true;
  } catch (const std::exception& e) {
    error_ = std::string("bad fixture output: ") + e.what() + ": " + out;
    return false;
  }
}

Slapd::~Slapd() {
  Capture(FixtureCommand("stop", dir_) + " 2>&1", nullptr);
  RemoveTree(dir_);
}

bool Slapd::Stop() {
  int status = 0;
  const std::string out = Capture(FixtureCommand("stop", dir_) + " 2>&1", &status);
  if (status != 0) error_ = "slapd fixture stop failed: " + out;
  return status == 0;
}

// The port is read from info_ before start() replaces it.
bool Slapd::Restart() { return start(FixtureCommand("start", dir_) + " --reuse --port " + port()); }

// The pointer leads into seed_ and must not outlive this object; an unknown uid gives null.
const nlohmann::json* Slapd::User(const std::string& uid) const {
  for (const auto& u : seed_["users"]) {
    if (u["uid"] == uid) return &u;
  }
  return nullptr;
}

const nlohmann::json* Slapd::Group(const std::string& cn) const {
  for (const auto& g : seed_["groups"]) {
    if (g["cn"] == cn) return &g;
  }
  return nullptr;
}

std::string Slapd::Run(const std::string& cmd, int* status) const {
  // Exported variables reach every command of a pipeline or list in cmd, which a prefix assignment
  // would not do.
  const std::string env =
      "export LDAP_URI='" + uri() + "' ADMIN_DN='" + adminDn() + "' ADMIN_PW='" + adminPassword() + "'; ";
  return Capture(env + cmd, status);
}

}  // namespace orvxia::testing

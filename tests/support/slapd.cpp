#include "support/slapd.h"

#include "support/sandbox.h"

namespace orvxia::testing {

std::string SlapdFixtureScript() { return std::string(ORVXIA_SOURCE_DIR) + "/tests/fixtures/slapd/slapd_fixture.py"; }

Slapd::Slapd(SlapdOptions o) {
  dir_ = MakeTempDir("orvxia-slapd");
  std::string cmd = "/usr/bin/python3 -B " + SlapdFixtureScript() + " start --dir " + dir_;
  if (o.users) cmd += " --users " + std::to_string(o.users);
  if (o.groups) cmd += " --groups " + std::to_string(o.groups);
  if (o.loop) cmd += " --loop";
  cmd += " 2>&1";
  int status = 0;
  const std::string out = Capture(cmd, &status);
  if (status != 0) {
    error_ = "slapd fixture failed: " + out;
    return;
  }
  try {
    info_ = nlohmann::json::parse(out.substr(out.find('{')));
    seed_ = nlohmann::json::parse(ReadAll(dir_ + "/seed.json"));
    ok_ = true;
  } catch (const std::exception& e) {
    error_ = std::string("bad fixture output: ") + e.what() + ": " + out;
  }
}

Slapd::~Slapd() {
  Capture("/usr/bin/python3 -B " + SlapdFixtureScript() + " stop --dir " + dir_ + " 2>&1", nullptr);
  RemoveTree(dir_);
}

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
  const std::string env =
      "export LDAP_URI='" + uri() + "' ADMIN_DN='" + adminDn() + "' ADMIN_PW='" + adminPassword() + "'; ";
  return Capture(env + cmd, status);
}

}  // namespace orvxia::testing

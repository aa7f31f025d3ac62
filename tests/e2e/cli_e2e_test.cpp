// orvxiactl, the administrators' client, against the real agent in a
// temporary ORVXIA_ROOT: status, directory settings against slapd,
// registration against the cloud simulator, exit statuses.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/version.h"
#include "support/agent_process.h"
#include "support/cloud_sim.h"
#include "support/sandbox.h"
#include "support/slapd.h"

// Runs the real orvxiactl program as a child process against a real agent and compares its exit
// status, standard output and standard error with expected texts. RunCli runs one command, and
// RunSteps feeds it a table of Step values in order under one root, so a step may depend on what
// earlier steps left behind. The fixture CliE2E gives each test its own root and waits for the
// agent's socket, while Slapd and CloudSim stand for the directory and the cloud. The constants
// and small functions ahead of the tests build the expected texts. Steps compare standard output
// literally but standard error as a regular expression, so a text must be escaped for the second
// use and not for the first.
extern char** environ;

namespace orvxia {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::CloudSim;
using testing::FileMode;
using testing::MakeTempDir;
using testing::ReadAll;
using testing::RemoveTree;
using testing::Slapd;
using testing::WriteAll;

struct CliResult {
  // Stays -1 when fork fails, and is set to -1 when a signal ended the client, so neither can pass
  // for a real exit status.
  int status = -1;
  std::string out, err;
};

// Runs orvxiactl with ORVXIA_ROOT=root, `input` on standard input and no
// controlling terminal (so it can never stop to ask for a secret), as root
// or, with `uid`, as another account.
CliResult RunCli(const std::string& root, const std::vector<std::string>& args, const std::string& input = "",
                 uid_t uid = 0) {
  const std::string dir = MakeTempDir("orvxia-cli");
  // Input and both outputs go through files, not pipes. The parent can therefore wait for the exit
  // first and read afterwards, however much the client prints, without either side blocking on a
  // full pipe.
  WriteAll(dir + "/in", input);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Drops an ORVXIA_ROOT inherited from the test's own environment, so the child finds just the
    // one added below and cannot reach another agent's root.
    if (std::string(*e).rfind("ORVXIA_ROOT=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("ORVXIA_ROOT=" + root);
  std::vector<char*> envp, argv;
  // The pointers lead into the strings of `env`, so `env` must be complete before this loop: a
  // later push_back could move the strings and leave the pointers dangling. The same holds for
  // argStore and argv.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = CLI_BIN;
  // A copy, because execve takes non-const char pointers and `args` is const.
  std::vector<std::string> argStore(args);
  argv.push_back(bin.data());
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";

  CliResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The files are opened before the change of account below. Another account thus gets
    // descriptors that already work and needs no access to the temporary folder.
    const int fds[3] = {::open(in.c_str(), O_RDONLY), ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
    // The order matters: groups first, then the group id, then the user id, because after setuid
    // the process no longer has the right to change the other two. Exit status 126 marks a failed
    // switch and 127 a failed execve, so neither is mistaken for a status that the steps expect
    // from the client.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    // Waits again when a signal interrupts waitpid. Without the loop the status would be read
    // before the child has ended, and the output files might be incomplete.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  // Must come after both reads, since the outputs live in this folder.
  RemoveTree(dir);
  return r;
}

// One command and what it must give. `err` is matched as a regular
// expression against the whole standard error.
struct Step {
  // Goes into the failure trace, which is how a failing row of a long table is found.
  std::string name;
  std::vector<std::string> args;
  std::string input;
  // The values used in the tables: 0 for success, 1 when the agent refuses the request, 2 when the
  // agent cannot be reached, 3 when wait-connected runs out of time, and 64 for wrong usage.
  int status;
  // Compared character for character, after RunSteps has put N and T in place of the values that
  // change from run to run.
  std::string out;
  // The default matches nothing but empty text, so a step that leaves `err` out also demands that
  // the client printed no error or warning.
  std::string err = "";
};

void RunSteps(const std::string& root, const std::vector<Step>& steps) {
  // A failed expectation does not stop the loop. The steps after it still run, so one step that
  // left the wrong state behind can make later ones fail too; look at the first failure.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const CliResult r = RunCli(root, s.args, s.input);
    EXPECT_EQ(r.status, s.status) << r.err;
    // The age of the last success counts the agent's seconds: shown as N.
    // So does the time of the change feed's last change of state: T.
    std::string out = std::regex_replace(r.out, std::regex(R"("last_success_age_seconds":\d+)"), R"("last_success_age_seconds":N)");
    // The JSON form of the time. The result, "since":T, is no longer valid JSON and serves just
    // for the comparison with constants such as kFreshSyncJson.
    out = std::regex_replace(out, std::regex(R"("since":"[^"]*")"), R"("since":T)");
    // The same time as the plain status prints it: "since 2024-01-02 03:04:05 UTC" becomes "since
    // T", which is what kFeedLine holds.
    out = std::regex_replace(out, std::regex(R"(since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)"), "since T");
    EXPECT_EQ(out, s.out);
    // regex_match needs the whole text to match, not a part of it. In this syntax a dot does not
    // match a line break, so an expected text of two lines needs its own \n for each, as in
    // ".*\n.*\n".
    EXPECT_TRUE(std::regex_match(r.err, std::regex(s.err))) << r.err;
  }
}

class CliE2E : public ::testing::Test {
 protected:
  // A new root for each test means that no settings, device status or log carry over. An
  // AgentProcess is a local of the test body, so it is destroyed before TearDown removes the
  // folder.
  void SetUp() override { root_ = MakeTempDir("orvxia-cli-e2e"); }
  void TearDown() override { RemoveTree(root_); }
  std::string Data(const std::string& name) const { return root_ + "/opt/Orvella/VexaIdentityLdapSync/" + name; }
  // Starts the agent and waits (bounded) until its socket takes connections.
  bool StartAgent(AgentProcess& agent) {
    // A successful Start does not yet mean that the socket exists, so the loop below tries to
    // connect. Without it the first command could run too early and exit with 2.
    if (!agent.Start()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above and one byte is left out of the copy, so the path stays
    // terminated. The root has to be short enough for the whole path to fit in sun_path.
    std::strncpy(addr.sun_path, Data("orvxia-service.sock").c_str(), sizeof addr.sun_path - 1);
    // 1000 attempts with a pause of 10 ms give the agent about 10 seconds before the test gives
    // up.
    for (int i = 0; i < 1000; ++i) {
      // Each attempt uses a new socket, because the state of a socket after a failed connect is
      // not something to rely on.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string root_;
};

using orvxia::testing::ClosedPort;

// The start of a refusal that has no separate cause. It holds no special characters, so it can
// stand in an expression as it is; what callers append needs its brackets escaped.
const std::string kRefused = "orvxiactl: the agent refused the request: ";
// Literal text with the default limits, 10 deletions and 20%, which must agree with "minimum" and
// "percent" in kFreshSyncJson. Its brackets mean that it has to go through RegexQuote before it is
// used in an expression.
const std::string kGuardLine =
    "Deletion guard:      on (holds more than 10 deletions that are more than 20% of the stored objects, and any "
    "deletion when the directory shows nothing)\n";
// For output that went through RunSteps, where the time has already become T. Output taken
// straight from RunCli still holds the real time and needs kFeedLineRegex.
const std::string kFeedLine = "Change feed:         off since T (the sync has not started), 0 notifications\n";
const std::string kFeedLineRegex =
    "Change feed:         off since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC \\(the sync has not started\\), 0 "
    "notifications\n";
const std::string kNoSync =
    "Last sync:           none yet\nUnacknowledged:      0 of 0 stored objects\n"
    "Next sync:           not scheduled (the device is not syncing)\n";
// A refusal's headline: the cause the agent logged (a regular
// expression), then the answer's reason and code.
std::string Refused(const std::string& cause, const std::string& reason, int code) {
  // `cause` and `reason` are both inserted as expressions, so a caller has to escape brackets in
  // them, as in "tls\\(ssl\\)". The brackets added here are escaped already: cause "x", reason "y"
  // and code 2 match "x (y, code 2)" after the fixed start.
  return "orvxiactl: the agent refused the request: " + cause + " \\(" + reason + ", code " + std::to_string(code) +
         "\\)\n";
}
// The line below a refusal when the directory could not be reached.
std::string CannotConnect(const std::string& server) {
  return "orvxiactl: cannot connect to the directory at " + server +
         ": check --host and --port, and that the directory server runs and accepts connections there\n";
}
// What set-ldap prints when the agent saved the settings.
std::string Saved(const std::string& bindDn, const std::string& base) {
  // Compared literally as standard output, so the names go in without RegexQuote.
  return "Directory settings tested and saved: bound as " + bindDn + ", and the base DN " + base + " exists.\n";
}
const std::string kNoCause = "orvxiactl: the agent's log names no cause for this request; run 'orvxiactl check' to see "
                             "what is wrong.\n";
// Built from three constants defined above it. Objects in one source file are initialized in the
// order of their definitions, so moving this one above them would join strings that are not
// constructed yet. It must also end with kGuardLine and then kFeedLine, because one step cuts off
// exactly those two by their lengths to put another guard line there.
const std::string kFreshStatus =
    "Device status:       init\nDirectory settings:  not set\nCloud connection:    not connected\n"
    "Last connected:      never\n" + kNoSync + kGuardLine + kFeedLine;
// Holds just the "sync" member and the brace that closes it. The steps put the "connection" member
// in front and the last brace behind, since has_config changes while this part stays the same.
const std::string kFreshSyncJson =
    R"("sync":{"cycle_running":false,"next_cycle_in_seconds":-1,"stored_objects":0,"unacknowledged":0,)"
    R"("last_cycle":null,"delete_guard":{"enabled":true,"percent":20,"minimum":10,"allow_once":false},)"
    R"("last_success":null,"last_success_age_seconds":N,"sync_period_seconds":90,)"
    R"("change_feed":{"state":"off","reason":"the sync has not started","since":T,"notifications":0,)"
    R"("last_notification":""}})";

// `text` as a regular expression that matches exactly it.
std::string RegexQuote(const std::string& text) {
  // Each of these characters gets a backslash in front. For example "+389" becomes "\+389"; left
  // as it was, the plus would repeat the quote character before it in the port message, and the
  // expression would not match.
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST_F(CliE2E, StatusAndDirectorySettings) {
  Slapd slapd;
  ASSERT_TRUE(slapd.ok()) << slapd.error();
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(StartAgent(agent)) << agent.Output();
  // Read and write for the owner alone. This mode is what keeps other accounts out, as
  // OtherAccountsCannotUseTheSocket shows.
  EXPECT_EQ(FileMode(Data("orvxia-service.sock")), 0600u);

  // Ends with --bind-dn on purpose: setLdap appends the DN as its value, and then the options that
  // say where the password comes from.
  const std::vector<std::string> ldap = {"set-ldap",  "--host",    slapd.host(),     "--port",
                                         slapd.port(), "--base-dn", slapd.base(), "--bind-dn"};
  auto setLdap = [&](const std::string& dn, std::vector<std::string> more = {"--password-stdin"}) {
    std::vector<std::string> a = ldap;
    a.push_back(dn);
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string closedPort = ClosedPort();
  // The order is part of the test. Saved settings must survive a later refused bind, and
  // reset-ldap must then bring back exactly kFreshStatus. The valid guard changes come after the
  // last comparison with kFreshStatus, because that text includes the default guard line.
  const std::vector<Step> steps = {
      {"fresh status", {"status"}, "", 0, kFreshStatus},
      {"fresh status as JSON", {"status", "--json"}, "", 0,
       R"({"connection":{"has_config":false,"device_status":"init","ready":false,"last_connect_time":""},)" +
           kFreshSyncJson + "}\n"},
      {"bind refused", setLdap(slapd.adminDn()), "Not-The-Password-1\n", 1, "",
       Refused("connect to ldap server failed: failed to bind ldap: LDAP Result Code 49 \"Invalid [Cc]redentials\"",
               "request error", 2)},
      {"nothing listens on the port", {"set-ldap", "--host", "127.0.0.1", "--port", closedPort, "--base-dn",
                                       slapd.base(), "--bind-dn", slapd.readerDn(), "--password-stdin"},
       slapd.readerPassword() + "\n", 1, "",
       Refused("connect to ldap server failed: get connection failed: LDAP Result Code -1 \"Can't contact LDAP "
               "server\"",
               "request error", 2) +
           CannotConnect("127.0.0.1:" + closedPort)},
      {"bind accepted", setLdap(slapd.readerDn()), slapd.readerPassword() + "\n", 0,
       Saved(slapd.readerDn(), slapd.base())},
      {"settings saved", {"status", "--json"}, "", 0,
       R"({"connection":{"has_config":true,"device_status":"init","ready":false,"last_connect_time":""},)" +
           kFreshSyncJson + "}\n"},
      {"a later refused bind keeps them", setLdap(slapd.readerDn()), "Not-The-Password-2\n", 1, "",
       Refused("connect to ldap server failed: .*49.*", "request error", 2)},
      {"still saved", {"status"}, "", 0,
       "Device status:       init\nDirectory settings:  saved\nDirectory link:      plain\n"
       "Cloud connection:    not connected\nLast connected:      never\n" + kNoSync + kGuardLine + kFeedLine},
      {"no password on the command line", setLdap(slapd.readerDn(), {"--password", "x"}), "", 64, "",
       "orvxiactl: --password is not accepted: .*\n.*\n"},
      {"no terminal to ask on", setLdap(slapd.readerDn(), {}), "", 64, "",
       "orvxiactl: cannot read the bind password \\(no terminal to ask on\\); .*--password-stdin\n.*\n"},
      {"missing option", {"set-ldap", "--host", "h"}, "", 64, "", "orvxiactl: set-ldap needs --port\n.*\n"},
      {"connect key refused", {"register", "--name", "srv", "--connect-key-stdin"}, "bm90IGEga2V5\n", 1, "",
       Refused("Failed to parse connect key: invalid connect key.*", "Connect key is invalid", 2)},
      {"display name refused", {"register", "--name", "", "--connect-key-stdin"}, "AQ==\n", 1, "",
       Refused("server display name is empty", "Server display name is invalid", 2)},
      {"not connected yet", {"wait-connected", "--timeout", "0"}, "", 3, "",
       "orvxiactl: the agent is not connected to the cloud after 0 seconds\n"},
      {"reset", {"reset-ldap"}, "", 0, "Directory settings removed.\n"},
      {"reset again", {"reset-ldap"}, "", 0, "Directory settings removed.\n"},
      {"settings gone", {"status"}, "", 0, kFreshStatus},
      {"unknown command", {"frobnicate"}, "", 64, "", "orvxiactl: unknown command 'frobnicate'\n.*\n"},
      // The deletion guard and sync now.
      {"percent out of range", {"set-delete-guard", "--percent", "0"}, "", 1, "",
       kRefused + "percent must be a number from 1 to 100 \\(code 2\\)\n"},
      {"percent over 100", {"set-delete-guard", "--percent", "150", "--minimum", "3"}, "", 1, "",
       kRefused + "percent must be a number from 1 to 100 \\(code 2\\)\n"},
      {"negative minimum", {"set-delete-guard", "--minimum", "-2"}, "", 1, "",
       kRefused + "minimum must be a whole number of 0 or more \\(code 2\\)\n"},
      {"percent not a number", {"set-delete-guard", "--percent", "lots"}, "", 64, "",
       "orvxiactl: --percent needs a number\n.*\n"},
      {"on and off", {"set-delete-guard", "--on", "--off"}, "", 64, "", "orvxiactl: give either --on or --off\n.*\n"},
      {"nothing to set", {"set-delete-guard"}, "", 64, "", "orvxiactl: set-delete-guard needs .*\n.*\n"},
      {"refusals changed nothing", {"status"}, "", 0, kFreshStatus},
      {"guard set", {"set-delete-guard", "--percent=12.5", "--minimum", "3"}, "", 0,
       "Deletion guard:      on (holds more than 3 deletions that are more than 12.5% of the stored objects, and "
       "any deletion when the directory shows nothing)\n"},
      {"guard off", {"set-delete-guard", "--off"}, "", 0, "Deletion guard:      off (every deletion is sent)\n"},
      {"allowance", {"allow-deletions"}, "", 0,
       "The next sync cycle sends its deletions, however many; then the guard holds again.\n"},
      {"status shows the guard", {"status"}, "", 0,
       kFreshStatus.substr(0, kFreshStatus.size() - kGuardLine.size() - kFeedLine.size()) +
           "Deletion guard:      off (every deletion is sent); the next cycle sends its deletions\n" + kFeedLine},
      {"sync now needs an approved device", {"sync-now", "--wait", "--timeout", "5"}, "", 1, "",
       kRefused + "device is not approved \\(code 2\\)\n"},
      {"timeout without wait", {"sync-now", "--timeout", "5"}, "", 64, "",
       "orvxiactl: --timeout goes with --wait\n.*\n"},
  };
  RunSteps(root_, steps);
  // Without a log to read, a refusal ends with the hint.
  const std::string log = Data("log/service.log"), aside = Data("log/aside");
  // The client takes a refusal's cause from this log. With the file moved away it has just the
  // agent's reason and code, so the expected text starts with kRefused instead of coming from
  // Refused().
  ASSERT_EQ(::rename(log.c_str(), aside.c_str()), 0);
  RunSteps(root_, {{"no log", setLdap(slapd.readerDn()), "Not-The-Password-3\n", 1, "",
                    kRefused + "request error \\(code 2\\)\n" + kNoCause}});
  // Puts the log back under its name so that the commands and the search for passwords below have
  // it again.
  ASSERT_EQ(::rename(aside.c_str(), log.c_str()), 0);
  const CliResult help = RunCli(root_, {"set-ldap", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: orvxiactl <command> [options]\n", 0), 0u) << help.out;
  for (const char* command : {"status", "set-ldap", "reset-ldap", "register", "wait-connected", "set-connected",
                              "sync-now", "allow-deletions", "set-delete-guard", "check"}) {
    // The line break and two spaces tie the name to the start of a help line. Without them
    // "set-ldap" would also be found inside "reset-ldap".
    EXPECT_NE(help.out.find(std::string("\n  ") + command), std::string::npos) << command;
  }
  // The settings saved earlier were removed by reset-ldap, and the bind with the moved log was
  // refused, so no settings file may be left. The guard's file stays, since reset-ldap does not
  // concern it.
  EXPECT_FALSE(std::filesystem::exists(Data("config")));
  EXPECT_EQ(FileMode(Data("delete_guard")), 0600u);

  // The agent is stopped before its log is read, so what it writes while shutting down is searched
  // too. SIGTERM must lead to a normal exit with status 0 within 10 seconds.
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
  const std::string logText = ReadAll(agent.ServiceLog());
  // "Not-The-Password" is the common start of the three wrong passwords used above, ending in -1,
  // -2 and -3, so one search covers them all.
  for (const std::string& secret : {slapd.readerPassword(), std::string("Not-The-Password")}) {
    EXPECT_EQ(logText.find(secret), std::string::npos) << "a bind password reached the log";
  }
}

TEST_F(CliE2E, DirectoryOverTls) {
  Slapd slapd(orvxia::testing::SlapdOptions{.tls = true});
  ASSERT_TRUE(slapd.ok()) << slapd.error();
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(StartAgent(agent)) << agent.Output();
  // Leaves --port out, unlike the function in the test above, because two steps check what happens
  // without it: LDAPS falls back to 636, while StartTLS demands a port.
  auto setLdap = [&](const std::string& host, std::vector<std::string> more) {
    std::vector<std::string> a = {"set-ldap",  "--host",    host,         "--base-dn",
                                  slapd.base(), "--bind-dn", slapd.readerDn(), "--password-stdin"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string pw = slapd.readerPassword() + "\n";
  auto status = [](const std::string& link) {
    return "Device status:       init\nDirectory settings:  saved\nDirectory link:      " + link +
           "\nCloud connection:    not connected\nLast connected:      never\n" + kNoSync + kGuardLine + kFeedLine;
  };
  const std::string saved = Saved(slapd.readerDn(), slapd.base());
  const std::string warning = "orvxiactl: warning: the link to 0.0.0.0 is plain LDAP: the bind password and password "
                              "hashes cross the network unencrypted \\(use --tls starttls or --tls ldaps\\)\n";
  // Failures stand between the successful saves so that the status steps can show which settings
  // are in force: after four refusals the link must still be StartTLS. The step that relies on the
  // default port needs port 636 to be free on the test machine.
  const std::vector<Step> steps = {
      {"StartTLS with the CA file", setLdap("127.0.0.1", {"--port", slapd.port(), "--tls", "starttls", "--ca-file",
                                                           slapd.caFile()}),
       pw, 0, saved},
      {"shown as StartTLS", {"status"}, "", 0, status("StartTLS")},
      {"LDAPS defaults to port 636, where nothing listens", setLdap("127.0.0.1", {"--tls", "ldaps", "--ca-file",
                                                                                  slapd.caFile()}),
       pw, 1, "", Refused(".*get connection failed: .*", "request error", 2) + CannotConnect("127.0.0.1:636")},
      {"LDAPS against the plain port", setLdap("127.0.0.1", {"--port", slapd.port(), "--tls", "ldaps", "--ca-file",
                                                             slapd.caFile()}),
       pw, 1, "",
       Refused(".*directory TLS: handshake failed: .*", "request error", 2) + "orvxiactl: 127.0.0.1:" + slapd.port() +
           " did not complete a TLS handshake: if that is the directory's plain LDAP port, use --tls starttls with "
           "it \\(or give its LDAPS port, usually 636\\)\n"},
      {"without the CA the certificate is refused", setLdap("127.0.0.1", {"--port", slapd.ldapsPort(), "--tls", "ldaps"}),
       pw, 1, "", Refused(".*directory TLS: certificate verify failed: .*", "request error", 2)},
      {"an unknown link kind", setLdap("127.0.0.1", {"--port", slapd.port(), "--tls", "ssl"}), pw, 1, "",
       Refused("ldap server's tls\\(ssl\\) is invalid", "tls is invalid", 2)},
      {"the StartTLS settings stay", {"status"}, "", 0, status("StartTLS")},
      {"LDAPS", setLdap("127.0.0.1", {"--port", slapd.ldapsPort(), "--tls=ldaps", "--ca-file=" + slapd.caFile()}), pw,
       0, saved},
      {"shown as LDAPS", {"status"}, "", 0, status("LDAPS")},
      {"a plain link to another host warns", setLdap("0.0.0.0", {"--port", "1"}), pw, 1, "",
       warning + Refused(".*get connection failed: .*", "request error", 2) + CannotConnect("0.0.0.0:1")},
      {"port still required without LDAPS", setLdap("127.0.0.1", {"--tls", "starttls"}), pw, 64, "",
       "orvxiactl: set-ldap needs --port\n.*\n"},
      {"plain on this machine: no warning", setLdap("127.0.0.1", {"--port", slapd.port()}), pw, 0, saved},
      {"shown as plain", {"status"}, "", 0, status("plain")},
  };
  RunSteps(root_, steps);
  const std::string log = ReadAll(agent.ServiceLog());
  // The step itself accepts any text after "certificate verify failed:". This pins the reason to
  // OpenSSL's message for an issuer it cannot find, so a failure over, say, the host name would
  // not pass.
  EXPECT_NE(log.find("directory TLS: certificate verify failed: unable to get local issuer certificate"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(slapd.readerPassword()), std::string::npos) << "a bind password reached the log";
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
}

// A plain substring search, for texts such as "CRYPT $6$" or "[FAIL]" that would need escaping in
// an expression.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The start of a check's line in the report: the mark, the name padded to
// the longest name (directory-connection), two spaces.
std::string Row(const std::string& mark, std::string name) {
  // Pads to 20 characters, so "base-dn" with its 7 gets 13 spaces, plus the two added below.
  // resize would also cut a longer name, so a check with a longer name has to become the measure
  // here.
  name.resize(std::string("directory-connection").size(), ' ');
  return mark + " " + name + "  ";
}

TEST_F(CliE2E, CheckSaysWhatIsWrongAndWhoCanSignIn) {
  Slapd slapd;
  ASSERT_TRUE(slapd.ok()) << slapd.error();
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(StartAgent(agent)) << agent.Output();

  // Run with nothing saved, to show how failures spread: a check whose basis failed is marked
  // [skip] and names the check it depended on, instead of failing by itself.
  CliResult r = RunCli(root_, {"check"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.out, Row("[FAIL]", "directory-settings") + "no directory settings saved: save them with orvxiactl "
                         "set-ldap\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, Row("[skip]", "directory-connection") + "directory-settings failed\n")) << r.out;
  EXPECT_TRUE(Has(r.out, Row("[FAIL]", "registration") + "not registered: ")) << r.out;
  EXPECT_TRUE(Has(r.out, Row("[skip]", "cloud-reachable") + "no cloud domain: registration failed\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Password coverage: not measured")) << r.out;

  RunSteps(root_, {{"settings", {"set-ldap", "--host", slapd.host(), "--port", slapd.port(), "--base-dn",
                                 slapd.base(), "--bind-dn", slapd.readerDn(), "--password-stdin"},
                    slapd.readerPassword() + "\n", 0, Saved(slapd.readerDn(), slapd.base())}});
  r = RunCli(root_, {"check", "--users"});
  EXPECT_EQ(r.status, 1) << r.err;  // still not registered
  // The space after each name makes sure that the whole name matched, not just its start.
  for (const char* line : {"[ ok ] data-folder ", "[ ok ] directory-settings ", "[ ok ] directory-connection ",
                           "[ ok ] base-dn ", "[ ok ] objects ", "[ ok ] group-membership ",
                           "[warn] password-coverage ", "[FAIL] registration ", "[skip] cloud-connection "}) {
    // The first line of the report has no line break before it, so the start of the output is
    // tested separately.
    EXPECT_TRUE(Has(r.out, std::string("\n") + line) || r.out.rfind(line, 0) == 0) << line << "\n" << r.out;
  }
  EXPECT_TRUE(Has(r.out, "  CRYPT $6$ ")) << r.out;
  EXPECT_TRUE(Has(r.out, "  cleartext ")) << r.out;
  EXPECT_TRUE(Has(r.out, "      frank\n")) << r.out;  // --users
  // Without --users the report gives counts alone; account names must not show up unasked.
  EXPECT_FALSE(Has(RunCli(root_, {"check"}).out, "frank"));

  r = RunCli(root_, {"check", "--json"});
  EXPECT_EQ(r.status, 1);
  // With false as the last argument, a parse error gives a discarded value instead of an
  // exception. The is_object check then ends the test with the raw output in the message.
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  // ASSERT rather than EXPECT, because the next line reads index 4, which must exist.
  ASSERT_EQ(j["checks"].size(), 11u);
  EXPECT_EQ(j["checks"][4]["name"], "objects");
  // That one user is frank, the seed's user with a cleartext password.
  EXPECT_EQ(j["coverage"]["unverifiable"]["cleartext"], 1);

  // A directory that stopped answering: the answer still comes, that line fails.
  ASSERT_EQ(::kill(slapd.pid(), SIGSTOP), 0);
  r = RunCli(root_, {"check"});
  ::kill(slapd.pid(), SIGCONT);
  // Checked after SIGCONT, so a failed expectation cannot leave slapd stopped; a stopped process
  // does not act on SIGTERM until it is continued.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, Row("[FAIL]", "directory-connection") + "no answer from " + slapd.host() + ":" + slapd.port() +
                             " within 10s"))
      << r.out;
  EXPECT_TRUE(Has(r.out, Row("[skip]", "base-dn") + "directory-connection failed\n")) << r.out;

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
  EXPECT_FALSE(Has(ReadAll(agent.ServiceLog()), slapd.readerPassword()));
}

// Wrong usage is found before the agent is asked (none runs here), and
// before a secret is read.
TEST_F(CliE2E, UsageErrorsNeedNoAgent) {
  auto setLdapPort = [](const std::string& port) {
    return std::vector<std::string>{"set-ldap", "--host", "127.0.0.1", "--port", port, "--base-dn", "dc=x",
                                    "--bind-dn", "cn=a,dc=x", "--password-stdin"};
  };
  auto badPort = [](const std::string& port) {
    // The port is quoted because several of the bad values below hold characters with a meaning in
    // expressions.
    return "orvxiactl: --port needs a number from 1 to 65535, not '" + RegexQuote(port) + "'\nRun 'orvxiactl --help' "
           "for usage.\n";
  };
  // Exit status 2 with this text shows that the usage was accepted and the client went on to call
  // the agent, which does not run here.
  const std::string unreachable = "orvxiactl: cannot reach the agent at .*\n.*\n";
  // The step "inline port 0" gives no --password-stdin and there is no terminal. That the port is
  // reported, and not the missing password, shows which of the two is checked first.
  std::vector<Step> steps = {
      {"version", {"--version"}, "", 0, std::string("orvxiactl ") + kAgentVersion + "\n"},
      {"version takes nothing more", {"--version", "status"}, "", 64, "",
       "orvxiactl: --version takes no arguments\n.*\n"},
      {"inline port 0", {"set-ldap", "--host", "h", "--port=0", "--base-dn", "b", "--bind-dn", "d"}, "pw\n", 64, "",
       badPort("0")},
      {"LDAPS with a bad port", {"set-ldap", "--host", "h", "--tls", "ldaps", "--port", "636636", "--base-dn", "b",
                                 "--bind-dn", "d", "--password-stdin"},
       "pw\n", 64, "", badPort("636636")},
      // The ends of the range pass the check: the agent is asked.
      {"port 1", setLdapPort("1"), "pw\n", 2, "", unreachable},
      {"port 65535", setLdapPort("65535"), "pw\n", 2, "", unreachable},
  };
  // Values that a careless conversion would let through: -1 cut to 16 bits is 65535, 65536 becomes
  // 0, and the last one does not fit in 64 bits. "+389", "389 " and "0x185" (389 in hexadecimal)
  // are forms that the C number functions can read.
  for (const std::string port : {"0", "65536", "-1", "+389", "389 ", "0x185", "abc", "", "99999999999999999999"}) {
    steps.push_back({"port '" + port + "'", setLdapPort(port), "pw\n", 64, "", badPort(port)});
  }
  RunSteps(root_, steps);
}

TEST_F(CliE2E, SetLdapRefusesABaseDnThatDoesNotExist) {
  Slapd slapd;
  ASSERT_TRUE(slapd.ok()) << slapd.error();
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(StartAgent(agent)) << agent.Output();
  auto setLdap = [&](const std::string& base) {
    return std::vector<std::string>{"set-ldap", "--host", slapd.host(), "--port", slapd.port(), "--base-dn", base,
                                    "--bind-dn", slapd.readerDn(), "--password-stdin"};
  };
  auto missing = [&](const std::string& base) {
    // Not built with Refused(), because this answer carries just a code in its brackets and no
    // separate reason. Both DNs are quoted, so their dots and other characters match literally.
    return "orvxiactl: the agent refused the request: base DN check failed: the base DN " + RegexQuote(base) +
           " does not exist \\(or " + RegexQuote(slapd.readerDn()) + " may not see it\\) \\(code 2\\)\n";
  };
  const std::string pw = slapd.readerPassword() + "\n";
  // Lies below the existing base, so the directory is responsible for it but has no such entry.
  // The other refused base lies outside the directory's tree altogether.
  const std::string nowhere = "ou=nowhere," + slapd.base();
  RunSteps(root_, {
                      {"an existing base", setLdap(slapd.base()), pw, 0, Saved(slapd.readerDn(), slapd.base())},
                      {"an OU that does not exist", setLdap(nowhere), pw, 1, "", missing(nowhere)},
                      {"outside the directory's naming context", setLdap("dc=elsewhere,dc=org"), pw, 1, "",
                       missing("dc=elsewhere,dc=org")},
                  });
  // The refused settings changed nothing.
  auto saved = nlohmann::json::parse(ReadAll(Data("config")), nullptr, false);
  // Also ends the test if the settings file is missing or cut short, before the lookup below
  // depends on its members.
  ASSERT_TRUE(saved.is_object());
  // Still the base from the first step, though two other bases were tried after it.
  EXPECT_EQ(saved["remote"]["basedn"], slapd.base());
  EXPECT_TRUE(Has(ReadAll(agent.ServiceLog()), "base DN check failed: the base DN " + nowhere + " does not exist"));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST_F(CliE2E, CheckUsersNamesEveryUserTheWarningCounts) {
  Slapd slapd;
  ASSERT_TRUE(slapd.ok()) << slapd.error();
  // More users with a cleartext password than a sample would name.
  std::string ldif;
  std::vector<std::string> expected = {"frank", "nopass"};  // the seed's cleartext and no-password users
  for (int i = 0; i < 30; ++i) {
    // Gives names of equal length: 7 becomes "clear07" and 12 becomes "clear12".
    const std::string uid = std::string(i < 10 ? "clear0" : "clear") + std::to_string(i);
    expected.push_back(uid);
    // The user ids run from 7000 to 7029, and the long names further down start at 8000, so the
    // two groups do not overlap. The empty line at the end separates LDIF entries.
    ldif += "dn: uid=" + uid + ",ou=people," + slapd.base() + "\nobjectClass: inetOrgPerson\nobjectClass: "
            "posixAccount\nuid: " + uid + "\ncn: " + uid + "\nsn: x\nuidNumber: " + std::to_string(7000 + i) +
            "\ngidNumber: 10000\nhomeDirectory: /home/" + uid + "\nuserPassword: Clear-pw-" + uid + "\n\n";
  }
  WriteAll(root_ + "/clear.ldif", ldif);
  int status = -1;
  // 2>&1 brings ldapadd's error messages into the returned text, which the assertion below prints
  // when the import fails.
  const std::string added = slapd.Run("ldapadd -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -f " + root_ +
                                          "/clear.ldif 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << added;
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(StartAgent(agent)) << agent.Output();
  RunSteps(root_, {{"settings", {"set-ldap", "--host", slapd.host(), "--port", slapd.port(), "--base-dn",
                                 slapd.base(), "--bind-dn", slapd.readerDn(), "--password-stdin"},
                    slapd.readerPassword() + "\n", 0, Saved(slapd.readerDn(), slapd.base())}});

  const CliResult r = RunCli(root_, {"check", "--users"});
  // 30 added users plus frank and nopass from the seed make 32.
  EXPECT_TRUE(Has(r.out, Row("[warn]", "password-coverage") + "32 of ")) << r.out;
  // Every user the warning counts, each named once, on the line under its count.
  std::set<std::string> named;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Lines with names are indented by six spaces. The count lines, such as "  cleartext ", have
    // two and are skipped.
    if (line.rfind("      ", 0) != 0) continue;
    std::istringstream names(line.substr(6));
    for (std::string n; std::getline(names, n, ',');) {
      if (n.front() == ' ') n.erase(0, 1);
      // insert reports false for a name already in the set, so a user listed under two counts or
      // twice in one line fails here. The set alone would hide it.
      EXPECT_TRUE(named.insert(n).second) << n << " named twice";
    }
  }
  // Comparing whole sets catches both a missing user and one that should not be listed.
  EXPECT_EQ(named, std::set<std::string>(expected.begin(), expected.end())) << r.out;
  EXPECT_FALSE(Has(r.out, "more")) << r.out;

  // More names than one socket answer holds: as many as fit, and the rest counted.
  ldif.clear();
  // Each name is 97 to 99 characters long: 5 for "long-", 90 times x, a dash and 1 to 3 digits.
  // Together that is nearly 80,000 characters, which is meant to exceed one answer.
  const int many = 800;
  for (int i = 0; i < many; ++i) {
    const std::string uid = "long-" + std::string(90, 'x') + "-" + std::to_string(i);
    ldif += "dn: uid=" + uid + ",ou=people," + slapd.base() + "\nobjectClass: inetOrgPerson\nobjectClass: "
            "posixAccount\nuid: " + uid + "\ncn: l\nsn: x\nuidNumber: " + std::to_string(8000 + i) +
            "\ngidNumber: 10000\nhomeDirectory: /home/l\nuserPassword: Clear-pw-long\n\n";
  }
  WriteAll(root_ + "/long.ldif", ldif);
  const std::string more = slapd.Run("ldapadd -x -H \"$LDAP_URI\" -D \"$ADMIN_DN\" -w \"$ADMIN_PW\" -f " + root_ +
                                         "/long.ldif 2>&1",
                                     &status);
  ASSERT_EQ(status, 0) << more;
  const CliResult big = RunCli(root_, {"check", "--users"});
  EXPECT_EQ(big.status, 1) << big.err;  // not registered; the answer came
  // The count line, then the names line (no std::regex: it recurses per character of a long line).
  const size_t at = big.out.find("\n  cleartext ");
  ASSERT_NE(at, std::string::npos) << big.out.substr(0, 2000);
  // `at` is the position of the line break before the count line, so each search starts one
  // character further on; otherwise it would find the same break again.
  const size_t countEnd = big.out.find('\n', at + 1), namesEnd = big.out.find('\n', countEnd + 1);
  ASSERT_NE(namesEnd, std::string::npos);
  const std::string countLine = big.out.substr(at + 1, countEnd - at - 1);
  const std::string names = big.out.substr(countEnd + 1, namesEnd - countEnd - 1);
  const std::string tail = " more (the agent's answer has no room for more names)";
  // The number after the last space of the line. 31 is frank plus the 30 "clear" users; nopass has
  // no cleartext password and is not counted here.
  EXPECT_EQ(std::stoi(countLine.substr(countLine.find_last_of(' ') + 1)), 31 + many) << countLine;
  // The length is compared first, so the subtraction that follows cannot go below zero.
  ASSERT_TRUE(names.size() > tail.size() && names.compare(names.size() - tail.size(), tail.size(), tail) == 0)
      << names.substr(names.size() - 200);
  const size_t and_ = names.rfind(", and ");
  ASSERT_NE(and_, std::string::npos);
  // Counts the commas between names and adds one. In "a, b, c, and 5 more" the position `and_` is
  // 7, two commas lie before it, and so three names are shown.
  const size_t shown = static_cast<size_t>(std::count(names.begin(), names.begin() + and_, ',')) + 1;
  // ", and " is 6 characters long, so the number starts right after it, and stoul stops at the
  // space that follows. Names shown and names left out must add up to 831, so no user is lost
  // silently.
  EXPECT_EQ(shown + std::stoul(names.substr(and_ + 6)), static_cast<size_t>(31 + many));
  EXPECT_GT(shown, 400u);  // most of what fits in one answer is used
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST_F(CliE2E, UnreachableAgent) {
  // No agent runs under this root.
  const CliResult r = RunCli(root_, {"status"});
  // Status 2 keeps an agent that cannot be reached apart from one that answers with a refusal,
  // which gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const std::string socket = Data("orvxia-service.sock");
  // rfind with position 0 looks at the start of the text only, so it works as a "starts with"
  // test. The path is expected twice: once in the client's sentence and once in the cause.
  EXPECT_EQ(r.err.rfind("orvxiactl: cannot reach the agent at " + socket + ": connect " + socket +
                            ": No such file or directory\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Is the service running"), std::string::npos);
  EXPECT_NE(r.err.find("run orvxiactl as that account"), std::string::npos);

  // A socket file nobody listens on (the agent was killed).
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(StartAgent(agent));
  // SIGKILL gives the agent no chance to remove its socket file, so the file stays without a
  // listener.
  ASSERT_TRUE(agent.Signal(SIGKILL));
  // Waits until the process is really gone. Before that its socket could still take the
  // connection, and the error would not be "Connection refused".
  agent.Wait(10s);
  const CliResult stale = RunCli(root_, {"reset-ldap"});
  EXPECT_EQ(stale.status, 2);
  EXPECT_NE(stale.err.find(": Connection refused\n"), std::string::npos) << stale.err;
}

TEST_F(CliE2E, OtherAccountsCannotUseTheSocket) {
  // RunCli has to call setgroups and setuid to become another account, which takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another account";
  const uid_t nobody = 65534;
  // Without this a closed folder could cause the same "Permission denied", and the test would
  // prove nothing about the socket.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // every folder on the way is open; only the socket is not
  AgentProcess agent(AGENT_BIN, root_);
  ASSERT_TRUE(StartAgent(agent)) << agent.Output();
  EXPECT_EQ(FileMode(Data("")), 0755u);
  const CliResult other = RunCli(root_, {"status"}, "", nobody);
  // Status 2 also shows that the client ran under the other account: a failed switch would give
  // 126 and a failed start 127.
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find(": Permission denied\n"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("run orvxiactl as that account"), std::string::npos) << other.err;
  EXPECT_EQ(RunCli(root_, {"status"}).status, 0);  // the service's own account gets in
}

// The hardware the device signature reads, inside the root.
void ProvideHardware(const std::string& root) {
  std::filesystem::create_directories(root + "/sys/class/dmi/id");
  WriteAll(root + "/sys/class/dmi/id/product_uuid", "0E4C2A7B-1111-2222-3333-444455556666\n");
  std::filesystem::create_directories(root + "/bin");
  // A script in place of the real program, printing a fixed id. It has to be made executable
  // afterwards, and the result does not depend on the disks of the test machine.
  WriteAll(root + "/bin/findmnt", "#!/bin/sh\necho 7a6b5c4d-0000-1111-2222-333344445555\n");
  ::chmod((root + "/bin/findmnt").c_str(), 0755);
}

TEST_F(CliE2E, RegisterConnectsTheAgentToTheCloud) {
  CloudSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  ProvideHardware(root_);
  // The variable makes the agent accept the simulator's certificate, since OpenSSL's default
  // verify paths honour it. It is set for the agent alone, because the agent is the one that dials
  // the cloud.
  AgentProcess agent(AGENT_BIN, root_, {{"SSL_CERT_FILE", sim.caFile()}});
  ASSERT_TRUE(StartAgent(agent)) << agent.Output();
  const std::string key = sim.ConnectKey("tenant-cli");
  const std::string keyFile = root_ + "/connect.key";
  WriteAll(keyFile, key + "\n");
  const std::vector<std::string> registerArgs = {"register", "--name", "Head Office", "--connect-key-file", keyFile};
  Slapd slapd;
  ASSERT_TRUE(slapd.ok()) << slapd.error();

  // A 200 is not the answer the agent accepts; it takes 204. The refused attempt must also leave
  // the device in its initial status, or the next registration would be turned down with "Device
  // status not in init status".
  ASSERT_TRUE(sim.SetRegisterStatus(200));
  RunSteps(root_, {{"the cloud answers 200", registerArgs, "", 1, "",
                    Refused("Failed to register: Register request execution failed: \\[error code\\] 200",
                            "register failed", 1)}});
  ASSERT_TRUE(sim.SetRegisterStatus(204));
  RunSteps(root_, {
                      {"accepted", registerArgs, "", 0,
                       "Registered. The agent now connects to the cloud and waits for the device's approval.\n"},
                      {"connected", {"wait-connected", "--timeout", "60"}, "", 0, "Connected.\n"},
                      {"only once", registerArgs, "", 1, "",
                       Refused("Device status not in init status", "request error", 2)},
                  });
  // The attempt answered with 200 and the accepted one. The third was refused by the agent itself
  // and must not have reached the cloud.
  EXPECT_EQ(sim.summary().value("registrations", 0), 2);
  EXPECT_EQ(ReadAll(Data("device_status")), "staged");

  // Read without RunSteps, because the connect time differs in each run and needs an expression.
  // The raw string below holds a real line break at its end, which matches the one that ends the
  // output.
  const CliResult status = RunCli(root_, {"status", "--json"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(std::regex_match(
      status.out, std::regex(R"(\{"connection":\{"has_config":false,"device_status":"staged","ready":true,)"
                             R"("last_connect_time":"\d+"\},"sync":\{"cycle_running":false,[^\n]*\}\}
)")))
      << status.out;
  const CliResult human = RunCli(root_, {"status"});
  // kNoSync and kGuardLine are literal texts and get quoted, while kFeedLineRegex is an expression
  // already and must not be.
  EXPECT_TRUE(std::regex_match(human.out, std::regex("Device status:       staged\nDirectory settings:  not set\n"
                                                     "Cloud connection:    connected\nLast connected:      "
                                                     "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n" +
                                                     RegexQuote(kNoSync + kGuardLine) + kFeedLineRegex)))
      << human.out;

  // Dropping the connection on request; the agent connects again by itself.
  RunSteps(root_, {
                      {"drop", {"set-connected", "false"}, "", 0, "Disconnected.\n"},
                      {"back", {"wait-connected", "--timeout", "60"}, "", 0, "Connected.\n"},
                      {"connected already", {"set-connected", "true"}, "", 0, "Connected.\n"},
                  });
  // One connection after registering and one after the drop. "At least", because the agent may
  // have had to connect more often than that.
  EXPECT_GE(sim.summary().value("connections", 0), 2);

  // With directory settings saved, a connected device passes every check
  // (its registration waits for approval, a warning): exit status 0.
  RunSteps(root_, {{"settings", {"set-ldap", "--host", slapd.host(), "--port", slapd.port(), "--base-dn",
                                 slapd.base(), "--bind-dn", slapd.readerDn(), "--password-stdin"},
                    slapd.readerPassword() + "\n", 0, Saved(slapd.readerDn(), slapd.base())}});
  const CliResult check = RunCli(root_, {"check"});
  // A warning does not change the exit status, just a failed check does; the device is still
  // waiting for approval here.
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_FALSE(Has(check.out, "[FAIL]")) << check.out;
  EXPECT_TRUE(Has(check.out, Row("[warn]", "registration") + "registered with " + sim.domain())) << check.out;
  EXPECT_TRUE(Has(check.out, "[ ok ] cloud-reachable ")) << check.out;
  EXPECT_TRUE(Has(check.out, Row("[ ok ]", "cloud-connection") + "connected; ")) << check.out;

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.Wait(10s), 0);
  // Searched after the agent has stopped, so the log covers registration, both connections and the
  // shutdown.
  EXPECT_EQ(ReadAll(agent.ServiceLog()).find(key), std::string::npos) << "the connect key reached the log";
  // The simulator collects breaches of the protocol as it runs. An empty array means it noted none
  // during the whole exchange.
  EXPECT_EQ(sim.Violations(), nlohmann::json::array());
}

}  // namespace
}  // namespace orvxia

// orvxiactl: controls the local agent through its control socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_log.h"
#include "base/format.h"
#include "base/json.h"
#include "base/version.h"
#include "check_report.h"
#include "health_report.h"
#include "plan_report.h"
#include "ipc/client.h"
#include "ipc/wire.h"
#include "refusal.h"
#include "secret_input.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::tools {
namespace {

// These values are the program's exit statuses, so scripts depend on the numbers. kExitRefused
// also serves for results the agent delivered but that count as failed: a failed check, cycle or
// plan. The health command returns its own states instead, because 1 and 2 mean something else
// there.
enum ExitStatus : int {
  kExitOk = 0,
  kExitRefused = 1,      // the agent answered with an error
  kExitUnreachable = 2,  // the agent's socket could not be reached
  kExitTimeout = 3,      // wait-connected gave up
  kExitUsage = 64,
};

// run prints this text as it stands. The raw string ends at the first closing parenthesis followed
// by a double quote, so that pair must not appear in the text. A new command or option has to be
// added here by hand as well as in kCommands and run.
constexpr char kUsage[] = R"(Usage: orvxiactl <command> [options]
       orvxiactl --version

Controls the Orvella Vexa Identity LDAP Sync agent on this machine through its
local socket. Run it as the account the service runs as (usually root).

Commands:
  status [--json]
      Show the device status, whether directory settings are saved, the cloud
      connection and the time of the last connection; then the last sync
      cycle (when, how long, its result, the objects read and sent, held
      deletions and held users), the objects the cloud has not acknowledged
      yet, the next cycle and the deletion guard. --json prints the agent's
      two answers as one JSON object {"connection": ..., "sync": ...}.

  sync-now [--wait] [--timeout SECONDS]
      Ask for a sync cycle now (after the running one, if any), without
      waiting for the sync period. Only an approved device syncs. With
      --wait, wait until that cycle has ended and print its result; the exit
      status is then 1 when the cycle failed (result "error" or
      "over-limit"). --timeout limits the wait (exit status 3).

  allow-deletions
      Let the next sync cycle send its deletions, however many, once. The
      deletion guard holds deletions when the directory suddenly shows no
      object at all, or more than the guard's minimum and percentage.

  set-delete-guard [--percent P] [--minimum N] [--on|--off]
      Change the deletion guard: deletions are held when there are more
      than N of them and they are more than P % of the stored objects
      (defaults 20 % and 10), or when the directory shows no user and no
      group. --off sends every deletion; --on guards again. Options left out
      keep their value.

  set-change-feed --on|--off
      Turn the directory's change feed on or off. With the feed on, a change
      in the directory starts a sync cycle within seconds; off, changes wait
      for the sync period.

  set-ldap --host HOST --port PORT --base-dn DN --bind-dn DN [--password-stdin]
           [--tls none|ldaps|starttls] [--ca-file FILE]
      Test a bind with these settings and that the base DN exists and, when
      both succeed, save them. PORT is a number from 1 to 65535. The bind
      password is asked for without echo, or read from standard input
      with --password-stdin. It is never taken from the command line.
      --tls ldaps speaks TLS from the first byte (--port defaults to 636);
      --tls starttls upgrades the plain port with StartTLS before the bind.
      The directory's certificate must chain to the CA certificates in FILE
      (PEM), or without --ca-file to the system trust store, and name HOST.
      Without --tls the link is plain: a warning says so unless HOST is this
      machine.

  reset-ldap
      Remove the saved directory settings.

  register --name NAME [--connect-key-file FILE | --connect-key-stdin]
      Register this server with the cloud under the display name NAME, using
      a connect key from the cloud console. The key is asked for without
      echo, or read from FILE or from standard input. Only a device that is
      not registered yet (status "init") can register.

  wait-connected [--timeout SECONDS]
      Wait until the agent is connected to the cloud; without --timeout, wait
      as long as it takes.

  check [--json] [--users]
      Ask the agent to check everything it needs to sync, one line per
      check (ok, warn, FAIL, or skip when an earlier check failed), then the
      password coverage: how many users have a stored password in each
      scheme, and how many the cloud cannot check (they cannot sign in to the
      cloud with their directory password). --users names every one of them,
      under its reason (and the users without a stored password). --json prints the agent's answer as one JSON object. Read-only;
      answers within a minute even when the directory or the cloud hangs.
      Exit status 0 when no check failed, 1 when one failed.

  health [--warning-age SECONDS] [--critical-age SECONDS]
      A check for monitoring systems (the monitoring-plugin conventions):
      one line "ORVXIA <STATE> - <summary> | <perfdata>", exit status 0 OK,
      1 WARNING, 2 CRITICAL, 3 UNKNOWN. CRITICAL when the agent does not
      answer within 2 seconds, when the device is removed, restricted,
      duplicated or its signature changed, or when an approved device had
      no successful sync within the critical age; WARNING for held
      deletions or users, an unavailable change feed, no successful sync
      within the warning age, or an approved device not connected to the
      cloud. The ages default to 2 and 3 sync periods. perfdata:
      last_success_age, unacknowledged, held_deletions, held_users, stored.

  plan [--json | --csv] [--limit N] [--detailed-exitcode]
      Show what the next sync cycle would send, without sending or changing
      anything: the objects it would add, update and delete (deletions
      first, then by name), whether the deletion guard would hold the
      deletions, and the users it would hold back. It runs after the cycle
      that is running, if any, and reads the directory as that next cycle
      will. A summary line, then one line per object (op, type, name);
      --json prints the agent's answer as it is, --csv one row per object
      under a header. --limit lists at most N objects (default 1000, at most
      20000); the counts always cover all of them. Only an approved device
      plans. With --detailed-exitcode the exit status is 0 when nothing
      would be sent, 2 when something would, 1 on any error (an unreachable
      agent too).

  set-connected true|false
      true: wait until the agent is connected to the cloud. false: wait until
      it is connected, then drop the connection and wait until it is down
      (the agent reconnects on its own).

  help
      Show this text (also --help or -h after any command).

  --version
      Show the version of orvxiactl.

Environment:
  ORVXIA_ROOT  when set, the agent's data folder, and so its socket, lies
               under this folder (tests and demos).

Exit status:
  0   success
  1   the agent refused the request (the cause the agent logged is printed,
      with its reason); for check: a check failed
  2   the agent's socket could not be reached, or the connection was lost
  1   also: the cycle waited for with sync-now --wait failed
  1   also: the plan failed (result "error" or "over-limit")
  3   wait-connected or sync-now --wait timed out
  plan --detailed-exitcode: 0 nothing would be sent, 2 something would, 1 error
  health has its own: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  64  wrong usage
)";

// One row of the command table that parseArgs checks arguments against. Option names are stored
// with their leading dashes, because they are compared with the argument as typed.
struct Command {
  std::string name;
  std::set<std::string> valueOptions;  // --name VALUE or --name=VALUE
  std::set<std::string> flags;         // --name
  // The count is exact, not a maximum: fewer or more plain arguments are a usage error.
  size_t positional = 0;               // number of plain arguments
};

// An option missing from its command's row is rejected as unknown, even if the command's function
// looks for it. help and --version have no row, since parseArgs handles them before it searches
// the table.
const std::vector<Command> kCommands = {
    {"status", {}, {"--json"}, 0},
    {"set-ldap", {"--host", "--port", "--base-dn", "--bind-dn", "--tls", "--ca-file"}, {"--password-stdin"}, 0},
    {"reset-ldap", {}, {}, 0},
    {"register", {"--name", "--connect-key-file"}, {"--connect-key-stdin"}, 0},
    {"wait-connected", {"--timeout"}, {}, 0},
    {"set-connected", {}, {}, 1},
    {"sync-now", {"--timeout"}, {"--wait"}, 0},
    {"allow-deletions", {}, {}, 0},
    {"set-delete-guard", {"--percent", "--minimum"}, {"--on", "--off"}, 0},
    {"set-change-feed", {}, {"--on", "--off"}, 0},
    {"check", {}, {"--json", "--users"}, 0},
    {"health", {"--warning-age", "--critical-age"}, {}, 0},
    {"plan", {"--limit"}, {"--json", "--csv", "--detailed-exitcode"}, 0},
};

// The parsed command line. Keys in values and flags keep their leading dashes, so lookups use
// names such as "--port". A value option given twice keeps the last value, and a repeated flag
// counts once.
struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string text;
};

// Prints to stderr and returns kExitUsage, so that a command function can end with a single return
// statement.
int usageError(const std::string& text) {
  std::cerr << "orvxiactl: " << text << "\nRun 'orvxiactl --help' for usage.\n";
  return kExitUsage;
}

// Returns nullopt on success and the error otherwise. For example, "plan --limit=5 --csv" gives
// command "plan", values {"--limit": "5"} and flags {"--csv"}. Values are stored as text here; the
// command functions check numbers and combinations of options.
std::optional<UsageError> parseArgs(int argc, char** argv, Args* out) {
  if (argc < 2) return UsageError{"no command given"};
  out->command = argv[1];
  // Anything after the help word is ignored, and no command needs to be named.
  if (out->command == "help" || out->command == "--help" || out->command == "-h") {
    out->help = true;
    return std::nullopt;
  }
  if (out->command == "--version") {
    if (argc > 2) return UsageError{"--version takes no arguments"};
    out->version = true;
    return std::nullopt;
  }
  const Command* cmd = nullptr;
  // The pointer kept here stays valid because kCommands is constant and lives as long as the
  // program.
  for (const auto& c : kCommands) {
    if (c.name == out->command) cmd = &c;
  }
  if (!cmd) return UsageError{"unknown command '" + out->command + "'"};
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Help ends the parsing at once, so later mistakes and the count of plain arguments no longer
    // matter. Mistakes before it still win: "status --bad --help" reports the unknown option,
    // while "status --help --bad" shows the help.
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return std::nullopt;
    }
    // Only a double dash marks an option. An argument such as "-x" counts as a plain argument, so
    // "status -x" fails with "takes no arguments".
    if (arg.rfind("--", 0) != 0) {
      out->positional.push_back(arg);
      continue;
    }
    std::optional<std::string> inlineValue;
    // The split is at the first equals sign only, because DNs contain more of them:
    // "--base-dn=dc=example,dc=org" gives the option "--base-dn" and the value
    // "dc=example,dc=org".
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // A flag written with a value, such as "--json=1", does not match here and ends as an unknown
    // option.
    if (cmd->flags.count(arg) && !inlineValue) {
      out->flags.insert(arg);
    } else if (cmd->valueOptions.count(arg)) {
      if (inlineValue) {
        out->values[arg] = *inlineValue;
      } else if (i + 1 < argc) {
        // The next argument is consumed as the value whatever it looks like, even when it begins
        // with dashes, and the increment keeps the loop from parsing it again.
        out->values[arg] = argv[++i];
      } else {
        return UsageError{arg + " needs a value"};
      }
    } else if (arg == "--password" || arg == "--connect-key") {
      // This branch gives the reason instead of a plain "unknown option". It is reached only
      // because no row of kCommands lists these two names; adding one there would make the secret
      // acceptable on the command line.
      return UsageError{arg + " is not accepted: a secret on the command line is visible to every user of this machine"};
    } else {
      return UsageError{"unknown option '" + arg + "' for " + out->command};
    }
  }
  // The comparison runs after the whole line has been read, so that options and plain arguments
  // may come in any order.
  if (out->positional.size() != cmd->positional) {
    return UsageError{out->command + (cmd->positional == 0 ? " takes no arguments" : " needs one argument")};
  }
  return std::nullopt;
}

// The largest part of the log read for a refusal's cause (the log file is
// rotated at 1 MiB).
constexpr size_t kMaxLogRead = 2 * 1024 * 1024;

// For a refusal of set_ldap_info or register: the warning the agent
// logged for that request (found by the request's time), if any.
std::optional<std::string> loggedCause(std::string_view action, std::time_t from, std::time_t to) {
  // Session::Call asks for a cause for two actions only, so whatever is not set_ldap_info is
  // treated as register. A third action would need its own list of prefixes here.
  const std::vector<std::string_view>* prefixes =
      action == ipc::kActionSetLdapInfo ? &SetLdapRefusalPrefixes() : &RegisterRefusalPrefixes();
  // A log that cannot be read is not an error of its own: the refusal is then described without a
  // cause.
  auto text = utils::ReadFile(utils::GetDataFolder("log/service.log"));
  if (!text.ok()) return std::nullopt;
  // This is a view into text, not a copy, so text has to stay alive until the search is done.
  std::string_view log = *text;
  // The front is dropped because new lines are appended at the end. A log of 3 MiB loses its first
  // 1 MiB, and the remaining part may begin in the middle of a line.
  if (log.size() > kMaxLogRead) log.remove_prefix(log.size() - kMaxLogRead);
  if (auto cause = FindLoggedCause(log, from, to, *prefixes)) return cause->msg;
  return std::nullopt;
}

// Talks to the agent and turns failures into messages and exit statuses.
class Session {
 public:
  Session() = default;
  // Every wait of this session (connect and answers) ends at `deadline`.
  explicit Session(ipc::IpcClient::Deadline deadline) : deadline_(deadline) {}
  // Answers up to this many bytes (see IpcClient::SetAnswerLimit); before
  // the first call.
  void SetAnswerLimit(size_t bytes) { answerLimit_ = bytes; }

  // The agent's answer, or the exit status to end with (after a message).
  std::optional<ipc::Answer> Call(std::string_view action, const std::optional<Json>& data, int* exitStatus) {
    // The connection is opened by the first call and reused by the later ones. Command functions
    // therefore can check their arguments first, and a usage error found there never touches the
    // socket.
    if (!client_) {
      const std::string path = ipc::ClientSocketPath();
      auto c = ipc::IpcClient::Connect(path, deadline_);
      if (!c.ok()) {
        std::cerr << "orvxiactl: cannot reach the agent at " << path << ": " << c.error().text() << "\n"
                  << "Is the service running (systemctl status orvxia-service)? The socket opens only to the "
                     "account the service runs as: run orvxiactl as that account (usually root).\n";
        *exitStatus = kExitUnreachable;
        return std::nullopt;
      }
      client_.emplace(std::move(*c));
      // The limit is applied only at this point, when the connection is made. Setting it after the
      // first call would have no effect.
      if (answerLimit_) client_->SetAnswerLimit(*answerLimit_);
    }
    // Taken just before the request goes out: together with the time after the answer it bounds
    // the stretch of the log in which loggedCause looks for this request's warning.
    const std::time_t sent = std::time(nullptr);
    auto answer = client_->Call(action, data);
    // This is a failure of the connection (exit status 2). An answer that arrives but says no is
    // handled below as a refusal (exit status 1).
    if (!answer.ok()) {
      std::cerr << "orvxiactl: lost the connection to the agent: " << answer.error().text() << "\n";
      *exitStatus = kExitUnreachable;
      return std::nullopt;
    }
    if (!answer->success) {
      Refusal r;
      // The text stands in when the refusal's data is not an object and so cannot carry a reason.
      r.reason = "no reason given";
      if (answer->data.is_object()) {
        (void)ReadString(answer->data, "reason", &r.reason);
        (void)ReadInt(answer->data, "code", &r.code);
      }
      // For these two actions the agent's log is searched for the cause. causeSearched is set even
      // when nothing is found, which lets the description tell "searched in vain" from "not
      // searched".
      if (action == ipc::kActionSetLdapInfo || action == ipc::kActionRegister) {
        r.causeSearched = true;
        r.cause = loggedCause(action, sent, std::time(nullptr));
      }
      // The settings are taken from the request, not from the answer, so that the message can name
      // what was tried. Only host, port and tls are copied; the bind password in the same object
      // stays out of the message.
      if (action == ipc::kActionSetLdapInfo && data && data->is_object()) {
        // runSetLdap leaves "tls" out of the request when --tls was not given, and that means a
        // plain link.
        r.tls = "none";
        (void)ReadString(*data, "host", &r.host);
        (void)ReadString(*data, "port", &r.port);
        (void)ReadString(*data, "tls", &r.tls);
      }
      std::cerr << DescribeRefusal(r);
      *exitStatus = kExitRefused;
      return std::nullopt;
    }
    // *exitStatus is left untouched on success, so callers start it at kExitOk and read it only
    // when no answer came back.
    return std::move(*answer);
  }

 private:
  ipc::IpcClient::Deadline deadline_;
  // Empty means that the client keeps its own limit.
  std::optional<size_t> answerLimit_;
  // Empty until the first Call has connected.
  std::optional<ipc::IpcClient> client_;
};

// Takes the time as decimal seconds since the epoch, unlike describeUtc, which takes the ISO form.
// "86400" gives "1970-01-02 00:00:00 UTC", an empty text gives "never", and a text that is not a
// number is shown unchanged.
std::string describeConnectTime(const std::string& text) {
  if (text.empty()) return "never";
  int64_t seconds = 0;
  if (!ParseInt64(text, &seconds)) return text;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit into tm, which a huge number of seconds can
  // cause. The raw text is then still of some use.
  if (!::gmtime_r(&t, &tm)) return text;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// "2026-12-15T08:00:57.123Z" -> seconds since the epoch (milliseconds
// dropped); nullopt when the text has another form.
std::optional<std::time_t> parseUtc(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  char z = 0;
  // All eight fields must be read. The milliseconds are parsed although they are not used, because
  // the scan has to get past them to the final Z. A time without them, such as
  // "2026-12-15T08:00:57Z", fills only six fields and gives nullopt.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &z) != 8 ||
      z != 'Z') {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2026 becomes 126 and December becomes 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, while mktime would apply this machine's time zone.
  return ::timegm(&tm);
}

// Turns "2026-12-15T08:00:57.123Z" into "2026-12-15 08:00:57 UTC". A text that parseUtc cannot
// read is returned unchanged, so an unexpected form stays visible.
std::string describeUtc(const std::string& text) {
  const auto t = parseUtc(text);
  if (!t) return text;
  std::tm tm{};
  if (!::gmtime_r(&*t, &tm)) return text;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Reads a number leniently for display: a missing member, another type or an obj that is no object
// all give 0. Callers therefore cannot tell a missing number from a real 0.
int64_t intMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Both bounds lie within the range of int64_t, whose maximum is about 9.22e18, so the
    // conversion is defined. NaN fails both comparisons and gives 0. The fraction is cut off: 2.7
    // becomes 2.
    return v > -9e18 && v < 9e18 ? static_cast<int64_t>(v) : 0;
  }
  return 0;
}

// A missing member and one that is not a string both read as an empty text, which the callers
// treat as "not given".
std::string textMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The fallback applies to a missing member and to one of another type; a number such as 1 does not
// count as true.
bool boolMember(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Whole numbers and fractions are told apart so that 20 prints without a decimal part. A value
// that is no number, including the null passed in for a missing member, prints as "?".
std::string describePercent(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return Sprintf("%v", v.get<double>());
  return "?";
}

// Used for the status output and for the answer to set-delete-guard, so both show the guard in the
// same words. Without an "enabled" member the guard is described as on.
std::string describeGuard(const Json& g) {
  if (!g.is_object()) return "unknown";
  const bool enabled = boolMember(g, "enabled", true);
  std::string text = enabled ? "on (holds more than " + std::to_string(intMember(g, "minimum")) +
                                   " deletions that are more than " + describePercent(g.contains("percent") ? g["percent"] : Json()) +
                                   "% of the stored objects, and any deletion when the directory shows nothing)"
                             : "off (every deletion is sent)";
  // Added to either state, since the permission for one cycle is a separate member from "enabled".
  if (boolMember(g, "allow_once", false)) text += "; the next cycle sends its deletions";
  return text;
}

// The lines of one cycle record (last_cycle).
void printCycle(const Json& c) {
  const std::string started = textMember(c, "started"), ended = textMember(c, "ended");
  std::string took;
  // The duration is left out when either time is unreadable or the end lies before the start.
  // Because parseUtc drops the milliseconds, it can be off by up to a second: 08:00:57.900 to
  // 08:00:58.100 shows as one second.
  if (const auto a = parseUtc(started), b = parseUtc(ended); a && b && *b >= *a) {
    took = ", took " + FormatDuration(std::chrono::seconds(*b - *a));
  }
  const std::string result = textMember(c, "result"), error = textMember(c, "error");
  std::cout << "Last sync:           " << describeUtc(started) << took << ", " << result
            << (error.empty() ? "" : ": " + error) << "\n";
  // The member is looked for first because c is const, and operator[] cannot add a missing member
  // to a const object. The empty object used instead makes each count below print as 0.
  const Json read = c.is_object() && c.contains("read") ? c["read"] : Json::object();
  const Json sent = c.is_object() && c.contains("sent") ? c["sent"] : Json::object();
  std::cout << "  Read:              " << intMember(read, "ous") << " OUs, " << intMember(read, "users")
            << " users, " << intMember(read, "groups") << " groups\n"
            << "  Sent:              " << intMember(sent, "mod") << " changed, " << intMember(sent, "del")
            << " deleted\n";
  // The line is printed only when something is held, so it always comes with something the user
  // can act on.
  if (const int64_t held = intMember(c, "held_deletions"); held > 0) {
    std::cout << "  Held deletions:    " << held << " (allow them with 'orvxiactl allow-deletions')\n";
  }
  if (c.is_object() && c.contains("held_users") && c["held_users"].is_array() && !c["held_users"].empty()) {
    std::string names;
    for (const auto& n : c["held_users"]) {
      // Entries that are not strings are skipped, because get would throw on them.
      if (!n.is_string()) continue;
      names += (names.empty() ? "" : ", ") + n.get<std::string>();
    }
    std::cout << "  Held users:        " << names << " (see the agent's log for the reasons)\n";
  }
}

// One line: the state, since when, its reason and the notifications.
std::string describeChangeFeed(const Json& f) {
  // Without a state the other members mean little, so both a missing object and an empty state
  // give "unknown". The times and the reason are added only when present: state "on" with 3
  // notifications and nothing else gives "on, 3 notifications".
  if (!f.is_object()) return "unknown";
  std::string line = textMember(f, "state");
  if (line.empty()) return "unknown";
  if (const std::string since = textMember(f, "since"); !since.empty()) line += " since " + describeUtc(since);
  if (const std::string reason = textMember(f, "reason"); !reason.empty()) line += " (" + reason + ")";
  line += ", " + std::to_string(intMember(f, "notifications")) + " notifications";
  if (const std::string last = textMember(f, "last_notification"); !last.empty()) {
    line += ", last " + describeUtc(last);
  }
  return line;
}

// Prints the part of the status that comes from the sync answer. Each missing member has a
// fallback, so an incomplete answer still gives the complete set of lines.
void printSyncStatus(const Json& d) {
  if (d.is_object() && d.contains("last_cycle") && d["last_cycle"].is_object()) {
    printCycle(d["last_cycle"]);
  } else {
    std::cout << "Last sync:           none yet\n";
  }
  std::cout << "Unacknowledged:      " << intMember(d, "unacknowledged") << " of " << intMember(d, "stored_objects")
            << " stored objects\n";
  const bool running = boolMember(d, "cycle_running", false);
  // Negative means that nothing is scheduled, 0 that the cycle is due, and a positive number is
  // the seconds left. A running cycle takes precedence over all three in the line below.
  const int64_t next = intMember(d, "next_cycle_in_seconds");
  std::cout << "Next sync:           "
            << (running     ? std::string("a cycle is running now")
                : next < 0  ? std::string("not scheduled (the device is not syncing)")
                : next == 0 ? std::string("due now")
                            : "in " + FormatDuration(std::chrono::seconds(next)))
            << "\n";
  std::cout << "Deletion guard:      " << describeGuard(d.is_object() && d.contains("delete_guard") ? d["delete_guard"] : Json())
            << "\n";
  std::cout << "Change feed:         " << describeChangeFeed(d.is_object() && d.contains("change_feed") ? d["change_feed"] : Json())
            << "\n";
}

// The link kind of the saved directory settings, read from the settings
// file (the agent's status answer does not carry it).
std::string describeDirectoryLink() {
  const std::string path = utils::GetDataFolder("config");
  auto text = utils::ReadFile(path);
  // A failure to read becomes part of the line instead of an exit status, since the rest of the
  // status is still worth showing.
  if (!text.ok()) return "unknown (cannot read " + path + ": " + text.error().text() + ")";
  auto parsed = ParseJson(*text);
  std::string tls;
  const Json* remote = parsed.ok() && parsed->is_object() ? FindMemberFold(*parsed, "remote") : nullptr;
  // A true result from ReadString stands for an error here, so a value that cannot be read is
  // reported as such and not taken for a plain link.
  if (!remote || !remote->is_object() || ReadString(*remote, "tls", &tls)) return "unknown (unreadable settings)";
  // An empty value and "none" both mean a link without TLS.
  if (tls.empty() || tls == "none") return "plain";
  if (tls == "ldaps") return "LDAPS";
  if (tls == "starttls") return "StartTLS";
  return "unknown (" + tls + ")";
}

// Decides whether runSetLdap warns about a plain link. Names are not resolved, so another name for
// this machine still brings the warning.
bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

int runStatus(Session& s, const Args& args) {
  int status = kExitOk;
  auto answer = s.Call(ipc::kActionGetConnectionStatus, std::nullopt, &status);
  if (!answer) return status;
  const Json& d = answer->data;
  // The result is not checked at once, because the two output forms differ. The JSON form needs
  // both answers and prints nothing when this one is missing; the text form first prints the
  // connection part and then returns the error status.
  auto sync = s.Call(ipc::kActionGetSyncStatus, std::nullopt, &status);
  if (args.flags.count("--json")) {
    if (!sync) return status;
    Json both = Json::object();
    both["connection"] = d;
    both["sync"] = sync->data;
    std::cout << DumpJson(both) << "\n";
    return kExitOk;
  }
  std::string deviceStatus, lastConnect;
  bool hasConfig = false, ready = false;
  if (d.is_object()) {
    (void)ReadString(d, "device_status", &deviceStatus);
    (void)ReadBool(d, "has_config", &hasConfig);
    (void)ReadBool(d, "ready", &ready);
    (void)ReadString(d, "last_connect_time", &lastConnect);
  }
  std::cout << "Device status:       " << deviceStatus << "\n"
            << "Directory settings:  " << (hasConfig ? "saved" : "not set") << "\n";
  // The settings file is read only when the agent reports saved settings; otherwise the line would
  // show a read error where nothing is wrong.
  if (hasConfig) std::cout << "Directory link:      " << describeDirectoryLink() << "\n";
  std::cout
            << "Cloud connection:    " << (ready ? "connected" : "not connected") << "\n"
            << "Last connected:      " << describeConnectTime(lastConnect) << "\n";
  if (!sync) return status;
  printSyncStatus(sync->data);
  return kExitOk;
}

// Checks the options first, asks for the password next and contacts the agent last, so that nobody
// types a password for a command line that is rejected anyway. The value of --tls is passed on to
// the agent as given.
int runSetLdap(Session& s, const Args& args) {
  const auto tlsIt = args.values.find("--tls");
  const std::string tls = tlsIt == args.values.end() ? "none" : tlsIt->second;
  const char* required[] = {"--host", "--port", "--base-dn", "--bind-dn"};
  for (const char* name : required) {
    // The name is wrapped in std::string because comparing two char pointers would compare
    // addresses, not text.
    if (std::string(name) == "--port" && tls == "ldaps") continue;  // 636 by default
    if (!args.values.count(name)) return usageError(std::string("set-ldap needs ") + name);
  }
  if (auto it = args.values.find("--port"); it != args.values.end()) {
    int64_t port = 0;
    // The digits are checked separately because the port is sent as the text the user typed. This
    // keeps out signs and blanks, whatever ParseInt64 would accept.
    const bool digits = !it->second.empty() && it->second.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || !ParseInt64(it->second, &port) || port < 1 || port > 65535) {
      return usageError("--port needs a number from 1 to 65535, not '" + it->second + "'");
    }
  }
  std::string caFile;
  if (auto it = args.values.find("--ca-file"); it != args.values.end()) {
    // The agent runs elsewhere: hand it an absolute path.
    std::error_code ec;
    // An empty value stays empty: made absolute, it would no longer tell the agent that no file
    // was named.
    caFile = it->second.empty() ? "" : std::filesystem::absolute(it->second, ec).string();
    if (ec) return usageError("--ca-file: " + ec.message());
  }
  auto password = args.flags.count("--password-stdin") ? ReadSecretFromStdin() : PromptSecret("Bind password: ");
  if (!password.ok()) {
    // Prompting also fails here when it cannot read from a terminal, as in a script, so the
    // message names the option that works there.
    return usageError("cannot read the bind password (" + password.error().text() +
                      "); give it on standard input with --password-stdin");
  }
  Json data = Json::object();
  data["host"] = args.values.at("--host");
  data["basedn"] = args.values.at("--base-dn");
  data["binddn"] = args.values.at("--bind-dn");
  data["password"] = *password;
  // --port can be missing here only with --tls ldaps, because the loop above requires it
  // otherwise.
  data["port"] = args.values.count("--port") ? args.values.at("--port") : "636";
  if (tlsIt != args.values.end()) data["tls"] = tls;
  if (args.values.count("--ca-file")) data["cafile"] = caFile;
  // Said before the test bind: that bind already sends the password.
  if (tls == "none" && !isLoopback(args.values.at("--host"))) {
    // This is only a warning, and the command goes on. It goes to stderr, which keeps stdout for
    // the result.
    std::cerr << "orvxiactl: warning: the link to " << args.values.at("--host")
              << " is plain LDAP: the bind password and password hashes cross the network unencrypted "
                 "(use --tls starttls or --tls ldaps)\n";
  }
  int status = kExitOk;
  if (!s.Call(ipc::kActionSetLdapInfo, data, &status)) return status;
  // The message states what the agent has already tested, so it must come after the successful
  // call.
  std::cout << "Directory settings tested and saved: bound as " << args.values.at("--bind-dn")
            << ", and the base DN " << args.values.at("--base-dn") << " exists.\n";
  return kExitOk;
}

int runResetLdap(Session& s, const Args&) {
  int status = kExitOk;
  if (!s.Call(ipc::kActionResetLdapInfo, std::nullopt, &status)) return status;
  std::cout << "Directory settings removed.\n";
  return kExitOk;
}

int runRegister(Session& s, const Args& args) {
  if (!args.values.count("--name")) return usageError("register needs --name");
  const bool fromFile = args.values.count("--connect-key-file") > 0;
  const bool fromStdin = args.flags.count("--connect-key-stdin") > 0;
  if (fromFile && fromStdin) return usageError("give the connect key either in a file or on standard input");
  // Only the chosen source is read, so nobody is prompted when a file or standard input was named.
  // With neither option the prompt is used.
  Result<std::string> key = fromFile    ? ReadSecretFromFile(args.values.at("--connect-key-file"))
                            : fromStdin ? ReadSecretFromStdin()
                                        : PromptSecret("Connect key: ");
  if (!key.ok()) {
    return usageError("cannot read the connect key (" + key.error().text() +
                      "); give it with --connect-key-file or --connect-key-stdin");
  }
  Json data = Json::object();
  data["serverDisplayName"] = args.values.at("--name");
  data["connectKey"] = *key;
  int status = kExitOk;
  if (!s.Call(ipc::kActionRegister, data, &status)) return status;
  std::cout << "Registered. The agent now connects to the cloud and waits for the device's approval.\n";
  return kExitOk;
}

using Clock = std::chrono::steady_clock;

// The end of a wait given with --timeout SECONDS (none without it); false
// when the value is not a whole number of seconds.
bool timeoutDeadline(const Args& args, std::optional<Clock::time_point>* deadline) {
  // A missing option is success with the deadline left empty, which pauseBefore takes as "wait
  // forever".
  auto it = args.values.find("--timeout");
  if (it == args.values.end()) return true;
  int64_t seconds = 0;
  // Zero is allowed. The callers ask the agent before they look at the deadline, so "--timeout 0"
  // means one check and no waiting.
  if (!ParseInt64(it->second, &seconds) || seconds < 0) return false;
  *deadline = Clock::now() + std::chrono::seconds(seconds);
  return true;
}

// Sleeps one polling step, or less when the deadline comes first; false
// once the deadline has passed.
bool pauseBefore(const std::optional<Clock::time_point>& deadline, std::chrono::milliseconds step) {
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // The cast rounds down, so 0.4 ms left would become a sleep of zero; the extra millisecond
    // makes the sleep reach past the deadline. With 120.4 ms left and a step of 500 ms the sleep
    // is 121 ms, the caller polls once more, and the next call here returns false.
    step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(step);
  return true;
}

// Polls the agent every half second until it reports "ready".
int runWaitConnected(Session& s, const Args& args) {
  std::optional<Clock::time_point> deadline;
  if (!timeoutDeadline(args, &deadline)) return usageError("--timeout needs a whole number of seconds");
  while (true) {
    int status = kExitOk;
    auto answer = s.Call(ipc::kActionCheckWebsocketConnected, std::nullopt, &status);
    // A failed call ends the wait at once instead of being retried, so this command does not wait
    // for an agent that has not been started yet.
    if (!answer) return status;
    bool ready = false;
    if (answer->data.is_object()) (void)ReadBool(answer->data, "ready", &ready);
    if (ready) {
      std::cout << "Connected.\n";
      return kExitOk;
    }
    if (!pauseBefore(deadline, std::chrono::milliseconds(500))) {
      // Reading "--timeout" with at cannot throw here: pauseBefore returns false only with a
      // deadline, and a deadline exists only when the option was given.
      std::cerr << "orvxiactl: the agent is not connected to the cloud after " << args.values.at("--timeout")
                << " seconds\n";
      return kExitTimeout;
    }
  }
}

int runSetConnected(Session& s, const Args& args) {
  // The index is valid because the table asks for exactly one plain argument for this command and
  // parseArgs has checked the count.
  const std::string& value = args.positional[0];
  if (value != "true" && value != "false") return usageError("set-connected takes true or false");
  Json data = Json::object();
  // Sent as a JSON boolean, not as the text the user typed.
  data["connected"] = value == "true";
  int status = kExitOk;
  if (!s.Call(ipc::kActionSetConnected, data, &status)) return status;
  std::cout << (value == "true" ? "Connected.\n" : "Disconnected.\n");
  return kExitOk;
}

int runSyncNow(Session& s, const Args& args) {
  std::optional<Clock::time_point> deadline;
  if (!timeoutDeadline(args, &deadline)) return usageError("--timeout needs a whole number of seconds");
  // Without --wait the program ends right after the request, so a time limit would be silently
  // ignored.
  if (deadline && !args.flags.count("--wait")) return usageError("--timeout goes with --wait");
  int status = kExitOk;
  auto answer = s.Call(ipc::kActionSyncNow, std::nullopt, &status);
  if (!answer) return status;
  if (!args.flags.count("--wait")) {
    std::cout << "Sync cycle requested.\n";
    return kExitOk;
  }
  // Both this time and the cycle's start come from the agent, so this program's own clock plays no
  // part in the comparison. With a request at 08:00:57.123Z, a cycle that started at 08:00:50.000Z
  // was already running and is passed over, while one that started at 08:00:57.123Z or later
  // counts.
  const std::string requestedAt = textMember(answer->data, "requested_at");
  // An empty text compares below every start time, so without this check an old cycle would be
  // taken for the requested one.
  if (requestedAt.empty()) {
    std::cerr << "orvxiactl: the agent's answer does not say when the request was taken\n";
    return kExitRefused;
  }
  while (true) {
    auto sync = s.Call(ipc::kActionGetSyncStatus, std::nullopt, &status);
    if (!sync) return status;
    const Json& d = sync->data;
    // The cycle that serves the request is the first that started at or
    // after the request (the texts compare as the times do).
    if (d.is_object() && d.contains("last_cycle") && d["last_cycle"].is_object() &&
        textMember(d["last_cycle"], "started") >= requestedAt) {
      const Json& c = d["last_cycle"];
      printCycle(c);
      const std::string result = textMember(c, "result");
      // Only these two results count as failed; any other text gives exit status 0.
      return result == "error" || result == "over-limit" ? kExitRefused : kExitOk;
    }
    // Running out of time ends only the waiting here: no request is sent to the agent to cancel
    // the cycle.
    if (!pauseBefore(deadline, std::chrono::milliseconds(250))) {
      std::cerr << "orvxiactl: the sync cycle has not ended after " << args.values.at("--timeout") << " seconds\n";
      return kExitTimeout;
    }
  }
}

int runAllowDeletions(Session& s, const Args&) {
  int status = kExitOk;
  if (!s.Call(ipc::kActionAllowDeletions, std::nullopt, &status)) return status;
  std::cout << "The next sync cycle sends its deletions, however many; then the guard holds again.\n";
  return kExitOk;
}

// Only the options that were given go into the request, which is how the others keep their value
// in the agent.
int runSetDeleteGuard(Session& s, const Args& args) {
  Json data = Json::object();
  if (args.flags.count("--on") && args.flags.count("--off")) return usageError("give either --on or --off");
  if (args.flags.count("--on")) data["enabled"] = true;
  if (args.flags.count("--off")) data["enabled"] = false;
  if (auto it = args.values.find("--percent"); it != args.values.end()) {
    // A number as JSON reads it; the agent checks the range.
    auto v = ParseJson(it->second);
    // Reading the value as JSON admits whole numbers and fractions, such as 20 and 12.5. "20%"
    // does not parse, and "true" parses but is no number.
    if (!v.ok() || !v->is_number()) return usageError("--percent needs a number");
    data["percent"] = *v;
  }
  if (auto it = args.values.find("--minimum"); it != args.values.end()) {
    int64_t n = 0;
    if (!ParseInt64(it->second, &n)) return usageError("--minimum needs a whole number");
    data["minimum"] = n;
  }
  // A request without members would change nothing, so a call without options is reported as wrong
  // usage.
  if (data.empty()) return usageError("set-delete-guard needs --percent, --minimum, --on or --off");
  int status = kExitOk;
  auto answer = s.Call(ipc::kActionSetDeleteGuard, data, &status);
  if (!answer) return status;
  // Shows the guard as the agent's answer describes it, including the values that this call did
  // not change.
  std::cout << "Deletion guard:      " << describeGuard(answer->data) << "\n";
  return kExitOk;
}

int runSetChangeFeed(Session& s, const Args& args) {
  const bool on = args.flags.count("--on") > 0, off = args.flags.count("--off") > 0;
  // Equality covers both mistakes at once: neither option given and both given.
  if (on == off) return usageError("set-change-feed needs either --on or --off");
  Json data = Json::object();
  data["enabled"] = on;
  int status = kExitOk;
  if (!s.Call(ipc::kActionSetChangeFeed, data, &status)) return status;
  std::cout << (on ? "The change feed is on: directory changes start a sync cycle within seconds.\n"
                   : "The change feed is off: directory changes wait for the sync period.\n");
  return kExitOk;
}

int runCheck(Session& s, const Args& args) {
  int status = kExitOk;
  auto answer = s.Call(ipc::kActionRunChecks, std::nullopt, &status);
  if (!answer) return status;
  if (args.flags.count("--json")) {
    std::cout << DumpJson(answer->data) << "\n";
  } else {
    std::cout << FormatCheckReport(answer->data, args.flags.count("--users") > 0);
  }
  // A failed check arrives in a successful answer, so the exit status has to come from the data.
  // It is the same for both forms of output.
  return AnyCheckFailed(answer->data) ? kExitRefused : kExitOk;
}

int runPlan(Session& s, const Args& args) {
  const bool detailed = args.flags.count("--detailed-exitcode") > 0;
  if (args.flags.count("--json") && args.flags.count("--csv")) return usageError("give either --json or --csv");
  Json data = Json::object();
  if (auto it = args.values.find("--limit"); it != args.values.end()) {
    int64_t n = 0;
    if (!ParseInt64(it->second, &n)) return usageError("--limit needs a whole number");
    data["limit"] = n;  // the agent checks the range
  }
  // A listing can be long, so the larger limit is set. It has to be set before the call below,
  // which opens the connection.
  s.SetAnswerLimit(ipc::kMaxListingAnswerSize);
  int status = kExitOk;
  // Without --limit no data is sent at all, and the agent applies its own default.
  auto answer = s.Call(ipc::kActionPlanSync, data.empty() ? std::nullopt : std::optional<Json>(data), &status);
  // Pipelines take 2 for "something would be sent": every failure is 1.
  if (!answer) return detailed ? kExitRefused : status;
  if (args.flags.count("--json")) {
    std::cout << DumpJson(answer->data) << "\n";
  } else if (args.flags.count("--csv")) {
    std::cout << FormatPlanCsv(answer->data);
  } else {
    std::cout << FormatPlanTable(answer->data);
  }
  // The plan is printed before this test, so a failed plan still shows its output. With --json or
  // --csv the cause goes to stderr as well, which leaves stdout readable for programs.
  if (PlanFailed(answer->data)) {
    if (!args.flags.count("--json") && !args.flags.count("--csv")) return kExitRefused;  // the summary said why
    std::cerr << "orvxiactl: the plan failed: " << textMember(answer->data, "error") << "\n";
    return kExitRefused;
  }
  // This comes after the test for a failed plan, so 2 is returned only for a plan that succeeded.
  // Without --detailed-exitcode a successful plan gives 0 whether or not it would send something.
  if (detailed && PlanWouldSend(answer->data)) return 2;
  return kExitOk;
}

// The health check answers within 2 seconds, whatever the agent does: a
// stopped or wedged agent is what it must report.
constexpr std::chrono::seconds kHealthAnswerLimit{2};

// Does not go through Session, whose statuses would mislead a monitoring system: its 1 for a
// refusal would read as WARNING. Every outcome here prints one line to stdout, where such systems
// read it, and returns the matching state.
int runHealth(int argc, char** argv) {
  Args args;
  if (auto err = parseArgs(argc, argv, &args)) {
    std::cout << HealthUnknown(err->text).line << "\n";
    return kHealthUnknown;
  }
  HealthOptions options;
  // Each age is replaced only when its option was given; otherwise it stays as HealthOptions sets
  // it, and EvaluateHealth works with that.
  for (const auto& [name, target] : {std::pair{"--warning-age", &options.warningAge},
                                     std::pair{"--critical-age", &options.criticalAge}}) {
    auto it = args.values.find(name);
    if (it == args.values.end()) continue;
    int64_t seconds = 0;
    if (!ParseInt64(it->second, &seconds) || seconds < 0) {
      std::cout << HealthUnknown(std::string(name) + " needs a whole number of seconds").line << "\n";
      return kHealthUnknown;
    }
    *target = seconds;
  }
  // One point in time is shared by the connection and both calls, so the limit covers their sum:
  // if the first steps take 1.5 seconds, 0.5 seconds remain for the rest.
  const auto deadline = std::chrono::steady_clock::now() + kHealthAnswerLimit;
  const std::string path = ipc::ClientSocketPath();
  auto client = ipc::IpcClient::Connect(path, deadline);
  if (!client.ok()) {
    const HealthReport r = AgentUnreachable(client.error().text());
    std::cout << r.line << "\n";
    return r.state;
  }
  Json answers[2];
  // The order matters: EvaluateHealth takes the connection answer first and the sync answer
  // second.
  const std::string_view actions[] = {ipc::kActionGetConnectionStatus, ipc::kActionGetSyncStatus};
  for (int i = 0; i < 2; ++i) {
    auto answer = client->Call(actions[i]);
    if (!answer.ok()) {
      const HealthReport r = AgentUnreachable(answer.error().text());
      std::cout << r.line << "\n";
      return r.state;
    }
    // An agent that refuses is alive, so this is UNKNOWN and not the report for an unreachable
    // agent.
    if (!answer->success) {
      std::string reason = "no reason given";
      if (answer->data.is_object()) (void)ReadString(answer->data, "reason", &reason);
      std::cout << HealthUnknown("the agent refused " + std::string(actions[i]) + ": " + reason).line << "\n";
      return kHealthUnknown;
    }
    answers[i] = std::move(answer->data);
  }
  const HealthReport r = EvaluateHealth(answers[0], answers[1], options);
  std::cout << r.line << "\n";
  return r.state;
}

int run(int argc, char** argv) {
  // Its own exit statuses, also for wrong usage.
  if (argc >= 2 && std::string(argv[1]) == "health") {
    bool help = false;
    // Help for health is left to the general path below, which prints the usage text. All other
    // uses go to runHealth, so that wrong arguments give UNKNOWN and not exit status 64.
    for (int i = 2; i < argc; ++i) help = help || std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
    if (!help) return runHealth(argc, argv);
  }
  Args args;
  if (auto err = parseArgs(argc, argv, &args)) return usageError(err->text);
  if (args.help) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (args.version) {
    std::cout << "orvxiactl " << kAgentVersion << "\n";
    return kExitOk;
  }
  // Creating the session does not connect yet; that happens in the first Call of the chosen
  // command.
  Session s;
  if (args.command == "status") return runStatus(s, args);
  if (args.command == "set-ldap") return runSetLdap(s, args);
  if (args.command == "reset-ldap") return runResetLdap(s, args);
  if (args.command == "register") return runRegister(s, args);
  if (args.command == "wait-connected") return runWaitConnected(s, args);
  if (args.command == "sync-now") return runSyncNow(s, args);
  if (args.command == "allow-deletions") return runAllowDeletions(s, args);
  if (args.command == "set-delete-guard") return runSetDeleteGuard(s, args);
  if (args.command == "set-change-feed") return runSetChangeFeed(s, args);
  if (args.command == "check") return runCheck(s, args);
  if (args.command == "plan") return runPlan(s, args);
  // The last command has no test of its own. A new command needs its branch above this line, or it
  // would land here, and runSetConnected reads a plain argument that the new command may not have.
  return runSetConnected(s, args);
}

}  // namespace
}  // namespace orvxia::tools

int main(int argc, char** argv) { return orvxia::tools::run(argc, argv); }

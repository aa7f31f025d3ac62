// orvxiactl: controls the local agent through its control socket.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "ipc/client.h"
#include "ipc/wire.h"
#include "secret_input.h"

namespace orvxia::tools {
namespace {

enum ExitStatus : int {
  kExitOk = 0,
  kExitRefused = 1,      // the agent answered with an error
  kExitUnreachable = 2,  // the agent's socket could not be reached
  kExitTimeout = 3,      // wait-connected gave up
  kExitUsage = 64,
};

constexpr char kUsage[] = R"(Usage: orvxiactl <command> [options]

Controls the Orvella Vexa Identity LDAP Sync agent on this machine through its
local socket. Run it as the account the service runs as (usually root).

Commands:
  status [--json]
      Show the device status, whether directory settings are saved, the cloud
      connection and the time of the last connection. --json prints the
      agent's answer as one JSON object.

  set-ldap --host HOST --port PORT --base-dn DN --bind-dn DN [--password-stdin]
      Test a bind with these settings and, when it succeeds, save them. The
      bind password is asked for without echo, or read from standard input
      with --password-stdin. It is never taken from the command line.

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

  set-connected true|false
      true: wait until the agent is connected to the cloud. false: wait until
      it is connected, then drop the connection and wait until it is down
      (the agent reconnects on its own).

  help
      Show this text (also --help or -h after any command).

Environment:
  ORVXIA_ROOT  when set, the agent's data folder, and so its socket, lies
               under this folder (tests and demos).

Exit status:
  0   success
  1   the agent refused the request (its reason is printed)
  2   the agent's socket could not be reached, or the connection was lost
  3   wait-connected timed out
  64  wrong usage
)";

struct Command {
  std::string name;
  std::set<std::string> valueOptions;  // --name VALUE or --name=VALUE
  std::set<std::string> flags;         // --name
  size_t positional = 0;               // number of plain arguments
};

const std::vector<Command> kCommands = {
    {"status", {}, {"--json"}, 0},
    {"set-ldap", {"--host", "--port", "--base-dn", "--bind-dn"}, {"--password-stdin"}, 0},
    {"reset-ldap", {}, {}, 0},
    {"register", {"--name", "--connect-key-file"}, {"--connect-key-stdin"}, 0},
    {"wait-connected", {"--timeout"}, {}, 0},
    {"set-connected", {}, {}, 1},
};

struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  bool help = false;
};

struct UsageError {
  std::string text;
};

int usageError(const std::string& text) {
  std::cerr << "orvxiactl: " << text << "\nRun 'orvxiactl --help' for usage.\n";
  return kExitUsage;
}

std::optional<UsageError> parseArgs(int argc, char** argv, Args* out) {
  if (argc < 2) return UsageError{"no command given"};
  out->command = argv[1];
  if (out->command == "help" || out->command == "--help" || out->command == "-h") {
    out->help = true;
    return std::nullopt;
  }
  const Command* cmd = nullptr;
  for (const auto& c : kCommands) {
    if (c.name == out->command) cmd = &c;
  }
  if (!cmd) return UsageError{"unknown command '" + out->command + "'"};
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out->help = true;
      return std::nullopt;
    }
    if (arg.rfind("--", 0) != 0) {
      out->positional.push_back(arg);
      continue;
    }
    std::optional<std::string> inlineValue;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if (cmd->flags.count(arg) && !inlineValue) {
      out->flags.insert(arg);
    } else if (cmd->valueOptions.count(arg)) {
      if (inlineValue) {
        out->values[arg] = *inlineValue;
      } else if (i + 1 < argc) {
        out->values[arg] = argv[++i];
      } else {
        return UsageError{arg + " needs a value"};
      }
    } else if (arg == "--password" || arg == "--connect-key") {
      return UsageError{arg + " is not accepted: a secret on the command line is visible to every user of this machine"};
    } else {
      return UsageError{"unknown option '" + arg + "' for " + out->command};
    }
  }
  if (out->positional.size() != cmd->positional) {
    return UsageError{out->command + (cmd->positional == 0 ? " takes no arguments" : " needs one argument")};
  }
  return std::nullopt;
}

// Talks to the agent and turns failures into messages and exit statuses.
class Session {
 public:
  // The agent's answer, or the exit status to end with (after a message).
  std::optional<ipc::Answer> Call(std::string_view action, const std::optional<Json>& data, int* exitStatus) {
    if (!client_) {
      const std::string path = ipc::ClientSocketPath();
      auto c = ipc::IpcClient::Connect(path);
      if (!c.ok()) {
        std::cerr << "orvxiactl: cannot reach the agent at " << path << ": " << c.error().text() << "\n"
                  << "Is the service running (systemctl status orvxia-service)? The socket opens only to the "
                     "account the service runs as: run orvxiactl as that account (usually root).\n";
        *exitStatus = kExitUnreachable;
        return std::nullopt;
      }
      client_.emplace(std::move(*c));
    }
    auto answer = client_->Call(action, data);
    if (!answer.ok()) {
      std::cerr << "orvxiactl: lost the connection to the agent: " << answer.error().text() << "\n";
      *exitStatus = kExitUnreachable;
      return std::nullopt;
    }
    if (!answer->success) {
      std::string reason = "no reason given";
      int64_t code = 0;
      if (answer->data.is_object()) {
        (void)ReadString(answer->data, "reason", &reason);
        (void)ReadInt(answer->data, "code", &code);
      }
      std::cerr << "orvxiactl: the agent refused the request: " << reason << " (code " << code << ")\n";
      *exitStatus = kExitRefused;
      return std::nullopt;
    }
    return std::move(*answer);
  }

 private:
  std::optional<ipc::IpcClient> client_;
};

std::string describeConnectTime(const std::string& text) {
  if (text.empty()) return "never";
  int64_t seconds = 0;
  if (!ParseInt64(text, &seconds)) return text;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return text;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

int runStatus(Session& s, const Args& args) {
  int status = kExitOk;
  auto answer = s.Call(ipc::kActionGetConnectionStatus, std::nullopt, &status);
  if (!answer) return status;
  const Json& d = answer->data;
  if (args.flags.count("--json")) {
    std::cout << DumpJson(d) << "\n";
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
            << "Directory settings:  " << (hasConfig ? "saved" : "not set") << "\n"
            << "Cloud connection:    " << (ready ? "connected" : "not connected") << "\n"
            << "Last connected:      " << describeConnectTime(lastConnect) << "\n";
  return kExitOk;
}

int runSetLdap(Session& s, const Args& args) {
  const char* required[] = {"--host", "--port", "--base-dn", "--bind-dn"};
  for (const char* name : required) {
    if (!args.values.count(name)) return usageError(std::string("set-ldap needs ") + name);
  }
  auto password = args.flags.count("--password-stdin") ? ReadSecretFromStdin() : PromptSecret("Bind password: ");
  if (!password.ok()) {
    return usageError("cannot read the bind password (" + password.error().text() +
                      "); give it on standard input with --password-stdin");
  }
  Json data = Json::object();
  data["host"] = args.values.at("--host");
  data["basedn"] = args.values.at("--base-dn");
  data["binddn"] = args.values.at("--bind-dn");
  data["password"] = *password;
  data["port"] = args.values.at("--port");
  int status = kExitOk;
  if (!s.Call(ipc::kActionSetLdapInfo, data, &status)) return status;
  std::cout << "Directory settings tested and saved.\n";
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

int runWaitConnected(Session& s, const Args& args) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (auto it = args.values.find("--timeout"); it != args.values.end()) {
    int64_t seconds = 0;
    if (!ParseInt64(it->second, &seconds) || seconds < 0) {
      return usageError("--timeout needs a whole number of seconds");
    }
    deadline = Clock::now() + std::chrono::seconds(seconds);
  }
  while (true) {
    int status = kExitOk;
    auto answer = s.Call(ipc::kActionCheckWebsocketConnected, std::nullopt, &status);
    if (!answer) return status;
    bool ready = false;
    if (answer->data.is_object()) (void)ReadBool(answer->data, "ready", &ready);
    if (ready) {
      std::cout << "Connected.\n";
      return kExitOk;
    }
    auto pause = std::chrono::milliseconds(500);
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        std::cerr << "orvxiactl: the agent is not connected to the cloud after " << args.values.at("--timeout")
                  << " seconds\n";
        return kExitTimeout;
      }
      pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                  std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(pause);
  }
}

int runSetConnected(Session& s, const Args& args) {
  const std::string& value = args.positional[0];
  if (value != "true" && value != "false") return usageError("set-connected takes true or false");
  Json data = Json::object();
  data["connected"] = value == "true";
  int status = kExitOk;
  if (!s.Call(ipc::kActionSetConnected, data, &status)) return status;
  std::cout << (value == "true" ? "Connected.\n" : "Disconnected.\n");
  return kExitOk;
}

int run(int argc, char** argv) {
  Args args;
  if (auto err = parseArgs(argc, argv, &args)) return usageError(err->text);
  if (args.help) {
    std::cout << kUsage;
    return kExitOk;
  }
  Session s;
  if (args.command == "status") return runStatus(s, args);
  if (args.command == "set-ldap") return runSetLdap(s, args);
  if (args.command == "reset-ldap") return runResetLdap(s, args);
  if (args.command == "register") return runRegister(s, args);
  if (args.command == "wait-connected") return runWaitConnected(s, args);
  return runSetConnected(s, args);
}

}  // namespace
}  // namespace orvxia::tools

int main(int argc, char** argv) { return orvxia::tools::run(argc, argv); }

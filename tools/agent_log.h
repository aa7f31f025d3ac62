// Reading the agent's log from orvxiactl: when the agent refuses a request,
// its socket answer carries only a short reason; the cause is the warning
// or error line the agent logged while it handled that request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvxia::tools {

struct AgentLogLine {
  int64_t unixTime = 0;  // the line's time, whole seconds
  std::string level;     // "warning", "error", ...
  std::string msg;       // the message; escapes other than \" and \\ stay as written
};

// Parses one line `time="..." level=... msg="..." func=... file="..."`.
// Anything else (a torn line, another program's text) gives nothing.
std::optional<AgentLogLine> ParseAgentLogLine(std::string_view line);

// The last warning or error line of `logText` logged from `from` to `to`
// (Unix seconds, both included) whose message starts with one of
// `prefixes`.
std::optional<AgentLogLine> FindLoggedCause(std::string_view logText, int64_t from, int64_t to,
                                            const std::vector<std::string_view>& prefixes);

// What the agent logs when it refuses set_ldap_info or register.
const std::vector<std::string_view>& SetLdapRefusalPrefixes();
const std::vector<std::string_view>& RegisterRefusalPrefixes();

}  // namespace orvxia::tools

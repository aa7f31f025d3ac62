// The text orvxiactl prints when the agent refuses a request. The socket
// answer carries only a short reason ("request error"); the cause the
// agent logged says what went wrong, so it leads the headline, and for a
// directory that cannot be reached a line below says which server was
// tried and what to change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvxia::tools {

struct Refusal {
  std::string reason;  // the answer's reason
  int64_t code = 0;
  // The warning or error the agent logged for this request; searched for
  // set-ldap and register only (`causeSearched`).
  bool causeSearched = false;
  std::optional<std::string> cause;
  // set-ldap: the link that was tried (empty for other commands).
  std::string host, port, tls;
};

// Every line to print on standard error, each starting "orvxiactl: ".
std::string DescribeRefusal(const Refusal& r);

}  // namespace orvxia::tools

#include "refusal.h"

namespace orvxia::tools {
namespace {

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// "host:port", with brackets around an IPv6 address.
std::string Server(const Refusal& r) {
  const std::string host = Has(r.host, ":") && r.host.front() != '[' ? "[" + r.host + "]" : r.host;
  return host + ":" + r.port;
}

// A line below the headline for a test connection that never reached a
// bind: the server tried, and what to change.
std::string LinkHint(const Refusal& r) {
  if (r.host.empty() || !r.cause) return "";
  const std::string& cause = *r.cause;
  // A refused certificate or StartTLS says itself what is wrong.
  if (Has(cause, "directory TLS: certificate verify failed") || Has(cause, "StartTLS refused")) return "";
  if (Has(cause, "directory TLS: handshake failed")) {
    if (r.tls != "ldaps") return "";
    return "orvxiactl: " + Server(r) + " did not complete a TLS handshake: if that is the directory's plain LDAP "
           "port, use --tls starttls with it (or give its LDAPS port, usually 636)\n";
  }
  if (Has(cause, "get connection failed: ")) {
    return "orvxiactl: cannot connect to the directory at " + Server(r) +
           ": check --host and --port, and that the directory server runs and accepts connections there\n";
  }
  return "";
}

}  // namespace

std::string DescribeRefusal(const Refusal& r) {
  std::string out = "orvxiactl: the agent refused the request: ";
  if (r.cause && !Has(*r.cause, r.reason)) {
    out += *r.cause + " (" + r.reason + ", code " + std::to_string(r.code) + ")\n";
  } else if (r.cause) {  // the reason says no more than the cause
    out += *r.cause + " (code " + std::to_string(r.code) + ")\n";
  } else {
    out += r.reason + " (code " + std::to_string(r.code) + ")\n";
  }
  out += LinkHint(r);
  if (r.causeSearched && !r.cause) {
    out += "orvxiactl: the agent's log names no cause for this request; run 'orvxiactl check' to see what is "
           "wrong.\n";
  }
  return out;
}

}  // namespace orvxia::tools

// Request signing: the sign string of an HTTP request and its RSA
// signature (RSASSA-PKCS1-v1_5 with SHA-256). The agent signs its WebSocket
// handshake with its ws key; the cloud checks the signature with the public
// half it received at registration.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvxia::signature {

inline constexpr char SignHeadersHeader[] = "X-Vexa-Sign-Headers";

// The parts of an HTTP request the sign string reads.
struct Request {
  std::string method;
  std::string host;
  std::string path;
  std::string rawQuery;
  std::string body;
  // Header name (canonical case) -> values, in order.
  std::map<std::string, std::vector<std::string>> headers;

  // The first value of a header (names match without regard to case), or "".
  std::string Header(std::string_view name) const;
  // Path plus "?" and the query when there is one.
  std::string RequestURI() const;
};

using FieldValueFunc = std::function<Result<std::string>(const std::string& field, Request& req)>;

// True for the characters a header name may hold: letters, digits, "-".
bool IsValid(char32_t c);

// "(body)", "(host)", "(path)", "(method)"; anything else fails with "Bad field %v".
Result<std::string> GetSignFieldValueDefault(const std::string& field, Request& req);

// With an X-Vexa-Sign-Headers header: the values of the listed names, each
// followed by one space, the last space dropped. Without it: method, path,
// raw query and body joined by single spaces.
Result<std::string> GetSignString(Request& req, const FieldValueFunc& fieldValue = GetSignFieldValueDefault);

// Signs SHA-256(data) with the base64 PKCS#1 RSA private key text. Errors:
// "private key decode error: %v", "ParsePKCS1PrivateKey err: %v", "Error
// from signing:: %v".
Result<std::string> RsaSignWithSha256(std::string_view privateKeyText, std::string_view data);

}  // namespace orvxia::signature

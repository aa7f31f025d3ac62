// The JSON envelopes of the control socket and the action table.
//
// A request is {"action": <name>, "data": <any JSON, optional>}; every
// request is answered with one response {"success": <bool>, "data": <the
// action's result record, or an ErrorResult on failure>}, compact, members
// in that order.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "ipc/channel.h"
#include "ipc/wire.h"

namespace orvxia::ipc {

struct Request {
  std::string Action;
  std::optional<Json> Data;  // absent when the request had no "data"
};

// Parses a request: a JSON object whose "action", when present, is a text.
// Member names match without regard to case; other members are ignored. The
// error never quotes the request text.
Result<Request> ParseRequest(std::string_view raw);

// {"code": ..., "reason": ...}
struct ErrorResult {
  int Code = E_NONE;
  std::string Reason;
  Json ToJson() const;
};

struct Response {
  bool Success = false;
  Json Data;  // null until set
  void SetData(bool success, Json data) {
    Success = success;
    Data = std::move(data);
  }
  Json ToJson() const;
};

// One action. Handle gets the request's data and returns the response;
// AfterHandle is called once the response went out.
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual void AfterHandle(const Response& resp) = 0;
  virtual Response Handle(const std::optional<Json>& rawRequest) = 0;
};

// A route entry.
struct Config {
  std::shared_ptr<IHandler> Handler;
};

class Router {
 public:
  void AddRoute(std::string name, Config c) { routeMap_[std::move(name)] = std::move(c); }
  // The entry of an action name (matched exactly), if there is one.
  std::optional<Config> Route(std::string_view name) const;
  size_t size() const { return routeMap_.size(); }

 private:
  std::map<std::string, Config, std::less<>> routeMap_;
};

std::shared_ptr<Router> NewRouter();

// Writes {"success":false,"data":{"code":..,"reason":..}} to `c`; failures
// are logged, not returned.
void responseError(IChannel& c, const ErrorResult& msg);

// What may be logged of a request that could not be read: the action name,
// when the text names a known action, and the length, as in
// "action set_ldap_info, 57 bytes". Never any other byte of the text: a
// request that failed to parse may hold a password in any quoting.
std::string DescribeUnreadableRequest(std::string_view raw);

// The request text as it may be logged: the values of members whose names
// hold "password" or "connectkey" (any letter case) read (masked). Works on
// texts that are not valid JSON too, as far as they go. Only for texts that
// parsed: it knows double-quoted member names alone, so the log describes an
// unreadable request with DescribeUnreadableRequest instead.
std::string MaskSecrets(std::string_view text);

}  // namespace orvxia::ipc

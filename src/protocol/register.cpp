/*
 * Turns a registration request into JSON with all five keys present, even for empty values.
 */
#include "protocol/register.h"

namespace orvxia::protocol {

Json RegisterRequest::ToJson() const {
  Json j = Json::object();
  j["uuid"] = UUID;
  j["platform"] = Platform;
  j["ws_public_key"] = WsPublicKey;
  j["hostname"] = HostName;
  j["basedn"] = BaseDN;
  return j;
}

}  // namespace orvxia::protocol

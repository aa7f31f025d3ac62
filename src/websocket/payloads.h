// The payloads of the cloud's channels, decoded from their JSON text. The
// handlers act on what these return; the decoding is kept apart so that it
// can be tried on its own with any input.
//
// Common rules: a null payload is an empty one; member names match without
// regard to case (the last match wins); unknown members are ignored; a
// member of the wrong JSON type is an error naming it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvxia::websocket {

// "notify": {"action": ..., "NTEncryptKey": {"NTAESKey", "NTRSAPrivateKey", "NTRSAPublicKey"}}
struct NotifyAction {
  std::string Action;
  std::string NTAESKey;
  std::string NTRSAPrivateKey;
  std::string NTRSAPublicKey;
};
Result<NotifyAction> ParseNotifyAction(std::string_view data);

// "error": {"code": int, "message": text, "timestamp": int}
struct ErrorMessage {
  int64_t Code = 0;
  std::string Message;
};
Result<ErrorMessage> ParseErrorMessage(std::string_view data);

// "updateAck": {"Ack": [{"uuid", "entryCSN", "deleted"}, ...]}
struct EntryCSNInfo {
  std::string UUID;
  std::string EntryCSN;
  bool Deleted = false;
};
Result<std::vector<EntryCSNInfo>> ParseUpdateAck(std::string_view data);

// "userNTPassword": {"NTPasswordInfos": [{"name", "uuid", "UserAESKey",
// "UserNTPassword", "UserHashPassword", "UserSrpSalt"}, ...]}
struct NTPasswordInfo {
  std::string UserName, UUID, UserAESKey, UserNTPassword, UserHashPassword, UserSrpSalt;
};
Result<std::vector<NTPasswordInfo>> ParseNTPasswordInfos(std::string_view data);

}  // namespace orvxia::websocket

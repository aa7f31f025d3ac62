#include "websocket/connection.h"

#include <ctime>

#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::websocket {

const ErrorId ErrServerReject{"server rejected"};

Error SetWebSocketConnectTime() {
  const std::string path = utils::GetDataFolder("last_connect_time");
  if (Error err = utils::WriteFile(path, std::to_string(std::time(nullptr)), 0644)) {
    return Errorf("set last connect time failed: %v", err);
  }
  return {};
}

Result<std::string> GetWebSocketConnectTime() {
  auto text = utils::ReadFile(utils::GetDataFolder("last_connect_time"));
  if (!text.ok()) return Errorf("read last connect time failed: %v", text.error());
  return text;
}

}  // namespace orvxia::websocket

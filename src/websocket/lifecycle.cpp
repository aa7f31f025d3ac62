#include "websocket/lifecycle.h"

#include <thread>

#include "utils/service_abort.h"

namespace orvxia::websocket {

void StartWebsocketThreads() {
  std::thread([signal = utils::ServiceAbortCtx()] { signal->Wait(); }).detach();
}

}  // namespace orvxia::websocket

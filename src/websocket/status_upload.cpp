/*
 * Builds the status and log messages and puts them in the conversation's send buffer, never
 * writing to a connection itself. The status loop lives as long as its connection's signal, while
 * a log report is a single call.
 */
#include "websocket/status_upload.h"

#include "base/version.h"
#include "logger/report.h"
#include "protocol/protocol.h"
#include "utils/device_status.h"
#include "utils/paths.h"
#include "websocket/conversation.h"
#include "websocket/log.h"

namespace orvxia::websocket {

void UploadDeviceStatus() {
  const protocol::DeviceStatusMessage msg{kAgentVersion, utils::GetDeviceStatus()};
  (void)Conversation().BufferSend(protocol::ChannelDeviceStatus, msg.ToJson());
}

void StartUploadStatusThread(std::shared_ptr<AbortSignal> connectionCtx, std::chrono::milliseconds period) {
  log.Infof("[Upload Status Thread] start");
  // A fixed-rate ticker: each upload is due one period after the previous due time.
  auto due = std::chrono::steady_clock::now();
  while (true) {
    UploadDeviceStatus();
    due += period;
    // With a period of 300 s, an upload that took 2 s is followed by a wait of 298 s. A negative
    // wait becomes zero, so overdue uploads follow at once.
    const auto wait = due - std::chrono::steady_clock::now();
    if (connectionCtx->WaitFor(wait > wait.zero() ? wait : wait.zero())) break;
  }
  log.Infof("[Upload Status Thread] stopped");
}

void SendLogReport() {
  log.Infof("!!!!!!!! really send log report once");
  auto logs = logger::CollectLogs(utils::GetDataFolder("log"));
  // If the logs cannot be collected, a report with no logs is still sent.
  const auto msg = protocol::DeviceLogV2Message::FromCollected(
      logs.ok() ? *logs : std::map<std::string, std::vector<std::string>>{});
  if (Error err = Conversation().BufferSend(protocol::ChannelDeviceLogV2, msg.ToJson())) {
    log.Errorf("bufferResponse failed: %v", err);
    return;
  }
  logger::SetLastErrorSent(logger::ReportClockNow());
}

}  // namespace orvxia::websocket

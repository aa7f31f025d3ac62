/*
 * Turns status and log records into JSON for the cloud. Collected log tails go through
 * FromCollected, which copies them into a message, and then through ToJson, which keeps an unset
 * list apart from an empty one.
 */
#include "protocol/protocol.h"

namespace orvxia::protocol {

Json DeviceStatusMessage::ToJson() const {
  Json j = Json::object();
  j["version"] = Version;
  j["device_status"] = DeviceStatus;
  return j;
}

Json DeviceLogV2Message::ToJson() const {
  Json j = Json::object();
  if (!FileLogs) {
    j["fileLogs"] = nullptr;
    return j;
  }
  Json arr = Json::array();
  for (const auto& f : *FileLogs) {
    Json e = Json::object();
    e["fileName"] = f.FileName;
    Json lines = Json::array();
    for (const auto& l : f.Logs) lines.push_back(l);  // DumpJson writes bad bytes as \ufffd
    e["logs"] = std::move(lines);
    arr.push_back(std::move(e));
  }
  j["fileLogs"] = std::move(arr);
  return j;
}

DeviceLogV2Message DeviceLogV2Message::FromCollected(const std::map<std::string, std::vector<std::string>>& logs) {
  DeviceLogV2Message m;
  // FileLogs stays unset here, so ToJson writes null and not [].
  if (logs.empty()) return m;
  m.FileLogs.emplace();
  // The map's order puts the files in the message sorted by name.
  for (const auto& [name, lines] : logs) m.FileLogs->push_back(FileLog{name, lines});
  return m;
}

}  // namespace orvxia::protocol

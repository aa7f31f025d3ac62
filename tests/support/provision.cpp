/*
 * Turns a sandbox root into a registered device: the data folder and its setting files come first,
 * then the WebSocket key pair, the directory settings and the machine's uuid. The first checked
 * step that fails ends the run and its text is returned, so an empty string means that none of
 * them failed.
 */
#include "support/provision.h"

#include <filesystem>

#include "crypto/keys.h"
#include "ldap/config.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::testing {

std::string ProvisionDevice(CloudSim& cloud, const Slapd& slapd, const std::string& root, const std::string& status,
                            const std::string& deviceId, bool reader) {
  std::error_code ec;
  // Files of an earlier device go first, so its keys and settings cannot mix with the new ones.
  std::filesystem::remove_all(utils::GetDataFolder(), ec);
  if (Error err = utils::Mkdir(utils::GetDataFolder(), 0755)) return err.text();
  for (const auto& [name, text, mode] : {std::tuple<const char*, std::string, int>{"device_status", status, 0644},
                                         {"tenant", "tenant-1", 0600},
                                         {"domain", cloud.domain(), 0600}}) {
    if (Error err = utils::WriteFile(utils::GetDataFolder(name), text, mode)) return err.text();
  }
  auto ws = crypto::GenerateWSKeyPair();
  if (!ws.ok()) return ws.error().text();
  // The key is registered under the id that product_uuid gets below, so both must use deviceId.
  if (!cloud.SetWsPublicKey(ws->publicKeyString, deviceId)) return "set the WebSocket key: " + cloud.lastError();
  if (Error err = ldap::CreateConfig(slapd.host(), slapd.base(), reader ? slapd.readerDn() : slapd.adminDn(),
                                     reader ? slapd.readerPassword() : slapd.adminPassword(), slapd.port())) {
    return err.text();
  }
  std::filesystem::create_directories(root + "/sys/class/dmi/id", ec);
  if (ec) return "make " + root + "/sys/class/dmi/id: " + ec.message();
  WriteAll(root + "/sys/class/dmi/id/product_uuid", deviceId + "\n");
  return "";
}

}  // namespace orvxia::testing

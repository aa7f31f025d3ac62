/*
 * Gathers the parts of the device signature from the system and turns the record into JSON.
 * CollectDeviceSignature reads the firmware UUID, then the root file system's UUID, then the
 * interface addresses. A failure of either of the first two ends the collection, while a failure
 * of the last still yields a record. Nothing is cached, so every collection asks the system again.
 */
#include "device_uuid/device_uuid.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::device_uuid {
namespace {

Json ListOrNullOf(const std::vector<std::string>& v) {
  if (v.empty()) return Json(nullptr);
  return ListOrNull(v);
}

// Interface names in the kernel's index order.
Result<std::vector<std::string>> InterfaceNames() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return utils::ErrnoError("route ip+net", "", errno);
  std::vector<std::string> names;
  // The array ends with an entry whose index is 0 and whose name is null, not with a null pointer.
  for (auto* p = list; p->if_index != 0 && p->if_name; ++p) names.emplace_back(p->if_name);
  if_freenameindex(list);
  return names;
}

}  // namespace

Json DeviceSignature::ToJson() const {
  Json j = Json::object();
  j["version"] = Version;
  j["bios_uuid"] = BiosUUID;
  j["disk_uuids"] = ListOrNullOf(DiskUUIDs);
  j["mac_addrs"] = ListOrNullOf(MacAddrs);
  return j;
}

Result<std::string> GetBiosUUID() {
  const std::string path = utils::GetDmiProductUuidPath();
  struct stat st {};
  // Any stat failure counts as not found; a file that is there but cannot be read gets the second
  // error.
  if (::stat(path.c_str(), &st) != 0) return Error("bios uuid is not found");
  auto text = utils::ReadFile(path);
  if (!text.ok()) return Errorf("read bios uuid failed: %v", text.error());
  std::string uuid = std::move(*text);
  if (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  return uuid;
}

Result<std::string> GetSystemVolumeDiskUUID() {
  for (const std::string& findmnt : utils::GetPotentialBinPaths("findmnt")) {
    // No shell: the program folder lies under the root, which may hold any character.
    auto lines = utils::RunProgram({findmnt, "-no", "UUID", "-T", "/"});
    // The first program that runs successfully decides: empty output gives an empty UUID, not an
    // error, and later folders are not tried.
    if (lines.ok()) return lines->empty() ? std::string() : lines->front();
  }
  return Error("system volume disk uuid not found");
}

Result<std::vector<std::string>> GetDiskUUIDs() {
  auto uuid = GetSystemVolumeDiskUUID();
  if (!uuid.ok()) return uuid.error();
  // The list holds one element even when the UUID is empty, so ToJson does not write null for it.
  return std::vector<std::string>{*uuid};
}

Result<std::vector<std::string>> GetMacAddrs() {
  auto names = InterfaceNames();
  if (!names.ok()) return names.error();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::ErrnoError("socket", "", errno);
  std::vector<std::string> macs;
  for (const std::string& name : *names) {
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    // An interface that cannot be queried, for example one removed since the listing, is skipped
    // without failing the whole call.
    if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0) continue;
    // sa_data is plain char, which may be signed; without the cast a byte such as 0xab could print
    // as ffffffab.
    const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    bool allZero = true;
    for (int i = 0; i < 6; ++i) allZero = allZero && b[i] == 0;
    if (allZero) continue;  // no hardware address (loopback, tunnels)
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    macs.emplace_back(text);
  }
  ::close(fd);
  return macs;
}

Result<DeviceSignature> CollectDeviceSignature(int version, Error* macError) {
  DeviceSignature ds;
  ds.Version = version;
  auto bios = GetBiosUUID();
  if (!bios.ok()) return bios.error();
  ds.BiosUUID = *bios;
  auto disks = GetDiskUUIDs();
  if (!disks.ok()) return disks.error();
  ds.DiskUUIDs = *disks;
  auto macs = GetMacAddrs();
  // The firmware and disk UUIDs are kept; MacAddrs stays empty and becomes null in the JSON.
  if (!macs.ok()) {
    if (macError) *macError = macs.error();
    return ds;
  }
  ds.MacAddrs = *macs;
  return ds;
}

Error SaveToFile(const std::string& path, const DeviceSignature& ds) {
  return utils::WriteFile(path, DumpJson(ds.ToJson()), 0600);
}

}  // namespace orvxia::device_uuid

// Acknowledgements of synced objects and password changes pushed by the cloud.
#include "base/base64.h"
#include "base/json.h"
#include "crypto/ciphers.h"
#include "ldap/ldap.h"
#include "ldap/name_maps.h"
#include "sqlite/sqlite.h"
#include "utils/device_status.h"
#include "sync/acknowledgements.h"
#include "sync/background_jobs.h"
#include "websocket/lifecycle.h"
#include "websocket/log.h"
#include "websocket/payloads.h"

namespace orvxia::websocket {
namespace {

// Entries are applied in list order and the first failure ends the run: those already written stay
// written, and those after it are not tried.
void WritePasswords(const std::vector<NTPasswordInfo>& infos) {
  auto store = sqlite::GetInstance();
  for (const NTPasswordInfo& i : infos) {
    // Queued before the cloud removed the device (or reset it): not written.
    if (utils::GetDeviceStatus() != utils::kStatusApproved) {
      log.Warnf("device status is %v, password change of %v dropped", utils::GetDeviceStatus(), i.UUID);
      return;
    }
    // Both passwords are decoded before the directory is touched, so an entry that cannot be
    // decoded changes nothing. The last argument is true for the NT password and false for the
    // hash password.
    auto nt = crypto::DecodeUserPassword(i.UserNTPassword, i.UserAESKey, true);
    if (!nt.ok()) {
      log.Errorf("decode user ntpassword failed: %v", nt.error());
      return;
    }
    auto hash = crypto::DecodeUserPassword(i.UserHashPassword, i.UserAESKey, false);
    if (!hash.ok()) {
      log.Errorf("decode user ntpassword failed: %v", hash.error());
      return;
    }
    auto instance = ldap::GetInstance();
    if (!instance) return;
    const std::string hashText(hash->userPassword.data(), hash->userPassword.size());
    // The directory goes first: if it refuses the password, the store keeps its old salt and key
    // for this user.
    if (Error e = instance->SetUserPassword(i.UUID, std::string_view(nt->userPassword.data(), nt->userPassword.size()),
                                            hashText)) {
      log.Errorf("set user NTPassword failed: %v", e);
      return;
    }
    if (Error e = store->UpdateSrpSalt(i.UUID, i.UserSrpSalt)) {
      log.LogError(e);
      return;
    }
    // The store gets the AES key as Base64 text, not as raw bytes. It is the key that came out of
    // the NT password's decoding.
    const auto key = crypto::Base64EncodeSecret(std::string_view(nt->userAESKey.data(), nt->userAESKey.size()));
    if (Error e = store->UpdateUserAESKey(i.UUID, std::string(key.data(), key.size()))) {
      log.LogError(e);
      return;
    }
  }
}

}  // namespace

void UpdateACK::Handle(std::string_view data) {
  auto acks = ParseUpdateAck(data);
  if (!acks.ok()) {
    log.Errorf("Fail to parse update ack: %v", acks.error());
    return;
  }
  std::vector<sqlite::ServerAck> rows;
  rows.reserve(acks->size());
  // The strings are moved out of the parsed list, so `acks` must not be read after this loop.
  for (EntryCSNInfo& a : *acks) rows.push_back({std::move(a.UUID), std::move(a.EntryCSN), a.Deleted});
  if (Error e = sync::ApplyAcknowledgements(*sqlite::GetInstance(), rows)) {
    log.LogError(e);
    return;
  }
  // Reached only once the acknowledgements have been applied; a failure there leaves the name maps
  // as they were.
  for (const auto& row : rows) {
    if (row.deleted) ldap::DnGuidMaps().ForgetRemoved(row.uuid);
  }
}

void UpdateNTPassword::Handle(std::string_view data) {
  // Parsed before queueing, so a malformed message is dropped whole and the job owns its strings
  // instead of relying on `data`.
  auto infos = ParseNTPasswordInfos(data);
  if (!infos.ok()) {
    log.Errorf("%v", infos.error());
    return;
  }
  // The directory write may stall: it runs on its own queue so the
  // cloud's other messages are handled meanwhile.
  sync::PasswordJobs().Post([infos = std::move(*infos)] { WritePasswords(infos); });
}

}  // namespace orvxia::websocket

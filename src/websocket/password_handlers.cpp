// Acknowledgements of synced objects and password changes pushed by the cloud.
#include "base/base64.h"
#include "base/json.h"
#include "crypto/ciphers.h"
#include "ldap/ldap.h"
#include "sqlite/sqlite.h"
#include "utils/device_status.h"
#include "websocket/background_jobs.h"
#include "websocket/lifecycle.h"
#include "websocket/log.h"

namespace orvxia::websocket {
namespace {

Error TypeError(const char* key, const Json& v, const char* want) {
  return Errorf("json: cannot unmarshal %v into field %v of type %v", v.type_name(), key, want);
}

Error Text(const Json& obj, const char* key, std::string* out) {
  const Json* v = FindMemberFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  *out = v->get<std::string>();
  return {};
}

// The list under `key` of a payload object; absent or null is empty.
Error ListOf(std::string_view data, const char* key, std::vector<Json>* out) {
  auto parsed = ParseJson(data);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return Errorf("json: cannot unmarshal %v into Go value", parsed->type_name());
  const Json* list = FindMemberFold(*parsed, key);
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return TypeError(key, *list, "array");
  for (const Json& e : *list) {
    if (!e.is_object() && !e.is_null()) return TypeError(key, e, "object");
    out->push_back(e.is_null() ? Json::object() : e);
  }
  return {};
}

struct EntryCSNInfo {
  std::string UUID;
  std::string EntryCSN;
  bool Deleted = false;
};

struct NTPasswordInfo {
  std::string UserName, UUID, UserAESKey, UserNTPassword, UserHashPassword, UserSrpSalt;
};

void WritePasswords(const std::vector<NTPasswordInfo>& infos) {
  auto store = sqlite::GetInstance();
  for (const NTPasswordInfo& i : infos) {
    // Queued before the cloud removed the device (or reset it): not written.
    if (utils::GetDeviceStatus() != utils::kStatusApproved) {
      log.Warnf("device status is %v, password change of %v dropped", utils::GetDeviceStatus(), i.UUID);
      return;
    }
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
    if (Error e = instance->SetUserPassword(i.UUID, std::string_view(nt->userPassword.data(), nt->userPassword.size()),
                                            hashText)) {
      log.Errorf("set user NTPassword failed: %v", e);
      return;
    }
    if (Error e = store->UpdateSrpSalt(i.UUID, i.UserSrpSalt)) {
      log.LogError(e);
      return;
    }
    const auto key = crypto::Base64EncodeSecret(std::string_view(nt->userAESKey.data(), nt->userAESKey.size()));
    if (Error e = store->UpdateUserAESKey(i.UUID, std::string(key.data(), key.size()))) {
      log.LogError(e);
      return;
    }
  }
}

}  // namespace

void UpdateACK::Handle(std::string_view data) {
  std::vector<Json> raw;
  std::vector<EntryCSNInfo> acks;
  Error err = ListOf(data, "Ack", &raw);
  for (const Json& e : raw) {
    if (err) break;
    EntryCSNInfo info;
    if ((err = Text(e, "uuid", &info.UUID))) break;
    if ((err = Text(e, "entryCSN", &info.EntryCSN))) break;
    if (const Json* d = FindMemberFold(e, "deleted"); d && !d->is_null()) {
      if (!d->is_boolean()) {
        err = TypeError("deleted", *d, "bool");
        break;
      }
      info.Deleted = d->get<bool>();
    }
    acks.push_back(std::move(info));
  }
  if (err) {
    log.Errorf("Fail to parse update ack: %v", err);
    return;
  }
  // One store transaction for the whole list: the cloud acknowledges
  // batches of hundreds of objects, and a flush to disk per row kept the
  // acknowledgements seconds behind the wire.
  std::vector<sqlite::ServerAck> rows;
  rows.reserve(acks.size());
  for (EntryCSNInfo& a : acks) rows.push_back({std::move(a.UUID), std::move(a.EntryCSN), a.Deleted});
  if (Error e = sqlite::GetInstance()->ApplyServerAcks(rows)) log.LogError(e);
}

void UpdateNTPassword::Handle(std::string_view data) {
  std::vector<Json> raw;
  std::vector<NTPasswordInfo> infos;
  Error err = ListOf(data, "NTPasswordInfos", &raw);
  for (const Json& e : raw) {
    if (err) break;
    NTPasswordInfo i;
    for (auto [key, field] : {std::pair{"name", &i.UserName}, std::pair{"uuid", &i.UUID},
                              std::pair{"UserAESKey", &i.UserAESKey}, std::pair{"UserNTPassword", &i.UserNTPassword},
                              std::pair{"UserHashPassword", &i.UserHashPassword},
                              std::pair{"UserSrpSalt", &i.UserSrpSalt}}) {
      if ((err = Text(e, key, field))) break;
    }
    infos.push_back(std::move(i));
  }
  if (err) {
    log.Errorf("%v", err);
    return;
  }
  // The directory write may stall: it runs on its own queue so the
  // cloud's other messages are handled meanwhile.
  PasswordJobs().Post([infos = std::move(infos)] { WritePasswords(infos); });
}

}  // namespace orvxia::websocket

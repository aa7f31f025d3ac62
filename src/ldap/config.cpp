/*
 * Keeps the directory settings as JSON in the data folder's "config" file. CreateConfig writes it
 * through MarshalConfig and LoadConfig reads it through UnmarshalConfig, so both must use the same
 * keys. Decoding follows Go's habits: key case is ignored, unknown keys are skipped and null keeps
 * the default, but a wrong type is an error.
 */
#include "ldap/config.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::ldap {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal gets no end for b. The casts matter because
  // tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A Go-style type error for one member.
Error TypeError(const std::string& key, const char* want, const Json& v) {
  // A numeric port gives "json: cannot unmarshal number into Go struct field Config.remote.port of
  // type string".
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into Go struct field " + key +
               " of type " + want);
}

Error ReadText(const std::string& key, const Json& v, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(key, "string", v);
  *out = v.get<std::string>();
  return {};
}

Error DecodeRemote(const Json& obj, RemoteConfig* r) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return TypeError("Config.remote", "config.RemoteConfig", obj);
  // Ties each key to its member so that one loop decodes them all. A new setting needs a row here
  // and a line in MarshalConfig.
  struct Field {
    const char* key;
    std::string RemoteConfig::*member;
  } static const fields[] = {{"host", &RemoteConfig::Host},
                             {"basedn", &RemoteConfig::BaseDN},
                             {"binddn", &RemoteConfig::BindDN},
                             {"password", &RemoteConfig::Password},
                             {"port", &RemoteConfig::Port},
                             {"tls", &RemoteConfig::Tls},
                             {"cafile", &RemoteConfig::CaFile}};
  for (const auto& [key, value] : obj.items()) {
    for (const Field& f : fields) {
      if (!EqualFold(key, f.key)) continue;
      if (Error err = ReadText(std::string("Config.remote.") + f.key, value, &(r->*f.member))) return err;
      break;
    }
  }
  return {};
}

}  // namespace

std::string MarshalConfig(const Config& cfg) {
  Json remote;
  remote["host"] = cfg.Remote.Host;
  remote["basedn"] = cfg.Remote.BaseDN;
  remote["binddn"] = cfg.Remote.BindDN;
  remote["password"] = cfg.Remote.Password;
  remote["port"] = cfg.Remote.Port;
  // Any other Tls value drops both keys, CaFile included, so they read back as defaults.
  if (cfg.Remote.Tls == "ldaps" || cfg.Remote.Tls == "starttls") {
    remote["tls"] = cfg.Remote.Tls;
    remote["cafile"] = cfg.Remote.CaFile;
  }
  Json j;
  j["remote"] = std::move(remote);
  j["period"] = cfg.SyncPeriod;
  j["IsLoaded"] = cfg.IsLoaded;
  return DumpJson(j, 4);
}

Error UnmarshalConfig(std::string_view text, Config* out) {
  Config cfg;
  // The lambda lets every early return still reach the assignment below. With {"period": 60,
  // "remote": 5} the caller gets an error and a config whose SyncPeriod is 60.
  Error err = [&]() -> Error {
    auto parsed = ParseJson(text);
    if (!parsed.ok()) return parsed.error();
    const Json& j = *parsed;
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError("Config", "config.Config", j);
    for (const auto& [key, value] : j.items()) {
      if (EqualFold(key, "remote")) {
        if (Error e = DecodeRemote(value, &cfg.Remote)) return e;
      } else if (EqualFold(key, "period")) {
        if (value.is_null()) continue;
        // Text such as "90" and fractions such as 90.0 are both refused.
        if (!value.is_number_integer()) return TypeError("Config.period", "int", value);
        cfg.SyncPeriod = value.get<int64_t>();
      } else if (EqualFold(key, "IsLoaded")) {
        if (value.is_null()) continue;
        if (!value.is_boolean()) return TypeError("Config.IsLoaded", "bool", value);
        cfg.IsLoaded = value.get<bool>();
      }
    }
    return {};
  }();
  *out = cfg;
  return err;
}

Error CreateConfig(const std::string& host, const std::string& basedn, const std::string& binddn,
                   const std::string& password, const std::string& port, const std::string& tls,
                   const std::string& cafile) {
  Config cfg;
  cfg.Remote = RemoteConfig{host, basedn, binddn, password, port, tls, cafile};
  cfg.SyncPeriod = 90;
  cfg.IsLoaded = false;
  const std::string bytes = MarshalConfig(cfg);
  // The bytes include the bind password, so only the file's owner may read or write it.
  if (Error err = utils::WriteFile(utils::GetDataFolder("config"), bytes, 0600)) {
    return Errorf("write config file failed: %v", err);
  }
  return {};
}

Error LoadConfig(Config* out) {
  auto content = utils::ReadFile(utils::GetDataFolder("config"));
  // A failed read resets the output to defaults, so earlier settings do not linger; a failed parse
  // leaves what was decoded up to the error.
  if (!content.ok()) {
    *out = Config();
    return Errorf("failed to read config file: %v", content.error());
  }
  if (Error err = UnmarshalConfig(*content, out)) return Errorf("Failed to parse config file: %v", err);
  return {};
}

// Once the file is gone, LoadConfig fails until CreateConfig writes it again.
Error RemoveConfig() { return utils::DeleteDataFolderFile("config"); }

}  // namespace orvxia::ldap

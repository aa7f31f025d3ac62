/*
 * Turns the JSON text of the cloud's messages into plain structs and stops at the first member it
 * cannot accept. Payloads that are one object go through ObjectOf, payloads that carry a list go
 * through ListOf, and both kinds read their string members with Text. The helpers return an Error,
 * empty on success, and fill an out parameter. The parsers pass that error on, so a caller gets
 * either a complete struct or list, or an error.
 */
#include "websocket/payloads.h"

#include "base/json.h"

namespace orvxia::websocket {
namespace {

Error TypeError(const char* key, const Json& v, const char* want) {
  return Errorf("json: cannot unmarshal %v into field %v of type %v", v.type_name(), key, want);
}

// An absent or null member leaves `*out` as it was, so the struct's default stands: {"uuid": null}
// gives an empty UUID, while {"uuid": 5} is an error.
Error Text(const Json& obj, const char* key, std::string* out) {
  const Json* v = FindMemberFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  *out = v->get<std::string>();
  return {};
}

// The payload as an object; null reads as an empty one.
Error ObjectOf(const Json& payload, const char* what, const Json** out) {
  if (payload.is_null()) {
    // Static because the caller keeps the pointer after the return. In the other case the pointer
    // leads into `payload`, which must outlive its use.
    static const Json empty = Json::object();
    *out = &empty;
    return {};
  }
  if (!payload.is_object()) return Errorf("json: cannot unmarshal %v into Go value of type %v", payload.type_name(), what);
  *out = &payload;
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
    // Elements are copied because `parsed` ends with this function. A null element still counts:
    // [null, {"uuid": "a"}] gives two entries, the first with default fields.
    out->push_back(e.is_null() ? Json::object() : e);
  }
  return {};
}

}  // namespace

Result<NotifyAction> ParseNotifyAction(std::string_view data) {
  auto parsed = ParseJson(data);
  if (!parsed.ok()) return parsed.error();
  const Json* obj = nullptr;
  if (Error e = ObjectOf(*parsed, "websocket.NotifyAction", &obj)) return e;
  NotifyAction n;
  if (Error e = Text(*obj, "action", &n.Action)) return e;
  // The key object is optional; without it the three key strings stay empty and the parse
  // succeeds.
  const Json* keys = FindMemberFold(*obj, "NTEncryptKey");
  if (keys && !keys->is_null()) {
    if (!keys->is_object()) return Errorf("json: cannot unmarshal %v into field NTEncryptKey", keys->type_name());
    if (Error e = Text(*keys, "NTAESKey", &n.NTAESKey)) return e;
    if (Error e = Text(*keys, "NTRSAPrivateKey", &n.NTRSAPrivateKey)) return e;
    if (Error e = Text(*keys, "NTRSAPublicKey", &n.NTRSAPublicKey)) return e;
  }
  return n;
}

Result<ErrorMessage> ParseErrorMessage(std::string_view data) {
  auto parsed = ParseJson(data);
  if (!parsed.ok()) return parsed.error();
  const Json* obj = nullptr;
  if (Error e = ObjectOf(*parsed, "websocket.ErrorMessage", &obj)) return e;
  ErrorMessage m;
  if (const Json* c = FindMemberFold(*obj, "code"); c && !c->is_null()) {
    // 7 is accepted, "7" is refused.
    if (!c->is_number_integer()) return Errorf("json: cannot unmarshal %v into field code of type int", c->type_name());
    m.Code = c->get<int64_t>();
  }
  if (Error e = Text(*obj, "message", &m.Message)) return e;
  // The timestamp is checked but not kept, as ErrorMessage has no field for it; a wrong type still
  // fails the whole message.
  if (const Json* t = FindMemberFold(*obj, "timestamp"); t && !t->is_null() && !t->is_number_integer()) {
    return Errorf("json: cannot unmarshal %v into field timestamp of type int64", t->type_name());
  }
  return m;
}

Result<std::vector<EntryCSNInfo>> ParseUpdateAck(std::string_view data) {
  std::vector<Json> raw;
  if (Error err = ListOf(data, "Ack", &raw)) return err;
  std::vector<EntryCSNInfo> acks;
  for (const Json& e : raw) {
    EntryCSNInfo info;
    if (Error err = Text(e, "uuid", &info.UUID)) return err;
    if (Error err = Text(e, "entryCSN", &info.EntryCSN)) return err;
    if (const Json* d = FindMemberFold(e, "deleted"); d && !d->is_null()) {
      if (!d->is_boolean()) return TypeError("deleted", *d, "bool");
      info.Deleted = d->get<bool>();
    }
    acks.push_back(std::move(info));
  }
  return acks;
}

Result<std::vector<NTPasswordInfo>> ParseNTPasswordInfos(std::string_view data) {
  std::vector<Json> raw;
  if (Error err = ListOf(data, "NTPasswordInfos", &raw)) return err;
  std::vector<NTPasswordInfo> infos;
  for (const Json& e : raw) {
    NTPasswordInfo i;
    // Pairs each JSON name with the field it fills. They are read in this order, so with several
    // bad members the error names the first one listed here. A missing member leaves its field
    // empty and is no error.
    for (auto [key, field] : {std::pair{"name", &i.UserName}, std::pair{"uuid", &i.UUID},
                              std::pair{"UserAESKey", &i.UserAESKey}, std::pair{"UserNTPassword", &i.UserNTPassword},
                              std::pair{"UserHashPassword", &i.UserHashPassword},
                              std::pair{"UserSrpSalt", &i.UserSrpSalt}}) {
      if (Error err = Text(e, key, field)) return err;
    }
    infos.push_back(std::move(i));
  }
  return infos;
}

}  // namespace orvxia::websocket

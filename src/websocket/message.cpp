/*
 * Converts between the envelope text on the wire and a Message. The payload stays raw JSON text in
 * both directions: MarshalMessage splices it in and UnmarshalMessage cuts out its exact span, so
 * it is not rebuilt on the way.
 */
#include "websocket/message.h"

#include <cctype>

#include "base/json.h"

namespace orvxia::websocket {

std::string MarshalMessage(std::string_view channel, std::string_view data) {
  // The payload is already JSON: splice it in as it is.
  Json head = Json::object();
  // The channel is escaped by DumpJson, but data is not checked here and must already be valid
  // JSON. For "notify" and {"a":1} the head {"channel":"notify"} loses its brace and the result is
  // {"channel":"notify","data":{"a":1}}.
  head["channel"] = std::string(channel);
  std::string out = DumpJson(head);
  out.pop_back();  // "}"
  out += ",\"data\":";
  // Empty data would leave "data": without a value, which is not JSON.
  out += data.empty() ? std::string_view("null") : data;
  out += '}';
  return out;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* TypeName(Json::value_t t) {
  switch (t) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

Result<Message> UnmarshalMessage(std::string_view text) {
  if (text.size() > kMaxMessageSize) {
    return Errorf("message of %d bytes exceeds the limit of %d bytes", static_cast<int64_t>(text.size()),
                  static_cast<int64_t>(kMaxMessageSize));
  }
  // One pass checks the whole text and finds the members; the payload is
  // kept as its exact text and parsed by its handler alone.
  std::vector<JsonMemberSpan> members;
  auto type = ScanJson(text, &members);
  if (!type.ok()) return type.error();
  // These defaults stand for absent members, and for a text that is just null.
  Message m{"", "null"};
  if (*type == Json::value_t::null) return m;
  if (*type != Json::value_t::object) {
    return Error(std::string("json: cannot unmarshal ") + TypeName(*type) + " into Go value of type websocket.Message");
  }
  // Keys match without regard to case; a later member wins.
  for (const JsonMemberSpan& member : members) {
    // Decoded first, so a key written with escapes matches too. With {"data":1,"DATA":2} the
    // payload ends up as 2.
    const std::string key = DecodeJsonString(member.key);
    if (EqualFold(key, "data")) {
      m.Data = std::string(member.value);
    } else if (EqualFold(key, "channel")) {
      // The scan has accepted the text, so the first character settles the type; 'n' can only be
      // null, which leaves the channel as it was.
      const char first = member.value.front();
      if (first == '"') {
        m.Channel = DecodeJsonString(member.value);
      } else if (first != 'n') {
        const Json::value_t valueType = first == '{'                ? Json::value_t::object
                                        : first == '['              ? Json::value_t::array
                                        : first == 't' || first == 'f' ? Json::value_t::boolean
                                                                       : Json::value_t::number_float;
        return Error(std::string("json: cannot unmarshal ") + TypeName(valueType) +
                     " into Go struct field Message.channel of type string");
      }
    }
  }
  return m;
}

std::string RenderMessage(const Message& m) { return "{" + m.Channel + " " + m.Data + "}"; }

}  // namespace orvxia::websocket

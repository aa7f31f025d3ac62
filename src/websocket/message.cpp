#include "websocket/message.h"

#include "base/json.h"
#include "base/json_scan.h"

namespace orvxia::websocket {

std::string MarshalMessage(std::string_view channel, std::string_view data) {
  // The payload is already JSON: splice it in as it is.
  Json head = Json::object();
  head["channel"] = std::string(channel);
  std::string out = DumpJson(head);
  out.pop_back();  // "}"
  out += ",\"data\":";
  out += data.empty() ? std::string_view("null") : data;
  out += '}';
  return out;
}

namespace {

using json_scan::SkipSpace;
using json_scan::StringEnd;
using json_scan::ValueEnd;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Result<Message> UnmarshalMessage(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return Message{"", "null"};
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                 " into Go value of type websocket.Message");
  }
  // Walk the members of the (valid) text to keep the payload's exact bytes.
  // Keys match without regard to case; a later member wins.
  Message m{"", "null"};
  size_t i = SkipSpace(text, 0) + 1;  // past "{"
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    const size_t keyEnd = StringEnd(text, i);
    const std::string key = Json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = SkipSpace(text, keyEnd) + 1;  // past ":"
    i = SkipSpace(text, i);
    const size_t valueEnd = ValueEnd(text, i);
    const std::string_view value = text.substr(i, valueEnd - i);
    if (EqualFold(key, "data")) {
      m.Data = std::string(value);
    } else if (EqualFold(key, "channel")) {
      const Json v = Json::parse(value);
      if (v.is_string()) {
        m.Channel = v.get<std::string>();
      } else if (!v.is_null()) {
        return Error("json: cannot unmarshal " + std::string(v.type_name()) +
                     " into Go struct field Message.channel of type string");
      }
    }
    i = SkipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return m;
}

std::string RenderMessage(const Message& m) { return "{" + m.Channel + " " + m.Data + "}"; }

}  // namespace orvxia::websocket

#include "base/json.h"

#include <cctype>

namespace orvxia {

std::string DumpJson(const Json& j, int indent) {
  const std::string raw = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void AppendJsonString(std::string* out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  const std::string valid = ToValidUtf8(s);
  out->reserve(out->size() + valid.size() + 2);
  *out += '"';
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '<': *out += "\\u003c"; break;
      case '>': *out += "\\u003e"; break;
      case '&': *out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          *out += hex[c >> 4];
          *out += hex[c & 15];
        } else {
          *out += ch;
        }
    }
  }
  *out += '"';
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

Json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

std::string ToValidUtf8(std::string_view s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool valid = len > 0 && i + len <= s.size();
    uint32_t cp = len ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

const Json* FindMemberFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) found = &v;
  }
  return found;
}

namespace {
Error WrongType(const std::string& key, const char* want, const Json& v) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + key +
               "\" of type " + want);
}
}  // namespace

Error ReadString(const Json& obj, const std::string& key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return WrongType(key, "string", *it);
  *out = it->get<std::string>();
  return {};
}

Error ReadBool(const Json& obj, const std::string& key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return WrongType(key, "bool", *it);
  *out = it->get<bool>();
  return {};
}

Error ReadInt(const Json& obj, const std::string& key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return WrongType(key, "int", *it);
  *out = it->get<int64_t>();
  return {};
}

Error ReadStringList(const Json& obj, const std::string& key,
                     std::optional<std::vector<std::string>>* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out->reset();
    return {};
  }
  if (!it->is_array()) return WrongType(key, "[]string", *it);
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (!v.is_string()) return WrongType(key, "string", v);
    list.push_back(v.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

}  // namespace orvxia

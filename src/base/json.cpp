/*
 * Writes JSON values as text and reads them back under tighter rules than the library's own. On
 * the way out, DumpJson walks the tree recursively and sends each key and string through
 * AppendJsonString, which does the escaping. On the way in, ParseJson refuses some inputs up
 * front, then lets the library's SAX parser drive a DomBuilder that assembles the value. The typed
 * readers work on the parsed object, finding members through FindMemberFold and reporting a
 * mismatch through WrongType.
 */
#include "base/json.h"

#include <array>
#include <cctype>

namespace orvxia {
namespace {

// The backslashes are doubled, so these are six-character escape texts, not the characters
// themselves.
constexpr std::string_view kHtmlSafe[] = {"\\u003c", "\\u003e", "\\u0026"};

// The bytes AppendJsonString writes unchanged: printable ASCII but for the
// quote, the backslash and the three HTML-unsafe characters.
constexpr auto kPlainJsonChar = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the byte there starts none: a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF or a cut-off sequence.
size_t Utf8SequenceLen(std::string_view s, size_t i) {
  // The lead byte gives the length and the smallest code point that needs that length. For E2 82
  // AC, len is 3 and the payload bits join to 0x20AC, which is above 0x800, so 3 is returned.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
  if (i + len > s.size()) return 0;
  // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
  // bytes.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so it is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Numbers, booleans and null hold no text to escape, so the library's own dump serves.
void AppendNumberOrLiteral(std::string* out, const Json& j) { *out += j.dump(); }

void AppendIndent(std::string* out, int indent, int level) {
  // A negative indent means compact output, without line breaks; an indent of 0 still breaks
  // lines.
  if (indent < 0) return;
  *out += '\n';
  out->append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

void AppendJson(std::string* out, const Json& j, int indent, int level) {
  switch (j.type()) {
    case Json::value_t::object: {
      // Returns early so that an empty object stays "{}" even when indenting, instead of being
      // split over two lines.
      if (j.empty()) {
        *out += "{}";
        return;
      }
      *out += '{';
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (!first) *out += ',';
        first = false;
        AppendIndent(out, indent, level + 1);
        AppendJsonString(out, key);
        *out += indent < 0 ? ":" : ": ";
        AppendJson(out, value, indent, level + 1);
      }
      // The closing brace goes back to the level of the line that opened the object.
      AppendIndent(out, indent, level);
      *out += '}';
      return;
    }
    case Json::value_t::array: {
      if (j.empty()) {
        *out += "[]";
        return;
      }
      *out += '[';
      bool first = true;
      for (const auto& value : j) {
        if (!first) *out += ',';
        first = false;
        AppendIndent(out, indent, level + 1);
        AppendJson(out, value, indent, level + 1);
      }
      AppendIndent(out, indent, level);
      *out += ']';
      return;
    }
    case Json::value_t::string:
      AppendJsonString(out, j.get_ref<const std::string&>());
      return;
    default:
      AppendNumberOrLiteral(out, j);
  }
}

// Builds the value while nlohmann's parser reads the text, refusing to go
// deeper than kMaxJsonDepth and keeping only the position of a syntax error
// (nlohmann's own message quotes the bytes it read, which may be a secret).
class DomBuilder {
 public:
  explicit DomBuilder(Json* root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    // One pending key is enough: its value follows at once and is placed before another key can
    // arrive, even when that value is itself an object.
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) {
    errorAt_ = position;
    // Returning false makes the parser stop.
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  size_t errorAt() const { return errorAt_; }

 private:
  // Places a finished scalar or a new empty container where the parse stands: at the root, at the
  // end of the open array or under the pending key. It returns the stored value's address, never
  // null, so the scalar handlers convert it to true.
  Json* put(Json v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    // Pointers on the stack stay valid because only the innermost container grows; a parent gets
    // its next element, which may move its storage, only after the child has been popped.
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated key finds the existing slot and overwrites it, so the last value wins in the
    // first one's position.
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(Json container) {
    // Checked before storing, so 64 containers may be open at once and the 65th stops the parse.
    // Scalars do not count as a level.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }

  Json* root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool tooDeep_ = false;
  size_t errorAt_ = 0;
};

}  // namespace

std::string DumpJson(const Json& j, int indent) {
  std::string out;
  AppendJson(&out, j, indent, 0);
  return out;
}

void AppendJsonString(std::string* out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // Room for the text and its two quotes; escapes may still make the string grow.
  out->reserve(out->size() + s.size() + 2);
  *out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are goes in one piece: most
    // values (names, hex, base64) are nothing else.
    size_t plain = i;
    while (plain < s.size() && kPlainJsonChar[static_cast<unsigned char>(s[plain])]) ++plain;
    if (plain > i) {
      out->append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid multi-byte sequences are copied whole and unescaped. After a bad byte the scan moves
      // on by just one, so a valid sequence right behind it survives.
      const size_t len = Utf8SequenceLen(s, i);
      if (len == 0) {
        *out += "\\ufffd";  // one per byte that is not UTF-8
        ++i;
      } else {
        out->append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '<': *out += kHtmlSafe[0]; break;
      case '>': *out += kHtmlSafe[1]; break;
      case '&': *out += kHtmlSafe[2]; break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          *out += hex[c >> 4];
          *out += hex[c & 15];
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
  *out += '"';
}

Result<Json> ParseJson(std::string_view text) {
  // nlohmann skips a leading byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("invalid JSON at byte 0");
  // The library takes a NUL byte for the end of the input and would accept
  // whatever follows it; JSON text never holds one.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Errorf("invalid JSON at byte %d: NUL byte", static_cast<int64_t>(nul));
  }
  Json root;
  // The builder writes into root, which must outlive the parse; after a failure root may be half
  // built and is not returned.
  DomBuilder builder(&root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::bad_alloc&) {
    return Error("JSON value too large for memory");
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (ok) return root;
  // Must come before the position is used: a depth stop raises no parse error, so errorAt would
  // still be 0 and the message would wrongly blame byte 0.
  if (builder.tooDeep()) return Errorf("JSON nested deeper than %d levels", kMaxJsonDepth);
  // nlohmann counts the bytes read, the offending one included.
  const size_t at = builder.errorAt() > 0 ? builder.errorAt() - 1 : 0;
  // The end of input counts as a read too. For "[1" the position is 3, so at is 2, the text's
  // size; for "[1,x]" it is 4, which gives byte 3.
  if (at >= text.size()) return Error("unexpected end of JSON input");
  return Errorf("invalid JSON at byte %d", static_cast<int64_t>(at));
}

Json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  // An absent list and an empty one stay distinct: null against [].
  if (!list) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

std::string ToValidUtf8(std::string_view s) {
  // The replacement is written as its raw UTF-8 bytes, not as the escape AppendJsonString uses, so
  // one bad byte becomes three.
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = Utf8SequenceLen(s, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The result points into obj, so it is valid only while obj lives unchanged.
const Json* FindMemberFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    // No break here: a later match must replace an earlier one.
    if (same) found = &v;
  }
  return found;
}

namespace {
// Names the JSON type found, never the value, so the message does not reveal the member's content.
Error WrongType(const std::string& key, const char* want, const Json& v) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + key +
               "\" of type " + want);
}
}  // namespace

Error ReadString(const Json& obj, const std::string& key, std::string* out) {
  const Json* v = FindMemberFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return WrongType(key, "string", *v);
  *out = v->get<std::string>();
  return {};
}

Error ReadBool(const Json& obj, const std::string& key, bool* out) {
  const Json* v = FindMemberFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return WrongType(key, "bool", *v);
  *out = v->get<bool>();
  return {};
}

Error ReadInt(const Json& obj, const std::string& key, int64_t* out) {
  const Json* v = FindMemberFold(obj, key);
  if (!v || v->is_null()) return {};
  // Judged by how the number was parsed: 3.0 is a float and is refused, though its value is whole.
  if (!v->is_number_integer()) return WrongType(key, "int", *v);
  *out = v->get<int64_t>();
  return {};
}

Error ReadStringList(const Json& obj, const std::string& key,
                     std::optional<std::vector<std::string>>* out) {
  const Json* v = FindMemberFold(obj, key);
  if (!v) return {};
  // Unlike a missing member, an explicit null clears the caller's list.
  if (v->is_null()) {
    out->reset();
    return {};
  }
  if (!v->is_array()) return WrongType(key, "[]string", *v);
  // Collected locally first, so a wrong element, null included, leaves *out as it was.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return WrongType(key, "string", e);
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

}  // namespace orvxia

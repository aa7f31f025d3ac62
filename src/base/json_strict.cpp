// A strict one-pass JSON checker that builds nothing: for texts that are
// handed on as they came (a cloud message's payload), so that checking
// them costs no memory beyond the text itself.
#include <cctype>
#include <cstdint>

#include "base/json.h"

namespace orvxia {
namespace {

class Scanner {
 public:
  Scanner(std::string_view s, std::vector<JsonMemberSpan>* members) : s_(s), members_(members) {}

  Result<Json::value_t> Run() {
    skipSpace();
    const Json::value_t type = typeAt();
    if (Error err = value(0)) return err;
    skipSpace();
    if (i_ < s_.size()) return invalid();
    return type;
  }

 private:
  Error value(int depth) {
    if (i_ >= s_.size()) return end();
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  Error object(int depth) {
    if (depth > kMaxJsonDepth) return tooDeep();
    ++i_;  // {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    while (true) {
      skipSpace();
      if (i_ >= s_.size()) return end();
      if (s_[i_] != '"') return invalid();
      const size_t keyStart = i_;
      if (Error err = string()) return err;
      const size_t keyEnd = i_;
      skipSpace();
      if (i_ >= s_.size()) return end();
      if (s_[i_] != ':') return invalid();
      ++i_;
      skipSpace();
      const size_t valueStart = i_;
      if (Error err = value(depth)) return err;
      if (depth == 1 && members_) {
        members_->push_back({s_.substr(keyStart, keyEnd - keyStart), s_.substr(valueStart, i_ - valueStart)});
      }
      skipSpace();
      if (i_ >= s_.size()) return end();
      if (s_[i_] == '}') {
        ++i_;
        return {};
      }
      if (s_[i_] != ',') return invalid();
      ++i_;
    }
  }

  Error array(int depth) {
    if (depth > kMaxJsonDepth) return tooDeep();
    ++i_;  // [
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      skipSpace();
      if (Error err = value(depth)) return err;
      skipSpace();
      if (i_ >= s_.size()) return end();
      if (s_[i_] == ']') {
        ++i_;
        return {};
      }
      if (s_[i_] != ',') return invalid();
      ++i_;
    }
  }

  // Bytes that are not UTF-8 are let through, as decoders commonly do (they
  // read as U+FFFD); control characters and bad escapes are not.
  Error string() {
    ++i_;  // "
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return invalid();
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return end();
      switch (s_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size()) return end();
            if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) return invalid();
          }
          break;
        default:
          return invalid();
      }
    }
    return end();
  }

  Error number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return end();
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      digits();
    } else {
      return invalid();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return end();
      if (!isDigit()) return invalid();
      digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return end();
      if (!isDigit()) return invalid();
      digits();
    }
    return {};
  }

  Error literal(std::string_view word) {
    for (const char w : word) {
      if (i_ >= s_.size()) return end();
      if (s_[i_] != w) return invalid();
      ++i_;
    }
    return {};
  }

  Json::value_t typeAt() const {
    if (i_ >= s_.size()) return Json::value_t::discarded;
    switch (s_[i_]) {
      case '{': return Json::value_t::object;
      case '[': return Json::value_t::array;
      case '"': return Json::value_t::string;
      case 't': case 'f': return Json::value_t::boolean;
      case 'n': return Json::value_t::null;
      default: return Json::value_t::number_float;
    }
  }

  bool isDigit() const { return s_[i_] >= '0' && s_[i_] <= '9'; }
  void digits() {
    while (i_ < s_.size() && isDigit()) ++i_;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Error invalid() const { return Errorf("invalid JSON at byte %d", static_cast<int64_t>(i_)); }
  static Error end() { return Error("unexpected end of JSON input"); }
  static Error tooDeep() { return Errorf("JSON nested deeper than %d levels", kMaxJsonDepth); }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<JsonMemberSpan>* members_;
};

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t Hex4(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t k = at; k < at + 4 && k < s.size(); ++k) {
    const char c = s[k];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

Result<Json::value_t> ScanJson(std::string_view text, std::vector<JsonMemberSpan>* members) {
  if (members) members->clear();
  return Scanner(text, members).Run();
}

std::string DecodeJsonString(std::string_view quoted) {
  constexpr uint32_t kReplacement = 0xFFFD;
  std::string out;
  if (quoted.size() < 2) return out;
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) break;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = Hex4(s, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const uint32_t low = Hex4(s, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;  // a lone surrogate
        AppendUtf8(&out, cp);
        break;
      }
      default: out += e;  // " \ /
    }
  }
  return ToValidUtf8(out);
}

}  // namespace orvxia

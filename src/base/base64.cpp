#include "base/base64.h"

#include <array>
#include <cstdint>

namespace orvxia::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

Error Illegal(size_t offset) {
  return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(offset));
}

}  // namespace

void EncodeTo(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (const size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

std::string Encode(std::string_view bytes) {
  std::string out(EncodedLen(bytes.size()), '\0');
  EncodeTo(bytes, out.data());
  return out;
}

Result<size_t> DecodeTo(std::string_view text, char* out) {
  const size_t n = text.size();
  size_t written = 0;
  for (size_t i = 0; i < n; i += 4) {
    // A quantum shorter than 4 characters is an unpadded tail: name its
    // first character outside the alphabet, or else the end of the text.
    if (n - i < 4) {
      for (size_t j = i; j < n; ++j) {
        if (text[j] != '=' && kDecode[static_cast<uint8_t>(text[j])] == kInvalid) return Illegal(j);
      }
      return Illegal(n);
    }
    const bool last = i + 4 == n;
    uint8_t d[4];
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        // "=" may only close the text: "xx==" or "xxx=".
        if (j == 2 && text[i + 3] != '=') return Illegal(i + 3);
        pad = 4 - j;
        break;
      }
      d[j] = kDecode[static_cast<uint8_t>(c)];
      if (d[j] == kInvalid) return Illegal(i + j);
    }
    const uint32_t v = (uint32_t{d[0]} << 18) | (uint32_t{d[1]} << 12) |
                       (pad < 2 ? uint32_t{d[2]} << 6 : 0) | (pad < 1 ? uint32_t{d[3]} : 0);
    // Non-canonical: bits that no output byte takes must be zero.
    if ((pad == 2 && (v & 0xffff) != 0) || (pad == 1 && (v & 0xff) != 0)) {
      return Illegal(i + 3 - pad);
    }
    out[written++] = static_cast<char>(v >> 16);
    if (pad < 2) out[written++] = static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out[written++] = static_cast<char>(v & 0xff);
  }
  return written;
}

Result<std::string> Decode(std::string_view text) {
  std::string out(DecodedMaxLen(text.size()), '\0');
  auto n = DecodeTo(text, out.data());
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace orvxia::base64

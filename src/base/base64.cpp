/*
 * Converts between bytes and base64 text by packing 24 bits at a time into one integer. Encode and
 * Decode size a string and let EncodeTo and DecodeTo fill it. Decoding looks characters up in a
 * table built at compile time and stops at the first error, giving its offset.
 */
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
  // Entries not set here stay kInvalid, which no 6-bit value (0 to 63) can equal.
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
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits: "M" gives 19, 16 and then
  // "==".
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
  auto isBreak = [&](size_t k) { return text[k] == '\n' || text[k] == '\r'; };
  auto skipBreaks = [&](size_t k) {
    while (k < n && isBreak(k)) ++k;
    return k;
  };
  size_t written = 0;
  size_t i = 0;
  while (true) {
    // One quantum of four characters, line breaks skipped.
    uint8_t d[4] = {0, 0, 0, 0};
    size_t got = 0;
    size_t pad = 0;
    while (got < 4) {
      i = skipBreaks(i);
      if (i == n) break;
      const char c = text[i];
      if (c == '=') {
        // "=" only closes the text: "xx==" or "xxx=", then nothing but line breaks.
        if (got < 2) return Illegal(i);
        const size_t first = i;
        // Two characters need two "=", three need one; line breaks may stand between them.
        pad = 4 - got;
        for (size_t k = 0; k < pad; ++k) {
          i = skipBreaks(i);
          if (i == n) return Illegal(n);
          if (text[i] != '=') return Illegal(i);
          ++i;
        }
        // Text after the padding is reported at the first "=", not at the text that follows.
        if (skipBreaks(i) != n) return Illegal(first);
        i = n;
        break;
      }
      d[got] = kDecode[static_cast<uint8_t>(c)];
      if (d[got] == kInvalid) return Illegal(i);
      ++got;
      ++i;
    }
    if (got == 0) return written;
    // Without this check a text cut short, such as "TWE", would pass as complete.
    if (got < 4 && pad == 0) return Illegal(n);  // an unpadded tail
    // The unused low bits of the last character are ignored, as common
    // decoders do.
    const uint32_t v = (uint32_t{d[0]} << 18) | (uint32_t{d[1]} << 12) | (uint32_t{d[2]} << 6) | d[3];
    // got counts characters without padding, so "TWE=" has got 3 and writes two bytes, "Ma".
    out[written++] = static_cast<char>(v >> 16);
    if (got > 2) out[written++] = static_cast<char>((v >> 8) & 0xff);
    if (got > 3) out[written++] = static_cast<char>(v & 0xff);
    if (pad > 0) return written;
  }
}

Result<std::string> Decode(std::string_view text) {
  // Bytes are written only after four characters are consumed, so this size also holds for a text
  // that fails later.
  std::string out(DecodedMaxLen(text.size()), '\0');
  auto n = DecodeTo(text, out.data());
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace orvxia::base64

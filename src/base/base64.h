// Standard base64 (RFC 4648 section 4 alphabet, "=" padding), used for every
// base64 text the agent reads or writes: key files, envelopes, stored keys,
// password hash salts, connect keys.
//
// Decoding accepts what common decoders accept and peers send (LDIF tools
// wrap long values; some encoders leave stray bits):
//   - CR and LF are skipped wherever they stand;
//   - the unused low bits of the last character are ignored;
// and refuses everything else:
//   - every other character is in the alphabet, "=" only as the final
//     padding (no blanks);
//   - the characters other than CR and LF come in groups of 4, the last one
//     with one or two "=" where needed.
// So one byte string has several accepted texts; Encode makes the canonical
// one. The error names the offset (in the text as given) of the first
// offending character: "illegal base64 data at input byte N".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvxia::base64 {

// Length of the text Encode makes for `n` bytes.
constexpr size_t EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Upper bound of the bytes Decode makes from a text of `n` characters (line
// breaks included).
constexpr size_t DecodedMaxLen(size_t n) { return n / 4 * 3; }

// Writes EncodedLen(bytes.size()) characters to `out`.
void EncodeTo(std::string_view bytes, char* out);

std::string Encode(std::string_view bytes);

// Decodes into `out`, which must hold DecodedMaxLen(text.size()) bytes, and
// returns the number of bytes written. For callers that keep the result in
// memory of their own (key material that is wiped after use). On an error,
// `out` may hold part of the result.
Result<size_t> DecodeTo(std::string_view text, char* out);

Result<std::string> Decode(std::string_view text);

}  // namespace orvxia::base64

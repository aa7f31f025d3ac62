// JSON helpers on nlohmann::json for the agent's wire and file forms.
//
// - ordered_json keeps the key order a record is built in;
// - every byte of a text that is not part of valid UTF-8 is written as the
//   escape \ufffd (U+FFFD), never as raw bytes;
// - `<`, `>` and `&` are written as \u003c, \u003e and \u0026 (as the cloud's
//   peers and the directory settings file expect);
// - an absent list is `null` (ListOrNull).
// Parsing never throws: ParseJson returns an error value. Its errors name a
// byte offset, never the bytes themselves (the text may hold a secret).
// Text with a NUL byte is refused (JSON never holds one; the library would
// stop there).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvxia {

using Json = nlohmann::ordered_json;

// Serialises compactly (indent < 0) or with the given indent.
std::string DumpJson(const Json& j, int indent = -1);

// The deepest nesting of objects and arrays accepted from outside input (the
// cloud, the control socket, the settings files): a peer cannot make a parse
// recurse or allocate without bound through nesting.
inline constexpr int kMaxJsonDepth = 64;

// Parses one JSON value (RFC 8259: no byte-order mark, no trailing data)
// nested at most kMaxJsonDepth deep.
// Errors: "invalid JSON at byte N", "unexpected end of JSON input",
// "JSON nested deeper than 64 levels".
Result<Json> ParseJson(std::string_view text);

// One member of a JSON object as spans of the scanned text: the key token as
// written (quotes and escapes included) and the value's exact text.
struct JsonMemberSpan {
  std::string_view key;
  std::string_view value;
};

// Checks in one pass, building nothing, that `text` is one JSON value as
// ParseJson would accept it, except that bytes that are not UTF-8 are let
// through inside strings. Returns the value's type (number_float for any
// number); for an object, `members` (when given) gets its members in order.
// Errors as ParseJson's. For texts handed on unparsed, such as a message's
// payload.
Result<Json::value_t> ScanJson(std::string_view text, std::vector<JsonMemberSpan>* members = nullptr);

// The text of a string token that ScanJson accepted, escapes resolved; bytes
// that are not UTF-8 and lone surrogates read as U+FFFD.
std::string DecodeJsonString(std::string_view quoted);

// Appends `s` as a JSON string exactly as DumpJson writes it (bytes that are
// not UTF-8 become \ufffd; <, > and & as \u escapes). For hot paths that
// write records without building a Json value.
void AppendJsonString(std::string* out, std::string_view s);

// JSON null for an absent list, else an array of its texts.
Json ListOrNull(const std::optional<std::vector<std::string>>& list);

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The member whose key equals `key` without regard to case (the last such
// member when several match, as the cloud's peers decode), or null.
const Json* FindMemberFold(const Json& obj, std::string_view key);

// Typed member readers: the member's name matches without regard to case (the
// last such member wins); a missing member, or a null one for a scalar, leaves
// *out unchanged and succeeds (a null list resets *out); a member of the wrong
// JSON type is an error naming the key.
Error ReadString(const Json& obj, const std::string& key, std::string* out);
Error ReadBool(const Json& obj, const std::string& key, bool* out);
Error ReadInt(const Json& obj, const std::string& key, int64_t* out);
Error ReadStringList(const Json& obj, const std::string& key, std::optional<std::vector<std::string>>* out);

}  // namespace orvxia

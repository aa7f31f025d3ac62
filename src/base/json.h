// JSON helpers on nlohmann::json for the agent's wire and file forms.
//
// - ordered_json keeps the key order a record is built in;
// - text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes;
// - `<`, `>` and `&` are written as \u003c, \u003e and \u0026 (as the cloud's
//   peers and the directory settings file expect);
// - an absent list is `null` (ListOrNull).
// Parsing never throws: ParseJson returns an error value.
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

Result<Json> ParseJson(std::string_view text);

// Appends `s` as a JSON string exactly as DumpJson writes it (bytes that are
// not UTF-8 become U+FFFD; <, > and & as \u escapes). For hot paths that
// write records without building a Json value.
void AppendJsonString(std::string* out, std::string_view s);

// JSON null for an absent list, else an array of its texts.
Json ListOrNull(const std::optional<std::vector<std::string>>& list);

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The member whose key equals `key` without regard to case (the last such
// member when several match, as the cloud's peers decode), or null.
const Json* FindMemberFold(const Json& obj, std::string_view key);

// Typed member readers: a missing member leaves *out unchanged and succeeds;
// a member of the wrong JSON type is an error naming the key.
Error ReadString(const Json& obj, const std::string& key, std::string* out);
Error ReadBool(const Json& obj, const std::string& key, bool* out);
Error ReadInt(const Json& obj, const std::string& key, int64_t* out);
Error ReadStringList(const Json& obj, const std::string& key, std::optional<std::vector<std::string>>* out);

}  // namespace orvxia

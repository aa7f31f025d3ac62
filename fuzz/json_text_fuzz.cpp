// JSON text handling: the scanner that finds where a value ends, the two
// maskers that keep secrets out of log lines, and the parse/serialise
// helpers every record goes through.
#include <algorithm>

#include "base/json.h"
#include "base/json_scan.h"
#include "fuzz_support.h"
#include "ipc/router.h"
#include "websocket/conversation.h"

using namespace orvxia;

namespace {

void Scanner(std::string_view s) {
  // Every start position, as far as the work stays linear enough.
  const size_t starts = std::min<size_t>(s.size(), 64);
  for (size_t i = 0; i <= starts; ++i) {
    const size_t space = json_scan::SkipSpace(s, i);
    FUZZ_CHECK(space >= i && space <= std::max(i, s.size()));
    const size_t end = json_scan::ValueEnd(s, i);
    FUZZ_CHECK(end >= i && end <= std::max(i, s.size()));
    if (i < s.size() && s[i] == '"') {
      const size_t close = json_scan::StringEnd(s, i);
      FUZZ_CHECK(close > i && close <= s.size());
    }
  }
}

bool SecretName(const std::string& key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos || lower.find("connectkey") != std::string::npos;
}

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Secret values of a parsed request: strings under secret member names.
void SecretValues(const Json& j, std::vector<std::string>* out) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (SecretName(key) && value.is_string()) out->push_back(value.get<std::string>());
      SecretValues(value, out);
    }
  } else if (j.is_array()) {
    for (const Json& e : j) SecretValues(e, out);
  }
}

void RequestMasker(std::string_view s, const Result<Json>& parsed) {
  const std::string masked = ipc::MaskSecrets(s);
  if (!parsed.ok()) return;
  // Of valid JSON, no secret value that the text holds once, as it is, and
  // long enough not to be a piece of the rest, is left in the log form.
  std::vector<std::string> secrets;
  SecretValues(*parsed, &secrets);
  for (const std::string& v : secrets) {
    if (v.size() < 6 || Count(s, v) != 1 || v.find_first_of("\"\\") != std::string::npos) continue;
    if (v == "(masked)" || std::string_view("\"(masked)\"").find(v) != std::string_view::npos) continue;
    FUZZ_CHECK(masked.find(v) == std::string::npos);
  }
}

void VerifierMasker(std::string_view s, const Result<Json>& parsed) {
  static constexpr std::string_view kKey = "\"SRPVerifier\":\"";
  const std::string logged = websocket::LoggedForm({"userAndGroupUpdate", std::string(s)});
  if (!parsed.ok()) return;
  // Every verifier of valid JSON is masked (or was empty).
  for (size_t at = logged.find(kKey); at != std::string::npos; at = logged.find(kKey, at + 1)) {
    const std::string_view after = std::string_view(logged).substr(at + kKey.size());
    FUZZ_CHECK(after.starts_with("\"") || after.starts_with("(masked)\""));
  }
}

void ParseAndDump(std::string_view s, const Result<Json>& parsed) {
  if (parsed.ok()) {
    // What was read is written as valid JSON that reads back the same
    // (compared as written: a number too large for a double is written as
    // null, as the library does).
    for (int indent : {-1, 4}) {
      const std::string text = DumpJson(*parsed, indent);
      auto again = ParseJson(text);
      FUZZ_CHECK(again.ok() && DumpJson(*again, indent) == text);
    }
    if (parsed->is_object()) {
      for (const char* key : {"action", "data", "password", "Remote"}) (void)FindMemberFold(*parsed, key);
    }
  }
  // Any bytes become a JSON string holding their UTF-8 repair.
  const std::string valid = ToValidUtf8(s);
  FUZZ_CHECK(ToValidUtf8(valid) == valid);
  std::string quoted;
  AppendJsonString(&quoted, s);
  auto str = ParseJson(quoted);
  FUZZ_CHECK(str.ok() && str->is_string() && str->get<std::string>() == valid);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitSandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = fuzz::AsText(data, size);
  const Result<Json> parsed = ParseJson(s);
  Scanner(s);
  RequestMasker(s, parsed);
  VerifierMasker(s, parsed);
  ParseAndDump(s, parsed);
  return 0;
}

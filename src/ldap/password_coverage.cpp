#include "ldap/password_coverage.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "ldap/password_parse.h"

namespace orvxia::ldap {
namespace {

// crypt(3) methods whose whole salt setting sits before the last "$", so
// that the cloud can redo them from the parameters the import sends. A
// bcrypt value ($2a$, $2b$, $2y$) keeps its salt after the last "$": the
// parameters carry only the cost, and the cloud cannot redo it.
constexpr std::string_view kCloudCryptMethods[] = {"$1$", "$5$", "$6$", "$y$", "$gy$", "$7$"};

// A tag is "{" + a short name of letters, digits and ".-_+" + "}".
constexpr size_t kMaxTagName = 40;

bool IsTagChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '+';
}

// "{NAME}" at the start of the value, or "".
std::string_view LeadingTag(std::string_view value) {
  if (value.empty() || value.front() != '{') return {};
  const size_t close = value.find('}');
  if (close == std::string_view::npos || close < 2 || close - 1 > kMaxTagName) return {};
  for (size_t i = 1; i < close; ++i) {
    if (!IsTagChar(value[i])) return {};
  }
  return value.substr(0, close + 1);
}

// The method prefix of a crypt(3) string ("$6$", "$2y$", "$y$"), or "".
std::string_view CryptMethod(std::string_view crypt) {
  constexpr size_t kMaxMethod = 12;
  if (crypt.empty() || crypt.front() != '$') return {};
  const size_t end = crypt.find('$', 1);
  if (end == std::string_view::npos || end < 2 || end > kMaxMethod) return {};
  for (size_t i = 1; i < end; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(crypt[i]))) return {};
  }
  return crypt.substr(0, end + 1);
}

}  // namespace

PasswordClass ClassifyStoredPassword(std::string_view password, std::string_view ntPassword) {
  if (password.empty()) return {kSchemeNone, ""};
  ParsedHash parsed;
  const Error err = parseLDAPHashPassword(password, &parsed);
  PasswordClass out{parsed.HashType, ""};
  if (parsed.HashType == "CRYPT") {
    const std::string_view method = CryptMethod(password.substr(std::string_view("{CRYPT}").size()));
    if (!method.empty()) out.scheme += " " + std::string(method);
    if (!err) {
      const bool cloudCan = std::find(std::begin(kCloudCryptMethods), std::end(kCloudCryptMethods), method) !=
                            std::end(kCloudCryptMethods);
      if (!cloudCan) out.unverifiable = kUnverifiableUnsupportedCrypt;
    }
  } else if (parsed.HashType == "RAW") {
    if (const std::string_view tag = LeadingTag(password); !tag.empty()) {
      out.scheme = std::string(tag);
      out.unverifiable = kUnverifiableUnknownScheme;
    } else {
      out.unverifiable = kUnverifiableCleartext;
    }
  }
  // What the import rejects stops it, whatever the scheme: a value that does
  // not parse, an empty hash after the tag, an NT hash that is no base64.
  std::string upper(ntPassword);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (err || parsed.SRPPassword.empty() || !base64::Decode(upper).ok()) out.unverifiable = kUnverifiableInvalid;
  return out;
}

void PasswordCoverage::Add(const User& user) {
  ++users;
  PasswordClass c = ClassifyStoredPassword(user.Password, user.NTPassword);
  if (!user.Password.empty()) {
    ++withPassword;
    if (!user.NTPassword.empty()) ++withNtHash;
    if (user.UUID.empty()) c.unverifiable = kUnverifiableInvalid;  // the import needs the UUID
  }
  if (byScheme.size() >= kMaxSchemes && !byScheme.count(c.scheme)) c.scheme = "other";
  ++byScheme[c.scheme];
  if (user.Password.empty()) KeepName(user, &noPasswordUsers);
  if (c.unverifiable.empty()) return;
  ++unverifiable[c.unverifiable];
  KeepName(user, &unverifiableUsers[c.unverifiable]);
}

void PasswordCoverage::KeepName(const User& user, std::vector<std::string>* names) {
  std::string name = user.Name.empty() ? user.EntryDN : user.Name;
  if (name.size() > kMaxNameBytes) name = ToValidUtf8(name.substr(0, kMaxNameBytes)) + "...";
  if (keptNameBytes_ + name.size() > kMaxKeptNameBytes) return;
  keptNameBytes_ += name.size();
  names->push_back(std::move(name));
}

int64_t PasswordCoverage::unverifiableTotal() const {
  int64_t total = 0;
  for (const auto& [reason, n] : unverifiable) total += n;
  return total;
}

Json PasswordCoverage::ToJson() const {
  Json schemes = Json::object();
  for (const auto& [name, n] : byScheme) schemes[name] = n;
  Json reasons = Json::object();
  for (const auto& [name, n] : unverifiable) reasons[name] = n;
  Json names = Json::object();
  for (const auto& [name, list] : unverifiableUsers) names[name] = list;
  Json out = Json::object();
  out["users"] = users;
  out["with_password"] = withPassword;
  out["by_scheme"] = std::move(schemes);
  out["unverifiable"] = std::move(reasons);
  out["with_nt_hash"] = withNtHash;
  out["unverifiable_users"] = std::move(names);
  out["no_password_users"] = noPasswordUsers;
  return out;
}

}  // namespace orvxia::ldap

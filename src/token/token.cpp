#include "token/token.h"

#include "base/base64.h"

namespace orvxia::token {

Result<ConnectKeyFields> Parse(std::string_view b64Token) {
  const Error invalid("invalid token format");
  // A connect key travels as an HTTP bearer credential: no line breaks,
  // though the base64 decoder would skip them.
  if (b64Token.find_first_of("\r\n") != std::string_view::npos) return invalid;
  auto raw = base64::Decode(b64Token);
  if (!raw.ok()) return invalid;
  const std::string& b = *raw;
  if (b.size() < 2) return invalid;
  const size_t l1 = static_cast<unsigned char>(b[1]);
  if (b.size() < 3 + l1) return invalid;
  const size_t l2 = static_cast<unsigned char>(b[2 + l1]);
  if (b.size() < 3 + l1 + l2) return invalid;
  return ConnectKeyFields{b.substr(2, l1), b.substr(3 + l1, l2)};
}

}  // namespace orvxia::token

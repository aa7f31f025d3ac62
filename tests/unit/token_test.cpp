// The connect key's layout: version, tenant and domain with their lengths.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "token/token.h"

namespace orvxia::token {
namespace {

TEST(TokenParse, CutsTenantAndDomain) {
  // Literals are split after some escapes because a hexadecimal escape takes in all hexadecimal
  // digits that follow: "\x01" "d" in one piece would be the single escape \x01d. Keys that
  // contain a zero byte give their length, or the string would end there.
  struct Case {
    std::string name, raw;
    bool ok;
    std::string tenant, domain;
  } cases[] = {
      {"version is not looked at", std::string("\x07\x01t\x01" "d", 5), true, "t", "d"},
      {"extra bytes ignored", "\x01\x02te\x09" "127.0.0.1" "tail", true, "te", "127.0.0.1"},
      {"domain with a port", "\x01\x01t\x0e" "127.0.0.1:8443", true, "t", "127.0.0.1:8443"},
      {"empty tenant", std::string("\x01\x00\x01" "d", 4), true, "", "d"},
      {"empty domain", std::string("\x01\x01t\x00", 4), true, "t", ""},
      {"255-byte tenant", "\x01\xff" + std::string(255, 'a') + "\x01" "d", true, std::string(255, 'a'), "d"},
      {"no bytes", "", false, "", ""},
      {"one byte", "\x01", false, "", ""},
      {"tenant past the end", "\x01\x03" "ab", false, "", ""},
      {"no domain length", "\x01\x02" "ab", false, "", ""},
      {"domain past the end", "\x01\x01t\x04" "abc", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding the raw bytes here means a refusal comes from the layout, such as a tenant length
    // of 3 with two bytes left.
    auto got = Parse(base64::Encode(c.raw));
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->tenant, c.tenant);
      EXPECT_EQ(got->domain, c.domain);
    } else {
      EXPECT_EQ(got.error().text(), "invalid token format");
    }
  }
}

TEST(TokenParse, TextThatIsNotStandardBase64) {
  // The four keys have, in turn, no padding, a line end after it, a character from the URL-safe
  // alphabet, and a blank inside.
  for (const std::string key : {"AQFhAWI", "AQFhAWI=\n", "AQFh-WI=", "AQ FhAWI="}) {
    SCOPED_TRACE(key);
    auto got = Parse(key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "invalid token format");
  }
}

}  // namespace
}  // namespace orvxia::token

/*
 * Checks the base64 encoder and decoder against fixed pairs, against OpenSSL's encoder and against
 * malformed text. Decoding is laxer than encoding: it skips line breaks and ignores stray low
 * bits, but refuses other foreign characters and wrong padding, and its error text names the byte
 * offset in the input.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "base/base64.h"

namespace orvxia::base64 {
namespace {

// The last pair is the one that needs a character beyond letters and digits: ff fe fd splits into
// the values 63, 63, 59 and 61, written //79.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Encode(bytes), text);
    auto decoded = Decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, bytes);
  }
}

// OpenSSL's encoder as the independent reference, over every length up to
// a few blocks and random bytes.
TEST(Base64, MatchesOpenSSLAndRoundTrips) {
  // A fixed seed, so a failing length fails again with the same bytes.
  std::mt19937 rng(7);
  for (size_t len = 0; len < 200; ++len) {
    SCOPED_TRACE(len);
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // One byte more than the text, because EVP_EncodeBlock writes a closing NUL.
    std::string reference(EncodedLen(len) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(len));
    // The returned length leaves out that NUL, so this cuts it off before the comparison.
    reference.resize(static_cast<size_t>(n));
    const std::string text = Encode(bytes);
    EXPECT_EQ(text, reference);
    auto decoded = Decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, bytes);
  }
}

// What common decoders accept: line breaks anywhere (LDIF and PEM tools wrap
// at 64 or 76 characters) and stray bits after the last byte.
TEST(Base64, AcceptsLineBreaksAndStrayBits) {
  // In "Zh==" the h is 33, binary 100001: its top two bits finish the byte f and the low four,
  // 0001, are dropped. "Zg==" with 100000 gives the same f.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v\nYmFy", "foobar"},       {"Zm9v\r\nYmFy\r\n", "foobar"}, {"\nZm\n9vYg==", "foob"},
      {"Zm9vYg=\n=\n", "foob"},       {"\r\n", ""},                 {"Zh==", "f"},
      {"Zm9=", "fo"},                  {"Zm9vYh==\n", "foob"},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    auto decoded = Decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RejectsGarbage) {
  struct Case {
    const char* name;
    // A view with its own length, since the NUL case must reach past the zero byte.
    std::string_view text;
    const char* want;
  };
  // Offsets count line breaks too: "Zm9v\nZg" lacks padding and is blamed at 7, the end of the
  // text. Data after complete padding is blamed at the first "=", so "Zg==Zg==" gives 2.
  const Case cases[] = {
      {"missing padding", "Zg", "illegal base64 data at input byte 2"},
      {"short padding", "Zg=", "illegal base64 data at input byte 3"},
      {"one character", "Z", "illegal base64 data at input byte 1"},
      {"padding too long", "Z===", "illegal base64 data at input byte 1"},
      {"padding then data", "Zg=x", "illegal base64 data at input byte 3"},
      {"padding inside", "Zg==Zg==", "illegal base64 data at input byte 2"},
      {"only padding", "====", "illegal base64 data at input byte 0"},
      {"padding then a line and data", "Zg==\nZg==", "illegal base64 data at input byte 2"},
      {"unpadded after a line break", "Zm9v\nZg", "illegal base64 data at input byte 7"},
      {"tab", "Zm9v\tZm9v", "illegal base64 data at input byte 4"},
      {"blank", "Zm 9v", "illegal base64 data at input byte 2"},
      {"url alphabet", "Zm9-", "illegal base64 data at input byte 3"},
      {"non-ASCII", "Zm9\xc3", "illegal base64 data at input byte 3"},
      {"NUL", std::string_view("Zm\0v", 4), "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().text(), c.want);
  }
}

TEST(Base64, DecodeToWritesIntoTheCallersBuffer) {
  char out[DecodedMaxLen(8)];
  auto n = DecodeTo("Zm9vYmE=", out);
  ASSERT_TRUE(n.ok());
  // The buffer gets no terminator to rely on; the returned count, 5 here, bounds the text.
  EXPECT_EQ(std::string_view(out, *n), "fooba");
}

}  // namespace
}  // namespace orvxia::base64

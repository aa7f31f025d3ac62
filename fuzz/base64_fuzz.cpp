// base64: decoding any text never overreads and agrees between Decode and
// DecodeTo; every byte string survives Encode and Decode unchanged.
#include <memory>

#include "base/base64.h"
#include "fuzz_support.h"

using namespace orvxia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  auto decoded = base64::Decode(text);
  // An exactly sized heap buffer, so that ASan sees any write past the bound.
  const size_t bound = base64::DecodedMaxLen(text.size());
  auto buffer = std::make_unique<char[]>(bound == 0 ? 1 : bound);
  auto written = base64::DecodeTo(text, buffer.get());
  FUZZ_CHECK(decoded.ok() == written.ok());
  if (decoded.ok()) {
    FUZZ_CHECK(decoded->size() <= bound);
    FUZZ_CHECK(*written == decoded->size());
    FUZZ_CHECK(std::string_view(buffer.get(), *written) == *decoded);
    auto again = base64::Decode(base64::Encode(*decoded));
    FUZZ_CHECK(again.ok() && *again == *decoded);
  }

  const std::string encoded = base64::Encode(text);
  FUZZ_CHECK(encoded.size() == base64::EncodedLen(text.size()));
  auto back = base64::Decode(encoded);
  FUZZ_CHECK(back.ok() && *back == text);
  return 0;
}

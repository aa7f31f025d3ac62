// The connect key: any text is either a key with tenant and domain inside
// it or the error; a key built from any tenant and domain reads back.
#include "base/base64.h"
#include "fuzz_support.h"
#include "ipc/register.h"
#include "token/token.h"

using namespace orvxia;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitSandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  auto fields = token::Parse(text);
  if (fields.ok()) {
    FUZZ_CHECK(fields->tenant.size() <= 255 && fields->domain.size() <= 255);
    FUZZ_CHECK(fields->tenant.size() + fields->domain.size() <= text.size());
  }
  // The registration's reading, which also stores tenant and domain (here in
  // the sandbox) and checks the version byte.
  auto info = ipc::ParseConnectKey(std::string(text));
  if (info.ok()) {
    FUZZ_CHECK(fields.ok());
    FUZZ_CHECK(info->tenant == fields->tenant && info->domain == fields->domain);
  }

  // The input as the tenant and domain of a key of our own making.
  const size_t tenantLen = size == 0 ? 0 : data[0] % 256;
  const std::string_view rest = text.empty() ? text : text.substr(1);
  const std::string_view tenant = rest.substr(0, std::min(tenantLen, rest.size()));
  const std::string_view domain = rest.substr(tenant.size(), std::min<size_t>(255, rest.size() - tenant.size()));
  std::string raw;
  raw += '\x01';
  raw += static_cast<char>(tenant.size());
  raw.append(tenant);
  raw += static_cast<char>(domain.size());
  raw.append(domain);
  auto made = token::Parse(base64::Encode(raw));
  FUZZ_CHECK(made.ok() && made->tenant == tenant && made->domain == domain);
  return 0;
}

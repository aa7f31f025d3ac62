// A frame from the cloud: the envelope, then the payload of its channel as
// that channel's handler reads it, including the unwrapping of the secrets
// it carries (under the fixed test keys of fuzz/keys/, so that the seeds
// sealed for them reach the end). Nothing is acted on: no store, no
// directory, no download.
#include "auto_update/auto_update.h"
#include "crypto/ciphers.h"
#include "crypto/keys.h"
#include "fuzz_support.h"
#include "websocket/conversation.h"
#include "websocket/message.h"
#include "websocket/payloads.h"

using namespace orvxia;

namespace {

// At most this many list entries are unwrapped (each costs an RSA step).
constexpr size_t kMaxUnwrapped = 4;

void Payload(const std::string& channel, std::string_view data) {
  if (channel == "notify") {
    auto n = websocket::ParseNotifyAction(data);
    if (n.ok() && n->Action == "activate") {
      // Stores the tenant keys only when all three are sound; the sandbox
      // keys are put back then, so that later inputs see the same files.
      if (!crypto::DecodeAndStoreTenantKey(n->NTAESKey, n->NTRSAPrivateKey, n->NTRSAPublicKey)) {
        fuzz::PutTestKeys();
      }
    }
  } else if (channel == "error") {
    (void)websocket::ParseErrorMessage(data);
  } else if (channel == "deviceUpgrade") {
    (void)auto_update::ParseDeviceUpgrade(data);
  } else if (channel == "updateAck") {
    (void)websocket::ParseUpdateAck(data);
  } else if (channel == "userNTPassword") {
    auto infos = websocket::ParseNTPasswordInfos(data);
    if (!infos.ok()) return;
    for (size_t i = 0; i < infos->size() && i < kMaxUnwrapped; ++i) {
      const auto& info = (*infos)[i];
      auto nt = crypto::DecodeUserPassword(info.UserNTPassword, info.UserAESKey, true);
      auto hash = crypto::DecodeUserPassword(info.UserHashPassword, info.UserAESKey, false);
      if (nt.ok() && hash.ok()) FUZZ_CHECK(nt->userAESKey.size() == hash->userAESKey.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitSandbox(/*tenantKeys=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto m = websocket::UnmarshalMessage(text);
  if (!m.ok()) return 0;
  (void)websocket::RenderMessage(*m);
  (void)websocket::LoggedForm(*m);
  Payload(m->Channel, m->Data);
  return 0;
}

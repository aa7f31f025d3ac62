// What every HTTPS request of the control socket's actions to the cloud
// shares with the cloud connection: the same trust and the same checks.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace orvxia::ipc {

// Verifies the peer and its name against OpenSSL's default verify paths (so
// SSL_CERT_FILE and SSL_CERT_DIR apply, as for the cloud connection), never
// curl's own CA bundle.
void UseCloudTrust(CURL* c);

// A write callback that drops the body.
size_t DiscardBody(char* data, size_t size, size_t count, void* user);

}  // namespace orvxia::ipc

/*
 * Configures a curl handle's certificate checks, loading the trusted roots through a callback on
 * the TLS context.
 */
#include "ipc/cloud_https.h"

#include <openssl/ssl.h>

namespace orvxia::ipc {
namespace {

CURLcode UseDefaultVerifyPaths(CURL*, void* sslctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

void UseCloudTrust(CURL* c) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, UseDefaultVerifyPaths);
}

// Reports every byte as consumed, because curl treats a smaller count as a write error and aborts
// the transfer.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace orvxia::ipc

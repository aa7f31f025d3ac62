/*
 * Turns the calling thread's OpenSSL error queue into one readable Error, or empties it unread.
 */
#include "crypto/openssl_util.h"

#include <openssl/err.h>

namespace orvxia::crypto {

Error OpenSSLError(std::string_view op) {
  std::string text;
  const char* file = nullptr;
  int line = 0;
  const char* func = nullptr;
  const char* data = nullptr;
  int flags = 0;
  // Each call removes the oldest entry and returns 0 once none is left, so the earliest recorded
  // cause leads the text.
  while (unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
    text += text.empty() ? std::string(op) + ": " : "; ";
    if (const char* lib = ERR_lib_error_string(code)) {
      text += lib;
      text += ": ";
    }
    const char* reason = ERR_reason_error_string(code);
    text += reason ? reason : "reason(" + std::to_string(ERR_GET_REASON(code)) + ")";
    // The extra data may be read as text only under ERR_TXT_STRING.
    if ((flags & ERR_TXT_STRING) && data && *data) {
      text += " (";
      text += data;
      text += ")";
    }
  }
  if (text.empty()) text = std::string(op) + " failed";
  return Error(std::move(text));
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

}  // namespace orvxia::crypto

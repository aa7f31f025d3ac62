/*
 * Binds the sync module's two logger references during static initialization.
 */
#include "sync/log.h"

namespace orvxia::sync {
logger::Logger& log = logger::New("lib_ldap");
logger::Logger& channelLog = logger::New("lib_websocket");
}  // namespace orvxia::sync

// The sync module's component loggers. The cycle's steps log under the
// directory's component name, the scheduler, the consumer and the background
// jobs under the cloud channel's: log-level files and the operators' filters
// name those components, so the names stay.
#pragma once
#include "logger/logger.h"

namespace orvxia::sync {
extern logger::Logger& log;         // "lib_ldap"
extern logger::Logger& channelLog;  // "lib_websocket"
}  // namespace orvxia::sync

// The cloud channel's component logger.
#pragma once
#include "logger/logger.h"

namespace orvxia::websocket {
extern logger::Logger& log;
}

// The ipc module's component logger ("lib_ipc").
#pragma once
#include "logger/logger.h"

namespace orvxia::ipc {
extern logger::Logger& log;
}

// The utils module's component logger.
#pragma once
#include "logger/logger.h"

namespace orvxia::utils {
extern logger::Logger& log;
}

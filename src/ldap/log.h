// The directory module's component logger.
#pragma once
#include "logger/logger.h"

namespace orvxia::ldap {
extern logger::Logger& log;
}

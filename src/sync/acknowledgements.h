// The cloud's acknowledgements of synced objects: each sets the object's
// `server` value in the store (or removes a deleted object's row), which is
// what the next cycle compares with its `local` value.
#pragma once

#include <vector>

#include "base/error.h"
#include "sqlite/sqlite.h"

namespace orvxia::sync {

// One store transaction for the whole list: the cloud acknowledges batches
// of hundreds of objects, and a flush to disk per row kept the
// acknowledgements seconds behind the wire.
Error ApplyAcknowledgements(sqlite::SQLite& store, const std::vector<sqlite::ServerAck>& rows);

}  // namespace orvxia::sync

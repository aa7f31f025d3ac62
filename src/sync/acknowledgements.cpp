/*
 * Passes the acknowledged rows to the store in one call.
 */
#include "sync/acknowledgements.h"

namespace orvxia::sync {

Error ApplyAcknowledgements(sqlite::SQLite& store, const std::vector<sqlite::ServerAck>& rows) {
  return store.ApplyServerAcks(rows);
}

}  // namespace orvxia::sync

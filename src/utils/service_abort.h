// The process-wide service abort signal. Stop, the cloud's reset and a
// rejected connection raise it; each start of the cloud channel replaces it
// with a fresh one. Every check reads the current signal afresh.
// Thread-safe: the current signal is swapped atomically.
#pragma once

#include <memory>

#include "base/abort_signal.h"

namespace orvxia::utils {

std::shared_ptr<AbortSignal> ServiceAbortCtx();
void ServiceAbortFunc();
bool IsServiceAborted();
void ResetServiceContext();

// The process stop: raised once, by the service's Stop, and never replaced.
// Waits that must outlive a reset of the cloud channel (the control socket)
// end on this one.
std::shared_ptr<AbortSignal> ProcessStopCtx();
bool IsProcessStopping();

}  // namespace orvxia::utils

/*
 * Holds two abort signals, a replaceable one for the service and a fixed one for the process.
 * Whoever took the service signal before ResetServiceContext keeps the old one, which a later
 * ServiceAbortFunc no longer raises.
 */
#include "utils/service_abort.h"

#include <atomic>

namespace orvxia::utils {
namespace {
std::atomic<std::shared_ptr<AbortSignal>>& Current() {
  // Never freed, so threads still running at process exit can use it.
  static auto* current = new std::atomic<std::shared_ptr<AbortSignal>>(std::make_shared<AbortSignal>());
  return *current;
}
}  // namespace

std::shared_ptr<AbortSignal> ServiceAbortCtx() { return Current().load(); }
void ServiceAbortFunc() { Current().load()->Raise(); }
bool IsServiceAborted() { return Current().load()->IsRaised(); }
void ResetServiceContext() { Current().store(std::make_shared<AbortSignal>()); }

std::shared_ptr<AbortSignal> ProcessStopCtx() {
  static auto* stop = new std::shared_ptr<AbortSignal>(std::make_shared<AbortSignal>());
  return *stop;
}
bool IsProcessStopping() { return ProcessStopCtx()->IsRaised(); }

}  // namespace orvxia::utils

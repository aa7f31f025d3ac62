// Where a cycle's messages go: the cloud channel implements it over its
// conversation (websocket/cycle_deps.h), tests over whatever they watch.
#pragma once

#include <string>

#include "base/error.h"

namespace orvxia::sync {

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Queues one message's JSON text on a channel; an error means it is lost.
  // *queued (when given) tells whether it went to a connection that was
  // not ending.
  virtual Error Send(const std::string& channel, std::string json, bool* queued) = 0;
};

}  // namespace orvxia::sync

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
  virtual Error Send(const std::string& channel, std::string json) = 0;
};

}  // namespace orvxia::sync

// What a sync cycle works with, passed in: the cycle's code reaches no
// process-wide object itself. The process builds one set in one place
// (websocket/cycle_deps.h, which knows the cloud conversation); a test
// builds its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/abort_signal.h"
#include "ldap/ldap.h"
#include "ldap/name_maps.h"
#include "sqlite/sqlite.h"
#include "sync/outbox.h"

namespace orvxia::sync {

class SyncState;

// How many users' password work may be done ahead of the records. The
// default covers what a first cycle does before its first record (the store
// writes, the translation), so that the helpers keep the cores busy
// meanwhile; a lower value makes a slow link hold fewer results (about a
// kilobyte each). Values below 200 count as 200.
inline constexpr size_t kDefaultPasswordRunAhead = 8000;

// The knobs of a cycle's password work.
struct CycleOptions {
  size_t passwordRunAhead = kDefaultPasswordRunAhead;
  // Whether the password work of the users a cycle will most likely send
  // begins while the directory is still being read (see kPasswordWarmupUsers).
  // On unless a test turns it off to see the work done after the read.
  bool passwordWarmup = true;
};

struct CycleDeps {
  // The directory to read; the sync thread sets it once it has made the
  // directory instance from the settings.
  std::shared_ptr<const ldap::Ldap> directory;
  // The store as it is at each use (it is replaced when the device resets).
  std::function<std::shared_ptr<sqlite::SQLite>()> store;
  ldap::NameMaps* names = nullptr;
  Outbox* outbox = nullptr;
  SyncState* state = nullptr;
  // The service abort signal as it is at each use (it is replaced when the
  // cloud channel restarts).
  std::function<std::shared_ptr<AbortSignal>()> abort;
  CycleOptions options;
  // The sync thread's other duty: sends the error-log report (called when
  // one is due).
  std::function<void()> sendLogReport;
};

}  // namespace orvxia::sync

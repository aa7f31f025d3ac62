// What a sync cycle works with, passed in: the cycle's code reaches no
// process-wide object itself. The process builds one set in one place
// (websocket/cycle_deps.h, which knows the cloud conversation); a test
// builds its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/abort_signal.h"
#include "base/error.h"
#include "ldap/ldap.h"
#include "ldap/name_maps.h"
#include "sqlite/sqlite.h"
#include "sync/outbox.h"

namespace orvxia::sync {

class JobQueue;
class CycleGate;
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
  // Where what a cycle leaves is freed, off the sync thread; without one
  // (or when it is full) the sync thread frees it at the cycle's end.
  JobQueue* cleanup = nullptr;
  // The turns that cycles and plans take (cycle_gate.h): every cycle and
  // plan of one process shares one gate.
  CycleGate* gate = nullptr;

  // What the sync thread (RunSyncThread) and a service that reads the
  // saved settings ask of the process before a cycle. Every builder that
  // runs them sets all four; the sync thread refuses to run without one.
  //
  // The directory instance made from the settings saved now (it becomes
  // the process's instance); fails when there are none or they are unusable.
  std::function<Result<std::shared_ptr<const ldap::Ldap>>()> savedSettings;
  // Whether a settings file is there at all: a cycle that found none waits
  // for one, and the thread runs a cycle as soon as one is saved.
  std::function<bool()> settingsSaved;
  // Whether the cloud connection is up: cycles run only then.
  std::function<bool()> cloudConnected;
  // Whether the device is approved: cycles run only then.
  std::function<bool()> deviceApproved;
};

}  // namespace orvxia::sync

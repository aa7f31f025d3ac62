// The sync module: what one cycle does, on which thread, and where each
// step lives. Include the header of the part you use; this one only maps
// them.
//
// The road of one cycle (SyncData, scheduler.cpp), on the sync thread:
//
//  1. Read (cycle.cpp, SyncPayload::getRequestDatas, whose steps are
//     CycleRead's). The directory's snapshot (ldap) is read while a helper
//     reads the store's rows and salts; users the cycle will most likely
//     send have their password work begun on helpers as they arrive
//     (password_work.h's Warmup).
//  2. Decide (change_set.h). Each object read is compared with its row:
//     unchanged, changed, new, held back (password_work's check of its own
//     values); the rows to write are chosen, and written on a helper while
//     the password work of the users to send is started (cycle.cpp's
//     finishImports, password_work.h's ImportStream) and the group-loop
//     check runs (ldap). Then the deletions, the records acknowledged as
//     they stand dropped, the object limit, and the member DNs made UUIDs.
//  3. Guard (delete_guard.h; scheduler.cpp's checkObjectLimit and
//     holdDeletionsIfGuarded). The over-limit check on the store, then the
//     deletion guard (and the referrals of an incomplete read) decide
//     whether the deletions go.
//  4. Hand over (scheduler.cpp's startConsumer and handOver). The
//     deletions, then each user and group as SyncPayload::NextRecord makes
//     it (wire_records.h; made ahead on helpers for large cycles, see
//     password_work.h's RecordsAhead), go in runs of a batch through a
//     bounded queue.
//  5. Send (consumer.h, on the consumer thread). Batches of 100, their
//     JSON made on helpers, go to the Outbox (outbox.h); the cycle's report
//     goes to the SyncState (status.h) when it ends.
//  6. Acknowledge (acknowledgements.h, on the cloud channel's thread). The
//     cloud's acknowledgements set each row's `server` value: what the next
//     cycle compares.
//
// Threads: the sync thread (scheduler.cpp: period, wake-ups, sync_now) runs
// steps 1-4, and only while CycleDeps says the cloud connection is up and
// the device approved; the helpers it starts are worker pools
// (base/worker_pool.h) that end within the step that started them (the
// password and record helpers live until the hand-over ends); the consumer
// thread (consumer.h) runs step 5 and never overlaps the next cycle's, nor
// a plan (cycle_gate.h); background_jobs.h holds the long-lived queues
// (password write-back, upgrades, clean-up).
//
// Dependencies come in through CycleDeps (deps.h): the directory, the
// store, the name maps, the outbox, the state, the abort signal, the gate
// and what the sync thread asks of the process. websocket/cycle_deps.h
// builds the process's set. Files the cycle reads itself: the deletion
// guard's settings (delete_guard.h) and, at the sync thread's start, the
// sync period of the directory settings.
#pragma once

#include "sync/change_set.h"
#include "sync/cycle.h"
#include "sync/deps.h"
#include "sync/scheduler.h"
#include "sync/status.h"

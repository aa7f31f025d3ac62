// Password hash import: from the stored password value of a user to the
// scheme name and parameters, an SRP-6a salt and verifier (the hash text
// plays the password, the UUID the account), and the NT hash in its
// envelope for the cloud. Neither the stored value nor any derived secret is
// ever part of an error or a log line.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/worker_pool.h"
#include "ldap/password_parse.h"
#include "ldap/records.h"
#include "sync/wire_records.h"

namespace orvxia::sync {

using ldap::ParsedHash;
using ldap::parseLDAPHashPassword;
using ldap::User;

struct SaltAndVerifier {
  std::string salt;      // the stored salt, or 64 fresh lower-case hex digits
  std::string verifier;  // v as lower-case hex of its minimal bytes
};
Result<SaltAndVerifier> getSRPSaltAndVerifier(const std::string& uuid, std::string_view password);

// The import in two steps, so that a sync cycle can check every user's
// stored values at once and spend the costly work (the SRP verifier, the NT
// hash envelope) only on the users it will send:
//  - PrepareUserPassword checks what the stored values decide (the scheme,
//    the SRP inputs, the NT hash text) and sets HashType and HashMeta. It
//    returns the error GetUserPassword would return for those values.
//  - FinishUserPassword does the rest with the salt and key read from the
//    store before the cycle overwrote them.
// GetUserPassword is the two steps back to back.
struct PreparedImport {
  bool hasPassword = false;
  std::string srpPassword;
  std::string storedSalt;    // "" when none is stored
  std::string storedAESKey;  // base64; "" when none is stored
};
Error PrepareUserPassword(User* user, PreparedImport* out);
Error FinishUserPassword(User* user, const PreparedImport& p);

// What FinishUserPassword makes of a user (SRPSalt, SRPVerifier, AESKey,
// NTPassword), packed to wait for its record in little memory: lower-case
// hex and canonical base64 as the bytes they spell, any other text as it
// is. Unpacking gives back the four texts exactly; it fails (and leaves
// the user as it is) only on a string that packing did not make.
std::string PackImportResults(const User& u);
bool UnpackImportResults(std::string_view packed, User* u);

// Completes a user's password-derived fields (HashType, HashMeta,
// SRPSalt, SRPVerifier, the NT hash envelope and the wrapped AES key) with
// the salt and key the store holds for it. An empty stored value is only a
// warning; a malformed one is an error.
Error GetUserPassword(User* user);

// The password work of one sync cycle, on helpers, beside the sync thread:
// begun while the directory is read (Warmup), streamed while the records go
// out (ImportStream), and the records made ahead of the sync thread
// (RecordsAhead). Each lives for one cycle; its helpers end before it does.

// A user's password work on a record of its own made of what the work
// reads; on success *packed holds what it made (PackImportResults).
Error PackedPasswordWork(std::string uuid, std::string name, std::string ntPassword, const PreparedImport& p,
                         std::string* packed);

// The password work of the users Prepare left for later, in the order
// NextRecord hands the users out. It starts as soon as those users are
// chosen, beside the rest of Prepare; the jobs the read's early work already
// made are ready from the start. Helpers take the others in that order;
// the sync thread waits for each as its record is made (or does them itself
// when no helper could be started). A job works on its own copy of what
// the work reads, so a user that leaves the records meanwhile costs only
// its job; NextRecord moves the results into the user.
struct ImportStream {
  // A sync thread that caught up with the helpers waits for this many more
  // jobs (a batch's worth), not one: waking it for every user would cost
  // the helpers a switch each.
  static constexpr size_t kWaitAhead = 100;
  // Helpers are given at most this many jobs past the records, so that a
  // slow link never makes the cycle hold every user's results at once. At
  // least twice kWaitAhead: a waiting sync thread wants kWaitAhead jobs past
  // its own, and the jobs given reach at least three quarters of this past
  // it (see Reach), so every job it waits for is free to run.
  const size_t runAhead;

  explicit ImportStream(size_t runAhead) : runAhead(std::max(runAhead, 2 * kWaitAhead)) {}
  // The helpers end first: the jobs they run live here.
  ~ImportStream() { pool.Join(); }

  struct Job {
    const User* user;  // its node in the cycle's records: only a key, never read here
    // What the password work reads, then what it made (PackImportResults).
    std::string uuid, name, ntPassword, packed;
    PreparedImport prepared;
    bool ready = false;  // made before the stream started: no helper runs it
  };
  std::vector<Job> jobs;
  std::unordered_map<const User*, size_t> index;  // job of each user, once started

  // Before Start: a job for user u, with its own copy of what the work
  // reads; or one whose work is already done (`packed` is what it made).
  void Add(const User& u, PreparedImport prepared);
  void AddReady(const User& u, std::string packed);
  // Starts the helpers (on most cores) and gives them the first jobs.
  void Start();

  // The rest is for the sync thread.
  // The records have reached job i (in job order).
  void Reach(size_t i);
  // The outcome of job i, once done. The pool never stops while the stream
  // lives, and each job ends (a throw is its error).
  Error Wait(size_t i);
  // Whether jobs [0, i] are all done, without waiting.
  bool DoneUpTo(size_t i);
  // The outcome of job i, which is done.
  Error ErrorOf(size_t i);
  // Moves what job i made into u, the user it was made for (from any
  // thread, once job i is done).
  Error TakeResults(size_t i, User* u);

 private:
  void RunOne(size_t i);
  // Gives the pool, in order, the jobs before `to` it has not had.
  void GiveUpTo(size_t to);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> errors;  // guarded by mu
  std::vector<char> done;     // guarded by mu
  size_t prefix = 0;          // guarded by mu: jobs [0, prefix) are done
  size_t wanted = 0;          // guarded by mu: the prefix the sync thread waits for (0: none)
  size_t given = 0;           // sync thread only: jobs [0, given) went to the pool
  size_t lastNudge = 0;       // sync thread only: `reached` when it last gave jobs
  WorkerPool pool;
};

// NextRecord's users made into records ahead of it, on a few helpers: on a
// large directory, making each record (its password results unpacked, its
// fields moved into the payload) is most of what the sync thread does while
// the records go out. The users are cut into runs in NextRecord's order; a
// run goes to the helpers once the password work of all its users has
// ended, and the sync thread hands its records out in order, then takes
// the run's users out of the cycle's records. A run whose password work
// failed is made up to the failing user, where the records stop as they
// would have one by one.
struct RecordsAhead {
  static constexpr size_t kRunUsers = 64;
  using Users = std::map<std::string, User>;

  RecordsAhead(Users& users, ImportStream* stream, const std::string& domain);
  // The helpers end first: the runs they make live here.
  ~RecordsAhead() { pool_.Join(); }

  // Starts up to `helpers` helpers; false when none could be started.
  bool Start(size_t helpers);

  // Users handed out whose nodes are still in the records.
  size_t handedInRun() const { return pos_; }

  enum class Got { kRecord, kFailed, kEnd };
  // The next user's record (kRecord), or the user whose password work
  // failed (kFailed: *name and *failure say which and why), or the end of
  // the users. What making a record threw is thrown here. The time spent
  // waiting for password work is added to *waited.
  Got Next(LMInfo* job, std::string* name, Error* failure, std::chrono::nanoseconds* waited);

 private:
  static constexpr size_t kNoJob = std::numeric_limits<size_t>::max();
  struct Run {
    std::vector<Users::iterator> users;
    std::vector<size_t> jobs;  // each user's job on the import stream, or kNoJob
    size_t lastJob = kNoJob;   // the highest of them
    // Set by the sync thread before the run is given, then by its helper.
    size_t stopAt = 0;          // the users made: all, or those before the failing one
    Error failure;              // the failing user's password error
    std::exception_ptr thrown;  // or what making its record threw
    std::vector<LMInfo> made;   // by the helper
    bool given = false;         // sync thread only
    bool done = false;          // guarded by mu_
  };

  // Gives run i to the helpers once its password work has ended, waiting
  // for it when `wait` (else false when it has not ended yet).
  bool Give(size_t i, bool wait);
  // Gives the runs after the current one whose work has ended, in order,
  // up to the window.
  void GiveAhead();
  // On a helper: Make never throws (what making a record throws is kept).
  void MakeRun(size_t i);
  void Make(Run& r);

  Users& users_;
  ImportStream* const stream_;
  const std::string& domain_;
  std::vector<Run> runs_;
  size_t current_ = 0, pos_ = 0;  // sync thread only: the run being handed out, and its next user
  size_t given_ = 0;              // sync thread only: runs before it are given
  size_t window_ = 1;
  std::mutex mu_;
  std::condition_variable made_;
  WorkerPool pool_;
};

// The users a cycle will most likely send arrive long before it knows
// which of them it sends: their password work begins on helpers while the
// read goes on, and the cores that would idle meanwhile do it. Only users
// whose work does not depend on what the cycle decides later are offered
// (a password, no salt or key of their own in the store). The import stream
// takes a result made here for a user it would do the same work for, from
// the same inputs, and does the rest itself; a result nobody takes goes with
// this. No error is kept: a user whose work fails here is done again by the
// stream, which reports it as before.
struct Warmup {
  struct Job {
    std::string uuid, name, ntPassword, srpPassword;  // the inputs
    std::string packed;                               // what it made (PackImportResults), once done
    bool done = false;
  };

  // At most `limit` jobs: their results wait for the records as long as
  // the read and the cycle's preparation last.
  Warmup(size_t helpers, size_t limit) : helpers_(helpers), limit_(limit) {}
  ~Warmup() { Stop(); }

  // From the reading thread, which alone offers, starts and stops: one more
  // helper for each job offered, up to their number. False once no more
  // jobs are taken.
  bool Offer(Job job);
  // No job starts any more; the running ones end first.
  void Stop();
  // After Stop: what was made for exactly these inputs, moved out; empty
  // when nothing was.
  std::string Take(const std::string& uuid, const std::string& name, const std::string& ntPassword,
                   const std::string& srpPassword);

 private:
  const size_t helpers_, limit_;
  std::deque<Job> jobs_;  // a job's results are its helper's until Stop
  bool stopping_ = false;
  WorkerPool pool_;       // ends before the jobs it runs
  std::unordered_map<std::string_view, size_t> byUuid_;  // views of the jobs' uuids, after Stop
};

}  // namespace orvxia::sync

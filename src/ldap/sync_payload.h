// Change detection and the wire records of one sync cycle.
//
// A cycle reads a snapshot, records every object's current entryCSN as its
// `local` value in the store, and sends exactly the objects whose `local`
// differs from the `server` value the cloud last acknowledged, plus a "del"
// job for every stored object that left the directory. Runs on the sync
// thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "directorymessage/directorymessage.h"
#include "ldap/ldap.h"

namespace orvxia::ldap {

// The largest number of stored objects for which a cycle still sends.
inline constexpr int64_t ObjectLimitation = 20000;

// One job: "user" or "group" (for a deletion, the stored type) and its record.
struct LMInfo {
  std::string Type;
  directorymessage::UpdateUserOrGroupInfo Info;
};

// Payload field name -> source record field name.
const std::vector<std::pair<std::string, std::string>>& UserLdapKey();
const std::vector<std::pair<std::string, std::string>>& GroupLdapKey();

// Import state of the users of one cycle whose costly password work (SRP
// verifier, NT hash envelope) is left for the objects that will be sent.
struct PendingImports;

// Where the time of one cycle went (for the log and the benchmarks).
struct CycleTimings {
  std::chrono::nanoseconds directoryRead{0};
  std::chrono::nanoseconds passwordImport{0};
  std::chrono::nanoseconds storeWrites{0};
  std::chrono::nanoseconds conversion{0};
};

class SyncPayload {
 public:
  explicit SyncPayload(const Ldap& l);
  ~SyncPayload();

  // Appends the jobs of one cycle: deletions, then users, then groups.
  // Errors: "get data failed: %v", "convert to payload failed: %v".
  Error GetData(std::vector<LMInfo>* jobs);

  Error getRequestDatas(Datas* datas);
  Error ConvertToPayLoad(Datas* datas, std::vector<LMInfo>* jobs);
  Error GetAllDeletedData(const Datas& datas, std::vector<LMInfo>* jobs);
  Error RemovedSyncedData(Datas* datas);

  // Builds a job record from a user or group through the mapping tables.
  static directorymessage::UpdateUserOrGroupInfo UserPayload(const User& u);
  static directorymessage::UpdateUserOrGroupInfo GroupPayload(const Group& g);

  const CycleTimings& timings() const { return timings_; }

 private:
  Error finishImports(Datas* datas);

  const Ldap& ldap_;
  std::unique_ptr<PendingImports> pending_;
  CycleTimings timings_;
};

}  // namespace orvxia::ldap

// Schema updates of local stores. A store's layout carries a version number;
// at every start Update compares the recorded version with the one this build
// expects and runs, one by one, the migration steps "Updater_<from>_<to>"
// between them, recording each version reached. A fresh installation (no
// database yet) is recorded as current without any step.
//
// Runs on the start-up thread before any worker touches the store; not
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvxia::updater {

// Named errors of Update: test with err.Is(ERROR_NO_FUNCTION).
extern const ErrorId ERROR_NO_FUNCTION;    // "No corresponding function"
extern const ErrorId ERROR_UPDATE_FAILED;  // "Update failed"

// A migration step: moves the store one version up; success or the cause.
using MigrationStep = std::function<Error()>;
// Steps by their exact name, such as "Updater_1_2".
using MigrationSteps = std::map<std::string, MigrationStep, std::less<>>;

class IUpdater {
 public:
  virtual ~IUpdater() = default;
  // The name printed in the log lines, such as "DBUpdater".
  virtual std::string_view TypeName() const = 0;
  virtual Error SetVersion(int64_t version) = 0;
  virtual Result<int64_t> getFromVersion() = 0;
  virtual int64_t getToVersion() = 0;
  virtual const MigrationSteps& Steps() const = 0;
};

// Brings the store from its recorded version to the expected one. Errors:
// getFromVersion's error unchanged; ERROR_NO_FUNCTION when a step is missing;
// ERROR_UPDATE_FAILED when a step fails (logged with its cause); SetVersion's
// error after a step. A recorded version above the expected one is left
// alone and is no error.
Error Update(IUpdater& updater);

// The layout version of the object state store this build expects.
inline constexpr int64_t DBVersion = 1;
inline constexpr char kDBVersionFileName[] = "db_version";

// The updater of the object state store; its version lives in the data
// folder file db_version (decimal text, no line end, mode 0600).
class DBUpdater : public IUpdater {
 public:
  std::string_view TypeName() const override { return "DBUpdater"; }
  Error SetVersion(int64_t version) override;
  // 1 when db_version is missing, unreadable or not a strict decimal
  // integer; never an error.
  Result<int64_t> getFromVersion() override;
  int64_t getToVersion() override { return DBVersion; }
  // None in this build: version 1 is the first layout.
  const MigrationSteps& Steps() const override;
};

}  // namespace orvxia::updater

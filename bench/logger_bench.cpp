// Cost of a log call that the threshold filters out, and of one written to
// the rotating log file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "logger/logger.h"
#include "logger/rotate_writer.h"

namespace {

orvxia::logger::Logger& log = orvxia::logger::New("lib_bench");

void BM_FilteredDebug(benchmark::State& state) {
  // Set in each benchmark because both share one logger, so the result doesn't depend on which ran
  // before.
  log.SetThreshold(4);
  const std::string user = "uid=jdoe,ou=people,dc=example,dc=com";
  for (auto _ : state) {
    log.Debugf("search user %v with %d attributes", user, 42);
  }
}
BENCHMARK(BM_FilteredDebug);

void BM_WrittenInfo(benchmark::State& state) {
  // A writable array, since mkdtemp replaces the trailing X's in place.
  char dir[] = "/tmp/orvxia-logbench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  orvxia::logger::RotateLogWriter writer(std::string(dir) + "/service.log");
  log.SetOutput(&writer);
  log.SetThreshold(4);
  const std::string user = "uid=jdoe,ou=people,dc=example,dc=com";
  for (auto _ : state) {
    log.Infof("search user %v with %d attributes", user, 42);
  }
  // The logger outlives the local writer, so its output must leave the writer before this function
  // returns.
  log.SetOutput(&orvxia::logger::StdoutOutput());
  // With an error_code, remove_all reports a failure instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_WrittenInfo);

}  // namespace

BENCHMARK_MAIN();

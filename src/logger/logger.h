// Component loggers.
//
// Every module owns one levelled logger named after it ("lib_utils", ...),
// made once at process start with New(). A message below the logger's
// threshold costs a comparison and nothing else: no formatting happens.
// Each message becomes one key=value line
//   time="2024-05-01T10:20:30Z" level=info msg="..." func=Run file="x.cpp:12"
// where func and file come from the call site.
//
// At start-up ResetLogPathAndLogLevel points every registered logger at the
// rotating log file and gives it its threshold from the level file. Loggers
// are registered only during process start and that call; writes from any
// thread are serialised per output.
#pragma once

#include <atomic>
#include <map>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace orvxia::logger {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

const char* LevelName(Level level);

// Where formatted lines go: standard output or a RotateLogWriter.
class Output {
 public:
  virtual ~Output() = default;
  virtual Error Write(std::string_view line) = 0;
};

Output& StdoutOutput();

// A format text together with the place it was written.
struct Fmt {
  template <class S>
  Fmt(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

class Logger {
 public:
  explicit Logger(std::string component) : component_(std::move(component)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& component() const { return component_; }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  void SetThreshold(int threshold) { threshold_.store(threshold, std::memory_order_relaxed); }
  int threshold() const { return threshold_.load(std::memory_order_relaxed); }
  void SetOutput(Output* out) { output_.store(out, std::memory_order_release); }

  // Printf-style with the verbs of base/format.h.
  template <class... A> void Tracef(Fmt f, const A&... a) { Log(Level::kTrace, f, a...); }
  template <class... A> void Debugf(Fmt f, const A&... a) { Log(Level::kDebug, f, a...); }
  template <class... A> void Infof(Fmt f, const A&... a) { Log(Level::kInfo, f, a...); }
  template <class... A> void Warnf(Fmt f, const A&... a) { Log(Level::kWarning, f, a...); }
  template <class... A> void Errorf(Fmt f, const A&... a) { Log(Level::kError, f, a...); }
  // Ends the process with status 1 after writing (or not, below threshold).
  template <class... A> [[noreturn]] void Fatalf(Fmt f, const A&... a) {
    Log(Level::kFatal, f, a...);
    ExitFatal();
  }
  // An error logged alone: its text is the message.
  void LogError(const orvxia::Error& err, std::source_location where = std::source_location::current()) {
    if (Enabled(Level::kError)) Emit(Level::kError, where, err.text());
  }

  // Writes a finished message; public for the benchmarks and tests.
  void Emit(Level level, const std::source_location& where, std::string_view msg);

 private:
  template <class... A>
  void Log(Level level, const Fmt& f, const A&... a) {
    if (!Enabled(level)) return;
    Emit(level, f.loc, Sprintf(f.text, a...));
  }
  [[noreturn]] static void ExitFatal();

  const std::string component_;
  std::atomic<int> threshold_{4};
  std::atomic<Output*> output_{&StdoutOutput()};
};

// Makes and registers a component logger (threshold 4, standard output).
// The logger lives until the process ends.
Logger& New(const std::string& component);

// Reads the level file, gives every registered logger its threshold (4 when
// unnamed) and, when it has no path yet, logPath; then points each at the
// shared RotateLogWriter of its path.
void ResetLogPathAndLogLevel(const std::string& logPath, const std::string& logLevelPath);

// Parses the level file's text: "component=number" lines split at "\n";
// bad lines are skipped and later lines win.
void ParseComponentLevels(std::string_view text, std::map<std::string, int>* out);

// Opens the stderr file for appending and writes its "Init at" banner.
orvxia::Error InitStdErrFile(const std::string& path);
// Writes text and "\r\n" to the stderr file; dropped when none is open.
void WriteStderrFile(std::string_view text);

// The standard error the process started with (the journal under systemd).
// KeepStartupStderr takes a copy of descriptor 2, not inherited by child
// processes, before anything can move it; WriteStartupStderr writes one
// line there ("orvxia-service: " and the text), for what an administrator
// must see without the log: arguments, a second agent, a start-up that
// failed. Without the copy it writes to descriptor 2.
void KeepStartupStderr();
void WriteStartupStderr(std::string_view text);

// Builds the log line for a message (exposed for tests).
std::string FormatLine(Level level, std::string_view msg, const std::source_location& where);
// Renders one value, bare or quoted (exposed for tests).
void AppendValue(std::string& out, std::string_view value);
// The bare function name of a compiler-provided function signature.
std::string_view ShortFunctionName(std::string_view signature);

}  // namespace orvxia::logger

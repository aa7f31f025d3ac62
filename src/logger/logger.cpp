/*
 * Turns log calls into escaped key=value lines and sends them to the output each logger points at.
 * Logger::Emit is the path of a message: it informs the report throttle of errors, has FormatLine
 * build the text, and writes through the logger's atomic output pointer. New fills a registry that
 * ResetLogPathAndLogLevel later walks to set thresholds and swap standard output for shared
 * rotating writers. Two descriptors outside that path take raw text: the stderr file, which
 * InitStdErrFile must open first, and a copy of the startup stderr.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "logger/report.h"
#include "logger/rotate_writer.h"

namespace orvxia::logger {
namespace {

class StdoutWriter final : public Output {
 public:
  // The lock spans the whole loop, so a line that needs several partial writes can't be mixed with
  // another thread's line.
  Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // write may accept fewer bytes than offered: of 300 with 120 taken, the next round offers
      // the remaining 180.
      const ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("write /dev/stdout: ") + std::strerror(errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }

 private:
  std::mutex mu_;
};

struct CLogger {
  Logger* log;
  std::string component;
  std::string path;
};

// Registry state. Changed only during process start and by
// ResetLogPathAndLogLevel, before worker threads run; the mutex keeps the
// bookkeeping itself consistent.
struct Registry {
  std::mutex mu;
  // A deque keeps its elements in place when it grows at the end; New hands out references to them
  // and CLogger::log holds pointers.
  std::deque<Logger> storage;
  std::vector<CLogger> loggers;
  // One writer per distinct path. Loggers hold raw pointers to these writers, so an entry must
  // outlive their use of it.
  std::map<std::string, std::unique_ptr<RotateLogWriter>> logWriters;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

std::atomic<int> g_stderr_fd{-1};
std::atomic<int> g_startup_stderr_fd{-1};

// The colon is left out, so timestamps and file:line values come out quoted.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  // Smallest code point that needs this length. It exposes overlong forms: C0 AF decodes to 0x2F,
  // below the 0x80 of a two-byte sequence.
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (cc & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Printable non-ASCII characters stay as they are; this keeps format and
// separator characters, and the C1 controls, escaped.
bool IsPrintableNonAscii(uint32_t cp) {
  if (cp < 0xA0) return false;
  if (cp == 0xAD) return false;                      // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return false;    // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;    // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;    // invisible operators
  if (cp == 0xFEFF) return false;                    // byte order mark
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;    // interlinear annotations
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  // Catches the last two code points of each plane, as 0x1FFFE & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (cp >= 0xF0000) return false;                   // private use planes
  return true;
}

// Quotes s so that the result stays on one line whatever bytes it holds.
void AppendEscaped(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII but for the quote and the backslash goes in runs: a
    // logged cloud message is hundreds of kilobytes of little else.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\') ++plain;
    // Bytes from 0x80 up end a run whether char is signed or not, being either negative or above
    // 0x7E.
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, &cp);
    // Only the one bad byte is escaped and decoding resumes at the next, so valid text after it
    // survives.
    if (len == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (IsPrintableNonAscii(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
    i += len;
  }
  out += '"';
}

void AppendTime(std::string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out += buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off first: an offset of -12600 seconds gives a = 12600, then 3 hours and
    // 210 % 60 = 30 minutes, "-03:30".
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Output& StdoutOutput() {
  static StdoutWriter* out = new StdoutWriter();
  return *out;
}

std::string_view ShortFunctionName(std::string_view sig) {
  // "void orvxia::service::Program::run()" -> "run"; for a lambda the
  // enclosing function's name comes first and is used.
  size_t end = sig.find('(');
  if (end == std::string_view::npos) end = sig.size();
  std::string_view head = sig.substr(0, end);
  // Template arguments in the name ("f<int>") are cut off.
  int depth = 0;
  // Moves past each separator outside template brackets: in "void ns::A<std::string>::run" the
  // colons within <> don't count, and start ends at "run".
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    // An unmatched '>', as in operator->, must not take depth below zero, or no later separator
    // would count.
    if (c == '>' && depth > 0) --depth;
    if (depth == 0 && (c == ' ' || c == ':' || c == '.')) start = i + 1;
  }
  head = head.substr(start);
  const size_t lt = head.find('<');
  if (lt != std::string_view::npos && lt > 0) head = head.substr(0, lt);
  return head;
}

void AppendValue(std::string& out, std::string_view value) {
  bool bare = true;
  for (unsigned char c : value) {
    if (!IsBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare && !value.empty()) {
    out.append(value);
  } else {
    AppendEscaped(out, value);
  }
}

std::string FormatLine(Level level, std::string_view msg, const std::source_location& where) {
  std::string line;
  line.reserve(msg.size() + 96);
  std::string ts;
  AppendTime(ts);
  line += "time=";
  AppendValue(line, ts);
  line += " level=";
  line += LevelName(level);
  if (!msg.empty()) {
    line += " msg=";
    AppendValue(line, msg);
  }
  const std::string_view fn = ShortFunctionName(where.function_name());
  if (!fn.empty()) {
    line += " func=";
    AppendValue(line, fn);
  }
  line += " file=";
  std::string file(BaseName(where.file_name()));
  file += ':';
  file += std::to_string(where.line());
  AppendValue(line, file);
  line += '\n';
  return line;
}

// The threshold is not tested here but by Log and LogError, so an error they suppress is neither
// formatted nor passed to the report throttle.
void Logger::Emit(Level level, const std::source_location& where, std::string_view msg) {
  // The report hook runs before the message is written.
  if (level <= Level::kError) NotifyErrorFired();
  const std::string line = FormatLine(level, msg, where);
  // Acquire pairs with the release store in SetOutput, so a thread that sees a new pointer also
  // sees the finished writer behind it. A failed write goes straight to descriptor 2, since
  // logging it could fail the same way again.
  if (Error err = output_.load(std::memory_order_acquire)->Write(line)) {
    const std::string text = "Failed to write to log, " + err.text() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
}

void Logger::ExitFatal() { std::exit(1); }

Logger& New(const std::string& component) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  Logger& log = r.storage.emplace_back(component);
  r.loggers.push_back(CLogger{&log, component, ""});
  return log;
}

void ParseComponentLevels(std::string_view text, std::map<std::string, int>* out) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
    int64_t level = 0;
    if (!ParseInt64(line.substr(eq + 1), &level)) continue;
    // Checked before the cast to int, which could not hold a value such as 3000000000 that int64_t
    // can.
    if (level < INT32_MIN || level > INT32_MAX) continue;
    (*out)[std::string(line.substr(0, eq))] = static_cast<int>(level);
  }
}

void ResetLogPathAndLogLevel(const std::string& logPath, const std::string& logLevelPath) {
  std::map<std::string, int> levels;
  std::ifstream in(logLevelPath, std::ios::binary);
  // A level file that can't be opened is no error: levels stays empty and every logger gets 4,
  // which passes messages up to info.
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ParseComponentLevels(text, &levels);
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (CLogger& c : r.loggers) {
    auto it = levels.find(c.component);
    // Thresholds outside 0 to 6 are accepted: a negative one silences even panic.
    c.log->SetThreshold(it == levels.end() ? 4 : it->second);
    // A path from an earlier call wins, so calling again with another logPath changes levels but
    // not files.
    if (c.path.empty()) c.path = logPath;
  }
  // redirectLogsToFile
  for (CLogger& c : r.loggers) {
    if (c.path.empty()) continue;
    auto& writer = r.logWriters[c.path];
    if (!writer) writer = std::make_unique<RotateLogWriter>(c.path);
    c.log->SetOutput(writer.get());
  }
}

orvxia::Error InitStdErrFile(const std::string& path) {
  // Owner only, also for a file an older version made with a wider mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  (void)::fchmod(fd, 0600);
  // The new descriptor is in place before the old one is closed, so a second call switches files
  // without leaving a closed number in g_stderr_fd.
  const int old = g_stderr_fd.exchange(fd);
  if (old >= 0) ::close(old);

  // "\n\nInit at 2024-05-01 10:20:30.123456789 +0800 CST m=+0.004512345\n"
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  std::tm tm{};
  localtime_r(&wall.tv_sec, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = "\n\nInit at ";
  text += date;
  // Skipping zero guarantees a nonzero digit for the trimming loop to stop at: 120000000 gives
  // ".120000000", then ".12".
  if (wall.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", wall.tv_nsec);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld %s", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60,
                tm.tm_zone ? tm.tm_zone : "UTC");
  text += zone;
  // Seconds the process has been running, from its start time in /proc.
  double since_start = 0;
  {
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so counting starts after the
    // last ')'. The first field read is then number 3, and number 22 is the start time in clock
    // ticks since boot.
    const size_t rp = content.rfind(')');
    if (rp != std::string::npos) {
      std::istringstream fields(content.substr(rp + 2));
      std::string field;
      unsigned long long starttime = 0;
      for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) starttime = std::strtoull(field.c_str(), nullptr, 10);
      }
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      timespec boot{};
      clock_gettime(CLOCK_BOOTTIME, &boot);
      // Both values count from boot: at 100 ticks a second, a start time of 5000 and a boot clock
      // of 50.25 s give 0.25 s.
      since_start = static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9 - starttime / ticks;
      if (since_start < 0) since_start = 0;
    }
  }
  char m[48];
  std::snprintf(m, sizeof m, " m=+%.9f", since_start);
  text += m;
  text += '\n';  // the banner's own line end; WriteStderrFile adds "\r\n"
  WriteStderrFile(text);
  return {};
}

void KeepStartupStderr() {
  if (g_startup_stderr_fd.load() >= 0) return;
  // Asks for a descriptor of 3 or more, so the copy can't land on a closed standard descriptor. On
  // failure the stored value stays -1.
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd >= 0) g_startup_stderr_fd = fd;
}

void WriteStartupStderr(std::string_view text) {
  const int kept = g_startup_stderr_fd.load();
  std::string line = "orvxia-service: ";
  line += text;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(kept >= 0 ? kept : STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently on an error; a result of 0 also ends the loop, which would otherwise spin
    // without progress.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void WriteStderrFile(std::string_view text) {
  const int fd = g_stderr_fd.load();
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  (void)!::write(fd, "\r\n", 2);
}

}  // namespace orvxia::logger

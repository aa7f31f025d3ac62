/*
 * Checks logging from the text of one line up to the files and reports built from it. The line and
 * level tests call plain functions on strings, while the LoggerFiles tests write real files in a
 * temporary folder made for each test. The throttle tests swap the process-wide report clock for
 * one they move by hand, so delays of hours take no time. The last test reads a folder of logs
 * back in the trimmed and masked form used for reports.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "logger/logger.h"
#include "logger/report.h"
#include "logger/rotate_writer.h"
#include "support/sandbox.h"

namespace orvxia::logger {
namespace {

using orvxia::testing::MakeTempDir;
using orvxia::testing::ReadAll;
using orvxia::testing::RemoveTree;
using orvxia::testing::WriteAll;

// A value stays bare only if all its characters are letters, digits or one of a few signs; a
// space, "=" or an empty value brings quotes. Control characters get their short escape where one
// exists and \x00 style otherwise, and a byte that is not valid UTF-8 is shown as \xff. The row
// with a zero byte passes its length, since the text would otherwise end at that byte.
TEST(LogLine, ValueQuoting) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"letters", "letters"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\\there\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"nl\ncr\r", "\"nl\\ncr\\r\""},
      {"bell\a\b\f\v", "\"bell\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},               // printable non-ASCII stays
      {"zw\xE2\x80\x8B", "\"zw\\u200b\""},              // zero-width space is escaped
      {"a=b", "\"a=b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogLine, FormatAndCaller) {
  // Taken once and used for both the line and the expected line number, so the test does not break
  // when code moves. The function is TestBody because the TEST macro puts the body into a method
  // of that name.
  const auto here = std::source_location::current();
  const std::string line = FormatLine(Level::kWarning, "hello world", here);
  const std::regex re(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning msg="hello world" )re"
      R"re(func=TestBody file="logger_test.cpp:)re" +
      std::to_string(here.line()) + "\"\n");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  // An empty message leaves the msg pair out.
  EXPECT_EQ(FormatLine(Level::kInfo, "", here).find("msg="), std::string::npos);
}

// The input is the compiler's full signature. Return type, scopes, parameters and template
// arguments go, and a lambda is named after the function around it.
TEST(LogLine, ShortFunctionName) {
  struct Case {
    const char* sig;
    const char* want;
  } cases[] = {
      {"void orvxia::service::{anonymous}::run()", "run"},
      {"orvxia::Error orvxia::utils::SetDeviceStatus(const std::string&)", "SetDeviceStatus"},
      {"orvxia::service::Start(orvxia::service::Service&)::<lambda()>", "Start"},
      {"void f(T) [with T = int]", "f"},
      {"int main()", "main"},
      {"std::vector<int> ns::Make<std::string>(int)", "Make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(ShortFunctionName(c.sig), c.want);
  }
}

// A line counts only as name=number with nothing extra: spaces, a trailing carriage return, a
// second "=", a word or a number too large for an int drop that line alone. An empty name is kept,
// and a repeated name takes its last value, so lib_ldap ends at 9.
TEST(LevelFile, Parsing) {
  std::map<std::string, int> levels;
  ParseComponentLevels(
      "lib_ldap=5\nlib_ipc=debug\nlib_x=5=6\n=3\nlib_sp = 5\nlib_cr=5\r\nlib_neg=-1\nlib_plus=+6\n"
      "lib_ldap=9\nlib_big=99999999999\n",
      &levels);
  const std::map<std::string, int> want = {{"lib_ldap", 9}, {"", 3}, {"lib_neg", -1}, {"lib_plus", 6}};
  // Comparing whole maps also proves that the rejected lines left no entry behind.
  EXPECT_EQ(levels, want);
}

// One process-wide stderr file and registry: these tests share a folder.
class LoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("orvxia-log");
    // Points the process-wide stderr file at this test's own folder, so the tests below read only
    // what they caused themselves.
    ASSERT_FALSE(InitStdErrFile(dir_ + "/stderr.txt"));
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(LoggerFiles, StderrBanner) {
  const std::string text = ReadAll(dir_ + "/stderr.txt");
  // regex_match has to cover the whole file, so the banner must be its only content. The fraction
  // of the seconds may be missing.
  const std::regex re(
      R"re(\n\nInit at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n\r\n)re");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(LoggerFiles, RotatesOnlyPastTheLimitAndKeepsSixteenCopies) {
  const std::string path = dir_ + "/service.log";
  // Four bytes short of the limit, so the four bytes of "abc\n" fill the file to exactly the
  // limit.
  WriteAll(path, std::string(SINGLE_LOG_SIZE - 4, 'x'));
  RotateLogWriter w(path);
  ASSERT_FALSE(w.Write("abc\n"));  // size before: limit - 4: no rotation
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(SINGLE_LOG_SIZE));
  ASSERT_FALSE(w.Write("def\n"));  // exactly the limit: no rotation
  EXPECT_FALSE(std::filesystem::exists(path + "_1"));
  // The size is compared before the write, so a file may pass the limit by its last message: the
  // copy _1 ends up four bytes over.
  ASSERT_FALSE(w.Write("ghi\n"));  // past the limit: rotate first
  EXPECT_EQ(ReadAll(path), "ghi\n");
  EXPECT_EQ(std::filesystem::file_size(path + "_1"), static_cast<uintmax_t>(SINGLE_LOG_SIZE + 4));

  // Fill copies _2.._16 with their own names; the next rotation drops _16.
  for (int i = 2; i <= KEEP_LOG_NUM; ++i) WriteAll(path + "_" + std::to_string(i), "copy" + std::to_string(i));
  WriteAll(path + "_1", "copy1");
  // The file grows past the limit only after this writer exists, so the rotation shows that the
  // size is looked up when writing and not remembered from construction.
  RotateLogWriter w2(path);
  WriteAll(path, std::string(SINGLE_LOG_SIZE + 1, 'y'));
  ASSERT_FALSE(w2.Write("new\n"));
  EXPECT_EQ(ReadAll(path), "new\n");
  EXPECT_EQ(std::filesystem::file_size(path + "_1"), static_cast<uintmax_t>(SINGLE_LOG_SIZE + 1));
  for (int i = 2; i <= KEEP_LOG_NUM; ++i) {
    // Each copy has moved up by one number: _2 now holds "copy1" and _16 holds "copy15", while the
    // old "copy16" is gone.
    EXPECT_EQ(ReadAll(path + "_" + std::to_string(i)), "copy" + std::to_string(i - 1));
  }
  EXPECT_FALSE(std::filesystem::exists(path + "_17"));
  EXPECT_EQ(ReadAll(path + "_16"), "copy15");
}

TEST_F(LoggerFiles, UnopenableLogLeavesOneLinePerMessage) {
  // A folder where the file should be cannot be opened, also for root.
  const std::string path = dir_ + "/blocked/service.log";
  // Creates a folder at the log path itself, not just its parents.
  std::filesystem::create_directories(path);
  RotateLogWriter w(path);
  EXPECT_TRUE(w.Write("one\n"));
  EXPECT_TRUE(w.Write("two\n"));
  const std::string text = ReadAll(dir_ + "/stderr.txt");
  const std::string line = "Failed to open log at '" + path + "'\r\n";
  size_t count = 0;
  for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(LoggerFiles, ThresholdsFromTheLevelFile) {
  // Both loggers exist before the level file is applied, so the reset has to reach loggers that
  // were created earlier.
  Logger& ldap = New("lib_ldap_t");
  Logger& other = New("lib_other_t");
  WriteAll(dir_ + "/component.debug", "lib_ldap_t=5\nlib_other_t=x\n");
  // Level 5 lets debug through but not trace. The "x" is no number, so that logger keeps a default
  // that passes info and holds back debug.
  ResetLogPathAndLogLevel(dir_ + "/service.log", dir_ + "/component.debug");
  ldap.Debugf("ldap %s", "debug");
  ldap.Tracef("ldap trace");
  other.Debugf("other debug");
  other.Infof("other info");
  const std::string text = ReadAll(dir_ + "/service.log");
  EXPECT_NE(text.find("msg=\"ldap debug\""), std::string::npos);
  EXPECT_EQ(text.find("ldap trace"), std::string::npos);
  EXPECT_EQ(text.find("other debug"), std::string::npos);
  EXPECT_NE(text.find("msg=\"other info\""), std::string::npos);

  // A negative level silences even errors.
  WriteAll(dir_ + "/component.debug", "lib_ldap_t=-1\n");
  ResetLogPathAndLogLevel(dir_ + "/service.log", dir_ + "/component.debug");
  ldap.Errorf("silenced");
  EXPECT_EQ(ReadAll(dir_ + "/service.log").find("silenced"), std::string::npos);
}

// The logger shares this object with the test, so a change to the public field is seen at the next
// call of Now.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override { return now; }
  TimePoint now = TimePoint(std::chrono::hours(1000000));
};

// Two conditions must hold: 10 seconds since the first unreported error, and 24 hours since the
// last report. Time alone triggers nothing, as the 48 hours without an error show.
TEST(ReportThrottle, DelayAndInterval) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<FakeClock>();
  SetReportClockForTest(clock);
  EXPECT_FALSE(NeedReport());  // nothing logged
  clock->now += 48h;
  EXPECT_FALSE(NeedReport());

  NotifyErrorFired();
  clock->now += 9s;
  EXPECT_FALSE(NeedReport());
  NotifyErrorFired();  // a later error does not move the pending one
  clock->now += 1s;
  EXPECT_TRUE(NeedReport());

  const auto sent = clock->now;
  SetLastErrorSent(sent);
  EXPECT_FALSE(NeedReport());
  clock->now = sent + 1h;
  // This error is due after 10 seconds, at 1h 10s, but the interval holds it back until exactly 24
  // hours after the last report.
  NotifyErrorFired();
  clock->now = sent + 24h - 1s;
  EXPECT_FALSE(NeedReport());
  clock->now = sent + 24h;
  EXPECT_TRUE(NeedReport());
  SetReportClockForTest(nullptr);
}

TEST(ReportThrottle, ErrorMessagesArmIt) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<FakeClock>();
  SetReportClockForTest(clock);
  Logger& log = New("lib_report_t");
  log.SetThreshold(-1);  // below threshold: no hook
  log.Errorf("hidden");
  // One minute is well past the 10 second delay, so a false answer means that the message did not
  // arm the report at all.
  clock->now += 1min;
  EXPECT_FALSE(NeedReport());
  log.SetThreshold(4);
  log.Warnf("warning only");
  clock->now += 1min;
  EXPECT_FALSE(NeedReport());
  log.Errorf("boom");
  clock->now += 10s;
  EXPECT_TRUE(NeedReport());
  SetReportClockForTest(nullptr);
}

TEST(CollectLogs, TailsTrimsAndMasks) {
  const std::string dir = MakeTempDir("orvxia-collect");
  std::string big;
  for (int i = 1; i <= 120; ++i) big += "line " + std::to_string(i) + "\n";
  WriteAll(dir + "/service.log", big);
  WriteAll(dir + "/install.log", "  a \n\tb\r\nc\n");
  WriteAll(dir + "/login.log", "");
  WriteAll(dir + "/stderr.txt", "x >>> [deviceLogV2] {\"secret\":1}\nkeep");
  auto logs = CollectLogs(dir);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs->size(), 4u);  // missing files give no entry
  const auto& svc = logs->at("service.log");
  ASSERT_EQ(svc.size(), 50u);
  EXPECT_EQ(svc.front(), "line 72");
  EXPECT_EQ(svc[48], "line 120");
  EXPECT_EQ(svc.back(), "");
  EXPECT_EQ(logs->at("install.log"), (std::vector<std::string>{"a", "b", "c", ""}));
  // An empty file counts as one empty line, which sets it apart from a missing file.
  EXPECT_EQ(logs->at("login.log"), std::vector<std::string>{""});
  // The text before the marker is cut off and the data after it replaced, so the secret does not
  // reach the report.
  EXPECT_EQ(logs->at("stderr.txt"), (std::vector<std::string>{"[deviceLogV2] (content)", "keep"}));
  RemoveTree(dir);
}

}  // namespace
}  // namespace orvxia::logger

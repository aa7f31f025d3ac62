// orvxiactl's parts: finding a refusal's cause in the agent's log, the
// refusal's text, and the check report.
#include <gtest/gtest.h>

#include "agent_log.h"
#include "check_report.h"
#include "health_report.h"
#include "plan_report.h"
#include "refusal.h"

namespace orvxia::tools {
namespace {

// A well-formed line gives its time as Unix seconds, its level and its message with quoting
// undone. A line that breaks the form gives an empty result, so a caller must test the result
// before reading from it.
TEST(AgentLog, ParsesTheAgentsLinesAndNothingElse) {
  auto l = ParseAgentLogLine(
      R"(time="2026-12-15T08:00:57Z" level=warning msg="connect to ldap server failed: LDAP Result Code 49 \"Invalid Credentials\"" func=Handle file="actions.cpp:152")");
  ASSERT_TRUE(l);
  // Midnight UTC on that day is 1797292800, and 08:00:57 adds 28857 seconds.
  EXPECT_EQ(l->unixTime, 1797321657);
  EXPECT_EQ(l->level, "warning");
  EXPECT_EQ(l->msg, R"(connect to ldap server failed: LDAP Result Code 49 "Invalid Credentials")");

  // The zone offset is taken off the clock time: 09:00:57 at +01:00 is 08:00:57 UTC, the same
  // second as above. The message has no quotes here, so it ends at the next space.
  auto offset = ParseAgentLogLine(R"(time="2026-12-15T09:00:57+01:00" level=info msg=bare func=f file="a.cpp:1")");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->unixTime, 1797321657);
  EXPECT_EQ(offset->msg, "bare");

  // Control characters stay escaped; only \" and \\ are undone.
  auto esc = ParseAgentLogLine(R"(time="2026-12-15T08:00:57Z" level=error msg="a\\b\nc\x1bd" file="a.cpp:1")");
  ASSERT_TRUE(esc);
  // The input holds a doubled backslash, which becomes one. The typed sequences \n and \x1b come
  // through as plain characters, so a message never gains a real newline or escape byte by being
  // parsed.
  EXPECT_EQ(esc->msg, R"(a\b\nc\x1bd)");

  // Apart from the first two, each entry is close to a good line and breaks one rule. The last one
  // ends on a lone backslash inside the quotes: the parser must notice that no character follows
  // it, and not step past the end.
  const char* broken[] = {
      "",
      "garbage",
      R"(time="2026-12-15T08:00:57Z")",                                   // no level
      R"(time="2026-12-15T08:00:57Z" level=warning msg="torn line)",       // no closing quote
      R"(time="2026-12-15 08:00:57Z" level=warning msg=x)",                // not the agent's time form
      R"(time="2026-12-15T08:00:57+0100" level=warning msg=x)",            // bad zone
      R"(time="2026-12-15T08:00:57Zjunk" level=warning msg=x)",
      R"(level=warning time="2026-12-15T08:00:57Z" msg=x)",                // fields out of order
      R"(time="2026-12-15T08:00:57Z" level=warning msg="\)",
  };
  for (const char* b : broken) EXPECT_FALSE(ParseAgentLogLine(b)) << b;
}

// The log runs from 08:00:55 to 08:01:00 and puts a near miss beside each match: a wrong time, a
// wrong level, a wrong message, and a line that does not parse. The torn line in the middle must
// be skipped without ending the search.
TEST(AgentLog, FindsTheLastMatchingWarningOfTheRequestsTime) {
  const std::string log =
      R"(time="2026-12-15T08:00:55Z" level=warning msg="connect to ldap server failed: too early" file="a:1")" "\n"
      R"(time="2026-12-15T08:00:57Z" level=info msg="connect to ldap server failed: info is no cause" file="a:1")" "\n"
      R"(time="2026-12-15T08:00:57Z" level=warning msg="connect to ldap server failed: first" file="a:1")" "\n"
      "torn line without fields\n"
      R"(time="2026-12-15T08:00:58Z" level=warning msg="something else" file="a:1")" "\n"
      R"(time="2026-12-15T08:00:58Z" level=error msg="create config failed: second" file="a:1")" "\n"
      R"(time="2026-12-15T08:01:00Z" level=warning msg="connect to ldap server failed: too late" file="a:1")";
  // The window is 08:00:57 to 08:00:58 with both ends included. Two lines qualify, and the later
  // one wins. It is of level error, so errors count as causes as well as warnings.
  auto cause = FindLoggedCause(log, 1797321657, 1797321658, SetLdapRefusalPrefixes());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->msg, "create config failed: second");
  // With the window cut to the single second 08:00:57, the error a second later drops out and the
  // earlier warning is found. The info line of that same second has a matching prefix but is still
  // passed over.
  cause = FindLoggedCause(log, 1797321657, 1797321657, SetLdapRefusalPrefixes());
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->msg, "connect to ldap server failed: first");
  // The window is the one that found a cause above. Only the prefix list differs, so a line
  // written for one kind of request is not blamed for another.
  EXPECT_FALSE(FindLoggedCause(log, 1797321657, 1797321658, RegisterRefusalPrefixes()));
  // No line carries the second 08:00:59, and the search does not reach for a neighbouring one.
  EXPECT_FALSE(FindLoggedCause(log, 1797321659, 1797321659, SetLdapRefusalPrefixes()));
  // The window is wide enough for every time used here, so only the empty log can be the reason
  // that nothing is found.
  EXPECT_FALSE(FindLoggedCause("", 0, 1LL << 40, SetLdapRefusalPrefixes()));
}

// DescribeRefusal puts the logged cause first and the agent's own reason and code in brackets
// after it. A second line follows only for some causes. The expected texts are complete, so a
// changed word or an extra line fails the case.
TEST(Refusal, TheHeadlineSaysTheCauseAndALineBelowWhatToChange) {
  const std::string head = "orvxiactl: the agent refused the request: ";
  // This line is expected when the log gave no cause and the third member of Refusal is true. The
  // last case has no cause either, but that member is false, and the line is left out.
  const std::string noCause = "orvxiactl: the agent's log names no cause for this request; run 'orvxiactl check' to "
                              "see what is wrong.\n";
  // The members are filled by position: reason, code, flag, cause, host, port, TLS mode. Several
  // neighbours are strings, so swapping two of them in Refusal would still compile and only show
  // up as wrong text.
  auto setLdap = [](std::string cause, std::string tls = "none", std::string host = "ldap.example.com") {
    Refusal r{"request error", 2, true, std::move(cause), std::move(host), "389", std::move(tls)};
    return r;
  };
  const std::string cannotConnect =
      "orvxiactl: cannot connect to the directory at ldap.example.com:389: check --host and --port, and that the "
      "directory server runs and accepts connections there\n";
  const std::string tryStartTls =
      "orvxiactl: ldap.example.com:389 did not complete a TLS handshake: if that is the directory's plain LDAP port, "
      "use --tls starttls with it (or give its LDAPS port, usually 636)\n";
  const std::string refusedConnect =
      R"(connect to ldap server failed: get connection failed: LDAP Result Code -1 "Can't contact LDAP server")";
  // This cause ends in the same result code and words as the refused connection above. Only the
  // part "directory TLS: handshake failed" tells them apart, so the choice of advice cannot rest
  // on the LDAP code alone.
  const std::string handshake =
      R"(connect to ldap server failed: get connection failed: directory TLS: handshake failed: LDAP Result Code -1 "Can't contact LDAP server")";
  // The brackets shrink to the code alone when the reason is already on the line, either because
  // the cause contains it or because, with no cause, the reason is the headline. The port advice
  // needs both a failed handshake and the ldaps mode: the same cause with starttls gets no second
  // line.
  const struct {
    const char* name;
    Refusal refusal;
    std::string text;
  } cases[] = {
      {"bind refused", setLdap("connect to ldap server failed: failed to bind ldap: LDAP Result Code 49"),
       head + "connect to ldap server failed: failed to bind ldap: LDAP Result Code 49 (request error, code 2)\n"},
      {"nothing listens", setLdap(refusedConnect), head + refusedConnect + " (request error, code 2)\n" + cannotConnect},
      {"an IPv6 server is bracketed", setLdap(refusedConnect, "none", "::1"),
       head + refusedConnect + " (request error, code 2)\n" +
           "orvxiactl: cannot connect to the directory at [::1]:389: check --host and --port, and that the directory "
           "server runs and accepts connections there\n"},
      {"LDAPS to a plain port", setLdap(handshake, "ldaps"),
       head + handshake + " (request error, code 2)\n" + tryStartTls},
      {"a failed StartTLS handshake is no port mix-up", setLdap(handshake, "starttls"),
       head + handshake + " (request error, code 2)\n"},
      {"a refused certificate says enough", setLdap("connect to ldap server failed: get connection failed: directory "
                                                    "TLS: certificate verify failed: unable to get local issuer",
                                                    "ldaps"),
       head + "connect to ldap server failed: get connection failed: directory TLS: certificate verify failed: unable "
              "to get local issuer (request error, code 2)\n"},
      {"a reason the cause holds is said once",
       Refusal{"the base DN dc=x does not exist", 2, true,
               "base DN check failed: the base DN dc=x does not exist", "h", "389", "none"},
       head + "base DN check failed: the base DN dc=x does not exist (code 2)\n"},
      {"no cause in the log", Refusal{"request error", 2, true, std::nullopt, "h", "389", "none"},
       head + "request error (code 2)\n" + noCause},
      {"register", Refusal{"Connect key is invalid", 2, true, "Failed to parse connect key: bad", "", "", ""},
       head + "Failed to parse connect key: bad (Connect key is invalid, code 2)\n"},
      {"actions without a logged cause", Refusal{"device is not approved", 2, false, std::nullopt, "", "", ""},
       head + "device is not approved (code 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeRefusal(c.refusal), c.text);
  }
}

// The second argument of FormatCheckReport turns the users' names on. Without it the report gives
// counts only.
TEST(CheckReport, OneLinePerCheckThenTheCoverage) {
  // The numbers agree with each other: three users, of whom SSHA and RAW account for the two with
  // a password and "none" for the third. Tests below change copies of this value, so it must stay
  // as it is.
  const Json data = Json::parse(R"({
    "checks": [
      {"name": "data-folder", "state": "ok", "detail": "fine"},
      {"name": "directory-connection", "state": "fail", "detail": "refused"},
      {"name": "base-dn", "state": "skipped", "detail": "skipped: directory-connection failed"},
      {"name": "password-coverage", "state": "warn", "detail": "2 of 3 users"}
    ],
    "coverage": {"users": 3, "with_password": 2, "by_scheme": {"SSHA": 1, "RAW": 1, "none": 1},
                 "unverifiable": {"cleartext": 1}, "with_nt_hash": 1,
                 "unverifiable_users": {"cleartext": ["carol"]}}
  })");
  const std::string text = FormatCheckReport(data, false);
  // This takes everything up to and including the first blank line, which pins the whole block of
  // checks. If there were no blank line, npos + 2 wraps round to 1 and the comparison fails on a
  // single character instead of throwing.
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
            "[ ok ] data-folder           fine\n"
            "[FAIL] directory-connection  refused\n"
            "[skip] base-dn               skipped: directory-connection failed\n"
            "[warn] password-coverage     2 of 3 users\n\n");
  EXPECT_NE(text.find("Password coverage: 3 users, 2 with a stored password, 1 with an NT hash\n"), std::string::npos);
  EXPECT_NE(text.find("  SSHA                           1\n"), std::string::npos);
  EXPECT_NE(text.find("  cleartext                      1\n"), std::string::npos);
  EXPECT_EQ(text.find("carol"), std::string::npos);
  EXPECT_NE(FormatCheckReport(data, true).find("      carol\n"), std::string::npos);
  // The one check in state "fail" decides this.
  EXPECT_TRUE(AnyCheckFailed(data));

  // Users without a stored password are named under "none"; names the
  // answer had no room for are counted.
  Json more = data;
  // The count is now 4 while two names are given below, so the report has to say "and 2 more". The
  // count and the list are separate members, and the count is the one to believe.
  more["coverage"]["unverifiable"]["cleartext"] = 4;
  more["coverage"]["unverifiable_users"]["cleartext"] = Json::array({"carol", "dave"});
  more["coverage"]["no_password_users"] = Json::array({"nopass"});
  const std::string named = FormatCheckReport(more, true);
  // The number on the "none" row comes from by_scheme, while the names under it come from
  // no_password_users.
  EXPECT_NE(named.find("  none                           1\n      nopass\n"), std::string::npos) << named;
  EXPECT_NE(named.find("  cleartext                      4\n      carol, dave, and 2 more (the agent's answer has "
                       "no room for more names)\n"),
            std::string::npos)
      << named;
  EXPECT_EQ(FormatCheckReport(more, false).find("nopass"), std::string::npos);

  // Control characters from the directory reach the terminal escaped.
  Json evil = data;
  // The escape sequence sits in a check's detail and the carriage return in a user's name. The two
  // are printed by different parts of the report, and both must escape. On a terminal the first
  // would clear the screen and the second would let later text overwrite the line.
  evil["checks"][0]["detail"] = "a\x1b[2Jb";
  evil["coverage"]["unverifiable_users"]["cleartext"] = Json::array({"x\ry"});
  const std::string shown = FormatCheckReport(evil, true);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\r'), std::string::npos);
  EXPECT_NE(shown.find("a\\x1b[2Jb"), std::string::npos);
  EXPECT_NE(shown.find("x\\x0dy"), std::string::npos);

  Json fine = data;
  // With this change and the next, the states are ok, warn, ok and warn. Warnings alone do not
  // make the check fail.
  fine["checks"][1]["state"] = "warn";
  fine["checks"][2]["state"] = "ok";
  EXPECT_FALSE(AnyCheckFailed(fine));
  // An answer without checks counts as failed; odd shapes print without a crash.
  for (const char* odd : {"null", "{}", R"({"checks": 3})", R"({"checks": [], "coverage": null})",
                          R"({"checks": [{"name": 1}], "coverage": {"by_scheme": [], "unverifiable": {"x": "y"}}})"}) {
    SCOPED_TRACE(odd);
    const Json j = Json::parse(odd);
    (void)FormatCheckReport(j, true);
    // The order of these tests matters, since contains() has to pass before the lookup by key on a
    // const value. The last shape does have a check, though one without a state, so for it only
    // the formatting is exercised and no verdict is expected.
    if (!j.is_object() || !j.contains("checks") || !j["checks"].is_array() || j["checks"].empty()) {
      EXPECT_TRUE(AnyCheckFailed(j));
    }
  }
}

// Each rule of the health check, from the agent's two answers.
TEST(Health, StatesFromTheAgentsAnswers) {
  // Only the device status and the readiness vary between the cases.
  auto connection = [](const std::string& status, bool ready) {
    return Json{{"has_config", true}, {"device_status", status}, {"ready", ready}, {"last_connect_time", ""}};
  };
  // Past kMaxHeldUserNames the agent names only the first held users, and
  // counts them all; an older agent gives the names alone (count -1 here).
  auto sync = [](int64_t age, int64_t heldDeletions, int heldUsers, const std::string& feed = "off",
                 int64_t heldCount = -1) {
    Json users = Json::array();
    for (int i = 0; i < heldUsers; ++i) users.push_back("user" + std::to_string(i));
    Json last{{"result", "ok"}, {"held_deletions", heldDeletions}, {"held_users", users}};
    // With the count left out, the report has to count the names instead: one name gives "1 user
    // held back". With 100 names and a count of 250, it must say 250.
    if (heldCount >= 0) last["held_user_count"] = heldCount;
    // The values 30, 40, 3 and 100 are fixed. The expected lines below repeat the 40 stored
    // objects and 3 unacknowledged ones, and the 100 second period sets the default age limits.
    return Json{{"cycle_running", false},
                {"next_cycle_in_seconds", 30},
                {"stored_objects", 40},
                {"unacknowledged", 3},
                {"last_cycle", last},
                {"last_success_age_seconds", age},
                {"sync_period_seconds", 100},
                {"change_feed", {{"state", feed}, {"reason", ""}}}};
  };
  // The part after the bar for a sync 50 seconds old with nothing held. Cases with another age or
  // held counts write theirs out in full.
  const std::string perf = " | last_success_age=50s unacknowledged=3 held_deletions=0 held_users=0 stored=40";
  struct Case {
    std::string name;
    Json connection, sync;
    // Empty options leave the limits to the sync period, 200 and 300 seconds here. The pair {10,
    // 40} gives the warning and critical ages in seconds, so an age of 50 is already critical.
    HealthOptions options;
    // The device status is judged before the age: an unregistered device is OK even at 5000
    // seconds. Limits must be passed, not just reached, so 300 seconds is still a warning and 301
    // is critical. A critical age also outranks held deletions, which then show only after the
    // bar.
    HealthState state;
    // The line must stay a single line. A status with a newline in it is not trimmed to a known
    // one, and the newline is printed as a space.
    std::string line;
  } cases[] = {
      {"fresh sync", connection("approved", true), sync(50, 0, 0), {}, kHealthOk,
       "ORVXIA OK - approved, connected, last successful sync 50s ago, 3 objects not acknowledged yet" + perf},
      {"held deletions", connection("approved", true), sync(50, 12, 0), {}, kHealthWarning,
       "ORVXIA WARNING - 12 deletions held (orvxiactl allow-deletions sends them) | last_success_age=50s "
       "unacknowledged=3 held_deletions=12 held_users=0 stored=40"},
      {"held user, feed unavailable, not connected", connection("approved", false), sync(50, 0, 1, "unavailable"), {},
       kHealthWarning,
       "ORVXIA WARNING - 1 user held back (see the log); the change feed is unavailable; not connected to the cloud"
       " | last_success_age=50s unacknowledged=3 held_deletions=0 held_users=1 stored=40"},
      {"more held users than names", connection("approved", true), sync(50, 0, 100, "off", 250), {}, kHealthWarning,
       "ORVXIA WARNING - 250 users held back (see the log)"
       " | last_success_age=50s unacknowledged=3 held_deletions=0 held_users=250 stored=40"},
      // The defaults are 2 and 3 periods (100 s here).
      {"past 2 periods", connection("approved", true), sync(201, 0, 0), {}, kHealthWarning,
       "ORVXIA WARNING - no successful sync for 3m21s (warning after 3m20s) | last_success_age=201s unacknowledged=3 "
       "held_deletions=0 held_users=0 stored=40"},
      {"exactly 3 periods", connection("approved", true), sync(300, 0, 0), {}, kHealthWarning,
       "ORVXIA WARNING - no successful sync for 5m0s (warning after 3m20s) | last_success_age=300s unacknowledged=3 "
       "held_deletions=0 held_users=0 stored=40"},
      {"past 3 periods", connection("approved", true), sync(301, 5, 0), {}, kHealthCritical,
       "ORVXIA CRITICAL - no successful sync for 5m1s (critical after 5m0s); last cycle: ok | last_success_age=301s "
       "unacknowledged=3 held_deletions=5 held_users=0 stored=40"},
      {"given ages", connection("approved", true), sync(50, 0, 0), {10, 40}, kHealthCritical,
       "ORVXIA CRITICAL - no successful sync for 50s (critical after 40s); last cycle: ok" + perf},
      {"init never ages", connection("init", false), sync(5000, 0, 0), {}, kHealthOk,
       "ORVXIA OK - not registered yet (device status init) | last_success_age=5000s unacknowledged=3 held_deletions=0 "
       "held_users=0 stored=40"},
      {"staged", connection("staged", false), sync(50, 0, 0), {}, kHealthOk,
       "ORVXIA OK - registered, waiting for the cloud's approval (device status staged)" + perf},
      {"restricted", connection("restricted", true), sync(50, 0, 0), {}, kHealthCritical,
       "ORVXIA CRITICAL - the device is restricted: it does not sync" + perf},
      {"removed", connection("removed", false), sync(50, 0, 0), {}, kHealthCritical,
       "ORVXIA CRITICAL - the device is removed: it does not sync" + perf},
      {"duplicated", connection("device_uuid_duplicated", false), sync(50, 0, 0), {}, kHealthCritical,
       "ORVXIA CRITICAL - the device is device_uuid_duplicated: it does not sync" + perf},
      {"signature", connection("device_signature_changed", false), sync(50, 0, 0), {}, kHealthCritical,
       "ORVXIA CRITICAL - the device is device_signature_changed: it does not sync" + perf},
      {"a status of no known kind, one line", connection("approved\n", true), sync(50, 0, 0), {}, kHealthUnknown,
       "ORVXIA UNKNOWN - unknown device status 'approved ' | last_success_age=50s unacknowledged=3 held_deletions=0 "
       "held_users=0 stored=40"},
      {"an answer without the age", connection("approved", true), Json{{"stored_objects", 1}}, {}, kHealthUnknown,
       "ORVXIA UNKNOWN - the agent's answer cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the age is missing, the result is unknown and the line ends without the part after the
    // bar.
    const HealthReport r = EvaluateHealth(c.connection, c.sync, c.options);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.line, c.line);
  }
  // Without an answer there is nothing to evaluate, so this path takes only the error text. It is
  // critical, not unknown, and has no part after the bar.
  const HealthReport down = AgentUnreachable("connect /x.sock: Connection refused");
  EXPECT_EQ(down.state, kHealthCritical);
  EXPECT_EQ(down.line, "ORVXIA CRITICAL - the agent does not answer: connect /x.sock: Connection refused");
}


// The counts add up to 4 but three objects are listed, the update being the one left out, which is
// why truncated is true. In the raw literal the JSON escapes are still in place: the last name
// decodes to cn=Smith\, "Jo" and so on.
const char kPlan[] = R"({"result":"ok","error":"","read":{"ous":2,"users":5,"groups":1},
  "changes":{"add":1,"update":1,"delete":2},"objects":[
  {"op":"delete","type":"user","uuid":"u3","name":"uid=zed,ou=people,dc=example,dc=org","unacknowledged":true},
  {"op":"delete","type":"group","uuid":"g7","name":"","unacknowledged":false},
  {"op":"add","type":"user","uuid":"u1","name":"cn=Smith\\, \"Jo\",dc=example,dc=org","unacknowledged":false}],
  "truncated":true,"deletions_held":true,"held_users":["carol","dave"]})";

TEST(PlanReport, TableSummaryThenOneLinePerObject) {
  // "1 not listed" is the 4 changes less the 3 objects. The group has an empty name, so its uuid
  // stands in brackets in its place.
  EXPECT_EQ(FormatPlanTable(Json::parse(kPlan)),
            "Plan: 1 to add, 1 to update, 2 to delete (held by the deletion guard; allow them with 'orvxiactl "
            "allow-deletions'); held users: carol, dave; 1 not listed (see --limit)\n"
            "delete  user   uid=zed,ou=people,dc=example,dc=org  (not yet acknowledged)\n"
            "delete  group  (g7)\n"
            "add     user   cn=Smith\\, \"Jo\",dc=example,dc=org\n");
  // Each optional part of the summary goes away when there is nothing to say. The answer also
  // lacks the "read" member, which the table does not need.
  EXPECT_EQ(FormatPlanTable(Json::parse(R"({"result":"ok","error":"","changes":{"add":0,"update":0,"delete":0},)"
                                        R"("objects":[],"truncated":false,"deletions_held":false,"held_users":[]})")),
            "Plan: 0 to add, 0 to update, 0 to delete\n");
  // The raw strings use the delimiter x because the error text ends in a bracket followed by a
  // quote, which would close a plain raw literal early.
  EXPECT_EQ(FormatPlanTable(Json::parse(R"x({"result":"over-limit","error":"the number of objects(20001) exceeds )x"
                                        R"x(the limitation(20000)","changes":{"add":0,"update":0,"delete":0},)x"
                                        R"x("objects":[],"truncated":false,"deletions_held":false,"held_users":[]})x")),
            "Plan: 0 to add, 0 to update, 0 to delete; result over-limit: the number of objects(20001) exceeds the "
            "limitation(20000)\n");
}

TEST(PlanReport, CsvQuotesWhatNeedsIt) {
  // A comma or a quote puts the field in quotes, and inner quotes are doubled. The backslash is
  // left alone. Unlike in the table, an empty name stays empty, since the uuid has its own column.
  EXPECT_EQ(FormatPlanCsv(Json::parse(kPlan)),
            "op,type,uuid,name,unacknowledged\r\n"
            "delete,user,u3,\"uid=zed,ou=people,dc=example,dc=org\",true\r\n"
            "delete,group,g7,,false\r\n"
            "add,user,u1,\"cn=Smith\\, \"\"Jo\"\",dc=example,dc=org\",false\r\n");
  // The newline inside the name is kept as it is within the quotes, while rows end in CRLF. The
  // missing "unacknowledged" member is written as false.
  EXPECT_EQ(FormatPlanCsv(Json::parse(R"({"objects":[{"op":"add","type":"user","uuid":"u","name":"line\nbreak"}]})")),
            "op,type,uuid,name,unacknowledged\r\nadd,user,u,\"line\nbreak\",false\r\n");
}

TEST(PlanReport, WhatTheExitStatusIsMadeOf) {
  struct Case {
    const char* data;
    // The two answers are independent. A "group-loop" result is no failure and can still send,
    // whereas an answer with no result at all counts as failed.
    bool failed, sends;
  };
  // Held deletions do not count as something to send: 30 of them alone give false. Two updates
  // beside the same hold give true, because the hold stops only deletions.
  const Case cases[] = {
      {R"({"result":"ok","changes":{"add":0,"update":0,"delete":0},"deletions_held":false})", false, false},
      {R"({"result":"ok","changes":{"add":1,"update":0,"delete":0},"deletions_held":false})", false, true},
      {R"({"result":"ok","changes":{"add":0,"update":2,"delete":0},"deletions_held":true})", false, true},
      {R"({"result":"ok","changes":{"add":0,"update":0,"delete":3},"deletions_held":false})", false, true},
      {R"({"result":"ok","changes":{"add":0,"update":0,"delete":30},"deletions_held":true})", false, false},
      {R"({"result":"group-loop","changes":{"add":1,"update":0,"delete":0},"deletions_held":false})", false, true},
      {R"({"result":"error","error":"get data failed","changes":{"add":0,"update":0,"delete":0}})", true, false},
      {R"({"result":"over-limit","changes":{"add":0,"update":0,"delete":0}})", true, false},
      {R"({})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Json j = Json::parse(c.data);
    EXPECT_EQ(PlanFailed(j), c.failed);
    EXPECT_EQ(PlanWouldSend(j), c.sends);
  }
}

}  // namespace
}  // namespace orvxia::tools

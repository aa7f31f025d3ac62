/*
 * Diagnoses the agent in one pass and returns the findings as a JSON report for the control
 * socket. RunChecks goes from the data folder through the directory to the registration, the cloud
 * and the change feed, and hands each result to a Runner, which keeps the states and limits the
 * time. The directory checks share a DirectoryState: the settings give the Ldap object, connecting
 * gives the session, and reading gives the snapshot that the membership and password checks use
 * without the server. A check that lacks what an earlier one had to provide is reported as
 * skipped.
 */
#include "ipc/checks.h"

#include <curl/curl.h>
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "ipc/cloud_https.h"
#include "ipc/log.h"
#include "ipc/wire.h"
#include "ldap/config.h"
#include "ldap/ldap.h"
#include "ldap/password_coverage.h"
#include "sync/cycle.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/flag_watcher.h"
#include "utils/paths.h"
#include "utils/service_abort.h"
#include "ldap/change_feed.h"
#include "sync/change_feed.h"
#include "sync/status.h"
#include "websocket/ws_client.h"

namespace orvxia::ipc {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct CheckResult {
  std::string state;
  std::string detail;
};

CheckResult Ok(std::string d) { return {kCheckOk, std::move(d)}; }
CheckResult Warn(std::string d) { return {kCheckWarn, std::move(d)}; }
CheckResult Fail(std::string d) { return {kCheckFail, std::move(d)}; }
CheckResult Skipped(std::string d) { return {kCheckSkipped, std::move(d)}; }

std::string Seconds(milliseconds d) { return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d)); }

std::string UtcTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::to_string(unixSeconds);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string JoinTexts(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// ---------------------------------------------------------------------------
// 1. data folder

std::string ModeText(mode_t mode) {
  char buf[16];
  // The mask removes the file type bits that lstat puts in st_mode: a regular file with 0100640 is
  // shown as 0640.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

CheckResult CheckDataFolder() {
  const std::string dir = utils::GetDataFolder();
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused too, even if
  // it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("data folder " + dir + " is missing: reinstall the package or start the service");
  }
  std::vector<std::string> problems;
  if (st.st_mode & S_IWOTH) problems.push_back("the folder itself is writable by every account (" + ModeText(st.st_mode) + ")");
  // The files that hold secrets, and the socket whose mode is the control
  // channel's only access check.
  std::vector<std::string> names = {"config", "tenant", "domain", "sqlite.db", "sqlite.db-wal", "sqlite.db-shm",
                                    std::string(kSocketName)};
  for (const char* key : {"ws.key", "aes.key", "rsa.key", "rsa_pub.key"}) names.emplace_back(key);
  const uid_t self = ::geteuid();
  for (const auto& name : names) {
    const std::string path = utils::GetDataFolder(name);
    struct stat fs {};
    if (::lstat(path.c_str(), &fs) != 0) continue;  // not made yet
    // A link's own mode says nothing about the file it points to, so the mode and owner tests are
    // left out for it.
    if (S_ISLNK(fs.st_mode)) {
      problems.push_back(name + " is a symbolic link");
      continue;
    }
    // Group and others may neither read nor write; execute bits are not looked at. The owner is
    // compared only when the mode passes, so a name adds at most one problem: 0640 is reported for
    // its mode even if the uid differs too.
    if (fs.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
      problems.push_back(name + " is open to other accounts (" + ModeText(fs.st_mode) + ")");
    } else if (fs.st_uid != self) {
      problems.push_back(name + " belongs to uid " + std::to_string(fs.st_uid));
    }
  }
  if (!problems.empty()) {
    return Fail(JoinTexts(problems, "; ") + ": in " + dir +
                ", give secret files and the socket mode 0600 and the service's account as owner");
  }
  return Ok(dir + ": secret files and the socket are readable by the service's account only");
}

// ---------------------------------------------------------------------------
// 2. directory settings

struct DirectoryState {
  std::optional<ldap::Ldap> ldap;       // built from valid settings
  std::optional<ldap::Session> session;  // open and bound after check 3
  std::optional<std::vector<ldap::Data>> snapshot;
};

std::string ServerText(const ldap::Ldap& l) { return l.Host + ":" + std::to_string(l.Port); }

// Validates the saved settings without contacting the server and sets dir->ldap only on success;
// the following directory checks dereference it without a test. The detail names the host, base DN
// and bind DN but leaves out the password.
CheckResult CheckDirectorySettings(DirectoryState* dir) {
  if (!utils::IsFileExist(utils::GetDataFolder("config"))) {
    return Fail("no directory settings saved: save them with orvxiactl set-ldap");
  }
  ldap::Config cfg;
  if (Error err = ldap::LoadConfig(&cfg)) {
    // The parse error may quote the file, which holds the bind password.
    return Fail("the directory settings file cannot be read: save the settings again with orvxiactl set-ldap");
  }
  const struct {
    const std::string& value;
    const char* name;
  } fields[] = {{cfg.Remote.Host, "host"},
                {cfg.Remote.BaseDN, "base DN"},
                {cfg.Remote.BindDN, "bind DN"},
                {cfg.Remote.Password, "bind password"},
                {cfg.Remote.Port, "port"}};
  for (const auto& f : fields) {
    if (f.value.empty()) return Fail(std::string("the directory settings have no ") + f.name + ": save them again with orvxiactl set-ldap");
  }
  auto l = ldap::NewLdap(cfg);
  if (!l.ok()) return Fail("the port \"" + cfg.Remote.Port + "\" is not a number: save the settings again with orvxiactl set-ldap");
  dir->ldap = std::move(*l);
  return Ok("server " + ServerText(*dir->ldap) + ", base DN " + cfg.Remote.BaseDN + ", bind DN " + cfg.Remote.BindDN);
}

// ---------------------------------------------------------------------------
// 3.-7. the directory

std::string NoAnswer(const ldap::Ldap& l, milliseconds limit) {
  return "no answer from " + ServerText(l) + " within " + Seconds(limit) +
         ": the directory server accepts connections but does not respond (stopped, overloaded or stuck)";
}

// A timeout can arrive as the typed error or only as text, so both are examined. The space after
// -5 in the searched text keeps a longer code such as -50 from matching.
bool IsTimeout(const Error& err) {
  if (err.Is(ldap::ErrDirectoryTimeout)) return true;
  const std::string& t = err.text();
  return t.find("Code -5 ") != std::string::npos || t.find("Timed out") != std::string::npos;
}

// The link kind as the status shows it, with how the server is verified.
std::string LinkText(const ldap::Ldap& l) {
  switch (l.Tls) {
    case ldap::TlsMode::Ldaps:
    case ldap::TlsMode::StartTls:
      return std::string(l.Tls == ldap::TlsMode::Ldaps ? "LDAPS" : "StartTLS") + ", certificate verified against " +
             (l.CaFile.empty() ? std::string("the system trust store") : l.CaFile);
    case ldap::TlsMode::None:
      break;
  }
  return "plain LDAP, unencrypted";
}

// Opens and binds the session, then sorts a failure by cause, from specific to general: timeout,
// TLS, time used up, refused bind, anything else. dir->session is set only on success and stays
// open for the checks that follow.
CheckResult CheckDirectoryConnection(DirectoryState* dir, milliseconds limit) {
  const ldap::Ldap& l = *dir->ldap;
  const auto start = SteadyClock::now();
  // The connection as a whole (the TCP connect, StartTLS, the TLS handshake,
  // the second connection that explains a refused certificate, the bind)
  // ends within the check's limit, and so does each later reply.
  auto session = l.Connect(utils::ServiceAbortCtx(), limit);
  if (!session.ok()) {
    const Error& err = session.error();
    if (IsTimeout(err)) return Fail(NoAnswer(l, limit) + " (" + LinkText(l) + ")");
    // Before the time taken: a handshake that failed at once may have used
    // the rest of the limit on explaining itself.
    if (err.text().find("directory TLS: ") != std::string::npos) {
      return Fail("the TLS link to " + ServerText(l) + " (" + LinkText(l) + ") failed: " + err.text() +
                  ": check the link kind and the CA file (orvxiactl set-ldap --tls, --ca-file)");
    }
    // An error that took the entire limit counts as no answer, whatever its text says.
    if (SteadyClock::now() - start >= limit) return Fail(NoAnswer(l, limit) + " (" + LinkText(l) + ")");
    if (err.text().rfind("failed to bind ldap", 0) == 0) {
      return Fail("the server " + ServerText(l) + " refused the bind as " + l.BindDn + ": " + err.text() +
                  ": check the bind DN and password and save them with orvxiactl set-ldap");
    }
    return Fail("cannot connect to " + ServerText(l) + ": " + err.text() +
                ": check the host and port (orvxiactl set-ldap) and that the directory server runs");
  }
  dir->session.emplace(std::move(*session));
  return Ok("connected to " + ServerText(l) + " over " + LinkText(l) + " and bound as " + l.BindDn);
}

// Reads only the base DN's own entry: base scope, at most one result, and the attribute name 1.1,
// which in LDAP asks for no attributes. That shows whether the entry is there and visible without
// transferring its content. The session must be open on entry.
CheckResult CheckBaseDn(DirectoryState* dir, milliseconds limit) {
  const ldap::Ldap& l = *dir->ldap;
  LDAP* ld = dir->session->handle();
  dir->session->SetDeadline(SteadyClock::now() + limit);
  LDAPMessage* res = nullptr;
  char noAttrs[] = "1.1";
  char* attrs[] = {noAttrs, nullptr};
  // The limit split into seconds and microseconds: 2500 ms becomes 2 and 500000. Runner::Limit
  // gives at least 1 ms, so the value is not zero.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  int msgid = 0;
  int rc = ldap_search_ext(ld, l.BaseDn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, &tv,
                           1, &msgid);
  bool timedOut = false;
  if (rc == LDAP_SUCCESS) {
    auto got = dir->session->WaitResult(msgid, LDAP_MSG_ALL, &res);
    if (!got.ok()) {
      timedOut = IsTimeout(got.error());
      // The wait failed, so rc must end as an error: server down remains if the option cannot be
      // read, and a success left on the handle is replaced by LDAP_OTHER.
      rc = LDAP_SERVER_DOWN;
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
      if (rc == LDAP_SUCCESS) rc = LDAP_OTHER;
    } else {
      int code = LDAP_OTHER;
      // Two codes are involved: rc tells whether the reply could be parsed, code is the server's
      // own result. The final 0 keeps res alive for the entry count; it is freed once below.
      rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 0);
      if (rc == LDAP_SUCCESS) rc = code;
    }
  }
  const int entries = res ? ldap_count_entries(ld, res) : 0;
  const Error err = rc == LDAP_SUCCESS ? Error() : ldap::LdapError(ld, rc);
  if (res) ldap_msgfree(res);
  // Clearing the session does more than fail this check: RunChecks then also leaves out the
  // content synchronization query, which would go to the same stuck server. A missing or
  // unreadable base DN keeps the session, as the connection still works.
  if (rc != LDAP_SUCCESS && (timedOut || rc == LDAP_TIMEOUT || rc == LDAP_TIMELIMIT_EXCEEDED)) {
    dir->session.reset();
    return Fail(NoAnswer(l, limit));
  }
  if (rc == LDAP_NO_SUCH_OBJECT) {
    return Fail("the base DN " + l.BaseDn + " does not exist (or " + l.BindDn +
                " may not see it): correct it with orvxiactl set-ldap --base-dn");
  }
  if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) {
    dir->session.reset();
    return Fail("the connection to " + ServerText(l) + " ended: " + err.text());
  }
  // A search can succeed and still return no entry; err is empty in that case and adds nothing to
  // the text.
  if (rc != LDAP_SUCCESS || entries == 0) {
    return Fail("the base DN " + l.BaseDn + " is not readable by " + l.BindDn +
                (err ? ": " + err.text() : std::string()) + ": grant the bind identity read access to it");
  }
  return Ok(l.BaseDn + " exists and is readable by " + l.BindDn);
}

// Reads the tree once and counts it against the cloud's object limit. The snapshot is stored
// before the counts are judged, so the membership and password checks run even when this one fails
// for too many objects.
CheckResult CheckObjects(DirectoryState* dir, milliseconds limit) {
  const ldap::Ldap& l = *dir->ldap;
  // One bound for the whole read, however many replies it takes.
  dir->session->SetDeadline(SteadyClock::now() + limit);
  Result<std::vector<ldap::Data>> snapshot = l.generateData(l.BaseDn, *dir->session);
  if (!snapshot.ok()) {
    if (IsTimeout(snapshot.error())) {
      dir->session.reset();
      return Fail("reading the OUs, users and groups under " + l.BaseDn + " took longer than " + Seconds(limit) +
                  ": the directory server is not responding, or too slow");
    }
    return Fail("reading the OUs, users and groups under " + l.BaseDn + " failed: " + snapshot.error().text());
  }
  // The snapshot's size is taken as the number of OUs. They do not count toward the limit; users
  // and groups do.
  int64_t ous = static_cast<int64_t>(snapshot->size()), users = 0, groups = 0;
  for (const auto& d : *snapshot) {
    users += static_cast<int64_t>(d.Users.size());
    groups += static_cast<int64_t>(d.Groups.size());
  }
  dir->snapshot = std::move(*snapshot);
  const int64_t objects = users + groups;
  const int64_t limitObjects = sync::ObjectLimitation;
  const std::string counts = Sprintf("%d OUs, %d users, %d groups: %d of at most %d objects", ous, users, groups,
                                     objects, limitObjects);
  if (objects > limitObjects) {
    return Fail(counts + ": above the cloud's limit nothing is synced; choose a base DN that holds fewer objects");
  }
  if (ous == 0) {
    return Warn("no organizational unit at or below " + l.BaseDn +
                ": nothing is synced, not even users directly under it; choose a base DN that is or holds an OU");
  }
  // Nine tenths of the limit, compared in integers: with a limit of 1000, 900 objects warn and 899
  // do not.
  if (objects * 10 >= limitObjects * 9) return Warn(counts + ": close to the cloud's limit");
  if (objects == 0) return Warn(counts + ": no posixAccount users or posixGroup groups under " + l.BaseDn);
  return Ok(counts);
}

// Works on the snapshot alone, which must be present. The first pass gathers the DNs of all
// groups, so that the second can tell a nested group from a user whatever order the entries came
// in. The collected pointers refer into the snapshot.
CheckResult CheckGroupMembership(const DirectoryState& dir) {
  std::vector<const ldap::Group*> groups;
  std::set<std::string> groupDns;
  bool memberOfGiven = false;
  for (const auto& d : *dir.snapshot) {
    for (const auto& g : d.Groups) {
      groups.push_back(&g);
      groupDns.insert(g.EntryDN);
      memberOfGiven = memberOfGiven || !g.MemberOf.empty();
    }
    for (const auto& u : d.Users) memberOfGiven = memberOfGiven || !u.MemberOf.empty();
  }
  int64_t nested = 0;
  std::string example;
  for (const ldap::Group* g : groups) {
    for (const auto& m : g->Member) {
      if (!groupDns.count(m)) continue;
      ++nested;
      if (example.empty()) example = m + " in " + g->EntryDN;
    }
  }
  std::vector<std::string> warnings;
  // Nesting alone does not warn, and a single memberOf value on any user or group is enough to
  // suppress this warning.
  if (nested > 0 && !memberOfGiven) {
    warnings.push_back(Sprintf("%d nested group memberships (for example %v) while the directory gives no memberOf: "
                               "enable memberOf on the server (OpenLDAP: the memberof overlay), or the sync may "
                               "take nesting for a loop and not translate memberships",
                               nested, example));
  }
  const auto loops = ldap::FindGroupLoops(groups);
  if (!loops.empty()) {
    constexpr size_t kShown = 5;  // DNs of the example loop named in the detail
    // The shown part is bounded by the loop's length, so a short loop is not read past its end. A
    // loop of seven groups gives five DNs and "and 2 more".
    std::vector<std::string> example(loops.front().begin(),
                                     loops.front().begin() + static_cast<std::ptrdiff_t>(std::min(kShown, loops.front().size())));
    std::string text = JoinTexts(example, ", ");
    if (loops.front().size() > kShown) text += Sprintf(" and %d more", static_cast<int64_t>(loops.front().size() - kShown));
    warnings.push_back(Sprintf("%d group loop%s, for example the groups %v: while a loop exists the sync sends "
                               "memberships untranslated; remove one membership of the loop",
                               static_cast<int64_t>(loops.size()), loops.size() == 1 ? "" : "s", text));
  }
  if (!warnings.empty()) return Warn(JoinTexts(warnings, "; "));
  return Ok(Sprintf("%d groups, %d nested group memberships, no loops%s", static_cast<int64_t>(groups.size()), nested,
                    memberOfGiven ? ", memberOf present" : ""));
}

// Adds the users without a password to those whose password is unverifiable: with 10 users, 8 of
// them with a password and 3 unverifiable, none is 2 and cannot is 5. The worst result is a
// warning. With no users at all cannot is 0 and the result is ok.
CheckResult CheckPasswordCoverage(const ldap::PasswordCoverage& c) {
  auto count = [&](const char* reason) {
    auto it = c.unverifiable.find(reason);
    return it == c.unverifiable.end() ? int64_t{0} : it->second;
  };
  // The warning line names a few; check --users names them all.
  constexpr size_t kNamesInDetail = 20;
  auto names = [&](const char* reason) {
    auto it = c.unverifiableUsers.find(reason);
    if (it == c.unverifiableUsers.end()) return std::string();
    const size_t n = std::min(it->second.size(), kNamesInDetail);
    return JoinTexts(std::vector<std::string>(it->second.begin(), it->second.begin() + n), ", ");
  };
  const int64_t none = c.users - c.withPassword;
  const int64_t cannot = c.unverifiableTotal() + none;
  if (cannot == 0) return Ok(Sprintf("all %d users can sign in to the cloud with their directory password", c.users));
  std::vector<std::string> why;
  const struct {
    int64_t n;
    const char* text;
  } parts[] = {{count(ldap::kUnverifiableInvalid), "held back by the sync for values it cannot import"},
               {none, "no stored password"},
               {count(ldap::kUnverifiableUnknownScheme), "a scheme the import does not know"},
               {count(ldap::kUnverifiableUnsupportedCrypt), "a crypt(3) method the cloud cannot redo"},
               {count(ldap::kUnverifiableCleartext), "cleartext in the directory"}};
  for (const auto& p : parts) {
    if (p.n > 0) why.push_back(Sprintf("%v: %d", p.text, p.n));
  }
  std::string detail = Sprintf("%d of %d users cannot sign in to the cloud with their directory password (%v)",
                               cannot, c.users, JoinTexts(why, ", "));
  if (const int64_t invalid = count(ldap::kUnverifiableInvalid)) {
    // The dots appear only when the count exceeds the names shown: 20 users are listed in full, 21
    // give 20 names and the dots.
    detail += Sprintf("; not synced until their userPassword or sambaNTPassword is corrected: %v",
                      names(ldap::kUnverifiableInvalid) + (invalid > static_cast<int64_t>(kNamesInDetail) ? ", ..." : ""));
  }
  if (const int64_t clear = count(ldap::kUnverifiableCleartext)) {
    detail += Sprintf("; %d %v a cleartext password in the directory: store a hash ({SSHA} or {CRYPT}$6$) instead",
                      clear, clear == 1 ? "user has" : "users have");
  }
  return Warn(detail + "; orvxiactl check --users names them");
}

// ---------------------------------------------------------------------------
// 8. registration

std::string ReadSetting(const char* name) {
  auto v = utils::ReadFile(utils::GetDataFolder(name));
  return v.ok() ? *v : std::string();
}

// Judges by the status and the files in the data folder, without asking the cloud. Status init
// comes first, because missing tenant and domain files are expected before registration; in the
// other statuses they mean an incomplete one.
CheckResult CheckRegistration(const std::string& status, const std::string& tenant, const std::string& domain) {
  if (status == utils::kStatusInit) {
    return Fail("not registered: register with orvxiactl register --name NAME and a connect key from the cloud console");
  }
  if (tenant.empty() || domain.empty()) {
    return Fail(std::string("device status \"") + status + "\" but the " + (tenant.empty() ? "tenant" : "domain") +
                " file is missing: the registration is incomplete; reset the device in the cloud console and register again");
  }
  const std::string where = " with " + domain + " (tenant " + tenant + ")";
  if (status == utils::kStatusApproved || status == utils::kStatusStaged) {
    // The key is looked for only in approved and staged; in the statuses below, the status itself
    // is the problem to report.
    if (!utils::IsFileExist(utils::GetDataFolder("ws.key"))) {
      return Fail("registered" + where + " but ws.key is missing: the agent cannot sign its connection; register again");
    }
    if (status == utils::kStatusStaged) return Warn("registered" + where + ": waiting for approval in the cloud console");
    return Ok("registered" + where + " and approved");
  }
  if (status == utils::kStatusRestricted) return Fail("registered" + where + " but the cloud restricted this device: see the cloud console");
  if (status == utils::kStatusRemoved) return Fail("registered" + where + " but the cloud removed this device");
  if (status == utils::kStatusDuplicated) {
    return Fail("registered" + where + " but the cloud knows another device with this machine's hardware UUID");
  }
  if (status == utils::kStatusSignatureChanged) {
    return Fail("registered" + where + " but this machine's hardware signature changed since the registration");
  }
  return Fail("unknown device status \"" + status + "\"");
}

// ---------------------------------------------------------------------------
// 9. cloud reachable

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

HostPort SplitDomain(const std::string& domain) {
  // Inside brackets colons belong to the host: [a::b]:8443 gives host a::b and port 8443. Without
  // a port after the bracket, 443 stays.
  if (!domain.empty() && domain.front() == '[') {
    const size_t close = domain.find(']');
    HostPort hp{domain.substr(1, close == std::string::npos ? std::string::npos : close - 1), "443"};
    if (close != std::string::npos && close + 1 < domain.size() && domain[close + 1] == ':') hp.port = domain.substr(close + 2);
    return hp;
  }
  const size_t colon = domain.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address, so nothing is split off
  // as a port: a::b stays whole with port 443, while h:8443 gives h and 8443.
  if (colon == std::string::npos || domain.find(':') != colon) return {domain, "443"};
  return {domain.substr(0, colon), domain.substr(colon + 1)};
}

// The proxy's address without any user name or password.
std::string ProxyName(const std::string& proxy) {
  std::string p = proxy;
  const size_t scheme = p.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = p.find('@', start);
  const size_t slash = p.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) p.erase(start, at + 1 - start);
  return p;
}

// libcurl calls this with one header line at a time, not null-terminated, and aborts the transfer
// unless the full length is returned, so unrelated lines return n as well. Header names are
// compared without regard to case. A later Date replaces an earlier one, so the cloud's value
// replaces one from a proxy's CONNECT reply.
size_t KeepDate(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kDate = "date:";
  if (line.size() > kDate.size()) {
    std::string head(line.substr(0, kDate.size()));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kDate) {
      std::string value(line.substr(kDate.size()));
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
      *static_cast<std::string*>(user) = value;
    }
  }
  return n;
}

// Sends one HEAD request to the cloud and sorts a failure by the stage it happened in: DNS, TCP,
// proxy or TLS. An HTTP error status still counts as reachable, since no option set here makes it
// fail the transfer. The answer's Date header serves to compare the clocks.
CheckResult CheckCloudReachable(const std::string& domain, milliseconds limit, std::chrono::seconds clockWarn) {
  static std::once_flag initOnce;
  static CURLcode initResult = CURLE_OK;
  // Reader threads of several connections can get here together; call_once runs the global setup a
  // single time, and the static result lets later runs report the same failure.
  std::call_once(initOnce, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK) return Fail(std::string("cannot make an HTTP client: ") + curl_easy_strerror(initResult));
  const HostPort hp = SplitDomain(domain);
  if (hp.host.empty()) return Fail("the domain setting \"" + domain + "\" names no host: register again");
  // The same proxy rule as the cloud connection's.
  const std::string proxy = websocket::ProxyForHost(hp.host);
  const std::string via = proxy.empty() ? std::string(" (direct, no proxy)") : " through the proxy " + ProxyName(proxy);
  const std::string url = "https://" + domain + "/";

  CURL* c = curl_easy_init();
  if (!c) return Fail("cannot make an HTTP client");
  std::string date;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // Set even when empty: an empty string tells libcurl to use no proxy, while an unset option
  // would let it consult the environment variables itself.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  UseCloudTrust(c);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, KeepDate);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &date);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  // Keeps libcurl from using signals for timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  const std::time_t sent = std::time(nullptr);
  const CURLcode rc = curl_easy_perform(c);
  const std::time_t answered = std::time(nullptr);
  long connectCode = 0;
  // Has to be read before the cleanup, which frees the handle.
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_easy_cleanup(c);

  if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    if (errorText[0] != '\0') why += std::string(" (") + errorText + ")";
    const std::string target = hp.host + ":" + hp.port;
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Fail("DNS: the name " + hp.host + " does not resolve: " + why + ": check the resolver");
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Fail("DNS: the proxy " + ProxyName(proxy) + " does not resolve: " + why + ": check HTTPS_PROXY");
      case CURLE_OPERATION_TIMEDOUT:
        return Fail("no answer from " + target + via + " within " + Seconds(limit) + ": " + why +
                    ": a firewall may drop the traffic");
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        return Fail("TLS: the certificate of " + target + " does not verify" + via + ": " + why +
                    ": the system trust store lacks the cloud's CA, or something intercepts the connection");
      case CURLE_SSL_CONNECT_ERROR:
        return Fail("TLS: the handshake with " + target + via + " failed: " + why);
      default:
        break;
    }
    // Tested ahead of the plain connect error, so that a proxy that answered but refused CONNECT
    // is not reported as an unreachable address. A code of 0 means no CONNECT reply came.
    if (!proxy.empty() && connectCode != 0 && connectCode != 200) {
      return Fail(Sprintf("the proxy %v refused the tunnel to %v with status %d: check the proxy's rules",
                          ProxyName(proxy), target, static_cast<int64_t>(connectCode)));
    }
    if (rc == CURLE_COULDNT_CONNECT) {
      // Behind a proxy the TCP connection goes to the proxy, so that is the address named.
      return Fail("TCP: cannot connect to " + (proxy.empty() ? target : "the proxy " + ProxyName(proxy)) + ": " + why +
                  ": check that the address is right and that no firewall blocks it");
    }
    return Fail("cannot reach " + target + via + ": " + why);
  }

  std::string detail = hp.host + ":" + hp.port + " answers" + via + ": DNS, TCP and a verified TLS handshake";
  // A missing Date header and one that curl_getdate cannot parse both end as -1. The cloud did
  // answer, so the result stays ok.
  const std::time_t server = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
  if (server < 0) return Ok(detail + "; the server sent no readable Date, the clock was not compared");
  // The server's second lies between sending and the answer.
  int64_t offset = 0;
  // No offset is counted while the server's time lies between the two local readings. With sent
  // 100 and answered 103, a server time of 101 gives 0, 90 gives -10 (this machine is ahead) and
  // 110 gives 7 (it is behind).
  if (server < sent) offset = static_cast<int64_t>(server - sent);
  if (server > answered) offset = static_cast<int64_t>(server - answered);
  const int64_t off = offset < 0 ? -offset : offset;
  const std::string offText = FormatDuration(std::chrono::seconds(off));
  if (off > clockWarn.count()) {
    return Warn(detail + "; this machine's clock is " + offText + (offset > 0 ? " behind" : " ahead of") +
                " the cloud's: set the clock (NTP)");
  }
  return Ok(detail + "; clock within " + offText + " of the cloud's");
}

// ---------------------------------------------------------------------------
// 10. cloud connection

CheckResult CheckCloudConnection() {
  std::string last = "never";
  if (auto t = utils::ReadFile(utils::GetDataFolder("last_connect_time")); t.ok()) {
    int64_t seconds = 0;
    if (ParseInt64(*t, &seconds)) last = UtcTime(seconds);
  }
  if (utils::GlobalWatcher().Get(utils::WebsocketConnected)) return Ok("connected; last connection made " + last);
  return Fail("not connected; last connection " + last + ": see cloud-reachable above and the log");
}

// ---------------------------------------------------------------------------

class Runner {
 public:
  // The total time starts running here, at construction, not at the first check.
  explicit Runner(const CheckLimits& limits) : limits_(limits), end_(SteadyClock::now() + limits.total) {}

  // The time a check may take: its own limit, within what is left of all.
  milliseconds Limit() const {
    const auto left = std::chrono::duration_cast<milliseconds>(end_ - SteadyClock::now());
    // With 10 s per check and 4 s left in total, a check gets 4 s. When nothing is left it gets 1
    // ms, so the remaining checks end quickly and do not receive a zero, which libcurl takes as no
    // timeout.
    return std::max(milliseconds(1), std::min(limits_.perCheck, left));
  }

  void Add(const char* name, CheckResult r) {
    states_[name] = r.state;
    Json c = Json::object();
    c["name"] = name;
    c["state"] = r.state;
    c["detail"] = r.detail;
    checks_.push_back(std::move(c));
  }
  // Skipped counts as failed here, which lets one failure carry on down a chain of dependent
  // checks; a warning does not. A name not yet added gives false.
  bool Failed(const char* name) const {
    auto it = states_.find(name);
    return it != states_.end() && it->second != kCheckOk && it->second != kCheckWarn;
  }
  // Moves the list out, so it is meant to be called once, after the last Add.
  Json TakeChecks() { return std::move(checks_); }
  const CheckLimits& limits() const { return limits_; }

 private:
  CheckLimits limits_;
  SteadyClock::time_point end_;
  std::map<std::string, std::string> states_;
  Json checks_ = Json::array();
};

// ---------------------------------------------------------------------------
// 11. change feed

CheckResult CheckChangeFeed(const sync::ChangeFeedStatus& f, const Result<bool>& offers) {
  const std::string state = sync::ChangeFeedText(f.state);
  if (f.state == sync::ChangeFeedState::kLive) {
    return Ok("live since " + sync::FormatUtc(f.since) + ": directory changes start a sync cycle within seconds (" +
              std::to_string(f.notifications) + " notifications so far)");
  }
  std::string detail = state + (f.reason.empty() ? "" : ": " + f.reason) + "; changes wait for the sync period";
  // The advice is added only if the query succeeded and the answer was no; a failed query proves
  // nothing about the server. It is left out when the reason already names the control.
  if (offers.ok() && !*offers && f.reason.find(ldap::kSyncRequestControl) == std::string::npos) {
    detail += std::string("; the directory does not offer content synchronization (control ") +
              ldap::kSyncRequestControl + "): " + ldap::kFeedOverlayAdvice;
  }
  return Warn(detail);
}

std::string SkipReason(const char* earlier) { return std::string(earlier) + " failed"; }

// Texts from the directory go into the answer: none may hold the frame
// delimiter, and the whole answer must fit in one frame.
void DropDelimiters(Json* j) {
  if (j->is_string()) {
    std::string t = j->get<std::string>();
    size_t at;
    bool changed = false;
    // The search starts again at the front after each replacement, so a delimiter that forms from
    // the text around a replacement is found as well.
    while ((at = t.find(kDelimiter)) != std::string::npos) {
      t.replace(at, kDelimiter.size(), "[delimiter]");
      changed = true;
    }
    if (changed) *j = t;
  } else if (j->is_structured()) {
    for (auto& v : *j) DropDelimiters(&v);
  }
}

// Shrinks the report in steps and stops as soon as it fits: user names first, then long details,
// then by_scheme. Delimiters are replaced before measuring because that changes the length.
Json FitForTheSocket(Json out) {
  DropDelimiters(&out);
  if (DumpJson(out).size() <= kMaxMessageSize) return out;
  // As many user names as fit: every list cut to the same length, the
  // longest that fits (the report says how many are not named).
  if (out["coverage"].is_object()) {
    Json& cov = out["coverage"];
    // Copies, because cutTo overwrites both lists in out. Each trial has to cut from the full
    // lists, or a longer cut could not follow a shorter one.
    const Json allUnverifiable = cov["unverifiable_users"], allNoPassword = cov["no_password_users"];
    auto cutTo = [&](size_t keep) {
      auto cut = [keep](const Json& list) {
        Json l = Json::array();
        if (!list.is_array()) return l;
        for (size_t i = 0; i < list.size() && i < keep; ++i) l.push_back(list[i]);
        return l;
      };
      Json u = Json::object();
      if (allUnverifiable.is_object()) {
        for (const auto& [reason, list] : allUnverifiable.items()) u[reason] = cut(list);
      }
      cov["unverifiable_users"] = std::move(u);
      cov["no_password_users"] = cut(allNoPassword);
    };
    size_t fits = 0, tooMany = 0;  // keep `fits` names per list: fits; `tooMany`: does not
    // The longest list sets the upper bound: keeping that many names is the uncut report, already
    // found too large.
    for (const Json* l : {&allNoPassword, &allUnverifiable}) {
      if (l->is_array()) tooMany = std::max(tooMany, l->size());
      if (l->is_object()) {
        for (const auto& [reason, list] : l->items()) tooMany = std::max(tooMany, list.size());
      }
    }
    // Binary search for the largest count that fits. With tooMany at 1000 the first try is 500; if
    // that is too large the next is 250, if it fits the next is 750. mid lies strictly between the
    // bounds, so the loop ends.
    while (fits + 1 < tooMany) {
      const size_t mid = fits + (tooMany - fits) / 2;
      cutTo(mid);
      (DumpJson(out).size() <= kMaxMessageSize ? fits : tooMany) = mid;
    }
    // The last trial may have been too large, so the lists are cut once more to the accepted
    // count.
    cutTo(fits);
  }
  if (DumpJson(out).size() <= kMaxMessageSize) return out;
  constexpr size_t kShortDetail = 1000;
  for (auto& c : out["checks"]) {
    std::string d = c["detail"].get<std::string>();
    // The cut falls at byte 1000, possibly inside a multi-byte character, so the shortened text
    // goes through ToValidUtf8 before it is put back into the JSON.
    if (d.size() > kShortDetail) c["detail"] = ToValidUtf8(d.substr(0, kShortDetail)) + "...";
  }
  if (DumpJson(out).size() <= kMaxMessageSize) return out;
  if (out["coverage"].is_object()) out["coverage"]["by_scheme"] = Json::object();
  return out;
}

}  // namespace

// Runs the checks in order of dependence and adds an entry for each, whether run or skipped, so
// the list holds the same names in the same order every time.
Json RunChecks(const CheckLimits& limits) {
  Runner run(limits);
  run.Add("data-folder", CheckDataFolder());

  DirectoryState dir;
  run.Add("directory-settings", CheckDirectorySettings(&dir));
  if (run.Failed("directory-settings")) {
    run.Add("directory-connection", Skipped(SkipReason("directory-settings")));
  } else {
    run.Add("directory-connection", CheckDirectoryConnection(&dir, run.Limit()));
  }
  // Names the check that really failed: with bad settings the connection check was itself only
  // skipped, so it would be a misleading reason.
  const char* dirGate = run.Failed("directory-settings") ? "directory-settings" : "directory-connection";
  if (!dir.session) {
    run.Add("base-dn", Skipped(SkipReason(dirGate)));
  } else {
    run.Add("base-dn", CheckBaseDn(&dir, run.Limit()));
  }
  if (run.Failed("base-dn") || !dir.session) {
    run.Add("objects", Skipped(SkipReason(run.Failed("base-dn") ? "base-dn" : dirGate)));
  } else {
    run.Add("objects", CheckObjects(&dir, run.Limit()));
  }
  // The feed's check comes last, but its look at the directory is made
  // while the session is open.
  const bool reached = dir.session.has_value();
  std::optional<Result<bool>> offersSync;
  if (reached) offersSync = ldap::OffersContentSync(*dir.session);
  dir.session.reset();
  Json coverage = nullptr;
  // Goes by the snapshot instead of the state of the objects check, because too many objects is a
  // failure that still leaves data to examine. Without a snapshot, coverage stays null in the
  // answer.
  if (!dir.snapshot) {
    const std::string why = SkipReason("objects");
    run.Add("group-membership", Skipped(why));
    run.Add("password-coverage", Skipped(why));
  } else {
    run.Add("group-membership", CheckGroupMembership(dir));
    ldap::PasswordCoverage c;
    for (const auto& d : *dir.snapshot) {
      for (const auto& u : d.Users) c.Add(u);
    }
    run.Add("password-coverage", CheckPasswordCoverage(c));
    coverage = c.ToJson();
  }

  const std::string status = utils::GetDeviceStatus();
  const std::string tenant = ReadSetting("tenant");
  const std::string domain = ReadSetting("domain");
  run.Add("registration", CheckRegistration(status, tenant, domain));
  // Needs only a domain, not a passed registration check: a restricted or removed device still
  // learns whether the cloud can be reached.
  if (domain.empty()) {
    run.Add("cloud-reachable", Skipped("no cloud domain: registration failed"));
  } else {
    run.Add("cloud-reachable", CheckCloudReachable(domain, run.Limit(), run.limits().clockOffsetWarn));
  }
  // Before registration there is no connection to expect; in any other status a missing one is
  // reported as a failure.
  if (status == utils::kStatusInit) {
    run.Add("cloud-connection", Skipped(SkipReason("registration")));
  } else {
    run.Add("cloud-connection", CheckCloudConnection());
  }

  if (!reached) {
    run.Add("change-feed", Skipped(SkipReason(dirGate)));
  } else {
    run.Add("change-feed", CheckChangeFeed(sync::GetChangeFeedStatus(), *offersSync));
  }

  Json out = Json::object();
  out["checks"] = run.TakeChecks();
  out["coverage"] = std::move(coverage);
  return FitForTheSocket(std::move(out));
}

}  // namespace orvxia::ipc

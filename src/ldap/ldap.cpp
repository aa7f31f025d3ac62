/*
 * Reads a directory over LDAP into a flat list of organizational units with their users and
 * groups, and holds the Ldap object in current use. A read connects, lists the units, then the
 * users, then the groups; each search goes page by page through getResponse and SearchPage, which
 * hand every decoded entry to a callback. The units have to come first, because people and groups
 * are filed under units already in the list. The current object is swapped atomically, and a
 * counter of settings changes keeps a slow file read from overwriting newer settings. The trial
 * functions at the end connect with given values and leave the current object alone.
 */
#include "ldap/ldap.h"

#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "base/format.h"
#include "ldap/log.h"
#include "utils/paths.h"

namespace orvxia::ldap {

logger::Logger& log = logger::New("lib_ldap");

// NewLdap copies both lists into the object. generateDataMember leaves out entries with exactly
// these names, case included, and strips their DNs from the remaining member lists.
const std::vector<std::string> DefaultUsers = {"admin"};
const std::vector<std::string> DefaultGroups = {"users", "administrators", "Directory Operators",
                                                "Directory Clients", "Directory Consumers"};

namespace {

// Allocated once and never destroyed, so a thread still running at process exit can use it.
// Readers take their own reference: an Ldap that is replaced lives on until its last holder lets
// go.
std::atomic<std::shared_ptr<const Ldap>>& Instance() {
  static auto* instance = new std::atomic<std::shared_ptr<const Ldap>>();
  return *instance;
}

// Counts the saves and removals of the settings file. A cycle that read the
// file publishes what it read only when no save or removal came in between:
// otherwise the older settings would replace the newer ones until the next
// cycle. The lock guards memory only, never the file.
struct SettingsChanges {
  std::mutex mu;
  // Only ever goes up; two equal readings mean that no save or removal was counted between them.
  uint64_t generation = 0;  // guarded by mu
};

SettingsChanges& Changes() {
  static auto* changes = new SettingsChanges();
  return *changes;
}

}  // namespace

// Result code 49 gives LDAP Result Code 49 "Invalid credentials", followed by ": " and the
// server's diagnostic text if there is one. That text belongs to the handle's latest operation, so
// call this before using ld again. A null ld is allowed and just leaves the diagnostic out.
Error LdapError(LDAP* ld, int rc) {
  std::string text = "LDAP Result Code " + std::to_string(rc) + " \"" + ldap_err2string(rc) + "\"";
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  return Error(std::move(text));
}

namespace {

// Reads one entry of a search result in a single pass over its encoding
// (looking attributes up by name would rescan the entry for each one).
Entry ReadEntry(LDAP* ld, LDAPMessage* msg, const std::unordered_set<std::string_view>& keep) {
  Entry e;
  BerElement* ber = nullptr;
  berval bv{0, nullptr};
  // Yields the DN and leaves ber standing at the first attribute, which the loop below relies on.
  // If the DN can't be decoded, the caller gets an entry with an empty DN and no attributes.
  if (ldap_get_dn_ber(ld, msg, &ber, &bv) != LDAP_SUCCESS) {
    // The 0 frees the reader but not the buffer, which belongs to msg.
    if (ber) ber_free(ber, 0);
    return e;
  }
  // bv points into the message, so the bytes are copied; the caller frees the message once the
  // entry is handed over.
  e.dn.assign(bv.bv_val, bv.bv_len);
  berval* vals = nullptr;
  while (ldap_get_attribute_ber(ld, msg, ber, &bv, &vals) == LDAP_SUCCESS && bv.bv_val) {
    // An empty keep set means that every attribute is kept. Names are compared case-sensitively,
    // as Entry::Find does later.
    if (!keep.empty() && !keep.count(std::string_view(bv.bv_val, bv.bv_len))) {
      // Frees the array alone; the values it points to lie inside the message.
      if (vals) ber_memfree(vals);
      vals = nullptr;
      continue;
    }
    Attribute& attr = e.attributes.emplace_back();
    attr.name.assign(bv.bv_val, bv.bv_len);
    if (vals) {
      // The array ends at a null bv_val. Copying by length preserves values that contain zero
      // bytes.
      for (berval* v = vals; v->bv_val; ++v) attr.values.emplace_back(v->bv_val, v->bv_len);
      ber_memfree(vals);
      vals = nullptr;
    }
  }
  if (ber) ber_free(ber, 0);
  return e;
}

// Returns at least one part, since the rest after the last comma is added even when empty:
// "ou=a,dc=x" gives two parts, "" gives one empty part.
std::vector<std::string> SplitComma(const std::string& dn) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    const size_t comma = dn.find(',', pos);
    if (comma == std::string::npos) {
      parts.push_back(dn.substr(pos));
      return parts;
    }
    parts.push_back(dn.substr(pos, comma - pos));
    pos = comma + 1;
  }
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Shared by NewLdap and trialLdap, so a test bind and the saved settings refuse the same port
// texts.
Result<int64_t> ParsePort(const std::string& port) {
  int64_t v = 0;
  if (!ParseInt64(port, &v)) {
    return Error("strconv.ParseInt: parsing " + Sprintf("%q", port) + ": invalid syntax");
  }
  return v;
}

SearchRequest Ldap::getUserReq(const std::string& baseDn) const {
  // With class "person" and filter "(uid=*)" the search filter becomes
  // "(&(objectClass=person)(uid=*))", so a configured filter must bring its own parentheses or be
  // empty. "*" and "+" ask for the user and the operational attributes. A field added to getUser
  // must also join the last list, or ReadEntry drops its attribute and the field stays empty.
  const DirAttributes& m = Attributes;
  // What getUser and the snapshot read of a user; the rest is not decoded.
  return SearchRequest{
      baseDn,
      Sprintf("(&(objectClass=%s)%s)", m.UserObjectClass, m.UserObjectFilter),
      {"*", "+"},
      10,
      {m.Address, m.Birthday, m.DepartmentNumber, m.DisplayName, m.EmployeeNumber, m.EmployeeType, m.EntryCSN,
       m.EntryDN, m.FAX, m.FirstName, m.FullName, m.GIDNumber, m.HomePhone, m.LastName, m.Mail, m.MemberOf, m.Mobile,
       m.Name, m.NTPassword, m.Office, m.Password, m.SN, m.Status, m.TelephoneNumber, m.Title, m.UIDNumber,
       m.UserDescription, m.UUID}};
}

SearchRequest Ldap::getGroupReq(const std::string& baseDn) const {
  // Built like the user request; here the last list has to match what getGroup reads.
  const DirAttributes& m = Attributes;
  return SearchRequest{baseDn,
                       Sprintf("(&(objectClass=%s)%s)", m.GroupObjectClass, m.GroupObjectFilter),
                       {"*", "+"},
                       10,
                       {m.Description, m.EntryDN, m.GIDNumber, m.Member, m.MemberOf, m.GroupName, m.UUID, m.EntryCSN}};
}

SearchRequest Ldap::getOrgUnitReq(const std::string& baseDn) const {
  // generateData uses just the DN of these entries, so no list of attributes to keep is given.
  return SearchRequest{baseDn, "(objectClass=organizationalUnit)", {"dn"}, 10, {}};
}

namespace {

// One page of a paged search. Entries are handed over as they arrive, so
// decoding overlaps the server's work. On success *cookie holds the next
// page's cookie (null after the last page).
Error SearchPage(const Session& s, const SearchRequest& req, char** attrs, berval** cookie,
                 const std::unordered_set<std::string_view>& keep, const std::function<void(Entry&&)>& visit,
                 std::vector<std::string>* references) {
  LDAP* ld = s.handle();
  LDAPControl* page = nullptr;
  // The control is marked non-critical: a server without paging may ignore it and answer
  // everything at once. The result then carries no page control, the cookie stays null and
  // getResponse stops after this round.
  int rc = ldap_create_page_control(ld, DEFAULT_SIZE_LIMIT, *cookie, 0, &page);
  if (*cookie) {
    // The old cookie is already encoded in the new control. Clearing the pointer matters as well:
    // unless this page's result supplies a new cookie, the caller must see null and end its loop.
    ber_bvfree(*cookie);
    *cookie = nullptr;
  }
  if (rc != LDAP_SUCCESS) return LdapError(ld, rc);
  LDAPControl* ctrls[] = {page, nullptr};
  timeval limit{req.timeLimitSeconds, 0};
  int msgid = 0;
  rc = ldap_search_ext(ld, req.base.c_str(), LDAP_SCOPE_SUBTREE, req.filter.c_str(), attrs, 0, ctrls, nullptr,
                       &limit, 0, &msgid);
  // The request has been encoded by now, so the control is released before the check and no return
  // path leaks it.
  ldap_control_free(page);
  if (rc != LDAP_SUCCESS) return LdapError(ld, rc);
  while (true) {
    LDAPMessage* res = nullptr;
    // The server enforces the search's time limit; the session's wait ends
    // when the directory stops answering.
    auto got = s.WaitResult(msgid, LDAP_MSG_ONE, &res);
    if (!got.ok()) return got.error();
    rc = *got;
    if (rc == LDAP_RES_SEARCH_ENTRY) {
      // ReadEntry copies all it keeps, so the message can be freed right after the callback.
      visit(ReadEntry(ld, res, keep));
      ldap_msgfree(res);
      continue;
    }
    if (rc == LDAP_RES_SEARCH_REFERENCE && references) {
      // A part of the tree held elsewhere: not followed, but the caller
      // must know that the read is not whole.
      char** urls = nullptr;
      if (ldap_parse_reference(ld, res, &urls, nullptr, 0) == LDAP_SUCCESS && urls) {
        for (char** u = urls; *u; ++u) references->emplace_back(*u);
      } else {
        references->emplace_back();  // unreadable, still a part not read
      }
      if (urls) ber_memvfree(reinterpret_cast<void**>(urls));
      ldap_msgfree(res);
      continue;
    }
    if (rc != LDAP_RES_SEARCH_RESULT) {  // intermediate messages (and references nobody asked for)
      ldap_msgfree(res);
      continue;
    }
    int code = LDAP_SUCCESS;
    LDAPControl** rctrls = nullptr;
    // The final 1 makes this call free res, which is why this path has no ldap_msgfree.
    rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &rctrls, 1);
    Error err;
    // rc tells whether the result could be parsed, code what the server answered; a parse failure
    // takes precedence, as code means nothing then.
    if (rc != LDAP_SUCCESS || code != LDAP_SUCCESS) {
      err = LdapError(ld, rc != LDAP_SUCCESS ? rc : code);
    } else if (LDAPControl* pr = rctrls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, rctrls, nullptr) : nullptr) {
      ber_int_t count = 0;
      berval next{0, nullptr};
      if (ldap_parse_pageresponse_control(ld, pr, &count, &next) == LDAP_SUCCESS && next.bv_len > 0) {
        *cookie = ber_bvdup(&next);
      }
      // The cookie passed to the caller is a duplicate, so the parsed one is freed here in either
      // case.
      if (next.bv_val) ber_memfree(next.bv_val);
    }
    if (rctrls) ldap_controls_free(rctrls);
    return err;
  }
}

}  // namespace

Error Ldap::getResponse(const Session& s, const SearchRequest& req, const std::function<void(Entry&&)>& visit,
                        std::vector<std::string>* references) const {
  // The C interface wants a null-terminated array of char pointers. They borrow the strings of
  // req, which must therefore stay unchanged until the last page is read.
  std::vector<char*> attrs;
  for (const auto& a : req.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  std::unordered_set<std::string_view> keep;
  for (const auto& a : req.keep) {
    if (!a.empty()) keep.insert(a);
  }
  // ReadEntry takes an empty set as "keep everything". If all the requested names were empty, the
  // set gets one empty name that matches no real attribute.
  if (keep.empty() && !req.keep.empty()) keep.insert(std::string_view());  // keeps nothing but the DN
  berval* cookie = nullptr;
  // Runs at least once, with a null cookie for the first page. When a later page fails, the
  // entries of earlier pages have already gone to visit, so a caller has to discard them itself.
  do {
    if (Error err = SearchPage(s, req, attrs.data(), &cookie, keep, visit, references)) {
      if (cookie) ber_bvfree(cookie);
      return Errorf("failed to query ldap: %w", err);
    }
  } while (cookie);
  return {};
}

Result<std::vector<Entry>> Ldap::getResponse(const Session& s, const SearchRequest& req) const {
  std::vector<Entry> entries;
  // On failure the entries collected so far are dropped with the local vector.
  if (Error err = getResponse(s, req, [&](Entry&& e) { entries.push_back(std::move(e)); })) return err;
  return entries;
}

Result<std::vector<Data>> Ldap::getDataFromLdap(const UserSeen& onUser, std::vector<std::string>* referrals) const {
  auto session = Connect();
  if (!session.ok()) return Errorf("connect to ldap server failed: %w", session.error());
  return generateData(BaseDn, *session, onUser, referrals);  // the session closes on every way out
}

Result<std::vector<Data>> Ldap::generateData(const std::string& base, const Session& s, const UserSeen& onUser,
                                             std::vector<std::string>* referrals) const {
  // The number of DN parts in the base: "dc=x,dc=y" gives 2. generateDataRelation uses it to tell
  // how far below the base a unit lies.
  const int root = static_cast<int>(SplitComma(BaseDn).size());
  std::vector<Data> pds;
  Error err = getResponse(
      s, getOrgUnitReq(base), [&](Entry&& e) { generateDataRelation(&pds, e.dn, root); }, referrals);
  if (err) return Errorf("get ou response failed: %w", err);
  if (Error e = generateDataMember(&pds, s, onUser, referrals)) return Errorf("generate data member failed: %w", e);
  if (referrals) {
    // Each search of the tree meets the same references: each URL once, in
    // the order first met.
    std::unordered_set<std::string> seen;
    // Keeps the first occurrence, as insert reports false for a repeat. The set owns copies
    // because erase_if moves the strings of the vector while it works. Unreadable references,
    // stored as "", collapse into one.
    std::erase_if(*referrals, [&](const std::string& url) { return !seen.insert(url).second; });
  }
  return pds;
}

// Adds the unit dn and those of its ancestors, up to the base, that are not yet listed. For
// "ou=b,ou=a,dc=x,dc=y" and root 2, d is 2: suffix(2) is the base, suffix(1) is "ou=a,dc=x,dc=y"
// and suffix(0) the whole DN. A parent is thus stored before its children even if the server sends
// the child first.
void Ldap::generateDataRelation(std::vector<Data>* pds, const std::string& dn, int root) const {
  const std::vector<std::string> parts = SplitComma(dn);
  const int n = static_cast<int>(parts.size());
  const int d = n - root;
  // Caps the depth: at most orgUnitMaxDepth levels below the base are listed. With a cap of 3 and
  // d of 5, lower is 2, so suffixes 5 to 2 are used and the two deepest units get no record. It is
  // never negative, so a DN shorter than the base (d below 0) skips both loops.
  const int lower = d - orgUnitMaxDepth < 0 ? 0 : d - orgUnitMaxDepth;
  auto suffix = [&](int i) {
    std::string s;
    for (int k = i; k < n; ++k) {
      if (k > i) s += ',';
      s += parts[static_cast<size_t>(k)];
    }
    return s;
  };
  int parent = -1;
  size_t p = 0;
  int i = d;
  // Walks down from the base through the units already listed and stops at the first one missing.
  // Each search starts at the parent's index, since children stand behind their parent. For a unit
  // already known the loop runs out and the next one adds nothing.
  for (; i >= lower; --i) {
    const std::string s = suffix(i);
    size_t j = p;
    while (j < pds->size() && (*pds)[j].OrgUnit != s) ++j;
    if (j == pds->size()) break;
    parent = static_cast<int>(j);
    p = j;
  }
  // Continues at the i where the search stopped and appends the rest of the chain. The parent is
  // held as an index because push_back may move the records.
  for (; i >= lower; --i) {
    Data data;
    data.OrgUnit = suffix(i);
    if (parent >= 0) (*pds)[static_cast<size_t>(parent)].Children.push_back(data.OrgUnit);
    pds->push_back(std::move(data));
    parent = static_cast<int>(pds->size()) - 1;
  }
}

Error Ldap::generateDataMember(std::vector<Data>* pd, const Session& s, const UserSeen& onUser,
                               std::vector<std::string>* referrals) const {
  std::vector<std::string> unwantedDNs;
  auto place = [&](const std::string& dn) -> Data* {
    // Searching from the back finds the deepest listed unit first, as children stand behind their
    // parents: "uid=u,ou=a,dc=x" meets "ou=a,dc=x" before "dc=x". People below the depth cap land
    // in the nearest listed unit above them. Null means that no unit matches, and the entry is
    // left out.
    for (auto it = pd->rbegin(); it != pd->rend(); ++it) {
      if (EndsWith(dn, it->OrgUnit)) return &*it;
    }
    return nullptr;
  };
  Error err = getResponse(
      s, getUserReq(BaseDn),
      [&](Entry&& e) {
        // A built-in account is neither stored nor reported to onUser; its DN is remembered for
        // the clean-up at the end.
        if (isExistIn(e.First(Attributes.Name), defaultUsers)) {
          unwantedDNs.push_back(e.First(Attributes.EntryDN));
          return;
        }
        if (Data* d = place(e.dn)) {
          d->Users.push_back(getUser(Attributes, e));
          // The reference is good for the duration of the call: a later push_back may move the
          // record.
          if (onUser) onUser(d->Users.back());
        }
      },
      referrals);
  if (err) return Errorf("get user response failed: %w", err);
  err = getResponse(
      s, getGroupReq(BaseDn),
      [&](Entry&& e) {
        if (isExistIn(e.First(Attributes.GroupName), defaultGroups)) {
          unwantedDNs.push_back(e.First(Attributes.EntryDN));
          return;
        }
        if (Data* d = place(e.dn)) d->Groups.push_back(getGroup(Attributes, e));
      },
      referrals);
  if (err) return Errorf("get group response failed: %w", err);

  if (unwantedDNs.empty()) return {};
  // Waits until both searches are done. A user's MemberOf can name a built-in group that only the
  // second search reveals, so filtering while reading would miss it.
  for (auto it = pd->rbegin(); it != pd->rend(); ++it) {
    // In place: most lists name no built-in entry and stay as they are.
    auto drop = [&](std::vector<std::string>* dns) {
      std::erase_if(*dns, [&](const std::string& dn) { return isExistIn(dn, unwantedDNs); });
    };
    for (User& u : it->Users) drop(&u.MemberOf);
    for (Group& g : it->Groups) {
      drop(&g.Member);
      drop(&g.MemberOf);
    }
  }
  return {};
}

Result<Ldap> NewLdap(const Config& cfg) {
  auto port = ParsePort(cfg.Remote.Port);
  if (!port.ok()) return Errorf("parse port(%v) to int failed: %v", cfg.Remote.Port, port.error());
  Ldap l;
  l.Attributes = DefaultDirAttributes();
  l.Host = cfg.Remote.Host;
  l.BaseDn = cfg.Remote.BaseDN;
  l.BindDn = cfg.Remote.BindDN;
  l.Password = cfg.Remote.Password;
  l.Port = *port;
  // Settings without a tls member hold an empty string here, which selects a plain link.
  const auto tls = ParseTlsMode(cfg.Remote.Tls.empty() ? "none" : cfg.Remote.Tls);
  if (!tls) return Errorf("tls(%v) is invalid", cfg.Remote.Tls);
  l.Tls = *tls;
  l.CaFile = cfg.Remote.CaFile;
  l.defaultUsers = DefaultUsers;
  l.defaultGroups = DefaultGroups;
  return l;
}

Error SetInstance(Config cfg) {
  // Settings that NewLdap refuses leave the current instance in place.
  auto l = NewLdap(cfg);
  if (!l.ok()) return l.error();
  Instance().store(std::make_shared<const Ldap>(std::move(*l)));
  return {};
}

Result<std::shared_ptr<const Ldap>> UseSavedSettings() {
  SettingsChanges& c = Changes();
  uint64_t before = 0;
  {
    // The count must be taken before the file is read. If it is 4 here and a save raises it to 5
    // during the read, the check below fails and the instance set by that save stays.
    std::lock_guard lock(c.mu);
    before = c.generation;
  }
  std::shared_ptr<const Ldap> current;
  Error err;
  Config cfg;
  if (Error e = LoadConfig(&cfg)) {
    err = Errorf("load config failed: %v", e);
  } else if (auto l = NewLdap(cfg); !l.ok()) {
    err = Errorf("set ldap instance failed: %v", l.error());
  } else {
    current = std::make_shared<const Ldap>(std::move(*l));
  }
  {
    std::lock_guard lock(c.mu);
    // Without settings there is no instance: a password change from the
    // cloud is not written with settings that were removed.
    if (c.generation == before) Instance().store(current);
  }
  // Reported after the store, so a failed load has also cleared the instance, provided no change
  // came in between. On success the caller gets what was read even if it was not published.
  if (err) return err;
  return current;
}

void SettingsChanged(std::shared_ptr<const Ldap> saved) {
  SettingsChanges& c = Changes();
  // Counting and storing under one lock puts the check and store of UseSavedSettings wholly before
  // or wholly after this. Call it once the file has changed: counted earlier, a cycle could see
  // the new count, read the old file and publish it. A null pointer leaves no instance.
  std::lock_guard lock(c.mu);
  ++c.generation;
  Instance().store(std::move(saved));
}

uint64_t SettingsGeneration() {
  SettingsChanges& c = Changes();
  std::lock_guard lock(c.mu);
  return c.generation;
}

std::shared_ptr<const Ldap> GetInstance() {
  // May be null, so callers have to check. The returned pointer keeps its Ldap alive even if the
  // settings change meanwhile.
  auto l = Instance().load();
  if (!l) log.Errorf("get nil instance");
  return l;
}

namespace {

// The directory of a test bind: exactly the given values.
Result<Ldap> trialLdap(const std::string& host, const std::string& basedn, const std::string& binddn,
                       const std::string& password, const std::string& port, const std::string& tls,
                       const std::string& cafile) {
  auto p = ParsePort(port);
  if (!p.ok()) return p.error();
  const auto mode = ParseTlsMode(tls.empty() ? "none" : tls);
  if (!mode) return Errorf("tls(%v) is invalid", tls);
  Ldap l;
  // The attribute map stays empty, since neither trial function maps entries to users or groups.
  l.Attributes = DirAttributes{};
  l.Host = host;
  l.BindDn = binddn;
  l.BaseDn = basedn;
  l.Password = password;
  l.Port = *p;
  l.Tls = *mode;
  l.CaFile = cafile;
  return l;
}

// One base-scope read of the base DN's entry, no attributes.
Error readBaseEntry(const Session& s, const std::string& basedn, const std::string& binddn) {
  LDAP* ld = s.handle();
  // "1.1" is the standard LDAP way to ask for no attributes. It sits in a writable array because
  // the call takes char pointers.
  char noAttrs[] = "1.1";
  char* attrs[] = {noAttrs, nullptr};
  int msgid = 0;
  int rc = ldap_search_ext(ld, basedn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                           nullptr, 1, &msgid);
  if (rc != LDAP_SUCCESS) return Errorf("read the base DN %v failed: %w", basedn, LdapError(ld, rc));
  LDAPMessage* res = nullptr;
  auto got = s.WaitResult(msgid, LDAP_MSG_ALL, &res);
  if (!got.ok()) return Errorf("read the base DN %v failed: %w", basedn, got.error());
  // Starts as a failure, so a code that was never filled in can't pass for success.
  int code = LDAP_OTHER;
  // The final 0 leaves res alive, as its entries are counted next.
  rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 0);
  const int entries = ldap_count_entries(ld, res);
  ldap_msgfree(res);
  if (rc == LDAP_SUCCESS) rc = code;
  if (rc == LDAP_NO_SUCH_OBJECT) {
    return Error(Sprintf("the base DN %v does not exist (or %v may not see it)", basedn, binddn), LdapError(ld, rc),
                 &ErrBaseDnUnusable);
  }
  // A server can hide an entry by answering success with no entries, so that counts as unreadable
  // too. This error and the one above carry ErrBaseDnUnusable, which sets them apart from other
  // failed reads.
  if (rc == LDAP_INSUFFICIENT_ACCESS || (rc == LDAP_SUCCESS && entries == 0)) {
    return Error(Sprintf("the base DN %v is not readable by %v", basedn, binddn),
                 rc == LDAP_SUCCESS ? Error() : LdapError(ld, rc), &ErrBaseDnUnusable);
  }
  if (rc != LDAP_SUCCESS) return Errorf("read the base DN %v failed: %w", basedn, LdapError(ld, rc));
  return {};
}

}  // namespace

const ErrorId ErrBaseDnUnusable{"base DN unusable"};

Error TryConnect(const std::string& host, const std::string& basedn, const std::string& binddn,
                 const std::string& password, const std::string& port, const std::string& tls,
                 const std::string& cafile) {
  auto l = trialLdap(host, basedn, binddn, password, port, tls, cafile);
  if (!l.ok()) return l.error();
  // An administrator's test bind: bounded by the time limit, not tied to
  // the cloud channel's abort signal.
  auto s = l->Connect(nullptr);
  return s.ok() ? Error() : s.error();
}

Error TryConnectAndReadBase(const std::string& host, const std::string& basedn, const std::string& binddn,
                            const std::string& password, const std::string& port, const std::string& tls,
                            const std::string& cafile) {
  auto l = trialLdap(host, basedn, binddn, password, port, tls, cafile);
  if (!l.ok()) return l.error();
  auto s = l->Connect(nullptr);
  if (!s.ok()) return s.error();
  // A bind names just the bind DN, so it can succeed with a base DN that doesn't exist; this read
  // finds that out.
  return readBaseEntry(*s, basedn, binddn);
}

bool isExistIn(const std::string& a, const std::vector<std::string>& strs) {
  for (const auto& s : strs) {
    if (s == a) return true;
  }
  return false;
}

std::vector<std::string> filterUnwantedDNs(const std::vector<std::string>& objects,
                                           const std::vector<std::string>& unwantedDNs) {
  // Order and duplicates of the kept DNs are preserved, and the input is left untouched.
  std::vector<std::string> out;
  out.reserve(objects.size());
  for (const auto& o : objects) {
    if (!isExistIn(o, unwantedDNs)) out.push_back(o);
  }
  return out;
}

Result<std::string> GetFQDN(const std::string& basedn) {
  std::string out;
  out.reserve(basedn.size());
  for (size_t i = 0; i < basedn.size();) {
    // Drops each "dc=" and turns commas into dots: "dc=example,dc=com" becomes "example.com". Near
    // the end of the string compare sees fewer than three characters and simply doesn't match.
    if (basedn.compare(i, 3, "dc=") == 0) {
      i += 3;
      continue;
    }
    out += basedn[i] == ',' ? '.' : basedn[i];
    ++i;
  }
  // Reached with an empty base DN or one made up of nothing but "dc=".
  if (out.empty()) return Errorf("invalid basedn: %v", basedn);
  return out;
}

}  // namespace orvxia::ldap

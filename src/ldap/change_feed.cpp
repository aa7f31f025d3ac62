/*
 * Keeps a long-lived LDAP search open, counts the changes it reports and works out when they
 * should lead to a sync cycle. FeedSession::Open comes first: it checks the root DSE, builds a
 * cookie, starts the search and reads through the refresh phase. Wait then takes later messages of
 * that same search, found by the message id both share. FeedTrigger and FeedBackoff touch no
 * connection; they only compute times, from the caller's clock and from a growing step.
 * ErrFeedUnavailable separates a server that refuses the feed from a connection that merely broke.
 */
#include "ldap/change_feed.h"

#include <lber.h>
#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <memory>

namespace orvxia::ldap {

const ErrorId ErrFeedUnavailable{"the directory gives no change feed"};

namespace {

using std::chrono::milliseconds;

constexpr char kSyncInfoOid[] = "1.3.6.1.4.1.4203.1.9.1.4";
// BER tags of two syncInfoValue choices: 0xa0 means context-specific and constructed, and the low
// bits give choice 1 or 2.
constexpr ber_tag_t kRefreshDelete = 0xa1, kRefreshPresent = 0xa2;

// Frees a message at the end of each loop round, including the rounds left by return or continue.
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

Error Unavailable(const std::string& why) { return Error::Named(ErrFeedUnavailable, why); }

// Result codes with which a server refuses the sync search to this
// identity (or ends it): asking again at once would be refused again.
bool Refuses(int code) {
  // Any other code makes the callers report an ordinary error instead of ErrFeedUnavailable.
  switch (code) {
    case LDAP_UNAVAILABLE_CRITICAL_EXTENSION:
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_SIZELIMIT_EXCEEDED:
    case LDAP_TIMELIMIT_EXCEEDED:
    case LDAP_ADMINLIMIT_EXCEEDED:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attr) {
  std::vector<std::string> out;
  // Null means the entry lacks the attribute, which gives an empty list. Values are copied by
  // length, so zero bytes inside them survive.
  berval** vals = ldap_get_values_len(ld, entry, attr);
  if (!vals) return out;
  for (int i = 0; vals[i]; ++i) out.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
  ldap_value_free_len(vals);
  return out;
}

// One base-scope read; the entry's values of `attrs`.
Result<std::vector<std::vector<std::string>>> ReadBase(const Session& s, const std::string& dn,
                                                      const std::vector<const char*>& attrs) {
  // libldap takes a null-terminated array of non-const pointers, hence the casts and the closing
  // nullptr.
  std::vector<char*> names;
  for (const char* a : attrs) names.push_back(const_cast<char*>(a));
  names.push_back(nullptr);
  int msgid = 0;
  int rc = ldap_search_ext(s.handle(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", names.data(), 0, nullptr,
                           nullptr, nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS) return LdapError(s.handle(), rc);
  // Sized before any entry arrives, so callers may index the result by attribute position even
  // when the search returned nothing.
  std::vector<std::vector<std::string>> out(attrs.size());
  while (true) {
    LDAPMessage* raw = nullptr;
    auto got = s.WaitResult(msgid, LDAP_MSG_ONE, &raw);
    if (!got.ok()) return got.error();
    Message m(raw);
    if (*got == LDAP_RES_SEARCH_ENTRY) {
      // The values are kept and reading goes on, because only the search result that follows tells
      // whether the read succeeded.
      for (size_t i = 0; i < attrs.size(); ++i) out[i] = Values(s.handle(), m.get(), attrs[i]);
      continue;
    }
    if (*got != LDAP_RES_SEARCH_RESULT) continue;
    int code = LDAP_OTHER;
    // Two outcomes are checked in turn: rc says whether the message could be parsed, code is the
    // server's own verdict.
    rc = ldap_parse_result(s.handle(), m.get(), &code, nullptr, nullptr, nullptr, nullptr, 0);
    if (rc != LDAP_SUCCESS) return LdapError(s.handle(), rc);
    if (code != LDAP_SUCCESS) return LdapError(s.handle(), code);
    return out;
  }
}

bool EndsWithFold(const std::string& dn, const std::string& suffix) {
  if (suffix.empty() || suffix.size() > dn.size()) return false;
  if (::strncasecmp(dn.c_str() + dn.size() - suffix.size(), suffix.c_str(), suffix.size()) != 0) return false;
  // A match must begin at a component boundary. With suffix "dc=org", "ou=a,dc=org" passes because
  // the character before it is a comma; "o=xdc=org" fails because it is an x.
  return dn.size() == suffix.size() || dn[dn.size() - suffix.size() - 1] == ',';
}

// The syncRequestValue: refreshAndPersist with the cookie.
Result<LDAPControl*> SyncRequest(const std::string& cookie) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (!ber) return Error("out of memory");
  berval c{cookie.size(), const_cast<char*>(cookie.data())};
  berval value{0, nullptr};
  // Encodes a sequence of the mode and the cookie. An empty cookie is still written, as a string
  // of length zero.
  const bool ok = ber_printf(ber, "{eO}", static_cast<ber_int_t>(LDAP_SYNC_REFRESH_AND_PERSIST), &c) != -1 &&
                  ber_flatten2(ber, &value, 1) != -1;
  // ber_flatten2 was asked to allocate, so value has its own copy of the bytes and outlives the
  // encoder.
  ber_free(ber, 1);
  if (!ok) return Error("cannot encode the sync request control");
  LDAPControl* ctrl = nullptr;
  // The first 1 marks the control critical: a server that cannot honour it must refuse the search
  // instead of running it as a plain one. The second 1 copies value, which can then be freed
  // below. The caller owns the control and must free it.
  const int rc = ldap_control_create(kSyncRequestControl, 1, &value, 1, &ctrl);
  ber_memfree(value.bv_val);
  if (rc != LDAP_SUCCESS) return Error("cannot make the sync request control");
  return ctrl;
}

// Whether an intermediate message is the syncInfo that ends the refresh
// phase (refreshDelete or refreshPresent with refreshDone, which defaults
// to true).
bool EndsRefresh(LDAP* ld, LDAPMessage* m) {
  char* oid = nullptr;
  berval* data = nullptr;
  // The final 0 leaves the message to its owner, while oid and data belong to this function and
  // are freed at its end.
  if (ldap_parse_intermediate(ld, m, &oid, &data, nullptr, 0) != LDAP_SUCCESS) return false;
  const bool syncInfo = oid && std::string(oid) == kSyncInfoOid;
  bool done = false;
  if (syncInfo && data) {
    BerElement* ber = ber_init(data);
    if (ber) {
      ber_len_t len = 0;
      const ber_tag_t tag = ber_peek_tag(ber, &len);
      // Other choices, such as a new cookie or a set of ids, leave done false.
      if (tag == kRefreshDelete || tag == kRefreshPresent) {
        done = true;
        if (ber_skip_tag(ber, &len) != LBER_ERROR) {
          ber_tag_t inner = ber_peek_tag(ber, &len);
          // The optional cookie precedes refreshDone, so its bytes must be read past before the
          // boolean can be seen.
          if (inner == LBER_OCTETSTRING) {
            (void)ber_skip_tag(ber, &len);
            ber_len_t skip = len;
            if (skip > 0) {
              std::string sink(skip, '\0');
              (void)ber_read(ber, sink.data(), skip);
            }
            inner = ber_peek_tag(ber, &len);
          }
          if (inner == LBER_BOOLEAN) {
            ber_int_t b = 1;
            // An explicit false means another refresh stage follows, so Open keeps reading.
            if (ber_get_boolean(ber, &b) != LBER_ERROR) done = b != 0;
          }
        }
      }
      ber_free(ber, 1);
    }
  }
  ldap_memfree(oid);
  ber_bvfree(data);
  return done;
}

}  // namespace

const char kFeedOverlayAdvice[] =
    "the syncprov overlay would enable it ('moduleload syncprov' and 'overlay syncprov' in slapd.conf)";

Result<bool> OffersContentSync(const Session& s) {
  auto dse = ReadBase(s, "", {"supportedControl"});
  // A failed read is an error, so false means only that the control is not listed.
  if (!dse.ok()) return Errorf("read the root DSE failed: %v", dse.error());
  const auto& controls = (*dse)[0];
  return std::find(controls.begin(), controls.end(), kSyncRequestControl) != controls.end();
}

std::string FeedFilter(const Ldap& l) {
  const auto& a = l.Attributes;
  // The configured filters are inserted as they stand, so each must be empty or already
  // parenthesized. Class "person" with filter "(uid=*)" gives (&(objectClass=person)(uid=*)).
  return "(|(objectClass=organizationalUnit)(&(objectClass=" + a.UserObjectClass + ")" + a.UserObjectFilter +
         ")(&(objectClass=" + a.GroupObjectClass + ")" + a.GroupObjectFilter + "))";
}

std::string FeedCookie(const std::vector<std::string>& contextCsns) {
  std::string csns;
  // Values "a" and "b" give "rid=000,csn=a;b". An empty list would leave a bare "csn=", which is
  // why Open sends an empty cookie instead.
  for (const auto& c : contextCsns) csns += (csns.empty() ? "" : ";") + c;
  return "rid=000,csn=" + csns;
}

void FeedTrigger::Notify(Clock::time_point now) {
  // first_ stays at the start of the burst while last_ moves. Both are set and reset together, so
  // NextCheck tests only first_.
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<FeedTrigger::Clock::time_point> FeedTrigger::NextCheck() const {
  if (!first_) return std::nullopt;
  // With the default rules, notifications from 0 to 2500 ms give min(3500, 3000) = 3000. A single
  // one at 500 ms after a request at 0 gives 1500, which minGap raises to 2000.
  auto at = std::min(*last_ + rules_.quiet, *first_ + rules_.maxDelay);
  if (lastRequest_) at = std::max(at, *lastRequest_ + rules_.minGap);
  return at;
}

bool FeedTrigger::Due(Clock::time_point now, bool cycleRunning) {
  const auto at = NextCheck();
  // A refusal keeps the burst, so a change reported while a cycle runs still gets a cycle of its
  // own afterwards.
  if (!at || now < *at || cycleRunning) return false;
  first_.reset();
  last_.reset();
  lastRequest_ = now;
  return true;
}

std::chrono::milliseconds FeedBackoff::Next() {
  const milliseconds step = step_;
  // The steps run 1000, 2000, 4000, 8000, 16000, 32000 and then 60000 ms, since 64000 is capped.
  // The first wait is thus drawn from 750 to 1000 ms.
  step_ = std::min(step_ * 2, milliseconds(60000));
  std::uniform_int_distribution<int64_t> draw(step.count() * 3 / 4, step.count());
  return milliseconds(draw(rng_));
}

Result<FeedSession> FeedSession::Open(const Ldap& l, std::shared_ptr<AbortSignal> abort) {
  auto s = l.Connect(std::move(abort));
  if (!s.ok()) return s.error();
  FeedSession feed;
  feed.session_ = std::move(*s);
  const Session& session = feed.session_;

  // One read fetches both lists; they come back in the order asked, controls at 0 and naming
  // contexts at 1.
  auto dse = ReadBase(session, "", {"supportedControl", "namingContexts"});
  if (!dse.ok()) return Errorf("read the root DSE failed: %v", dse.error());
  const auto& controls = (*dse)[0];
  if (std::find(controls.begin(), controls.end(), kSyncRequestControl) == controls.end()) {
    return Unavailable(std::string("the directory does not offer content synchronization (control ") +
                       kSyncRequestControl +
                       " is not in the root DSE's supportedControl): " + kFeedOverlayAdvice);
  }
  // The suffix holding the base DN carries the contextCSN: the longest
  // naming context the base DN ends with.
  std::string suffix;
  for (const auto& nc : (*dse)[1]) {
    // For base "ou=a,dc=b,dc=c", the contexts "dc=c" and "dc=b,dc=c" both match and the longer is
    // kept.
    if (EndsWithFold(l.BaseDn, nc) && nc.size() >= suffix.size()) suffix = nc;
  }
  std::vector<std::string> csns;
  if (!suffix.empty()) {
    auto ctx = ReadBase(session, suffix, {"contextCSN"});
    if (!ctx.ok()) return Errorf("read the contextCSN of %v failed: %v", suffix, ctx.error());
    csns = (*ctx)[0];
  }

  // Without a contextCSN the cookie is empty and gives the server no starting point, so the
  // refresh phase may send the whole content.
  auto ctrl = SyncRequest(csns.empty() ? std::string() : FeedCookie(csns));
  if (!ctrl.ok()) return ctrl.error();
  LDAPControl* serverControls[] = {*ctrl, nullptr};
  // No attributes (the cycle reads them); no time limit, since the search
  // is meant to last.
  char noAttrs[] = LDAP_NO_ATTRS;
  char* attrs[] = {noAttrs, nullptr};
  const std::string filter = FeedFilter(l);
  int rc = ldap_search_ext(session.handle(), l.BaseDn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0,
                           serverControls, nullptr, nullptr, 0, &feed.msgid_);
  // Freed before rc is looked at, so the failure path releases it too.
  ldap_control_free(*ctrl);
  if (rc != LDAP_SUCCESS) return Errorf("start the sync search failed: %v", LdapError(session.handle(), rc));

  // Until the refresh phase ends: each wait bounded by the directory time
  // limit, as any other request.
  while (true) {
    LDAPMessage* raw = nullptr;
    auto got = session.WaitResult(feed.msgid_, LDAP_MSG_ONE, &raw);
    if (!got.ok()) return Errorf("the sync search failed: %v", got.error());
    Message m(raw);
    if (*got == LDAP_RES_SEARCH_ENTRY) {
      ++feed.refreshed_;
    } else if (*got == LDAP_RES_INTERMEDIATE) {
      // The only successful way out. The search is still running, and msgid_ lets Wait pick up its
      // later messages.
      if (EndsRefresh(session.handle(), m.get())) return feed;
    } else if (*got == LDAP_RES_SEARCH_RESULT) {
      int code = LDAP_OTHER;
      rc = ldap_parse_result(session.handle(), m.get(), &code, nullptr, nullptr, nullptr, nullptr, 0);
      // A search result means the search is over. Even LDAP_SUCCESS is reported as an error,
      // because this search is meant to stay open.
      const Error why = LdapError(session.handle(), rc != LDAP_SUCCESS ? rc : code);
      if (rc == LDAP_SUCCESS && Refuses(code)) return Unavailable("the directory refused the sync search: " + why.text());
      return Errorf("the sync search ended: %v", why);
    }
  }
}

Result<int> FeedSession::Wait(milliseconds wait) {
  int changes = 0;
  // Fixed once, so messages that carry no change cannot prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
    LDAPMessage* raw = nullptr;
    // Once something came, only what has already arrived is taken.
    auto got = session_.WaitNext(msgid_, changes > 0 ? milliseconds(0) : left, &raw);
    // A lost connection takes precedence over changes already counted in this call; the caller
    // gets the error, not the count.
    if (!got.ok()) return Errorf("the change feed's connection ended: %v", got.error());
    if (*got == 0) return changes;
    Message m(raw);
    // Deletions also arrive as entries, marked by a control, so counting entries covers them.
    if (*got == LDAP_RES_SEARCH_ENTRY || *got == LDAP_RES_SEARCH_REFERENCE) {
      ++changes;
    } else if (*got == LDAP_RES_SEARCH_RESULT) {
      int code = LDAP_OTHER;
      const int rc = ldap_parse_result(session_.handle(), m.get(), &code, nullptr, nullptr, nullptr, nullptr, 0);
      const Error why = LdapError(session_.handle(), rc != LDAP_SUCCESS ? rc : code);
      if (rc == LDAP_SUCCESS && Refuses(code)) return Unavailable("the directory ended the sync search: " + why.text());
      return Errorf("the directory ended the sync search: %v", why);
    }
    // Other syncInfo messages (a new cookie) carry no change.
  }
}

}  // namespace orvxia::ldap

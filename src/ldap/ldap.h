// The directory instance and its sessions.
//
// Every sync cycle builds the one process-wide instance from the settings
// file as saved when it starts (UseSavedSettings), and saving or removing
// the settings replaces it at once (SettingsChanged); readers take it with
// GetInstance and keep it alive
// for as long as their operation runs, so a replacement never pulls an
// instance from under an operation. Every directory operation opens its own
// session (Connect) and closes it when done: operations on the instance
// never share a connection, so a password write-back can run while a
// snapshot is being read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort_signal.h"
#include "base/error.h"
#include "ldap/config.h"
#include "ldap/entry.h"
#include "ldap/records.h"

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

namespace orvxia::ldap {

extern const std::vector<std::string> DefaultUsers;
extern const std::vector<std::string> DefaultGroups;
inline constexpr int DEFAULT_SIZE_LIMIT = 1000;  // the page size of every search
inline constexpr int orgUnitMaxDepth = 10;

// How the agent talks to the directory: plain LDAP, LDAP over TLS from the
// first byte (LDAPS) or plain LDAP upgraded with StartTLS before the bind.
enum class TlsMode { None, Ldaps, StartTls };

// "none" / "ldaps" / "starttls" (exact); null for any other text.
std::optional<TlsMode> ParseTlsMode(const std::string& text);
const char* TlsModeName(TlsMode mode);  // the settings file's value

// The limit of each wait on the directory: the TCP connect and TLS handshake
// (at most 60 s), the bind, StartTLS, each wait for search results and the
// write-back. A directory that stops answering ends the operation with an
// error after this long. Two minutes unless a test sets it.
std::chrono::milliseconds DirectoryTimeLimit();
void SetDirectoryTimeLimit(std::chrono::milliseconds limit);

// Every change of the settings (saved or removed) counts one more: a
// long-lived session (the change feed) opened under another count uses
// settings that no longer apply.
uint64_t SettingsGeneration();

// The named error of a wait that reached the limit.
extern const ErrorId ErrDirectoryTimeout;
// The named error of an operation ended by its abort signal.
extern const ErrorId ErrDirectoryAborted;

// One open, bound directory connection. Closed by Disconnect or on
// destruction. Belongs to the operation that opened it. Every wait for a
// reply ends at the directory time limit or when the abort signal the
// session was opened with is raised.
class Session {
 public:
  Session();
  // A positive `limit` below the directory time limit bounds each wait
  // instead.
  Session(LDAP* ld, std::shared_ptr<AbortSignal> abort,
          std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
  ~Session();
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  LDAP* handle() const { return ld_; }
  void Disconnect();

  // Ends every later wait at `end` at the latest (with the timeout error),
  // so that an operation of many replies has one bound as a whole.
  // No deadline (nullopt) leaves each wait to its limit alone.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> end) { deadline_ = end; }

  // Waits for the reply (LDAP_MSG_ONE: the next message) to `msgid` on the
  // socket. On success *res holds the message (the caller frees it) and the
  // result is its type. On a limit or an abort the request is abandoned.
  Result<int> WaitResult(int msgid, int all, LDAPMessage** res) const;

  // For a request that stays open (a persistent search): waits at most
  // `wait` for its next message. 0 when none came in that time; the
  // request stays open then. An abort abandons it (the aborted error); a
  // connection that ended is the library's error.
  Result<int> WaitNext(int msgid, std::chrono::milliseconds wait, LDAPMessage** res) const;

 private:
  struct Waker;
  // Waits for the next message to `msgid` until `deadline`: its type, or 0
  // when none came by then (the request stays open).
  Result<int> waitUntil(int msgid, int all, std::chrono::steady_clock::time_point deadline,
                        LDAPMessage** res) const;

  LDAP* ld_ = nullptr;
  std::unique_ptr<Waker> waker_;
  std::chrono::milliseconds limit_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

struct SearchRequest {
  std::string base;
  std::string filter;
  std::vector<std::string> attributes;
  int timeLimitSeconds = 10;
  // The attributes each entry keeps once decoded (exact names); empty keeps
  // all. The server still sends what `attributes` asks for.
  std::vector<std::string> keep;
};

struct IdPassword {
  std::string ID;
  std::string Password;
};

struct Ldap {
  DirAttributes Attributes;
  std::string BaseDn;
  std::string BindDn;
  std::string Host;
  std::vector<IdPassword> IdPwds;
  std::string Mode;
  std::string Password;
  int64_t Port = 0;
  TlsMode Tls = TlsMode::None;
  std::string CaFile;  // empty: the system trust store
  std::string Preview;
  std::string Type;
  std::vector<std::string> defaultUsers;
  std::vector<std::string> defaultGroups;

  // Dials Host:Port (LDAPv3), sets up TLS as Tls says (the server's
  // certificate must chain to CaFile or the trust store and match Host;
  // StartTLS refused is an error, never a plain continuation) and binds
  // with BindDn and Password. Errors: "get connection failed: %v" (TLS
  // failures read "directory TLS: ..."), "failed to bind ldap: %v" (an
  // empty password is refused before anything is sent). The session's waits
  // end when `abort` is raised; the first form uses the service's signal.
  // A positive `limit` below the directory time limit bounds the connection
  // as a whole (the second connection that explains a refused certificate
  // included) and every later wait of this session (the diagnosis runs each
  // check within a few seconds; a sync waits the directory time limit).
  Result<Session> Connect() const;
  Result<Session> Connect(std::shared_ptr<AbortSignal> abort,
                          std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) const;

  SearchRequest getUserReq(const std::string& baseDn) const;
  SearchRequest getGroupReq(const std::string& baseDn) const;
  SearchRequest getOrgUnitReq(const std::string& baseDn) const;

  // Runs a paged subtree search (page size 1000) and hands each entry, in
  // the order received, to `visit`. Error: "failed to query ldap: %v".
  // Continuation references (parts of the tree held elsewhere) are never
  // followed; `references`, when given, gets their URLs (an empty text for
  // one that cannot be read).
  Error getResponse(const Session& s, const SearchRequest& req, const std::function<void(Entry&&)>& visit,
                    std::vector<std::string>* references = nullptr) const;
  Result<std::vector<Entry>> getResponse(const Session& s, const SearchRequest& req) const;

  // The snapshot: one Data per recorded OU, ancestors first. `onUser`, when
  // given, sees each user as it is placed in its OU, on this thread and
  // while the read goes on (its memberOf list may still lose built-in
  // names); the user stays where it is until the read ends.
  // `referrals`, when given, gets the URLs of the continuation references
  // the searches met, each once: the snapshot then lacks what lies behind
  // them.
  using UserSeen = std::function<void(const User&)>;
  Result<std::vector<Data>> getDataFromLdap(const UserSeen& onUser = nullptr,
                                            std::vector<std::string>* referrals = nullptr) const;
  Result<std::vector<Data>> generateData(const std::string& base, const Session& s, const UserSeen& onUser = nullptr,
                                         std::vector<std::string>* referrals = nullptr) const;
  void generateDataRelation(std::vector<Data>* pds, const std::string& dn, int root) const;
  Error generateDataMember(std::vector<Data>* pd, const Session& s, const UserSeen& onUser = nullptr,
                           std::vector<std::string>* referrals = nullptr) const;

  // True when the groups' membership holds a loop (logged at info level).
  bool DetectGroupLoop(const Datas& requestDatas) const;
  // Its second half, given FindGroupLoops over the same groups (which
  // may run beside other work): logs the loops, true when there is one.
  bool ReportGroupLoops(const Datas& requestDatas, const std::vector<std::vector<std::string>>& loops) const;

  // Writes a password changed on the cloud side into the user's entry, in
  // one modify: userPassword = "{CRYPT}" + hash, sambaNTPassword = hex(nt).
  Error SetUserPassword(const std::string& uuid, std::string_view userNTPassword,
                        const std::string& userHashPasssword) const;
};

// The one place a libldap result code becomes an error:
// `LDAP Result Code <n> "<text>": <server diagnostic>`.
Error LdapError(LDAP* ld, int rc);

// `err` with every occurrence of the given values (in any letter case)
// replaced by "(masked)": a server's diagnostic text may quote the values it
// refused, and the password hashes written back must not reach the log.
Error WithoutValues(const Error& err, std::initializer_list<std::string_view> values);

// The membership loops among `groups` (each the DNs of one loop), taken
// from the member lists alone, so that a directory without memberOf gives
// the same answer. Logs nothing.
std::vector<std::vector<std::string>> FindGroupLoops(const std::vector<const Group*>& groups);
// The same over a cycle's groups.
std::vector<std::vector<std::string>> FindGroupLoops(const Datas& requestDatas);

// A directory instance built from the settings as the sync builds its own
// (default attribute map and built-in names). Error: "parse port(%v) to
// int failed: %v".
Result<Ldap> NewLdap(const Config& cfg);
Error SetInstance(Config cfg);
// The current instance, or null (logged as "get nil instance") before any.
std::shared_ptr<const Ldap> GetInstance();
// The settings file as saved now, as an instance, which also becomes the
// current one (none when the file is missing or unusable) unless the
// settings were saved or removed while it was read. Errors: "load config
// failed: %v", "set ldap instance failed: %v".
Result<std::shared_ptr<const Ldap>> UseSavedSettings();
// The settings file was just saved (`saved`, built from what was written)
// or removed (null): the current instance follows at once.
void SettingsChanged(std::shared_ptr<const Ldap> saved);

// Test bind with the given settings; the base DN is carried, not checked.
// `tls` is a settings value ("none", "ldaps", "starttls"; empty means
// "none"); `cafile` empty means the trust store.
Error TryConnect(const std::string& host, const std::string& basedn, const std::string& binddn,
                 const std::string& password, const std::string& port, const std::string& tls = "",
                 const std::string& cafile = "");

// A base DN that does not name an entry the bind identity can read.
extern const ErrorId ErrBaseDnUnusable;

// TryConnect, then a read of the base DN's own entry over that session: a
// base DN that does not exist (or that the bind identity cannot see) is an
// error with the identity ErrBaseDnUnusable whose text names it, so the
// settings are not saved with a base under which every cycle would find
// nothing.
Error TryConnectAndReadBase(const std::string& host, const std::string& basedn, const std::string& binddn,
                            const std::string& password, const std::string& port, const std::string& tls = "",
                            const std::string& cafile = "");

// Strict decimal port text -> number. The bare parse error on failure.
Result<int64_t> ParsePort(const std::string& port);

bool isExistIn(const std::string& a, const std::vector<std::string>& strs);
std::vector<std::string> filterUnwantedDNs(const std::vector<std::string>& objects,
                                           const std::vector<std::string>& unwantedDNs);
// "dc=a,dc=b" -> "a.b"; error "invalid basedn: %v" when nothing is left.
Result<std::string> GetFQDN(const std::string& basedn);

}  // namespace orvxia::ldap

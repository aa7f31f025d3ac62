// Directory sessions: the connection, TLS with certificate verification, the
// bind, and the bounded, abortable wait for every reply.
//
// libldap's own result timer is not used for waiting: it can stall on
// replies it already holds in its buffer. Instead every wait polls the
// socket (after asking libldap whether it holds unread data) together with
// an event that the abort signal raises.
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/heartbeat.h"
#include "ldap/ldap.h"
#include "ldap/log.h"
#include "utils/service_abort.h"

namespace orvxia::ldap {

const ErrorId ErrDirectoryTimeout{"directory did not answer in time"};
const ErrorId ErrDirectoryAborted{"directory operation aborted"};

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kDefaultTimeLimit{120'000};
constexpr milliseconds kMaxConnectTime{60'000};
// The second connection that explains a refused certificate.
constexpr milliseconds kMaxDiagnosisTime{10'000};

std::atomic<int64_t>& TimeLimitMs() {
  static std::atomic<int64_t> ms{kDefaultTimeLimit.count()};
  return ms;
}

std::string HostPort(const std::string& host, int64_t port) {
  // IPv6 literals need brackets inside a URL.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The limit of one wait: the directory time limit, or a shorter one the
// session was opened with.
milliseconds WaitLimit(milliseconds own) {
  const milliseconds all = DirectoryTimeLimit();
  return own.count() > 0 ? std::min(own, all) : all;
}

Error TimeoutError(milliseconds limit) {
  return Error::Named(ErrDirectoryTimeout,
                      "LDAP Result Code 85 \"Timed out\": no answer from the directory within " +
                          FormatDuration(limit));
}

Error AbortedError() { return Error::Named(ErrDirectoryAborted); }

int SocketOf(LDAP* ld) {
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS) return -1;
  return fd;
}

// A directory whose round trip is shorter than this (the same host or
// network) reads at hundreds of MB/s even through the smallest fixed buffer.
constexpr uint32_t kNearDirectoryRttMicros = 2000;

// Small requests answered at once go out without delay; keep-alive notices
// a peer that silently went away between requests.
void TuneSocket(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const int idle = 60, interval = 10, count = 5;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // A fixed receive buffer for a directory close by: with the kernel's own
  // sizing, a search whose entries come faster than they are parsed now and
  // then stalls for about 200 ms (the sender waits out its timer before it
  // sees the window open again), several times per directory read. The
  // kernel caps the value at its rmem_max; 208 KiB (the usual cap) and 4 MiB
  // both avoid the stall. A fixed buffer also caps a read at buffer / round
  // trip, so a directory farther away keeps the kernel's sizing.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_rtt < kNearDirectoryRttMicros) {
    const int receiveBuffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
}

// The trust anchors for the directory's certificate. libldap here may be
// built on GnuTLS, which knows nothing of OpenSSL's default verify paths, so
// they are resolved the way OpenSSL resolves them: SSL_CERT_FILE (else
// OpenSSL's default CA file) and SSL_CERT_DIR (else its default folder).
// The default folder holds the same certificates as the default file on
// Debian; it is only read when there is no file, because GnuTLS loads a
// folder whole on each connection rather than looking certificates up.
struct TrustPaths {
  std::string file;
  std::string dir;
};

TrustPaths ResolveTrust(const std::string& cafile) {
  TrustPaths t;
  if (!cafile.empty()) {
    t.file = cafile;
    return t;
  }
  const char* envFile = ::getenv(X509_get_default_cert_file_env());
  const char* envDir = ::getenv(X509_get_default_cert_dir_env());
  if (envFile && *envFile) t.file = envFile;
  if (envDir && *envDir) t.dir = envDir;
  if (t.file.empty() && t.dir.empty()) {
    const std::string defFile = X509_get_default_cert_file();
    if (::access(defFile.c_str(), R_OK) == 0) {
      t.file = defFile;
    } else {
      t.dir = X509_get_default_cert_dir();
    }
  }
  return t;
}

// libldap's TLS handshake reads a blocking socket without a time limit.
// For as long as this object lives, a watcher thread shuts the socket down
// when the limit passes or the abort signal is raised, which ends the
// handshake with an error.
class HandshakeWatch {
 public:
  HandshakeWatch(int fd, milliseconds limit, std::shared_ptr<AbortSignal> abort)
      : fd_(fd), abort_(std::move(abort)), sub_(abort_, [this] { Wake(); }) {
    try {
      thread_ = std::thread([this, limit] { Watch(limit); });
    } catch (const std::system_error& e) {
      log.Warnf("directory TLS: cannot start the handshake watch: %v", std::string(e.what()));
    }
  }
  ~HandshakeWatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

  // Why the socket was shut down; success when it was not.
  Error Fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  void Wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }
  void Watch(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    const bool ended = cv_.wait_until(lock, Clock::now() + limit, [this] { return done_ || (abort_ && abort_->IsRaised()); });
    if (done_) return;
    fired_ = ended ? AbortedError() : TimeoutError(limit);
    ::shutdown(fd_, SHUT_RDWR);
  }

  const int fd_;
  std::shared_ptr<AbortSignal> abort_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  Error fired_;        // guarded by mu_
  AbortSubscription sub_;
  std::thread thread_;  // last: started once everything above exists
};

bool EqualFold(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The agent's own TLS rules, set on each handle before its TLS context is
// made. libldap reads ldap.conf, LDAPCONF, the ldaprc files and the LDAPTLS_*
// variables once, at its first use in the process, and every new handle
// starts from those settings: some stay with the handle (the name and
// certificate demands, a key pin); the others (CA paths, cipher suite,
// protocol floor) the libldap of Debian 12 drops from new handles, which
// nothing promises. So every option of the handle's TLS context is set here,
// whatever the host's files say:
// - the certificate must chain to the trust anchors below (`requireCert`;
//   only the diagnosis of a refusal fetches a certificate unchecked, to
//   judge it itself);
// - its names must match the host: the subject alternative names when it has
//   any, its common name only when it has none. That is OpenSSL's rule (the
//   diagnosis and the agent's other TLS clients check names that way);
//   libldap's default would also take a matching common name beside
//   alternative names for other hosts;
// - TLS 1.2 or later, the TLS library's default cipher suites and curves;
// - the trust anchors and nothing else: no CRL, client certificate or key pin
//   taken from files meant for the host's own LDAP tools.
Error ApplyTlsRules(LDAP* ld, int requireCert, const TrustPaths& trust) {
  const int requireName = LDAP_OPT_X_TLS_TRY;
  const int minVersion = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  const int noMaxVersion = 0;
  const struct {
    int option;
    const int* value;
  } numbers[] = {{LDAP_OPT_X_TLS_REQUIRE_CERT, &requireCert},
                 {LDAP_OPT_X_TLS_REQUIRE_SAN, &requireName},
                 {LDAP_OPT_X_TLS_PROTOCOL_MIN, &minVersion},
                 {LDAP_OPT_X_TLS_PROTOCOL_MAX, &noMaxVersion}};
  const struct {
    int option;
    const char* value;  // null: unset
  } texts[] = {{LDAP_OPT_X_TLS_CACERTFILE, trust.file.empty() ? nullptr : trust.file.c_str()},
               {LDAP_OPT_X_TLS_CACERTDIR, trust.dir.empty() ? nullptr : trust.dir.c_str()},
               {LDAP_OPT_X_TLS_CIPHER_SUITE, nullptr},
               {LDAP_OPT_X_TLS_ECNAME, nullptr},
               {LDAP_OPT_X_TLS_CRLFILE, nullptr},
               {LDAP_OPT_X_TLS_CERTFILE, nullptr},
               {LDAP_OPT_X_TLS_KEYFILE, nullptr},
               {LDAP_OPT_X_TLS_PEERKEY_HASH, nullptr}};
  auto set = [ld](int option, const void* value) {
    if (ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS) return Error();
    return Errorf("directory TLS: cannot set the TLS option 0x%x", static_cast<int64_t>(option));
  };
  for (const auto& n : numbers) {
    if (Error err = set(n.option, n.value)) return err;
  }
  for (const auto& t : texts) {
    if (Error err = set(t.option, t.value)) return err;
  }
  // Only a libldap built on OpenSSL checks CRLs this way; none is asked for.
  const int noCrl = LDAP_OPT_X_TLS_CRL_NONE;
  ldap_set_option(ld, LDAP_OPT_X_TLS_CRLCHECK, &noCrl);
  const int client = 0;
  const int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
  if (rc != LDAP_OPT_SUCCESS) {
    return Errorf("directory TLS: cannot load the trust anchors (%v): %v",
                  trust.file.empty() ? trust.dir : trust.file, LdapError(ld, rc));
  }
  return {};
}

Error SetupTls(LDAP* ld, const std::string& cafile) {
  if (!cafile.empty() && ::access(cafile.c_str(), R_OK) != 0) {
    return Errorf("directory TLS: cannot read the CA file %q: %v", cafile, std::string(std::strerror(errno)));
  }
  return ApplyTlsRules(ld, LDAP_OPT_X_TLS_DEMAND, ResolveTrust(cafile));
}

// libldap sets up its process-wide defaults (and reads the host's client
// files) on its first use, and that first use is not safe from two threads
// at once: the sync cycle and the change feed may open their first
// connections together. So the first use happens here, once.
int InitializeLdap(LDAP** ld, const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] {
    int version = 0;
    (void)ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
  });
  return ldap_initialize(ld, url.c_str());
}

// Why the directory's certificate was refused, in OpenSSL's words. The TLS
// library under libldap may only say "unknown error", so a second handshake
// that sends nothing but the handshake (and, for StartTLS, the StartTLS
// request) fetches the server's certificate, and OpenSSL checks it against
// the same trust anchors and the host. The connection is closed at once;
// no credential ever goes over it. Empty when no reason was found. The
// connection follows the refused one's TLS rules except that it takes any
// certificate; it ends by `end` or when `abort` is raised, as the refused
// connection would have.
std::string ExplainRefusedCertificate(const std::string& url, const std::string& host, bool startTls,
                                      const std::string& cafile, const std::shared_ptr<AbortSignal>& abort,
                                      Clock::time_point end) {
  auto left = [end] { return std::chrono::duration_cast<milliseconds>(end - Clock::now()); };
  if (left().count() <= 0 || (abort && abort->IsRaised())) return {};
  LDAP* ld = nullptr;
  if (InitializeLdap(&ld, url) != LDAP_SUCCESS || !ld) return {};
  Session session(ld, abort, left());
  session.SetDeadline(end);
  std::string reason;
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  const milliseconds limit = left();
  const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  if (ApplyTlsRules(ld, LDAP_OPT_X_TLS_NEVER, ResolveTrust(cafile))) return {};
  int rc = ldap_connect(ld);
  if (rc == LDAP_SUCCESS && startTls) {
    int msgid = 0;
    rc = ldap_extended_operation(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &msgid);
    LDAPMessage* res = nullptr;
    int code = LDAP_OTHER;
    if (rc == LDAP_SUCCESS) {
      auto got = session.WaitResult(msgid, LDAP_MSG_ALL, &res);
      rc = got.ok() ? ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1) : LDAP_TIMEOUT;
      if (rc == LDAP_SUCCESS) rc = code;
    }
  }
  if (rc == LDAP_SUCCESS && left().count() > 0) {
    HandshakeWatch watch(SocketOf(ld), left(), abort);
    rc = ldap_install_tls(ld);
    if (watch.Fired()) rc = LDAP_TIMEOUT;
  }
  berval der{0, nullptr};
  if (rc == LDAP_SUCCESS && ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) == LDAP_OPT_SUCCESS && der.bv_val) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.bv_val);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.bv_len));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool loaded = false;
    if (store && ctx && cert) {
      loaded = cafile.empty() ? X509_STORE_set_default_paths(store) == 1
                              : X509_STORE_load_file(store, cafile.c_str()) == 1;
    }
    if (loaded && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1) {
      if (X509_verify_cert(ctx) != 1) {
        reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
      } else {
        const bool isIp = X509_check_ip_asc(cert, host.c_str(), 0) >= 0 || host.find(':') != std::string::npos;
        const bool matches = isIp ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                                  : X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
        if (!matches) {
          reason = "certificate does not match the host " + host;
        } else if (EqualFold(host, "localhost")) {
          // libldap checks the name "localhost" as this machine's own name.
          char self[256] = {};
          ::gethostname(self, sizeof self - 1);
          reason = std::string("the directory library checks the name localhost as this machine's name (") + self +
                   "), which the certificate does not hold; give the address 127.0.0.1 or a name the "
                   "certificate holds";
        }
      }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    ber_memfree(der.bv_val);
  }
  ERR_clear_error();
  return reason;
}

// The error of a failed TLS set-up: a refused certificate reads
// "directory TLS: certificate verify failed: <why>"; anything else is a
// failed handshake.
Error TlsFailure(LDAP* ld, int rc, const std::string& url, const std::string& host, bool startTls,
                 const std::string& cafile, const std::shared_ptr<AbortSignal>& abort, Clock::time_point end) {
  const Error cause = LdapError(ld, rc);
  const std::string why = ExplainRefusedCertificate(url, host, startTls, cafile, abort, end);
  if (!why.empty()) return Error("directory TLS: certificate verify failed: " + why, cause);
  return Error("directory TLS: handshake failed: " + cause.text(), cause);
}

}  // namespace

std::optional<TlsMode> ParseTlsMode(const std::string& text) {
  if (text == "none") return TlsMode::None;
  if (text == "ldaps") return TlsMode::Ldaps;
  if (text == "starttls") return TlsMode::StartTls;
  return std::nullopt;
}

const char* TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::Ldaps:
      return "ldaps";
    case TlsMode::StartTls:
      return "starttls";
    case TlsMode::None:
      break;
  }
  return "none";
}

std::chrono::milliseconds DirectoryTimeLimit() { return milliseconds(TimeLimitMs().load()); }

void SetDirectoryTimeLimit(std::chrono::milliseconds limit) {
  TimeLimitMs().store(std::max<int64_t>(1, limit.count()));
}

// An event the abort signal raises, polled beside the socket.
struct Session::Waker {
  explicit Waker(std::shared_ptr<AbortSignal> signal)
      : abort(std::move(signal)),
        fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        sub(abort, [fd = fd] {
          if (fd >= 0) {
            const uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
          }
        }) {}
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  bool Raised() const { return abort && abort->IsRaised(); }

  std::shared_ptr<AbortSignal> abort;
  int fd;
  AbortSubscription sub;  // after fd: unsubscribed before fd closes
};

Session::Session() = default;

Session::Session(LDAP* ld, std::shared_ptr<AbortSignal> abort, milliseconds limit)
    : ld_(ld), waker_(std::make_unique<Waker>(std::move(abort))), limit_(limit) {}

Session::~Session() { Disconnect(); }

Session::Session(Session&& o) noexcept
    : ld_(o.ld_), waker_(std::move(o.waker_)), limit_(o.limit_), deadline_(o.deadline_) {
  o.ld_ = nullptr;
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    Disconnect();
    ld_ = o.ld_;
    waker_ = std::move(o.waker_);
    limit_ = o.limit_;
    deadline_ = o.deadline_;
    o.ld_ = nullptr;
  }
  return *this;
}

void Session::Disconnect() {
  if (ld_) {
    ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }
}

Result<int> Session::WaitResult(int msgid, int all, LDAPMessage** res) const {
  const milliseconds limit = WaitLimit(limit_);
  auto deadline = Clock::now() + limit;
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  BeatThisThread();  // each wait on the directory is bounded: the watchdog sees progress between them
  auto rc = waitUntil(msgid, all, deadline, res);
  if (rc.ok() && *rc == 0) {
    ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
    return TimeoutError(limit);
  }
  return rc;
}

Result<int> Session::WaitNext(int msgid, milliseconds wait, LDAPMessage** res) const {
  return waitUntil(msgid, LDAP_MSG_ONE, Clock::now() + wait, res);
}

Result<int> Session::waitUntil(int msgid, int all, Clock::time_point deadline, LDAPMessage** res) const {
  *res = nullptr;
  if (!ld_) return Error("no directory connection");
  Sockbuf* sb = nullptr;
  ldap_get_option(ld_, LDAP_OPT_SOCKBUF, &sb);
  int buffered = 0;  // rounds in a row that libldap held unread data
  while (true) {
    timeval now{0, 0};  // take what has arrived; never block in libldap
    const int rc = ldap_result(ld_, msgid, all, &now, res);
    if (rc > 0) {
      BeatThisThread();
      return rc;
    }
    if (rc < 0) {
      if (*res) ldap_msgfree(*res);
      *res = nullptr;
      int err = LDAP_OTHER;
      ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &err);
      return LdapError(ld_, err);
    }
    if (waker_ && waker_->Raised()) {
      ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
      return AbortedError();
    }
    // Data libldap (or the TLS layer) already read from the socket does not
    // wake a poll: hand it to ldap_result first.
    if (sb && ber_sockbuf_ctrl(sb, LBER_SB_OPT_DATA_READY, nullptr) > 0 && ++buffered < 64) continue;
    buffered = 0;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd fds[2] = {{SocketOf(ld_), POLLIN, 0}, {waker_ ? waker_->fd : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) return Errorf("wait for the directory failed: %v", std::string(std::strerror(errno)));
    // A closed connection wakes the poll with POLLHUP; ldap_result then
    // reports it on the next round.
  }
}

Result<Session> Ldap::Connect() const { return Connect(utils::ServiceAbortCtx()); }

Result<Session> Ldap::Connect(std::shared_ptr<AbortSignal> abort, milliseconds limit) const {
  if (abort && abort->IsRaised()) return Errorf("get connection failed: %w", AbortedError());
  // A caller's own limit bounds the connection as a whole, the diagnosis of
  // a refused certificate included.
  const bool bounded = limit.count() > 0;
  const Clock::time_point end = bounded ? Clock::now() + WaitLimit(limit) : Clock::time_point::max();
  auto left = [&] {
    return bounded ? std::chrono::duration_cast<milliseconds>(end - Clock::now()) : WaitLimit(limit);
  };
  LDAP* ld = nullptr;
  // LDAPS is set up by hand below (TCP first, then the handshake), so the
  // URL is always ldap://: a refused TCP connect and a refused certificate
  // stay apart.
  const std::string url = "ldap://" + HostPort(Host, Port);
  int rc = InitializeLdap(&ld, url);
  if (rc != LDAP_SUCCESS) {
    return Errorf("get connection failed: %w", Error("LDAP Result Code " + std::to_string(rc) + " \"" +
                                                     ldap_err2string(rc) + "\": " + url));
  }
  Session session(ld, abort, limit);
  if (bounded) session.SetDeadline(end);
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // Bounds the TCP connect and each TLS handshake.
  const milliseconds connectLimit = std::min(WaitLimit(limit), kMaxConnectTime);
  const timeval connectTimeout{static_cast<time_t>(connectLimit.count() / 1000),
                               static_cast<suseconds_t>(connectLimit.count() % 1000 * 1000)};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout);
  const int deref = LDAP_DEREF_NEVER;
  ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
  if (Tls != TlsMode::None) {
    if (Error err = SetupTls(ld, CaFile)) return Errorf("get connection failed: %w", err);
  }
  rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) return Errorf("get connection failed: %w", LdapError(ld, rc));
  if (int fd = SocketOf(ld); fd >= 0) TuneSocket(fd);

  if (Tls == TlsMode::StartTls) {
    int msgid = 0;
    rc = ldap_extended_operation(ld, LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return Errorf("get connection failed: %w", LdapError(ld, rc));
    LDAPMessage* res = nullptr;
    auto got = session.WaitResult(msgid, LDAP_MSG_ALL, &res);
    if (!got.ok()) return Errorf("get connection failed: %w", got.error());
    int code = LDAP_OTHER;
    rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1);
    if (rc != LDAP_SUCCESS || code != LDAP_SUCCESS) {
      return Errorf("get connection failed: %w",
                    Wrap(LdapError(ld, rc != LDAP_SUCCESS ? rc : code), "directory TLS: StartTLS refused by the server"));
    }
  }
  if (Tls != TlsMode::None) {
    Error stalled;
    {
      HandshakeWatch watch(SocketOf(ld), std::max(milliseconds(1), std::min(connectLimit, left())), abort);
      rc = ldap_install_tls(ld);
      stalled = watch.Fired();
    }
    if (rc != LDAP_SUCCESS && stalled) {
      return Errorf("get connection failed: %w", Wrap(stalled, "directory TLS: handshake failed"));
    }
    if (rc != LDAP_SUCCESS) {
      const auto explained = std::min(Clock::now() + std::min(connectLimit, kMaxDiagnosisTime), end);
      return Errorf("get connection failed: %w",
                    TlsFailure(ld, rc, url, Host, Tls == TlsMode::StartTls, CaFile, abort, explained));
    }
  }

  if (Password.empty()) {
    // Never fall back to an unauthenticated bind.
    return Errorf("failed to bind ldap: %v",
                  Error("LDAP Result Code 206 \"Empty password not allowed by the client\": "
                        "ldap: empty password not allowed by the client"));
  }
  berval cred{Password.size(), const_cast<char*>(Password.data())};
  int msgid = 0;
  rc = ldap_sasl_bind(ld, BindDn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return Errorf("failed to bind ldap: %v", LdapError(ld, rc));
  LDAPMessage* res = nullptr;
  auto got = session.WaitResult(msgid, LDAP_MSG_ALL, &res);
  if (!got.ok()) return Errorf("failed to bind ldap: %w", got.error());
  int code = LDAP_OTHER;
  rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, 1);
  if (rc != LDAP_SUCCESS || code != LDAP_SUCCESS) {
    return Errorf("failed to bind ldap: %v", LdapError(ld, rc != LDAP_SUCCESS ? rc : code));
  }
  session.SetDeadline(std::nullopt);  // later operations set their own
  return session;
}

}  // namespace orvxia::ldap

/*
 * Opens a WebSocket over TLS, through an HTTP proxy if the environment names one, and offers it as
 * blocking calls. Dial takes the URL apart, builds the I/O context, TLS context and stream, and
 * runs the DialSteps coroutine to its end on the calling thread. On success all three move into a
 * WsConnection, whose own thread runs the context from then on. Its read, write and close calls
 * post their work to that thread and wait on a future, so callers on different threads do not
 * touch the stream directly.
 */
#include "websocket/ws_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/guard.h"

namespace orvxia::websocket {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Stream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Endpoint {
  std::string host;  // without brackets
  std::string port;
};

// "host", "host:port", "[v6]", "[v6]:port".
Endpoint SplitHostPort(const std::string& hostport, const std::string& defaultPort) {
  // "[::1]:8443" has its closing bracket at index 4, which gives the host "::1" and the port
  // "8443"; "[::1]" alone keeps the default port.
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    Endpoint e{hostport.substr(1, close - 1), defaultPort};
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') e.port = hostport.substr(close + 2);
    return e;
  }
  const size_t colon = hostport.rfind(':');
  // More than one colon without brackets means a bare IPv6 address: "::1" is all host and gets the
  // default port.
  if (colon == std::string::npos || hostport.find(':') != colon) return {hostport, defaultPort};
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// A variable that is set but empty counts as unset, and the upper-case name wins over the
// lower-case one.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

Error NetError(const char* step, const boost::system::error_code& ec) {
  return Error(std::string(step) + ": " + ec.message());
}

// The live connection: its stream runs on its own I/O thread.
class WsConnection final : public ConnectionInterface {
 public:
  WsConnection(std::unique_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> ctx, std::unique_ptr<Stream> ws,
               std::chrono::milliseconds writeTimeout)
      : ioc_(std::move(ioc)),
        ctx_(std::move(ctx)),
        ws_(std::move(ws)),
        work_(net::make_work_guard(*ioc_)),
        writeTimeout_(writeTimeout) {
    // Started in the body, when all members are ready for use. The work guard keeps run() from
    // returning while no read or write is pending.
    thread_ = std::thread([this] {
      if (Guarded([this] { ioc_->run(); })) {
        // A handler that threw: the connection is unusable; closing it
        // fails the waiting calls instead of leaving them blocked.
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws_).socket().close(ec);
      }
    });
  }
  ~WsConnection() override {
    (void)Close();
    // The guard is released and the context stopped before the join; otherwise run() would keep
    // waiting for work and the join would never return.
    work_.reset();
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Shuts the socket down directly, with no WebSocket or TLS goodbye, so a pending read ends with
  // an error and its caller wakes up. Socket errors are dropped, so closing a second time also
  // succeeds.
  Error Close() override {
    std::promise<void> done;
    auto f = done.get_future();
    net::post(*ioc_, [this, &done] {
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(*ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      done.set_value();
    });
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Error("close timed out");
    return {};
  }

  // Blocks without a limit of its own: it ends with a message, a closed socket, or the idle
  // timeout that Dial sets on the stream. Beast allows one read at a time, so two calls must not
  // overlap.
  Result<ReadResult> ReadMessage() override {
    auto state = std::make_shared<ReadState>();
    auto f = state->done.get_future();
    net::post(*ioc_, [this, state] {
      // The handler shares ownership of the state, because the buffer has to exist until the read
      // completes.
      ws_->async_read(state->buffer, [this, state](boost::system::error_code ec, size_t) {
        if (ec) {
          state->done.set_value(Error(ec == beast::websocket::error::closed ? "websocket: close 1000 (normal)"
                                                                            : ec.message()));
          return;
        }
        ReadResult r;
        r.type = ws_->got_text() ? TextMessage : BinaryMessage;
        r.data = beast::buffers_to_string(state->buffer.data());
        state->done.set_value(std::move(r));
      });
    });
    return f.get();
  }

  Error WriteMessage(int type, std::string_view data) override {
    auto state = std::make_shared<WriteState>();
    // Copied because this call can time out and return while the write is still pending; the
    // caller's view may be gone by then.
    state->data.assign(data);
    auto f = state->done.get_future();
    net::post(*ioc_, [this, state, type] {
      // The text or binary flag belongs to the stream, not to the write, so it is set right before
      // the write it is for. Writes must not overlap, as Beast allows one at a time.
      ws_->text(type == TextMessage);
      ws_->async_write(net::buffer(state->data), [state](boost::system::error_code ec, size_t) {
        state->done.set_value(ec ? Error(ec.message()) : Error());
      });
    });
    if (f.wait_for(writeTimeout_) == std::future_status::ready) return f.get();
    // The peer stopped reading (or the path is gone): a write that cannot
    // go out ends the connection, so the loop can make a new one.
    (void)Close();
    (void)f.wait_for(std::chrono::seconds(5));
    // Reported even if the write finished during the second wait, since the socket has been told
    // to close by then.
    return Error("websocket write timed out");
  }

 private:
  struct ReadState {
    beast::flat_buffer buffer;
    std::promise<Result<ReadResult>> done;
  };
  struct WriteState {
    std::string data;
    std::promise<Error> done;
  };

  // The order of these members matters: they are destroyed in reverse, so the stream goes before
  // the TLS and I/O contexts it refers to.
  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<ssl::context> ctx_;
  std::unique_ptr<Stream> ws_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  const std::chrono::milliseconds writeTimeout_;
  std::thread thread_;
};

// Keep-alive probes notice a peer that vanished without a word; the
// descriptor is not handed to child processes.
void TuneSocket(tcp::socket& sock) {
  // Errors are ignored here and below: a socket that cannot be tuned is still used.
  boost::system::error_code ec;
  sock.set_option(net::socket_base::keep_alive(true), ec);
  const int fd = sock.native_handle();
  // In seconds: probing starts after 60 s of silence and repeats every 10 s, so a vanished peer is
  // noticed after about 60 + 6 * 10 = 120 s.
  const int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// What Dial hands to the coroutine. The pointers borrow objects that Dial owns, and DialSteps
// holds the state by reference, so it must live until the context's run() has returned.
struct DialState {
  std::string proxy;
  Endpoint server;
  // The proxy if there is one, otherwise the same as `server`. The tunnel request and the
  // certificate checks use `server` in both cases.
  Endpoint dialTo;
  std::string hostport;
  std::string target;
  const DialOptions* options = nullptr;
  Stream* ws = nullptr;
  beast::websocket::response_type res;
  DialResult* out = nullptr;
};

// The dial, step by step. Every step runs on the tcp_stream whose expiry
// bounds the whole dial.
net::awaitable<void> DialSteps(DialState& st) {
  auto ex = co_await net::this_coro::executor;
  // redirect_error puts each step's failure in here instead of throwing, so it has to be checked
  // after every co_await. Returning with `out->error` unset means success.
  boost::system::error_code ec;
  auto& tcpStream = beast::get_lowest_layer(*st.ws);
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(st.dialTo.host, st.dialTo.port,
                                                 net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    st.out->error = NetError("dial tcp", ec);
    co_return;
  }
  co_await tcpStream.async_connect(results, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    st.out->error = NetError("dial tcp", ec);
    co_return;
  }
  TuneSocket(tcpStream.socket());
  // SplitHostPort removed the brackets of an IPv6 host, so they are put back: "::1" and "443"
  // become "[::1]:443".
  if (!st.proxy.empty()) {
    // An HTTP CONNECT tunnel to the server through the proxy.
    const std::string connectTarget =
        (st.server.host.find(':') != std::string::npos ? "[" + st.server.host + "]" : st.server.host) + ":" +
        st.server.port;
    http::request<http::empty_body> req{http::verb::connect, connectTarget, 11};
    req.set(http::field::host, connectTarget);
    const size_t scheme = st.proxy.find("://");
    const std::string rest = scheme == std::string::npos ? st.proxy : st.proxy.substr(scheme + 3);
    const size_t at = rest.find('@');
    // An '@' counts as the end of the credentials only before the first slash.
    // "user:pw@proxy:3128" sends "user:pw", encoded as it stands.
    if (at != std::string::npos && at < rest.find('/')) {
      req.set(http::field::proxy_authorization, "Basic " + base64::Encode(rest.substr(0, at)));
    }
    co_await http::async_write(tcpStream, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      st.out->error = NetError("proxy connect", ec);
      co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(tcpStream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      st.out->error = NetError("proxy connect", ec);
      co_return;
    }
    // Only 200 opens the tunnel; with any other status the TLS handshake is not attempted.
    if (parser.get().result_int() != 200) {
      st.out->error =
          Error("proxy connect: proxy refused the tunnel with status " + std::to_string(parser.get().result_int()));
      co_return;
    }
  }

  // Certificate checks: the host name, or the IP address, must match; SNI
  // only for a host name.
  SSL* sslHandle = st.ws->next_layer().native_handle();
  // The parameters belong to the SSL handle and must not be freed here. They have to be set before
  // the handshake, which is when the certificate is checked.
  X509_VERIFY_PARAM* param = SSL_get0_param(sslHandle);
  if (IsIpAddress(st.server.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, st.server.host.c_str());
  } else {
    // A certificate for "*.example.com" can still match, one for "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, st.server.host.c_str(), 0);
    SSL_set_tlsext_host_name(sslHandle, st.server.host.c_str());
  }
  co_await st.ws->next_layer().async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    // Tells a rejected certificate from other handshake failures: with X509_V_OK the cause lies
    // elsewhere and `ec` describes it.
    const long verify = SSL_get_verify_result(sslHandle);
    st.out->error = verify != X509_V_OK ? Error(std::string("tls: failed to verify certificate: ") +
                                                X509_verify_cert_error_string(verify))
                                        : NetError("tls handshake", ec);
    co_return;
  }

  const DialOptions* options = st.options;
  // Called while the upgrade request is being built, so `options` must live until the handshake is
  // done. set() replaces a field of the same name, so of two equal names the later one is sent.
  st.ws->set_option(beast::websocket::stream_base::decorator([options](beast::websocket::request_type& req) {
    for (const auto& [k, v] : options->headers) req.set(k, v);
  }));
  co_await st.ws->async_handshake(st.res, st.hostport, st.target, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    st.out->httpStatus = st.res.result_int();
    // upgrade_declined means the server answered over HTTP but did not switch to WebSocket, so its
    // status is the useful part of the error.
    st.out->error = ec == beast::websocket::error::upgrade_declined
                        ? Error("websocket: bad handshake (status " + std::to_string(st.res.result_int()) + ")")
                        : NetError("websocket handshake", ec);
  }
}

}  // namespace

// Returns the proxy's URL, or an empty string for a direct connection. HTTPS_PROXY comes before
// ALL_PROXY, and a match in NO_PROXY overrides both.
std::string ProxyForHost(const std::string& host) {
  std::string proxy = Env("HTTPS_PROXY", "https_proxy");
  if (proxy.empty()) proxy = Env("ALL_PROXY", "all_proxy");
  if (proxy.empty()) return "";
  const std::string noProxy = Env("NO_PROXY", "no_proxy");
  size_t pos = 0;
  // Each pass moves `pos` beyond the next comma or the end. For "a,b" it goes 0, 2, 4 and stops;
  // an empty list makes one pass and skips its empty entry.
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = noProxy.substr(pos, comma - pos);
    pos = comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return "";
    // The port of an entry is ignored, and so is a leading dot: ".example.com:8443" is compared as
    // "example.com".
    entry = SplitHostPort(entry, "").host;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return "";
    // A suffix counts only at a dot. For the entry "example.com", the host "api.example.com" has a
    // dot at 15 - 11 - 1 = 3 and matches; "myexample.com" has a 'y' at 13 - 11 - 1 = 1 and does
    // not.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return "";
    }
  }
  return proxy;
}

DialResult Dial(const std::string& url, const DialOptions& options) {
  DialResult out;
  const std::string prefix = "wss://";
  if (url.rfind(prefix, 0) != 0) {
    out.error = Error("malformed ws or wss URL");
    return out;
  }
  const size_t slash = url.find('/', prefix.size());
  const std::string hostport = url.substr(prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  const Endpoint server = SplitHostPort(hostport, "443");
  if (server.host.empty()) {
    out.error = Error("malformed ws or wss URL");
    return out;
  }

  auto ioc = std::make_unique<net::io_context>();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(ssl::verify_peer);
  auto ws = std::make_unique<Stream>(*ioc, *ctx);
  auto& tcpStream = beast::get_lowest_layer(*ws);
  // One deadline, counted from here and not renewed, so time spent on an early step is missing
  // from the later ones.
  tcpStream.expires_after(options.handshakeTimeout);

  DialState st;
  st.proxy = ProxyForHost(server.host);
  st.server = server;
  st.dialTo = server;
  if (!st.proxy.empty()) {
    std::string p = st.proxy;
    if (const size_t sc = p.find("://"); sc != std::string::npos) p = p.substr(sc + 3);
    if (const size_t at = p.find('@'); at != std::string::npos) p = p.substr(at + 1);
    if (const size_t sl = p.find('/'); sl != std::string::npos) p.resize(sl);
    st.dialTo = SplitHostPort(p, "80");
  }
  st.hostport = hostport;
  st.target = target;
  st.options = &options;
  st.ws = ws.get();
  st.out = &out;
  // DialSteps reports expected failures through `out`; this handler turns an exception that
  // escapes it into an error too.
  net::co_spawn(*ioc, DialSteps(st), [&out](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.error = Error(ex.what());
    }
  });
  ioc->run();
  // run() returned because the coroutine was finished and no work was left, which stops the
  // context. Without restart() the connection's thread would return from run() at once.
  ioc->restart();
  if (out.error) return out;
  // From here on only the connection's own life ends it.
  tcpStream.expires_never();
  // No handshake limit, as the handshake is over. The final `true` turns on keep-alive pings, so a
  // quiet but living peer is kept and a silent one makes the pending read fail.
  ws->set_option(beast::websocket::stream_base::timeout{
      beast::websocket::stream_base::none(),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.idleTimeout), true});
  ws->read_message_max(kMaxMessageSize);  // a larger message ends the connection
  // Each message in one frame: cut into frames of the write buffer's size
  // (4 KB), a first sync's batches made forty times as many frames for the
  // cloud to take apart, with nothing gained.
  ws->auto_fragment(false);
  // The contexts and the stream stay at their heap addresses when the pointers move, so the
  // stream's references to them remain valid.
  out.conn = std::make_shared<WsConnection>(std::move(ioc), std::move(ctx), std::move(ws), options.writeTimeout);
  return out;
}

}  // namespace orvxia::websocket

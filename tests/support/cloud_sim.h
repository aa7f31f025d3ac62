// The cloud simulator (tests/fixtures/cloud/cloud_sim.py) for integration
// and end-to-end tests: starts it in a temporary folder, drives it through
// its control API and stops it when the object goes away. The agent reaches
// it at domain() and trusts it through SSL_CERT_FILE=caFile().
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvxia::testing {

struct CloudSimOptions {
  std::string seedPath;  // the slapd fixture's seed.json, for the password checks
  bool verify = true;    // check SRP verifiers and NT envelopes of received users
};

class CloudSim {
 public:
  explicit CloudSim(CloudSimOptions options = {});
  ~CloudSim();
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string domain() const;  // "127.0.0.1:PORT", the agent's "domain" setting
  std::string caFile() const;
  int port() const;
  int controlPort() const;
  int pid() const;  // the simulator process
  const std::string& dir() const { return dir_; }
  std::string Log() const;  // the simulator's own log, for failure messages
  // A connect key (version 1) for `tenant` on this simulator's domain.
  std::string ConnectKey(const std::string& tenant = "tenant-1") const;

  // Runs a control action (POST /control/<action>) and returns its answer;
  // an HTTP failure gives {"ok": false, "error": ...} and is kept in lastError().
  nlohmann::json Control(const std::string& action, const nlohmann::json& body = nlohmann::json::object());
  const std::string& lastError() const { return lastError_; }

  // Devices and handshakes.
  bool SetWsPublicKey(const std::string& key, const std::string& uuid = "");  // no uuid: any device
  bool SetRegisterStatus(int status);
  bool RejectHandshakes(bool enabled, int status = 403, int count = -1);  // count -1: until disabled
  bool SetTenantKeys(const std::string& privatePkcs8Base64);

  // Messages to the connected agent; each fails (false / ok false) without an open connection.
  nlohmann::json Activate(bool reuseTenantKeys = false);  // {"tenant": {aes_key, private_pkcs8, public_pkix}, ...}
  bool Reset();
  bool Notify(const std::string& action);
  bool SendError(int code, const std::string& message = "");
  bool AckAll();
  bool AckNone();  // an updateAck with an empty list
  bool AckUuids(const std::vector<std::string>& uuids);
  bool Ack(const nlohmann::json& items);  // [{uuid, entryCSN?, deleted?}]
  bool SetAutoAck(bool enabled, const std::vector<std::string>& except = {});
  // One userNTPassword message; the answer's "expected" lists per entry the
  // crypt text, NT hex and SRP salt the directory and store should then hold.
  nlohmann::json PushPassword(const std::string& uuid, const std::string& cleartext, const std::string& salt = "");
  nlohmann::json PushPasswords(const nlohmann::json& entries);  // [{uuid, cleartext, salt?, name?, corrupt?}]
  bool SendUpgrade(const nlohmann::json& order);
  bool Send(const std::string& channel, const nlohmann::json& data);
  // type "text", "binary" (text taken as bytes), "ping" or "pong".
  bool SendRaw(const std::string& type, const std::string& text, int fragments = 1);
  bool CloseConnection(int code = 1000, bool abrupt = false);
  // The current connection stops (true) or resumes reading.
  bool Stall(bool enabled = true);

  // What was recorded (see the fixture's README for the layout).
  nlohmann::json state(bool withFrameData = true) const;
  nlohmann::json summary() const;
  nlohmann::json Frames(const std::string& channel, size_t from = 0) const;  // data of every frame on a channel
  // Every record received and every acknowledged item sent, in order:
  // {"deliveries": [[uuid, entryCSN, operation, connection, frame, event]...],
  //  "acks": [[uuid, entryCSN, deleted, connection, sent index, event]...]};
  // `event` orders deliveries and acknowledgements among each other.
  nlohmann::json History() const;
  nlohmann::json Violations() const;     // empty array: everything received was well-formed
  nlohmann::json CheckFailures() const;  // empty array: no verifier or NT envelope was wrong
  nlohmann::json Verdict(const std::string& uuid) const;  // null when the user was never checked

  // Bounded waits; each returns whether the condition held in time.
  // `predicate` sees summary() (or state() with useState) after every change.
  bool WaitFor(const std::function<bool(const nlohmann::json&)>& predicate, std::chrono::milliseconds timeout,
               bool useState = false) const;
  bool WaitForChannel(const std::string& channel, size_t count, std::chrono::milliseconds timeout) const;
  // A frame on `channel` whose data satisfies `match`, at index >= from.
  bool WaitForMessage(const std::string& channel, const std::function<bool(const nlohmann::json&)>& match,
                      std::chrono::milliseconds timeout, size_t from = 0) const;
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout) const;  // accepted handshakes
  bool WaitForConnected(std::chrono::milliseconds timeout) const;  // an open current connection
  bool WaitForRejections(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForRegistrations(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForChecks(std::chrono::milliseconds timeout) const;  // no password check pending

 private:
  nlohmann::json Get(const std::string& path) const;
  nlohmann::json Post(const std::string& path, const nlohmann::json& body, long* status) const;
  bool Ok(const std::string& action, const nlohmann::json& body = nlohmann::json::object());

  bool ok_ = false;
  std::string error_;
  std::string lastError_;
  std::string dir_;
  nlohmann::json info_;
};

// The CONNECT proxy (tests/fixtures/cloud/connect_proxy.py): every request
// target is logged; CONNECT is tunnelled.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int port() const;
  std::string url() const;                  // "http://127.0.0.1:PORT"
  std::vector<std::string> Requests() const;  // "CONNECT host:port", one per request, in order

 private:
  bool ok_ = false;
  std::string error_;
  std::string dir_;
  nlohmann::json info_;
};

std::string CloudSimScript();

}  // namespace orvxia::testing

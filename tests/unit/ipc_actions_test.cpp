// The control socket's actions, answered through a real socket: envelopes,
// refusals, the action table of each device status, the connect key, and
// the IPC thread's rebuilds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "ipc/actions.h"
#include "ipc/ipc.h"
#include "ipc/register.h"
#include "unit/ipc_test_support.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "utils/service_abort.h"
#include "sync/change_feed.h"
#include "sync/status.h"
#include "sqlite/sqlite.h"

namespace orvxia::ipc {
namespace {

using namespace std::chrono_literals;
using orvxia::testing::ReadAll;
using orvxia::testing::WriteAll;
using testing::LogMark;
using testing::RawClient;
using testing::RunningServer;
using testing::TestLogPath;

// Path of a file in the data folder. The tests arrange and inspect the agent's state through the
// same files the actions use.
std::string Data(const std::string& name) { return utils::GetDataFolder(name); }
// Builds the whole failure envelope, so answers are compared byte for byte, member order included.
// The reason goes in unescaped and must hold nothing that JSON would escape. In these tests code 2
// goes with a refused request and code 1 with "internal service error".
std::string Refused(int code, const std::string& reason) {
  return R"({"success":false,"data":{"code":)" + std::to_string(code) + R"(,"reason":")" + reason + R"("}})";
}
const std::string kEmptySuccess = R"({"success":true,"data":{}})";

using orvxia::testing::ClosedPort;

// A server with the actions of `status` on a socket of its own.
class IpcActionsTest : public ::testing::Test {
 protected:
  // Brings the state shared by the process, files and flags alike, back to that of a fresh agent
  // before a server starts. The root check comes first because the lines after it delete files: a
  // failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body.
  void SetUp() override {
    ASSERT_EQ(utils::HostRoot(), orvxia::testing::SandboxRoot());  // never the host's own data folder
    TestLogPath();
    address_ = utils::GetDataFolder("actions.sock");
    ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));
    // Only these four files are cleared for every test. A test that touches another one, such as
    // delete_guard or change_feed, has to remove it itself.
    for (const char* f : {"config", "last_connect_time", "tenant", "domain"}) ASSERT_FALSE(utils::RemoveAll(Data(f)));
    utils::GlobalWatcher().Unset({utils::WebsocketConnected, utils::DisconnectedMock});
    Serve(utils::kStatusInit);
  }
  // The server goes first, so that no request is still being handled while the status and the
  // flags are put back.
  void TearDown() override {
    server_.reset();
    ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));
    utils::GlobalWatcher().Unset({utils::WebsocketConnected, utils::DisconnectedMock});
  }
  // Replaces the server. The old one is destroyed before the new one is built, as both use the
  // same socket path. The status passed here only picks the action table; it does not store a
  // device status, so a test that wants both to agree calls SetDeviceStatus as well.
  void Serve(const std::string& status) {
    server_.reset();
    server_ = std::make_unique<RunningServer>(address_, getIpcRouteMap(status));
  }
  // Opens a connection of its own for each request and drops it on return, so no call depends on
  // what an earlier connection did.
  std::optional<std::string> Call(const std::string& request) {
    RawClient client(address_);
    return client.Call(request);
  }

  std::string address_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(IpcActionsTest, ConnectionStatusIsExact) {
  // The cases run in order on one server and add to each other: the second starts from what the
  // first left and creates the files and the flag that were absent.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string request;
    std::string answer;
  } cases[] = {
      {"fresh agent", [] {}, R"({"action":"get_connection_status"})",
       R"({"success":true,"data":{"has_config":false,"device_status":"init","ready":false,"last_connect_time":""}})"},
      {"everything present, data and other members ignored",
       [] {
         WriteAll(Data("config"), "{}");
         WriteAll(Data("last_connect_time"), "1700000000");
         // The server still has the table made for "init". The answer nevertheless says
         // "approved", which shows that the status is read when the request is handled and not
         // when the server is built.
         ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusApproved));
         utils::GlobalWatcher().Set({utils::WebsocketConnected});
       },
       R"({"data":[1],"action":"get_connection_status","other":true})",
       R"({"success":true,"data":{"has_config":true,"device_status":"approved","ready":true,"last_connect_time":"1700000000"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    LogMark mark;
    EXPECT_EQ(Call(c.request), c.answer);
    const bool noTime = ReadAll(Data("last_connect_time")).empty();
    // Compares two booleans, so the check works both ways: the warning must be there when the time
    // file is missing, and must be absent when the file holds a time.
    EXPECT_EQ(mark.Has("warning", "get last connect time failed: read last connect time failed: open " +
                                      Data("last_connect_time") + ": No such file or directory"),
              noTime);
  }
}

TEST_F(IpcActionsTest, CheckWebsocketConnectedReadsTheFlag) {
  // The order matters: false relies on SetUp having cleared the flag, and once the second round
  // sets it, it stays set until TearDown.
  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    if (ready) utils::GlobalWatcher().Set({utils::WebsocketConnected});
    EXPECT_EQ(Call(R"({"action":"check_websocket_connected","data":"ignored"})"),
              std::string(R"({"success":true,"data":{"ready":)") + (ready ? "true" : "false") + "}}");
  }
}

TEST_F(IpcActionsTest, UnreadableOrUnknownRequestsAreRefused) {
  // Two refusals are told apart. "invalid request" means that no action could be read from the
  // text; "unknown action" means that it was a readable object whose action is not in the table.
  // Names are matched exactly, so a capital letter or a trailing space makes them unknown, and a
  // missing action counts as an empty name.
  const std::string invalid = Refused(2, "invalid request");
  const std::string unknown = Refused(2, "unknown action");
  struct Case {
    // The byte counts in the logged text are the length of the whole request: {"action":5} has 12
    // bytes, and 65 opening plus 65 closing brackets make 130. With a limit of 64 levels, 65 is
    // the first depth that is refused. An empty logged text means that only the common beginning
    // of the message is checked.
    std::string request, answer, logged;
  } cases[] = {
      {"not json", invalid, ""},
      {"", invalid, ""},
      {"[1,2]", invalid, "Fail to parse request (request is not a JSON object, 5 bytes)"},
      {R"({"action":5})", invalid,
       R"(Fail to parse request (json: cannot unmarshal number into field "action" of type string, 12 bytes))"},
      {std::string(65, '[') + std::string(65, ']'), invalid,
       "Fail to parse request (JSON nested deeper than 64 levels, 130 bytes)"},
      {R"({"action":"Register"})", unknown, "Request of unknown action (Register)"},
      {R"({"action":"get_connection_status "})", unknown, "Request of unknown action (get_connection_status )"},
      {R"({"data":{}})", unknown, "Request of unknown action ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    LogMark mark;
    EXPECT_EQ(Call(c.request), c.answer);
    if (!c.logged.empty()) {
      EXPECT_TRUE(mark.Has("error", c.logged)) << mark.Text();
    }
    // Covers the cases without an exact text as well: every invalid request must leave a parse
    // error in the log, while the detail after the bracket may vary.
    if (c.answer == invalid) {
      EXPECT_NE(mark.Text().find("msg=\"Fail to parse request ("), std::string::npos);
    }
  }
}

TEST(IpcMaskSecrets, ValuesOfSecretMembersAreMasked) {
  // MaskSecrets works on text and not on parsed JSON, so it must cope with input that breaks off.
  // A string value is replaced inside its quotes, and a value cut short still gets a closing
  // quote. A number, array or object is replaced whole, up to its matching bracket, by (masked)
  // without quotes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"j({"password":"abc","host":"h"})j", R"j({"password":"(masked)","host":"h"})j"},
      {R"j({"Password" : "a\"b,c", "x":1})j", R"j({"Password" : "(masked)", "x":1})j"},
      {R"j({"bindPassword":"x"})j", R"j({"bindPassword":"(masked)"})j"},
      {R"j({"data":{"connectKey":"AQFhAWI=)j", R"j({"data":{"connectKey":"(masked)")j"},
      {R"j({"connectkey":"AQ","password":"p"})j", R"j({"connectkey":"(masked)","password":"(masked)"})j"},
      {R"j({"password":12345,"a":"b"})j", R"j({"password":(masked),"a":"b"})j"},
      {R"j({"password":["s1","s2"],"a":1})j", R"j({"password":(masked),"a":1})j"},
      {R"j({"password":{"k":"s1","j":["s2"]}})j", R"j({"password":(masked)})j"},
      {R"j({"pass\u0077ord":"x"})j", R"j({"pass\u0077ord":"(masked)"})j"},
      {R"j({"host":"password","port":"1"})j", R"j({"host":"password","port":"1"})j"},
      {R"j({"password":)j", R"j({"password":)j"},
      {"not json at all", "not json at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskSecrets(c.in), c.out);
  }
}

// A request that cannot be read is logged by its action name (when it names
// one), its length and where it broke: never its bytes, whatever the quoting.
TEST_F(IpcActionsTest, SecretsOfUnreadableRequestsStayOutOfTheLog) {
  struct Case {
    // Offsets count from 0. In the register request two braces close data and the outer object,
    // and the third one, at offset 86 of 87 bytes, is the surplus. In the request with "Action"
    // the unquoted name starts at offset 24, right after 24 good bytes. The value given there
    // names no action, and the expected line does not repeat it.
    std::string request, cause;  // logged: "Fail to parse request (<cause><length> bytes)"
  } cases[] = {
      {R"({"action":"set_ldap_info","data":{"host":"h","password":"S3cret-pw-1","port":"389")",
       "unexpected end of JSON input, action set_ldap_info, "},
      {R"({"action":"register","data":{"connectKey":"AQFhAWI=Zm9vYmFy","serverDisplayName":"x"}}})",
       "invalid JSON at byte 86, action register, "},
      {R"({"action":"set_ldap_info","data":{"password":"S3cret-pw-2)",
       "unexpected end of JSON input, action set_ldap_info, "},
      {"{'action':'set_ldap_info','data':{'password':'S3cret-pw-3'}}",
       "invalid JSON at byte 1, action set_ldap_info, "},
      {R"({data:{password:"S3cret-pw-4"}})", "invalid JSON at byte 1, "},
      {R"({"Action":"S3cret-pw-5",data:{}})", "invalid JSON at byte 24, "},
      {"{'password':'S3cret-pw-6','action':'register'}", "invalid JSON at byte 1, action register, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    LogMark mark;
    EXPECT_EQ(Call(c.request), Refused(2, "invalid request"));
    const std::string log = mark.Text();
    EXPECT_TRUE(mark.Has("error", "Fail to parse request (" + c.cause + std::to_string(c.request.size()) + " bytes)"))
        << log;
    // Looks for fragments and not for whole values, so that a secret logged only in part is found
    // too. The two halves of the connect key are searched separately for the same reason.
    for (const char* secret : {"S3cret", "AQFhAWI", "Zm9vYmFy"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

// Member names match without regard to case, as the local tools of other
// languages send them; the action's value stays case-sensitive.
TEST_F(IpcActionsTest, MemberNamesMatchWithoutRegardToCase) {
  // The flag is unset here, so ready is false; a null data does no harm to an action that takes no
  // data.
  EXPECT_EQ(Call(R"({"Action":"check_websocket_connected","DATA":null})"), R"({"success":true,"data":{"ready":false}})");
  EXPECT_EQ(Call(R"({"ACTION":"Check_websocket_connected"})"), Refused(2, "unknown action"));
  // Password is the first field left out. Getting as far as that complaint proves that Host,
  // BASEDN and binddn were all matched despite their spelling.
  EXPECT_EQ(Call(R"({"action":"set_ldap_info","Data":{"Host":"h","BASEDN":"b","binddn":"d","Port":"389"}})"),
            Refused(2, "Password is invalid"));
  EXPECT_EQ(Call(R"({"action":"set_connected","data":{"Connected":"yes"}})"), Refused(2, "request error"));
}

TEST_F(IpcActionsTest, SetLdapInfoReportsTheFirstEmptyField) {
  // Pins the order of the checks: host, basedn, binddn, password, port, then tls. With every field
  // empty only the host is reported. The test is for emptiness alone, so a host of one space
  // passes and basedn is named next. A tls member that is present must hold an accepted value, and
  // an empty text is not one.
  struct Case {
    std::string data, reason, warning;
  } cases[] = {
      {R"({})", "Host is invalid", "ldap server's ip is empty"},
      {R"({"host":"","basedn":"","binddn":"","password":"","port":""})", "Host is invalid", "ldap server's ip is empty"},
      {R"({"host":" "})", "Basedn is invalid", "ldap server's Basedn is empty"},
      {R"({"host":"h","basedn":"b"})", "Binddn is invalid", "ldap server's binddn is empty"},
      {R"({"host":"h","basedn":"b","binddn":"d","port":"389"})", "Password is invalid",
       "ldap server's password is empty"},
      {R"({"host":"h","basedn":"b","binddn":"d","password":"p"})", "Port is invalid", "ldap server's Port is empty"},
      {R"({"host":"h","basedn":"b","binddn":"d","password":"p","port":"636","tls":"LDAPS"})", "tls is invalid",
       "ldap server's tls(LDAPS) is invalid"},
      {R"({"host":"h","basedn":"b","binddn":"d","password":"p","port":"636","tls":"","cafile":"/x"})",
       "tls is invalid", "ldap server's tls() is invalid"},
      {R"({"host":"h","basedn":"b","binddn":"d","password":"p","port":"636","tls":"ssl"})", "tls is invalid",
       "ldap server's tls(ssl) is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    LogMark mark;
    EXPECT_EQ(Call(R"({"action":"set_ldap_info","data":)" + c.data + "}"), Refused(2, c.reason));
    EXPECT_TRUE(mark.Has("warning", c.warning)) << mark.Text();
    // No case here may create the settings file, since each is refused before anything is stored.
    EXPECT_FALSE(utils::IsFileExist(Data("config")));
  }
}

TEST_F(IpcActionsTest, SetLdapInfoRefusalsLeaveTheSettingsFile) {
  // Content that is not even JSON: the refusals below must leave these exact bytes, whether they
  // come from parsing or from the failed connection.
  WriteAll(Data("config"), "earlier settings");
  const std::string port = ClosedPort();
  struct Case {
    // An empty logged text marks the last case. Its data is complete and well typed, and its
    // missing tls is accepted, so it gets as far as connecting to the LDAP server and fails there.
    // The settings on disk therefore change only after more than a syntax check.
    std::string request, logged;
  } cases[] = {
      {R"({"action":"set_ldap_info"})", "Failed to parse request: request has no data"},
      {R"({"action":"set_ldap_info","data":"text"})",
       "Failed to parse request: json: cannot unmarshal string into request"},
      {R"({"action":"set_ldap_info","data":{"host":"h","basedn":"b","binddn":"d","password":"p","port":389}})",
       R"(Failed to parse request: json: cannot unmarshal number into field "port" of type string)"},
      {R"({"action":"set_ldap_info","data":{"host":"h","basedn":"b","binddn":"d","password":"p","port":"1","tls":true}})",
       R"(Failed to parse request: json: cannot unmarshal boolean into field "tls" of type string)"},
      {R"({"action":"set_ldap_info","data":{"host":"127.0.0.1","basedn":"dc=x","binddn":"cn=a","password":"Pw-123456","port":")" +
           port + R"("}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    LogMark mark;
    EXPECT_EQ(Call(c.request), Refused(2, "request error"));
    if (!c.logged.empty()) {
      EXPECT_TRUE(mark.Has("error", c.logged)) << mark.Text();
    } else {
      // Only the beginning is compared, because the rest of the message is the reason for the
      // failed connection. This one is a warning, while the parse failures above are errors.
      EXPECT_NE(mark.Text().find("level=warning msg=\"connect to ldap server failed: "), std::string::npos)
          << mark.Text();
    }
    // The password was read correctly in the last case, so this guards the connection error as
    // well as the parse errors against quoting it.
    EXPECT_EQ(mark.Text().find("Pw-123456"), std::string::npos);
    EXPECT_EQ(ReadAll(Data("config")), "earlier settings");
  }
}

TEST_F(IpcActionsTest, ResetLdapInfoRemovesTheSettingsFile) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string answer;
    // Whether the file must be gone afterwards. A missing file counts as success, so resetting
    // twice gives the same answer as resetting once.
    bool gone;
  } cases[] = {
      {"present", [] { WriteAll(Data("config"), "{}"); }, kEmptySuccess, true},
      {"absent", [] {}, kEmptySuccess, true},
      {"cannot be removed",
       [] {
         // A directory that holds a file takes the place of the settings file. The action cannot
         // remove it, whereas the RemoveAll used by the tests can, and this gives a removal
         // failure without playing with permissions.
         std::filesystem::create_directories(Data("config"));
         WriteAll(Data("config/keep"), "x");
       },
       Refused(1, "internal service error"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without the file; the "absent" case arranges nothing and depends on this.
    ASSERT_FALSE(utils::RemoveAll(Data("config")));
    c.arrange();
    LogMark mark;
    EXPECT_EQ(Call(R"({"action":"reset_ldap_info","data":{"ignored":true}})"), c.answer);
    EXPECT_EQ(utils::IsFileExist(Data("config")), !c.gone);
    // The warning must appear exactly when the removal failed, so a reset of an absent file is
    // expected to leave no such warning.
    EXPECT_EQ(mark.Text().find("level=warning msg=\"remove config failed: ") != std::string::npos, !c.gone);
  }
  // The last case leaves the directory in place on purpose, so it is cleared here.
  ASSERT_FALSE(utils::RemoveAll(Data("config")));
}

TEST_F(IpcActionsTest, RegisterIsRefusedOutsideInitBeforeItsDataIsRead) {
  // The server keeps the table of "init", where register is offered, so the refusal comes from the
  // handler's own look at the stored status. The comparison is exact: a trailing line break or
  // capital letters do not count as "init".
  for (const std::string status : {"staged", "approved", "removed", "init\n", "INIT"}) {
    SCOPED_TRACE(status);
    ASSERT_FALSE(utils::SetDeviceStatus(status));
    LogMark mark;
    EXPECT_EQ(Call(R"({"action":"register","data":"not a record"})"), Refused(2, "request error"));
    EXPECT_TRUE(mark.Has("error", "Device status not in init status")) << mark.Text();
    // The data is a text and would fail to parse. That no parse error is logged shows that the
    // status is checked first.
    EXPECT_EQ(mark.Text().find("Failed to parse request"), std::string::npos);
    EXPECT_FALSE(utils::IsFileExist(Data("tenant")));
  }
}

// Encodes the raw bytes of a connect key: a version byte, which must be 1, a length L1 and the
// tenant, then a length L2 and the domain. Both lengths are single bytes.
std::string Key(const std::string& raw) { return base64::Encode(raw); }

TEST_F(IpcActionsTest, RegisterRefusesBadInputBeforeTheCloudIsAsked) {
  const std::string notBase64 = "AQ=";
  struct Case {
    // The third case has both an empty display name and a bad key, and the answer names the
    // display name, so that is checked first. The last key has version 2; the answer does not say
    // so, and the version appears only in a line that ParseConnectKey logs itself.
    std::string data, answer, level, logged;
  } cases[] = {
      {"null", Refused(2, "request error"), "error", "Failed to parse request: json: cannot unmarshal null into request"},
      {R"({"serverDisplayName":1})", Refused(2, "request error"), "error",
       R"(Failed to parse request: json: cannot unmarshal number into field "serverDisplayName" of type string)"},
      {R"({"serverDisplayName":"","connectKey":"!!"})", Refused(2, "Server display name is invalid"), "warning",
       "server display name is empty"},
      {R"({"serverDisplayName":"srv","connectKey":")" + notBase64 + R"("})", Refused(2, "Connect key is invalid"),
       "error", "Failed to parse connect key: invalid connect key: " + base64::Decode(notBase64).error().text()},
      {R"({"serverDisplayName":"srv","connectKey":")" + Key(std::string("\x02\x01t\x01" "d", 5)) + R"("})",
       Refused(2, "Connect key is invalid"), "error", "Failed to parse connect key: invalid connect key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    LogMark mark;
    EXPECT_EQ(Call(R"({"action":"register","data":)" + c.data + "}"), c.answer);
    EXPECT_TRUE(mark.Has(c.level, c.logged)) << mark.Text();
    // A refused registration must leave the device ready for another try: the status is still
    // "init" and no signature file has been made.
    EXPECT_EQ(utils::GetDeviceStatus(), "init");
    EXPECT_FALSE(utils::IsFileExist(Data("device_signature")));
  }
}

TEST_F(IpcActionsTest, ConnectKeyParsing) {
  // Not valid base64. The expected error below takes its detail from base64::Decode, so the test
  // does not fix the decoder's wording.
  const std::string notBase64 = "AQFh=";
  struct Case {
    // Literals are split after an escape such as \x01 when the next letter is a hex digit, because
    // "\x01d" would be read as one escape. An explicit length is needed wherever the key holds a
    // zero byte, which would otherwise end the string early.
    std::string name, key;
    std::string error;   // "" when accepted
    // For a key that does not decode, the parser returns the reason and logs nothing itself; for a
    // key that decodes but has a wrong content, it logs the detail too. The five bytes of the line
    // break case encode to 8 characters, so the added break sits at offset 8.
    std::string logged;  // error line, "" for none
    // In the accepted key with extra bytes, L1 is 3 for "ten" and L2 is \x0b, that is 11, for
    // "example.com"; what follows is ignored. A length may be 0 and then gives an empty tenant or
    // domain. In the refused key "L1 past the end", L1 asks for 5 bytes where only 2 are left.
    std::string tenant = "", domain = "";
  } cases[] = {
      {"wrong version", Key(std::string("\x02\x01t\x01" "d", 5)), "invalid connect key", "invalid connect key version, 2"},
      {"version 0", Key(std::string("\x00\x01t\x01" "d", 5)), "invalid connect key", "invalid connect key version, 0"},
      {"one byte", Key("\x01"), "invalid connect key", "connect key is empty"},
      {"no bytes", "", "invalid connect key", "connect key is empty"},
      {"not base64", notBase64, "invalid connect key: " + base64::Decode(notBase64).error().text(), ""},
      {"line break (it would go into an HTTP header)", Key(std::string("\x01\x01t\x01" "d", 5)) + "\n",
       "invalid connect key: illegal base64 data at input byte 8", ""},
      {"L1 past the end", Key("\x01\x05" "ab"), "invalid connect key: invalid token format",
       "connect key parse failed invalid token format"},
      {"no L2 byte", Key("\x01\x01t"), "invalid connect key: invalid token format",
       "connect key parse failed invalid token format"},
      {"L2 past the end", Key("\x01\x01t\x05" "ab"), "invalid connect key: invalid token format",
       "connect key parse failed invalid token format"},
      {"extra bytes ignored", Key("\x01\x03" "ten\x0b" "example.com" "EXTRA"), "", "", "ten", "example.com"},
      {"L1 = 0", Key(std::string("\x01\x00\x03" "a.b", 6)), "", "", "", "a.b"},
      {"L2 = 0", Key(std::string("\x01\x02" "te\x00", 5)), "", "", "te", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted keys write both files and refused keys must write neither, so leftovers of the
    // previous case would spoil the checks.
    ASSERT_FALSE(utils::RemoveAll(Data("tenant")));
    ASSERT_FALSE(utils::RemoveAll(Data("domain")));
    LogMark mark;
    auto got = ParseConnectKey(c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->tenant, c.tenant);
      EXPECT_EQ(got->domain, c.domain);
      // Parsing has a side effect: a key that is accepted stores its tenant and domain, and an
      // empty value is stored as an empty file or none, which ReadAll does not tell apart here.
      EXPECT_EQ(ReadAll(Data("tenant")), c.tenant);
      EXPECT_EQ(ReadAll(Data("domain")), c.domain);
      EXPECT_EQ(orvxia::testing::FileMode(Data("domain")), 0600u);
      EXPECT_EQ(mark.Text().find("level=error"), std::string::npos) << mark.Text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_FALSE(utils::IsFileExist(Data("tenant")));
      EXPECT_FALSE(utils::IsFileExist(Data("domain")));
      if (c.logged.empty()) {
        EXPECT_EQ(mark.Text(), "");
      } else {
        EXPECT_TRUE(mark.Has("error", c.logged)) << mark.Text();
      }
    }
    // An empty text is found at position 0 of any log, so the case without a key has to be left
    // out of this search.
    if (!c.key.empty()) {
      EXPECT_EQ(mark.Text().find(c.key), std::string::npos);  // the key is never logged
    }
  }
}

TEST(IpcRouteTable, ActionsOfEachDeviceStatus) {
  // The full table has 13 actions. The restricted one has 9, without set_ldap_info,
  // reset_ldap_info, register and check_websocket_connected. An action added to the router has to
  // be added to these lists as well, or the size check below fails.
  const std::vector<std::string> all = {"set_connected",    "set_ldap_info",   "reset_ldap_info",
                                        "register",         "get_connection_status", "check_websocket_connected",
                                        "allow_deletions",  "set_delete_guard", "get_sync_status", "sync_now",
                                        "run_checks",       "plan_sync",        "set_change_feed"};
  const std::vector<std::string> restricted = {"set_connected",   "allow_deletions", "set_delete_guard",
                                               "get_sync_status", "sync_now",        "run_checks",
                                               "get_connection_status", "plan_sync", "set_change_feed"};
  struct Case {
    // Three statuses get the short table. Any other text listed here gets the full one, including
    // an empty status and "restricted" with a line break, so the status is compared exactly.
    std::string status;
    std::vector<std::string> offered;
  } cases[] = {
      {"restricted", restricted},
      {"device_uuid_duplicated", restricted},
      {"device_signature_changed", restricted},
      {"init", all},
      {"staged", all},
      {"approved", all},
      {"removed", all},
      {"restricted\n", all},
      {"", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto router = getIpcRouteMap(c.status);
    for (const auto& action : all) {
      const bool offered = std::find(c.offered.begin(), c.offered.end(), action) != c.offered.end();
      const auto route = router->Route(action);
      EXPECT_EQ(route.has_value() && route->Handler != nullptr, offered) << action;
    }
    // The loop above only asks for names it knows. Comparing the sizes also catches an action in
    // the router that is missing from the lists.
    EXPECT_EQ(router->size(), c.offered.size());
  }
}

TEST_F(IpcActionsTest, RestrictedServerAnswersStatusQueriesAndSetConnected) {
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusRestricted));
  Serve(utils::kStatusRestricted);
  // Set before the calls, since set_connected with true waits for this flag and would otherwise
  // not answer.
  utils::GlobalWatcher().Set({utils::WebsocketConnected});
  EXPECT_EQ(Call(R"({"action":"get_connection_status"})"),
            R"({"success":true,"data":{"has_config":false,"device_status":"restricted","ready":true,)"
            R"("last_connect_time":""}})");
  EXPECT_NE(Call(R"({"action":"get_sync_status"})")->find(R"({"success":true,"data":{"cycle_running":false)"),
            std::string::npos);
  // "unknown action" and not "request error": the action is missing from the restricted table, so
  // its handler never runs.
  EXPECT_EQ(Call(R"({"action":"register","data":{}})"), Refused(2, "unknown action"));
  EXPECT_EQ(Call(R"({"action":"check_websocket_connected"})"), Refused(2, "unknown action"));
  EXPECT_EQ(Call(R"({"action":"set_connected","data":{"connected":true}})"), kEmptySuccess);
}

TEST_F(IpcActionsTest, DeleteGuardSettings) {
  // SetUp does not remove this file, so the test clears it at both ends. Without a file the guard
  // has its defaults: enabled, 20 percent, a minimum of 10 and allow_once off.
  ASSERT_FALSE(utils::RemoveAll(Data("delete_guard")));
  // Refusals name the bad member and leave the settings alone.
  struct Refusal {
    // Two cases pair a good member with a bad one, such as percent 50 with enabled "no". The whole
    // change is refused, with nothing of the good member kept. A percent may be a fraction but a
    // minimum may not, and 1e30 is refused as well, though it has no fraction.
    std::string data, reason;
  } refusals[] = {
      {R"({"percent":0})", "percent must be a number from 1 to 100"},
      {R"({"percent":101})", "percent must be a number from 1 to 100"},
      {R"({"percent":"20"})", "percent must be a number from 1 to 100"},
      {R"({"percent":-5,"minimum":3})", "percent must be a number from 1 to 100"},
      {R"({"minimum":-1})", "minimum must be a whole number of 0 or more"},
      {R"({"minimum":2.5})", "minimum must be a whole number of 0 or more"},
      {R"({"minimum":"3"})", "minimum must be a whole number of 0 or more"},
      {R"({"minimum":1e30})", "minimum must be a whole number of 0 or more"},
      {R"({"enabled":"off"})", "enabled must be true or false"},
      {R"({"enabled":0})", "enabled must be true or false"},
      {R"({"percent":50,"enabled":"no"})", "enabled must be true or false"},
      {R"([1,2])", "request error"},
      {R"("percent")", "request error"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(Call(R"({"action":"set_delete_guard","data":)" + r.data + "}"), Refused(2, r.reason));
  }
  EXPECT_EQ(Call(R"({"action":"set_delete_guard"})"), Refused(2, "request error"));
  // After all refusals there is still no file, so none of them stored even the defaults.
  EXPECT_FALSE(utils::IsFileExist(Data("delete_guard")));

  // Members left out keep their value; allow_once is not set this way.
  EXPECT_EQ(Call(R"({"action":"set_delete_guard","data":{"percent":35,"allow_once":true}})"),
            R"({"success":true,"data":{"enabled":true,"percent":35,"minimum":10,"allow_once":false}})");
  EXPECT_EQ(orvxia::testing::FileMode(Data("delete_guard")), 0600u);
  // Percent is still 35 from the call before, and a minimum of 0 is allowed. Each step from here
  // on builds on the settings left by the previous one.
  EXPECT_EQ(Call(R"({"action":"set_delete_guard","data":{"minimum":0,"enabled":false}})"),
            R"({"success":true,"data":{"enabled":false,"percent":35,"minimum":0,"allow_once":false}})");
  EXPECT_EQ(Call(R"({"action":"set_delete_guard","data":{"percent":12.5,"enabled":true}})"),
            R"({"success":true,"data":{"enabled":true,"percent":12.5,"minimum":0,"allow_once":false}})");
  // Changes only allow_once, which set_delete_guard ignored above, and keeps the other members.
  EXPECT_EQ(Call(R"({"action":"allow_deletions"})"),
            R"({"success":true,"data":{"enabled":true,"percent":12.5,"minimum":0,"allow_once":true}})");
  // Fixes the text of the file itself, with its indentation and member order, and not just the
  // answer.
  EXPECT_EQ(ReadAll(Data("delete_guard")),
            "{\n    \"enabled\": true,\n    \"percent\": 12.5,\n    \"minimum\": 0,\n    \"allow_once\": true\n}");
  EXPECT_EQ(Call(R"({"action":"set_delete_guard","data":{"percent":101}})"),
            Refused(2, "percent must be a number from 1 to 100"));
  // The refused 101 must not have replaced the 12.5 stored before.
  EXPECT_NE(ReadAll(Data("delete_guard")).find("12.5"), std::string::npos);

  // A file that cannot be parsed: a change starts again from the defaults.
  WriteAll(Data("delete_guard"), "{\"percent\": \"much\"}");
  // Percent comes back as the default 20, not the earlier 12.5, and allow_once is off again; only
  // the minimum is taken from this request.
  EXPECT_EQ(Call(R"({"action":"set_delete_guard","data":{"minimum":4}})"),
            R"({"success":true,"data":{"enabled":true,"percent":20,"minimum":4,"allow_once":false}})");
  ASSERT_FALSE(utils::RemoveAll(Data("delete_guard")));
}

TEST_F(IpcActionsTest, SetChangeFeedWritesTheSwitch) {
  // Not among the files that SetUp clears, so it is removed here and again at the end.
  ASSERT_FALSE(utils::RemoveAll(Data("change_feed")));
  EXPECT_TRUE(sync::ChangeFeedEnabled());  // no file: on
  struct Case {
    std::string data;
    std::string answer;
    std::optional<bool> enabled;  // what the file then says; nullopt: unchanged
  } cases[] = {
      {R"({"enabled":false})", R"({"success":true,"data":{"enabled":false}})", false},
      {R"({})", R"({"success":false,"data":{"code":2,"reason":"enabled is missing"}})", std::nullopt},
      {R"({"enabled":"yes"})", R"({"success":false,"data":{"code":2,"reason":"enabled must be true or false"}})",
       std::nullopt},
      {R"({"enabled":1})", R"({"success":false,"data":{"code":2,"reason":"enabled must be true or false"}})",
       std::nullopt},
      {R"({"enabled":true})", R"({"success":true,"data":{"enabled":true}})", true},
      {R"({"enabled":false,"other":1})", R"({"success":true,"data":{"enabled":false}})", false},
  };
  // Carries the state from case to case: it starts as on because there is no file, and a refused
  // case leaves it as the last accepted one set it. So the refusals after the first case are
  // checked against a feed that is off, where a fall back to the default would show.
  bool expected = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Call(R"({"action":"set_change_feed","data":)" + c.data + "}"), c.answer);
    if (c.enabled) expected = *c.enabled;
    EXPECT_EQ(sync::ChangeFeedEnabled(), expected);
  }
  EXPECT_EQ(orvxia::testing::FileMode(Data("change_feed")), 0600u);
  // The last case also sent a member named other, and it must not get into the file.
  EXPECT_EQ(Json::parse(ReadAll(Data("change_feed"))), Json::parse(R"({"enabled":false})"));
  // A file that cannot be parsed leaves the feed on, and says so.
  WriteAll(Data("change_feed"), "{not json");
  Error problem;
  EXPECT_TRUE(sync::ChangeFeedEnabled(&problem));
  // An Error is true when it holds a failure. The caller thus learns of the broken file even
  // though the result is the same as for a feed that is switched on.
  EXPECT_TRUE(problem);
  ASSERT_FALSE(utils::RemoveAll(Data("change_feed")));
}

TEST_F(IpcActionsTest, SyncStatusAndSyncNow) {
  // The guard file and the store are not cleared by SetUp. The exact answers below need the
  // default guard and a store without rows.
  ASSERT_FALSE(utils::RemoveAll(Data("delete_guard")));
  ASSERT_FALSE(sqlite::RemoveSqliteDB());
  const std::string guard = R"("delete_guard":{"enabled":true,"percent":20,"minimum":10,"allow_once":false})";
  // The part of the answer that stays the same in both comparisons. The first success is still
  // null after the failed cycle, and the change feed is off because no sync thread runs in this
  // test.
  const std::string rest =
      R"("last_success":null,"sync_period_seconds":90,"change_feed":{"state":"off",)"
      R"("reason":"the sync has not started","notifications":0,"last_notification":""})";
  // The answer as JSON, with the age of the last success (which counts the
  // seconds this process has run) checked and taken out.
  auto syncStatus = [&] {
    // Two members depend on the clock: the age of the last success and the time since which the
    // feed has had its state. Each is checked for its form and then erased, so that the rest can
    // be compared exactly.
    Json j = Json::parse(*Call(R"({"action":"get_sync_status"})"));
    EXPECT_TRUE(j["data"]["last_success_age_seconds"].is_number_integer()) << j.dump();
    EXPECT_GE(j["data"]["last_success_age_seconds"].get<int64_t>(), 0);
    j["data"].erase("last_success_age_seconds");
    const std::string since = j["data"]["change_feed"].value("since", "");
    EXPECT_TRUE(std::regex_match(since, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << since;
    j["data"]["change_feed"].erase("since");
    return j;
  };
  // No cycle yet, no sync thread, no store (and asking makes none).
  EXPECT_EQ(syncStatus(),
            Json::parse(R"({"success":true,"data":{"cycle_running":false,"next_cycle_in_seconds":-1,"stored_objects":0,)"
                        R"("unacknowledged":0,"last_cycle":null,)" + guard + "," + rest + "}}"));
  EXPECT_FALSE(utils::IsFileExist(Data("sqlite.db")));

  // Two stored rows, one acknowledged; a cycle that ended.
  auto store = sqlite::GetInstance();
  // Both rows get a local CSN but only g-1 gets the matching server CSN. The status must therefore
  // count two stored objects with one of them, u-1, unacknowledged.
  ASSERT_FALSE(store->UpdateLocalEntryCSN("user", "u-1", "", "", "csn-1"));
  ASSERT_FALSE(store->UpdateLocalEntryCSN("group", "g-1", "", "", "csn-2"));
  ASSERT_FALSE(store->UpdateServerEntryCSN("g-1", "csn-2"));
  auto& state = sync::GlobalSyncState();
  sync::CycleReport report;
  // Marks a cycle as running until CycleEnded is called. The test plays the part of the sync
  // thread on the state that the server in the same process reads.
  report.started = state.CycleStarted();
  EXPECT_NE(Call(R"({"action":"get_sync_status"})")->find(R"("cycle_running":true)"), std::string::npos);
  report.ended = report.started + 1500ms;
  report.result = "error";
  report.error = "get data failed: boom";
  report.read = {3, 11, 6};
  report.sentMod = 7;
  report.sentDel = 0;
  report.heldDeletions = 11;
  // A single \xff is not valid UTF-8 and could not go into a JSON answer as it is.
  report.heldUsers = {"carol", "\xff"};
  report.heldUserCount = 130;  // more than the names kept
  state.CycleEnded(report);
  // The expected answer needs the times as text, and they are made with the same function that
  // sync_now is later compared with.
  const std::string started = sync::FormatUtc(report.started), ended = sync::FormatUtc(report.ended);
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << started;
  // Compared as JSON (members in order): the name that is not UTF-8 comes as U+FFFD.
  EXPECT_EQ(syncStatus(),
            Json::parse(R"({"success":true,"data":{"cycle_running":false,"next_cycle_in_seconds":-1,"stored_objects":2,)"
                        R"("unacknowledged":1,"last_cycle":{"started":")" + started + R"(","ended":")" + ended +
                        R"(","result":"error","error":"get data failed: boom","read":{"ous":3,"users":11,"groups":6},)"
                        R"("sent":{"mod":7,"del":0},"held_deletions":11,"held_users":["carol","\ufffd"],"held_user_count":130},)" + guard +
                        "," + rest + "}}"));

  // sync_now: only an approved device; the request is there for the sync thread.
  for (const char* status : {"init", "staged", "restricted", "removed"}) {
    SCOPED_TRACE(status);
    ASSERT_FALSE(utils::SetDeviceStatus(status));
    Serve(status);
    // The action is in the table of each of these statuses, so the refusal comes from the handler
    // and names the reason, where a missing action would give "unknown action".
    EXPECT_EQ(Call(R"({"action":"sync_now"})"), Refused(2, "device is not approved"));
    EXPECT_FALSE(state.CycleRequested());
    EXPECT_NE(Call(R"({"action":"get_sync_status"})")->find(R"("success":true)"), std::string::npos);
  }
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusApproved));
  Serve(utils::kStatusApproved);
  const auto answer = Call(R"({"action":"sync_now"})");
  ASSERT_TRUE(answer);
  std::smatch m;
  // Takes the time out of the answer and at the same time checks that the answer has no other
  // member.
  ASSERT_TRUE(std::regex_match(*answer, m, std::regex(R"re(\{"success":true,"data":\{"requested_at":"([^"]+)"\}\})re")))
      << *answer;
  EXPECT_TRUE(state.CycleRequested());
  // The cycle that serves it starts no earlier than the request; the one
  // before started earlier.
  EXPECT_LT(started, m[1].str());
  // The times have a fixed width and run from year to millisecond, so comparing them as texts
  // gives their order in time. Starting a cycle takes up the request, which is why CycleRequested
  // is false afterwards. Equality is allowed because both may fall in the same millisecond.
  const std::string served = sync::FormatUtc(state.CycleStarted());
  EXPECT_GE(served, m[1].str());
  EXPECT_FALSE(state.CycleRequested());
  sync::CycleReport done;
  // The result is left at its default, which counts as a success.
  done.started = done.ended = std::chrono::system_clock::now();
  state.CycleEnded(done);
  // An "ok" cycle is the last success; an "error" one was not.
  EXPECT_EQ(syncStatus()["data"]["last_success"], sync::FormatUtc(done.ended));
  // The rows would otherwise stay in the store for whatever test runs next in this process.
  ASSERT_FALSE(sqlite::RemoveSqliteDB());
}

TEST_F(IpcActionsTest, SetConnected) {
  auto& flags = utils::GlobalWatcher();
  // Used by the test thread and the cloud thread together, hence atomic. The first tells the cloud
  // thread that the answer has come; the second records that it had to free a handler that was
  // stuck.
  std::atomic<bool> answered{false}, releasedUnanswered{false};
  struct Case {
    std::string name, data, answer, logged;
    std::function<void()> cloud;  // what the cloud channel does meanwhile
    // What DisconnectedMock must be after the call. Connecting clears it and disconnecting sets
    // it; a refused request leaves it set, as it was before.
    bool mockAfter;
  } cases[] = {
      {"connected as a text", R"({"connected":"yes"})", Refused(2, "request error"),
       R"(Fail to parse request (json: cannot unmarshal string into field "connected" of type bool))", nullptr, true},
      {"no data", "", Refused(2, "request error"), "Fail to parse request (request has no data)", nullptr, true},
      {"connect", R"({"connected":true})", kEmptySuccess, "===== setconnected!!!! true done",
       [&] { flags.Set({utils::WebsocketConnected}); }, false},
      {"disconnect", R"({"connected":false})", kEmptySuccess, "===== setconnected!!!! false done",
       [&] {
         // The connection is up when the disconnect is asked for. The loop then waits, for at most
         // 1000 times 10 ms, until the handler has set DisconnectedMock, and only then lets the
         // connection end.
         flags.Set({utils::WebsocketConnected});
         // The connection loop clears the flag once the dropped connection has ended.
         for (int i = 0; i < 1000 && !flags.Get(utils::DisconnectedMock); ++i) std::this_thread::sleep_for(10ms);
         flags.Unset({utils::WebsocketConnected});
       },
       true},
      {"disconnect, and connected again at once", R"({"connected":false})", kEmptySuccess,
       "===== setconnected!!!! false done",
       [&] {
         flags.Set({utils::WebsocketConnected});
         for (int i = 0; i < 1000 && !flags.Get(utils::DisconnectedMock); ++i) std::this_thread::sleep_for(10ms);
         // A new connection is up before the flag was ever seen cleared.
         EXPECT_FALSE(utils::WriteFile(Data("last_connect_time"), "1700000001", 0644));
         // The flag is left set until the answer has come. The new last_connect_time is the only
         // thing changed here, so it is the sign by which the handler has to see that the old
         // connection ended.
         for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(10ms);
         if (!answered) {  // frees a handler that missed the reconnection, so the test ends
           releasedUnanswered = true;
           flags.Unset({utils::WebsocketConnected});
         }
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flags.Unset({utils::WebsocketConnected});
    // Each case starts from the opposite of what it should bring about: the mock flag is set
    // before a connect and cleared before a disconnect. The rfind call asks whether the name
    // begins with "disconnect", which is true of two cases.
    flags.Set({utils::DisconnectedMock});
    if (c.name.rfind("disconnect", 0) == 0) flags.Unset({utils::DisconnectedMock});
    LogMark mark;
    // Runs beside the call, because the handler does not answer until the cloud side has moved.
    std::thread cloud(c.cloud ? c.cloud : [] {});
    const std::string request =
        c.data.empty() ? R"({"action":"set_connected"})" : R"({"action":"set_connected","data":)" + c.data + "}";
    // In time although the cloud thread is already running: that thread looks at it only after
    // DisconnectedMock is set, and the request that sets it is sent below.
    answered = false;
    EXPECT_EQ(Call(request), c.answer);
    answered = true;
    cloud.join();
    // True only if the handler answered after the cloud thread gave up and cleared the flag, which
    // would mean that it missed the new connection.
    EXPECT_FALSE(releasedUnanswered);
    const bool failed = c.answer != kEmptySuccess;
    EXPECT_TRUE(mark.Has(failed ? "error" : "info", c.logged)) << mark.Text();
    EXPECT_EQ(flags.Get(utils::DisconnectedMock), c.mockAfter);
  }
}

// Connects and asks for the connection status until the answer is `want`
// (the IPC thread may be between two servers).
bool AnswersWithin(const std::string& want, std::chrono::milliseconds timeout) {
  // Uses the steady clock, so a change of the system time cannot shorten or lengthen the wait. The
  // deadline is looked at between attempts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Addr() is the address of the server that RunIpcThread starts, not the fixture's own socket.
    // A failed connection or a lost answer just leads to another try after 20 ms.
    RawClient c(Addr());
    if (c.connected()) {
      auto a = c.Call(R"({"action":"get_connection_status"})");
      if (a && a->find(want) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(IpcActionsTest, IpcThreadServesUntilTheProcessStops) {
  // Done at both ends of the test. The service abort raised in between belongs to the whole
  // process and would otherwise still be raised for later tests.
  utils::ResetServiceContext();
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusRestricted));
  LogMark mark;
  auto stop = std::make_shared<AbortSignal>();
  // The lambda holds its own share of the signal, so the signal lives as long as the thread needs
  // it.
  std::thread ipcThread([stop] { RunIpcThread(stop); });
  ASSERT_TRUE(AnswersWithin(R"("device_status":"restricted")", 10s));

  // A cloud reset raises the service abort signal and goes back to "init":
  // the socket keeps serving, with the actions of the new status, on open
  // connections and new ones alike.
  RawClient open(Addr());
  // Shows that the restricted table is in force on this connection; the same request on the same
  // connection succeeds after the reset.
  ASSERT_EQ(open.Call(R"({"action":"check_websocket_connected"})"), Refused(2, "unknown action"));
  utils::ServiceAbortFunc();
  ASSERT_FALSE(utils::SetDeviceStatus(utils::kStatusInit));
  EXPECT_EQ(open.Call(R"({"action":"check_websocket_connected"})"), R"({"success":true,"data":{"ready":false}})");
  auto answer = open.Call(R"({"action":"get_connection_status"})");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("device_status":"init")"), std::string::npos) << *answer;
  for (int i = 0; i < 3; ++i) {
    // New connections are made without retries here. The answer on the open connection has already
    // shown that the rebuilt server is serving, so each one must succeed at once.
    RawClient next(Addr());
    auto a = next.Call(R"({"action":"get_connection_status"})");
    ASSERT_TRUE(a);
    EXPECT_NE(a->find(R"("device_status":"init")"), std::string::npos) << *a;
  }

  // The process stop ends the thread even though a client stays connected
  // and idle; that client sees the end of the stream.
  stop->Raise();
  // Returns only when the thread has ended, so the checks below see the final state: the open
  // client has no further frame and a new connection is not accepted.
  ipcThread.join();
  EXPECT_FALSE(open.ReadFrame());
  EXPECT_FALSE(RawClient(Addr()).connected());
  EXPECT_TRUE(mark.Has("info", "[ipcThread] start"));
  EXPECT_TRUE(mark.Has("info", "[ipcThread] stopped"));
  // The server was built again on the same address during the test, and not one of these attempts
  // may have failed.
  EXPECT_EQ(mark.Text().find("new ipc server failed"), std::string::npos);
  utils::ResetServiceContext();
}

// set_connected waits for the cloud connection without a time limit, but
// not for a client that has gone away or a server that closes.
TEST_F(IpcActionsTest, SetConnectedWaitEndsWhenTheClientLeavesOrTheServerCloses) {
  auto& flags = utils::GlobalWatcher();
  // With the flag unset, set_connected with true has nothing to report and keeps waiting, which is
  // the state that both rounds need.
  flags.Unset({utils::WebsocketConnected});
  // Hanging up comes first because it leaves the server running for the second round, which then
  // closes it.
  for (const bool hangUp : {true, false}) {
    SCOPED_TRACE(hangUp ? "client hangs up" : "server closes");
    LogMark mark;
    auto client = std::make_unique<RawClient>(address_);
    // Sends the frame by hand, with the delimiter that ends it, because Call would wait for an
    // answer that is not coming yet.
    ASSERT_TRUE(client->Send(std::string(R"({"action":"set_connected","data":{"connected":true}})") +
                             std::string(kDelimiter)));
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
      // The log line shows that the handler has reached its wait. Leaving earlier could end the
      // connection before the request was read at all, and the test would prove nothing. The loop
      // gives up after 500 times 10 ms.
      waiting = mark.Has("info", "===== setconnected!!!! true");
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting) << mark.Text();
    if (hangUp) {
      client.reset();
    } else {
      std::thread closer([this] { server_.reset(); });
      closer.join();  // returns only once the waiting request has ended
    }
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      // Polled as well, for up to 10 seconds: after a hang-up nothing tells the test when the
      // handler has noticed it.
      ended = mark.Has("warning", "===== setconnected!!!! true abandoned: the client left or the service stops");
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << mark.Text();
    if (!hangUp) {
      // A client that is still there gets an answer even though the server is closing, with code
      // 1, since the request itself was in order.
      EXPECT_EQ(client->ReadFrame(), Refused(1, "internal service error"));
      // The server was destroyed above, so the fixture gets a new one.
      Serve(utils::kStatusInit);
    }
  }
}

}  // namespace
}  // namespace orvxia::ipc

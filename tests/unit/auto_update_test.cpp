// Upgrade orders: build comparison, download with checksum, reuse, and the
// hand-over to dpkg from the program folders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "auto_update/auto_update.h"
#include "support/sandbox.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace orvxia::auto_update {
namespace {

using namespace std::chrono_literals;
using orvxia::testing::ReadAll;
using orvxia::testing::WriteAll;

// A plain HTTP server on loopback that serves a folder and logs requests.
class FileServer {
 public:
  // The script binds to port 0, so the system picks the port, and publishes the number in a file.
  // It writes port.tmp and renames it, so the parent never reads a half-written number. Until the
  // file exists ReadAll gives an empty string, atoi makes that 0 and the loop goes on; if the time
  // runs out, port_ stays 0, which SetUp checks.
  explicit FileServer(const std::string& dir) : dir_(dir) {
    const std::string script =
        "import http.server, socketserver, sys, os\n"
        "os.chdir(sys.argv[1])\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self, fmt, *args):\n"
        "        open(os.path.join(sys.argv[1], 'requests.log'), 'a').write(self.path + '\\n')\n"
        "s = socketserver.TCPServer(('127.0.0.1', 0), H)\n"
        "open('port.tmp', 'w').write(str(s.server_address[1]))\n"
        "os.rename('port.tmp', 'port')\n"
        "s.serve_forever()\n";
    WriteAll(dir_ + "/server.py", script);
    pid_ = ::fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", (dir_ + "/server.py").c_str(), dir_.c_str(), nullptr);
      // Reached only when exec fails. _exit skips the exit handlers inherited from the parent,
      // among them the one that removes the sandbox root.
      _exit(127);
    }
    for (int i = 0; i < 500 && port_ == 0; ++i) {  // bounded: at most 10 s
      std::this_thread::sleep_for(20ms);
      port_ = std::atoi(ReadAll(dir_ + "/port").c_str());
    }
  }
  ~FileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  int Requests() const {
    // A served file adds one line. Before the first request there is no log, which counts as 0.
    const std::string log = ReadAll(dir_ + "/requests.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs upgrade orders against a real package on a local server and a fake dpkg below the sandbox
// root. Tests judge the outcome by the files the fake leaves in the root: dpkg.args shows that it
// was started and with what, dpkg.done that it ended.
class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = orvxia::testing::SandboxRoot();
    // An Error is true when it holds a failure, so ASSERT_FALSE demands success here and in the
    // Update calls below.
    ASSERT_FALSE(utils::Mkdir(utils::GetDataFolder(), 0755));
    ASSERT_FALSE(utils::RemoveAll(utils::GetDataFolder("installers")));
    serveDir_ = orvxia::testing::MakeTempDir("orvxia-serve");
    ASSERT_TRUE(BuildDeb(kPackageName, serveDir_ + "/agent.deb"));
    server_ = std::make_unique<FileServer>(serveDir_);
    ASSERT_GT(server_->port(), 0);
    // Taken from the file just built, since the bytes of a package can differ from one build to
    // the next.
    md5_ = *getMd5(serveDir_ + "/agent.deb");
    // The root is shared by all tests of the process, so a fake dpkg or its traces from the test
    // before would change the result of the next one.
    for (const char* file : {"/bin/dpkg", "/usr/bin/dpkg", "/usr/local/bin/dpkg", "/dpkg.args", "/dpkg.done",
                             "/dpkg.fds", "/bin/dpkg-deb", "/usr/bin/dpkg-deb", "/usr/local/bin/dpkg-deb"}) {
      std::filesystem::remove(root_ + file);
    }
    // dpkg-deb from the program folders under the root: the host's own.
    std::filesystem::create_directories(root_ + "/usr/bin");
    WriteAll(root_ + "/usr/bin/dpkg-deb", "#!/bin/sh\nexec /usr/bin/dpkg-deb \"$@\"\n");
    ::chmod((root_ + "/usr/bin/dpkg-deb").c_str(), 0755);
    // The limits are set for the whole process, so each test starts from the defaults.
    SetDownloadLimitsForTest(DownloadLimits{});
  }
  // A real (empty) Debian package named `name`, made by dpkg-deb.
  static bool BuildDeb(const std::string& name, const std::string& out) {
    const std::string dir = orvxia::testing::MakeTempDir("orvxia-deb");
    std::filesystem::create_directories(dir + "/pkg/DEBIAN");
    WriteAll(dir + "/pkg/DEBIAN/control", "Package: " + name +
                                              "\nVersion: 1.0.7-00030\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
                                              "Description: test package\n");
    int status = -1;
    // With --root-owner-group the package lists root as the owner of its files without the test
    // running as root.
    orvxia::testing::Capture("dpkg-deb --build --root-owner-group " + dir + "/pkg " + out + " >/dev/null 2>&1", &status);
    orvxia::testing::RemoveTree(dir);
    return status == 0;
  }
  void TearDown() override {
    // The server stops first because it writes its request log into the folder removed next.
    server_.reset();
    orvxia::testing::RemoveTree(serveDir_);
  }
  // A dpkg that records its arguments and open descriptors, then takes its time.
  void InstallDpkg(const std::string& folder) {
    std::filesystem::create_directories(root_ + folder);
    const std::string path = root_ + folder + "/dpkg";
    // The descriptor list is written before the arguments, so once dpkg.args exists the ls has
    // already ended. The two seconds of sleep leave a gap in which a test can see that Update
    // returned while dpkg was still running.
    WriteAll(path, "#!/bin/sh\nls -l /proc/$$/fd > " + root_ + "/dpkg.fds 2>&1\necho \"$@\" > " + root_ +
                       "/dpkg.args\nsleep 2\necho done > " + root_ + "/dpkg.done\n");
    ::chmod(path.c_str(), 0755);
  }
  bool WaitFile(const std::string& path) {
    // At most 250 waits of 20 ms, 5 s in all.
    for (int i = 0; i < 250; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  DeviceUpgrade Order(const std::string& build, const std::string& checksum) {
    return DeviceUpgrade{"1", "0", "7", build, server_->Url("agent.deb"), checksum};
  }

  std::string root_, serveDir_, md5_;
  std::unique_ptr<FileServer> server_;
};

TEST_F(AutoUpdateTest, SameBuildDoesNothing) {
  InstallDpkg("/bin");
  // All three spellings have the numeric value 26. Comparing them as text would take "00026" and
  // "+26" for other builds and install them.
  for (const char* build : {"26", "00026", "+26"}) {
    SCOPED_TRACE(build);
    EXPECT_FALSE(Update(Order(build, md5_)));
  }
  EXPECT_EQ(server_->Requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dpkg.args"));
}

TEST_F(AutoUpdateTest, OtherBuildIsInstalledWithoutWaiting) {
  InstallDpkg("/bin");
  ASSERT_FALSE(Update(Order("25", md5_)));  // lower builds are installed too
  ASSERT_TRUE(WaitFile(root_ + "/dpkg.args"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dpkg.done"));  // returned before dpkg ended
  const std::string args = ReadAll(root_ + "/dpkg.args");
  EXPECT_EQ(args.rfind("-i " + utils::GetDataFolder("installers") + "/installer-", 0), 0u) << args;
  // Only the length counts here: eight characters stand between "installer-" and ".deb", and echo
  // adds the newline.
  EXPECT_EQ(args.size(), std::string("-i " + utils::GetDataFolder("installers") + "/installer-12345678.deb\n").size());
  EXPECT_EQ(server_->Requests(), 1);

  // The same checksum again: the file is reused, nothing is downloaded.
  std::filesystem::remove(root_ + "/dpkg.args");
  // A build that is not a number counts as a different one and is installed as well.
  ASSERT_FALSE(Update(Order("not a number", md5_)));
  ASSERT_TRUE(WaitFile(root_ + "/dpkg.args"));
  EXPECT_EQ(server_->Requests(), 1);
}

TEST_F(AutoUpdateTest, ChecksumMismatchRunsNothing) {
  InstallDpkg("/bin");
  struct Case {
    std::string url, checksum;
  } cases[] = {{server_->Url("agent.deb"), ""},            // upper case never matches
               {server_->Url("missing.deb"), ""}};          // an error page is stored, then fails the check
  cases[0].checksum = md5_;
  for (auto& ch : cases[0].checksum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cases[1].checksum = md5_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Without this, a file stored by an earlier run could be found again and the case would not
    // test its own download.
    ASSERT_FALSE(utils::RemoveAll(utils::GetDataFolder("installers")));
    DeviceUpgrade order{"1", "0", "7", "30", c.url, c.checksum};
    Error err = Update(order);
    ASSERT_TRUE(err);
    // The variable part of the file name is unknown to the test, so it compares the start of the
    // message here and the expected checksum separately.
    EXPECT_EQ(err.text().rfind("file checksum not match for '" + utils::GetDataFolder("installers") + "/installer-", 0),
              0u)
        << err.text();
    EXPECT_NE(err.text().find("!= '" + c.checksum + "'"), std::string::npos);
  }
  // Update does not wait for dpkg, so one started by mistake needs a moment before its file shows
  // up.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dpkg.args"));
  // Unreachable server: a transport error.
  EXPECT_TRUE(Update(DeviceUpgrade{"1", "0", "7", "30", "http://127.0.0.1:1/x.deb", md5_}));
}

TEST_F(AutoUpdateTest, DpkgFromTheSecondProgramFolder) {
  // SetUp removed every fake dpkg, so the first folder has none and the search has to go on to
  // /usr/bin.
  InstallDpkg("/usr/bin");
  ASSERT_FALSE(Update(Order("27", md5_)));
  EXPECT_TRUE(WaitFile(root_ + "/dpkg.args"));
  std::filesystem::remove(root_ + "/usr/bin/dpkg");
  // With no dpkg left in the root, the error carries the path in /usr/local/bin.
  Error err = RunInstaller("/tmp/x.deb");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("fork/exec " + root_ + "/usr/local/bin/dpkg: ", 0), 0u) << err.text();
}

// What dpkg gets: the package file only readable by the owner, in a folder
// only the owner may enter, and no descriptor of the agent's (a socket the
// process opened without close-on-exec stands for the cloud connection).
TEST_F(AutoUpdateTest, InstallerGetsAPrivatePackageAndNoSocket) {
  InstallDpkg("/bin");
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  ASSERT_FALSE(Update(Order("28", md5_)));
  ASSERT_TRUE(WaitFile(root_ + "/dpkg.args"));
  ::close(leaked);
  // The file may exist before it has content, so the loop waits for text, again for 5 s at most.
  for (int i = 0; i < 250 && ReadAll(root_ + "/dpkg.fds").empty(); ++i) std::this_thread::sleep_for(20ms);
  const std::string fds = ReadAll(root_ + "/dpkg.fds");
  ASSERT_FALSE(fds.empty());
  // ls -l shows an open socket as a link to "socket:" and its inode number, so this word must not
  // appear in the list.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  std::string args = ReadAll(root_ + "/dpkg.args");
  // Cuts "-i " from the front and the newline from the end, 4 characters in all. For "-i
  // /a.deb\n", 10 characters long, substr(3, 6) gives "/a.deb".
  const std::string package = args.substr(3, args.size() - 4);
  EXPECT_EQ(orvxia::testing::FileMode(package), 0600u) << package;
  EXPECT_EQ(orvxia::testing::FileMode(utils::GetDataFolder("installers")), 0700u);
}

// A package that matches the checksum is still refused when dpkg-deb cannot
// read it or it is not the agent's package.
TEST_F(AutoUpdateTest, OnlyTheAgentsPackageIsInstalled) {
  InstallDpkg("/bin");
  ASSERT_TRUE(BuildDeb("some-other-package", serveDir_ + "/other.deb"));
  WriteAll(serveDir_ + "/garbage.deb", "not a package");
  struct Case {
    std::string file;
    std::string error;  // start of the error text
  } cases[] = {{"other.deb", "package '"}, {"garbage.deb", "dpkg-deb cannot read '"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(utils::RemoveAll(utils::GetDataFolder("installers")));
    // The order carries the real checksum of the served file, so only the look into the package is
    // left to refuse it.
    DeviceUpgrade order{"1", "0", "7", "31", server_->Url(c.file), *getMd5(serveDir_ + "/" + c.file)};
    Error err = Update(order);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << err.text();
    // Only this case has a readable package name; the message must give both the name found and
    // the one wanted.
    if (c.file == "other.deb") {
      EXPECT_NE(err.text().find("' is 'some-other-package', not 'orvxia-ldap-sync'"), std::string::npos) << err.text();
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dpkg.args"));
}

// A listening socket that accepts (in the kernel) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one, which getsockname reports in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/agent.deb"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(AutoUpdateTest, DownloadLimits) {
  InstallDpkg("/bin");
  // A server that never sends a byte: the low-speed limit ends the download.
  DownloadLimits limits;
  // One second keeps the test short, as the silent server would hold the download until some limit
  // ends it.
  limits.lowSpeedTime = std::chrono::seconds(1);
  SetDownloadLimitsForTest(limits);
  SilentServer silent;
  Error err = Update(DeviceUpgrade{"1", "0", "7", "32", silent.Url(), md5_});
  ASSERT_TRUE(err);
  // This text tells the low-speed limit from other failures, such as a refused connection.
  EXPECT_NE(err.text().find("Operation too slow"), std::string::npos) << err.text();

  // A package larger than the cap is refused before it is checked.
  limits = DownloadLimits{};
  // A Debian package is an ar archive: 8 bytes of magic and a 60-byte header for each of its three
  // members make 188 bytes before any content, so the served file is sure to exceed 100.
  limits.maxBytes = 100;
  SetDownloadLimitsForTest(limits);
  ASSERT_FALSE(utils::RemoveAll(utils::GetDataFolder("installers")));
  err = Update(Order("33", md5_));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("the package is larger than 100 bytes"), std::string::npos) << err.text();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/dpkg.args"));
  SetDownloadLimitsForTest(DownloadLimits{});
}

TEST(DeviceUpgradeOrder, Parse) {
  // Keys match in upper case too, and missing ones are accepted. A number or a list in place of a
  // string fails, as does valid JSON that is not an object.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{R"({"major":"1","minor":"0","hotfix":"7","build_number":"27","url":"u","checksum":"c"})", true},
               {R"({"BUILD_NUMBER":"27"})", true},
               {R"({"build_number":27})", false},
               {R"({"url":["u"]})", false},
               {"[]", false},
               {"not json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseDeviceUpgrade(c.text);
    EXPECT_EQ(m.ok(), c.ok);
    // Both accepted texts carry build 27, so this shows that the value arrives under either
    // spelling of the key.
    if (m.ok() && std::string(c.text).find("27") != std::string::npos) {
      EXPECT_EQ(m->BuildNumber, "27");
    }
  }
  EXPECT_EQ(getInstallName("/x").size(), std::string("/x/installer-12345678.deb").size());
  // The variable part is chosen anew on each call, so two names for the same folder differ.
  EXPECT_NE(getInstallName("/x"), getInstallName("/x"));
}

}  // namespace
}  // namespace orvxia::auto_update

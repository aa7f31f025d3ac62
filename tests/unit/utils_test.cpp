/*
 * Checks the file, process, settings, status, flag and abort helpers by what they leave behind:
 * bytes and modes on disk, error texts, cached values and counted sleeps. The fixture's tests work
 * on real files below a sandbox root, so paths are compared with that root in front. The helpers
 * return an error object that is true on failure, which is why success reads as ASSERT_FALSE or
 * EXPECT_FALSE throughout. The flag and abort tests touch no files and use plain TEST; they drive
 * waits through an injected sleeper or through short-lived threads.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/sandbox.h"
#include "utils/config_manager.h"
#include "utils/device_status.h"
#include "utils/files.h"
#include "utils/flag_watcher.h"
#include "utils/paths.h"
#include "utils/service_abort.h"

namespace orvxia::utils {
namespace {

using orvxia::testing::FileMode;
using orvxia::testing::ReadAll;
using orvxia::testing::SandboxRoot;
using orvxia::testing::WriteAll;
using namespace std::chrono_literals;

// The root is fetched before the data folder is made, because GetDataFolder resolves below it.
// Tests that write files rely on that folder being there already.
class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = SandboxRoot();
    ASSERT_FALSE(Mkdir(GetDataFolder(), 0755));
  }
  std::string root_;
};

TEST_F(UtilsTest, HostPathsLieUnderTheRoot) {
  EXPECT_EQ(GetDataFolder(), root_ + "/opt/Orvella/VexaIdentityLdapSync");
  // Blank steps, "." and ".." are resolved in the text alone: "log/./x//y/../service.log" loses
  // "./" and the doubled slash, then "y/.." cancels out, leaving "log/x/service.log". None of
  // these folders has to exist.
  EXPECT_EQ(GetDataFolder("log/./x//y/../service.log"), root_ + "/opt/Orvella/VexaIdentityLdapSync/log/x/service.log");
  // A pattern passes through as plain text; nothing is expanded here.
  EXPECT_EQ(GetDataFolder("*.key"), root_ + "/opt/Orvella/VexaIdentityLdapSync/*.key");
  EXPECT_EQ(GetDmiProductUuidPath(), root_ + "/sys/class/dmi/id/product_uuid");
  const auto bins = GetPotentialBinPaths("dpkg");
  EXPECT_EQ(bins[0], root_ + "/bin/dpkg");
  EXPECT_EQ(bins[1], root_ + "/usr/bin/dpkg");
  EXPECT_EQ(bins[2], root_ + "/usr/local/bin/dpkg");
  // In a rooted path ".." cannot climb above "/": the first one cancels "a", the second is
  // dropped. In the relative path below, the second has nothing to cancel and must stay.
  EXPECT_EQ(CleanPath("/a/../../b/./"), "/b");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
}

TEST_F(UtilsTest, MkdirForcesTheModeOfAnExistingFolder) {
  const std::string dir = GetDataFolder("modes/a/b");
  // One call makes the missing parents too. The second call, on a folder that now exists, must
  // still change the mode from 0700 to 0755 instead of returning early.
  ASSERT_FALSE(Mkdir(dir, 0700));
  EXPECT_EQ(FileMode(dir), 0700u);
  ASSERT_FALSE(Mkdir(dir, 0755));
  EXPECT_EQ(FileMode(dir), 0755u);
  WriteAll(GetDataFolder("modes/file"), "x");
  // A regular file in the way is an error, not an existing folder. Here and below, rfind(text, 0)
  // == 0 is a prefix test, so the system's own wording after it is left open.
  Error err = Mkdir(GetDataFolder("modes/file"), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("mkdir failed: ", 0), 0u) << err.text();
}

TEST_F(UtilsTest, WriteFileReplacesWholeAndForcesMode) {
  const std::string path = GetDataFolder("write-test");
  // The old content is longer than the new, so writing over it without truncating would leave a
  // visible tail. The loose 0666 likewise shows whether the old mode survives.
  WriteAll(path, "a much longer old content");
  ::chmod(path.c_str(), 0666);
  ASSERT_FALSE(WriteFile(path, "new", 0600));
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_EQ(FileMode(path), 0600u);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(GetDataFolder())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // Missing parent folders are not created, and the error names the path the caller gave, not that
  // of a temporary file.
  Error err = WriteFile(GetDataFolder("no/such/folder/f"), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("Failed to open file '" + GetDataFolder("no/such/folder/f") + "' (", 0), 0u)
      << err.text();
}

TEST_F(UtilsTest, DeleteDataFolderFile) {
  EXPECT_EQ(DeleteDataFolderFile("").text(), "file name is required");
  // Deleting what is not there counts as success, so callers need no check beforehand.
  EXPECT_FALSE(DeleteDataFolderFile("does-not-exist"));
  WriteAll(GetDataFolder("victim"), "x");
  EXPECT_FALSE(DeleteDataFolderFile("victim"));
  EXPECT_FALSE(IsFileExist(GetDataFolder("victim")));
  // Deletion is not recursive: "full" holds "inner", so removing it fails and the error carries
  // the full path.
  ASSERT_FALSE(Mkdir(GetDataFolder("full/inner"), 0755));
  Error err = DeleteDataFolderFile("full");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("remove file(" + GetDataFolder("full") + ") failed: ", 0), 0u) << err.text();
}

TEST_F(UtilsTest, ExecuteCMD) {
  // Output is split at each newline and the piece after the last one is kept: "a\nb\n" gives three
  // entries, the last empty, and no output at all gives one empty entry. On failure only the exit
  // status is compared.
  struct Case {
    const char* cmd;
    bool ok;
    std::vector<std::string> lines;
  } cases[] = {
      {"printf 'a\\nb\\n'", true, {"a", "b", ""}},
      {"printf 'no end'", true, {"no end"}},
      {"true", true, {""}},
      {"echo out; exit 3", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = ExecuteCMD(c.cmd);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.lines);
    } else {
      EXPECT_EQ(r.error().text(), "exit status 3");
    }
  }
  EXPECT_EQ(ExecuteCMD("").error().text(), "cmd is null");
}

// Programs run without a shell: a path with blanks and quotes is one
// program, arguments reach it as they are, and the child holds no
// descriptor of ours (a socket made without close-on-exec included).
TEST_F(UtilsTest, RunProgramWithoutAShell) {
  // Each odd character here would split, quote or run something if the path ever went through a
  // shell.
  const std::string dir = GetDataFolder("odd dir; 'x' $(false)");
  ASSERT_FALSE(Mkdir(dir, 0755));
  const std::string program = dir + "/show";
  // The script prints each argument followed by "|", which shows where one ends, then lists its
  // own open descriptors through /proc.
  WriteAll(program, "#!/bin/sh\nprintf '%s|' \"$@\"\necho\nls -l /proc/$$/fd\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Without SOCK_CLOEXEC this descriptor would normally survive exec, and the listing would show
  // it as "socket:[...]". It has to stay open until RunProgram returns.
  const int leaked = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  auto lines = RunProgram({program, "-no", "a b", "$(echo x)"});
  ::close(leaked);
  ASSERT_TRUE(lines.ok()) << lines.error().text();
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ(lines->front(), "-no|a b|$(echo x)|");
  std::string all;
  for (const auto& l : *lines) all += l + "\n";
  EXPECT_EQ(all.find("socket:"), std::string::npos) << all;

  EXPECT_EQ(RunProgram({"/bin/false"}).error().text(), "exit status 1");
  // A program that cannot be started is told apart from one that ran and failed: the text names
  // the path and the system error instead of an exit status.
  EXPECT_EQ(RunProgram({dir + "/missing"}).error().text(), "fork/exec " + dir + "/missing: No such file or directory");
  EXPECT_EQ(RunProgram({}).error().text(), "cmd is null");
  std::filesystem::remove_all(dir);
}

// Leftovers of an interrupted atomic write go; the files themselves stay.
TEST_F(UtilsTest, LeftoverTempFilesAreRemoved) {
  const std::string dir = GetDataFolder("tmp-clean");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(Mkdir(dir, 0755));
  WriteAll(dir + "/tenant", "acme");
  WriteAll(dir + "/tenant.tmp-Ab12Cd", "half");
  WriteAll(dir + "/.hidden.key.tmp-zzzzzz", "key bytes");
  // Seven characters follow ".tmp-" here, against six in the two names above, so this one is taken
  // for an ordinary file and stays.
  WriteAll(dir + "/notes.tmp-toolong", "kept");
  auto removed = RemoveLeftoverTempFiles(dir);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(*removed, 2);
  EXPECT_TRUE(IsFileExist(dir + "/tenant"));
  EXPECT_TRUE(IsFileExist(dir + "/notes.tmp-toolong"));
  EXPECT_FALSE(IsFileExist(dir + "/tenant.tmp-Ab12Cd"));
  EXPECT_FALSE(IsFileExist(dir + "/.hidden.key.tmp-zzzzzz"));
  EXPECT_EQ(*RemoveLeftoverTempFiles(dir), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(UtilsTest, SettingsCache) {
  ConfigManager mgr;
  const std::string path = GetDataFolder("cache-tenant");
  ::unlink(path.c_str());
  EXPECT_FALSE(mgr.GetConfig("cache-tenant").ok());
  WriteAll(path, "acme\n");  // no negative caching: the next call reads the file
  ASSERT_EQ(*mgr.GetConfig("cache-tenant"), "acme\n");
  WriteAll(path, "changed");
  EXPECT_EQ(*mgr.GetConfig("cache-tenant"), "acme\n");  // cached
  ASSERT_FALSE(DeleteDataFolderFile("cache-tenant"));
  EXPECT_EQ(*mgr.GetConfig("cache-tenant"), "acme\n");  // kept after the file is gone

  // SetConfig replaces both the file and the cached value, so the stale "acme\n" is gone at once.
  ASSERT_FALSE(mgr.SetConfig("cache-tenant", "beta"));
  EXPECT_EQ(ReadAll(path), "beta");
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(*mgr.GetConfig("cache-tenant"), "beta");

  // A failed write keeps the cache: make the target a non-empty folder.
  ::unlink(path.c_str());
  // Creating "blocker" turns the settings path itself into a folder with content, which a file
  // cannot replace. The unlink has to come first, or the old file would block the folder.
  ASSERT_FALSE(Mkdir(path + "/blocker", 0755));
  EXPECT_TRUE(mgr.SetConfig("cache-tenant", "gamma"));
  EXPECT_EQ(*mgr.GetConfig("cache-tenant"), "beta");
  std::filesystem::remove_all(path);

  // DeleteConfig forgets the value with the file.
  ASSERT_FALSE(mgr.SetConfig("cache-tenant", "delta"));
  ASSERT_FALSE(mgr.DeleteConfig("cache-tenant"));
  EXPECT_FALSE(IsFileExist(path));
  EXPECT_FALSE(mgr.GetConfig("cache-tenant").ok());
  EXPECT_FALSE(mgr.DeleteConfig("cache-tenant"));  // a missing file is success
}

TEST_F(UtilsTest, DeviceStatusBytesAndMode) {
  ASSERT_FALSE(SetDeviceStatus("approved"));
  EXPECT_EQ(ReadAll(GetDataFolder("device_status")), "approved");
  EXPECT_EQ(FileMode(GetDataFolder("device_status")), 0644u);
  EXPECT_EQ(GetDeviceStatus(), "approved");
  EXPECT_TRUE(CheckDeviceStatusFile());

  WriteAll(GetDataFolder("device_status"), "staged\n");  // written by another program
  EXPECT_EQ(GetDeviceStatus(), "approved");  // read only on reload
  ASSERT_FALSE(ReloadDeviceStatus());
  // The newline is kept: the status is the file's exact bytes, so a caller comparing it with
  // "staged" would not match.
  EXPECT_EQ(GetDeviceStatus(), "staged\n");

  ::unlink(GetDataFolder("device_status").c_str());
  EXPECT_FALSE(CheckDeviceStatusFile());
  EXPECT_TRUE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "staged\n");  // unchanged on failure
}

TEST(FlagWatcher, WaitCountsChecksAndSleeps) {
  struct Case {
    const char* name;
    bool preset;
    std::chrono::milliseconds timeout;
    bool want;
    // One sleep lies between two checks, so the count is the timeout divided by 100ms, rounded
    // down: 250ms gives 2, 1000ms gives 10.
    int sleeps;
  } cases[] = {
      {"already expected", true, 1000ms, true, 0},
      {"timeout 0 checks once", false, 0ms, false, 0},
      {"timeout 1s: 11 checks, 10 sleeps", false, 1000ms, false, 10},
      {"timeout 250ms rounds down", false, 250ms, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sleeps = 0;
    // The injected sleeper only counts, so the table runs without real delay; its false result
    // lets the wait go on.
    FlagWatcher w([&](std::chrono::milliseconds d, const std::shared_ptr<AbortSignal>&) {
      EXPECT_EQ(d, 100ms);
      ++sleeps;
      return false;
    });
    if (c.preset) w.Set({WebsocketConnected});
    EXPECT_EQ(w.Wait(WebsocketConnected, true, nullptr, c.timeout), c.want);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST(FlagWatcher, UnlimitedWaitEndsOnTheFlagOrTheAbort) {
  FlagWatcher w;
  EXPECT_FALSE(w.Get(DisconnectedMock));
  std::thread setter([&] {
    std::this_thread::sleep_for(150ms);
    w.Set({DisconnectedMock});
  });
  // A negative timeout means no limit. The flag set by the other thread after about 150ms ends the
  // wait with true.
  EXPECT_TRUE(w.Wait(DisconnectedMock, true, nullptr, -1000ms));
  setter.join();
  // The flag must be down again, or the second wait would end on it at once instead of on the
  // abort.
  w.Unset({DisconnectedMock});
  EXPECT_FALSE(w.Get(DisconnectedMock));

  auto abort = std::make_shared<AbortSignal>();
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    abort->Raise();
  });
  EXPECT_FALSE(w.Wait(DisconnectedMock, true, abort, -1000ms));
  raiser.join();
}

TEST(ServiceAbort, ResetGivesAFreshSignal) {
  auto first = ServiceAbortCtx();
  EXPECT_FALSE(IsServiceAborted());
  ServiceAbortFunc();
  ServiceAbortFunc();  // twice is harmless
  EXPECT_TRUE(first->IsRaised());
  EXPECT_TRUE(IsServiceAborted());
  ResetServiceContext();
  EXPECT_FALSE(IsServiceAborted());
  // A reset installs a new signal and does not lower the old one, so whoever still holds the first
  // keeps seeing the abort.
  EXPECT_NE(ServiceAbortCtx(), first);
  EXPECT_TRUE(first->IsRaised());
}

}  // namespace
}  // namespace orvxia::utils

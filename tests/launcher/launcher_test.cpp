// The launcher's rules: ports and public IP, the state directory, the configuration bytes and the child
// argument lists.
#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.h"
#include "support/agent_process.h"

namespace tw::launcher {
namespace {

TEST(LauncherOptions, PortAndPublicIPRules) {
  struct Case {
    // Sixty-four bits let the table hold -1 and 65536 as written. Cut to 16 bits, 65536 would turn
    // into 0, which is an accepted ICE port, and the out-of-range row would test nothing.
    int64_t stream, ice;
    std::string ip;
    // Null means the options must pass. Otherwise the error must be of this kind, so a row that
    // breaks two rules also fixes which one is reported.
    const base::Kind* want;
  } cases[] = {
      {5002, 0, "", nullptr},
      {5002, 40000, "", nullptr},
      {1, 65535, "", nullptr},
      {5002, 5002, "", &kErrPorts},
      {0, 0, "", &kErrPorts},
      {65536, 0, "", &kErrPorts},
      {5002, -1, "", &kErrPorts},
      {5002, 65536, "", &kErrPorts},
      {5002, 0, "203.0.113.7", &kErrPublicIP},
      {5002, 40000, "203.0.113.7", nullptr},
      {5002, 40000, "::ffff:203.0.113.7", nullptr},
      {5002, 40000, "2001:db8::1", &kErrPublicIP},
      {5002, 40000, "example.org", &kErrPublicIP},
      {5002, 40000, "203.0.113", &kErrPublicIP},
      // Port rules come first.
      {5002, 5002, "nonsense", &kErrPorts},
  };
  for (const auto& c : cases) {
    Options o;
    o.streamPort = c.stream;
    o.icePort = c.ice;
    o.publicIP = c.ip;
    base::Error err = validateOptions(o);
    SCOPED_TRACE(std::to_string(c.stream) + " " + std::to_string(c.ice) + " " + c.ip);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

TEST(LauncherConfig, ExactKeysInOrder) {
  Options o;
  o.display = ":7";
  // Only the display was set, so 5002 is the default stream port. With no public IP, neither
  // publicUDPPort nor iceAdvertiseIP is written.
  EXPECT_EQ(agentConfigJSON(o, "/pkg/ffmpeg"), R"({"display":":7","ffmpeg":"/pkg/ffmpeg","udpPort":5002})");
  o.streamPort = 6000;
  o.icePort = 40000;
  o.publicIP = "203.0.113.7";
  o.display = "<&>";
  EXPECT_EQ(agentConfigJSON(o, "/p/ffmpeg"),
            R"({"display":"\u003c\u0026\u003e","ffmpeg":"/p/ffmpeg","udpPort":6000,"publicUDPPort":6000,)"
            R"("iceAdvertiseIP":"203.0.113.7"})");
}

TEST(LauncherConfig, WrittenAtomicallyWithNoTemporaryLeft) {
  test::TempDir dir;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  // The second call has to replace a file that already exists.
  ASSERT_FALSE(writeAgentConfig(dir.path(), "first"));
  ASSERT_FALSE(writeAgentConfig(dir.path(), "second"));
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // The whole listing is compared, so a temporary file left by either write would show up as a
  // second name.
  EXPECT_EQ(names, std::vector<std::string>{"stream-config.json"});
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/stream-config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory that cannot take the file fails with the system's error and leaves nothing.
  EXPECT_TRUE(writeAgentConfig(dir.path() + "/missing", "x"));
}

TEST(LauncherStateDirectory, CreatedPrivateAndChecked) {
  test::TempDir root;
  const std::string fresh = root.path() + "/a/b/Solvane Host";
  // Neither a nor b exists yet, so the call has to create the whole chain. The doubled slash at
  // the end must be gone from the returned path.
  auto made = prepareStateDirectory(fresh + "//");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, fresh);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Missing parents get the same private mode as the last directory, not the looser one that the
  // umask would give.
  ASSERT_EQ(::stat((root.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(base::Is(prepareStateDirectory("relative/dir").error(), kErrStateRelative));
  EXPECT_TRUE(base::Is(prepareStateDirectory("").error(), kErrStateRelative));

  // The link leads to a directory that was just accepted as private, so the symlink itself is the
  // only reason to refuse. It is caught both in the middle of a path and at its end.
  ASSERT_EQ(::symlink((root.path() + "/a").c_str(), (root.path() + "/link").c_str()), 0);
  EXPECT_TRUE(base::Is(prepareStateDirectory(root.path() + "/link/b").error(), kErrStateSymlink));
  EXPECT_TRUE(base::Is(prepareStateDirectory(root.path() + "/link").error(), kErrStateSymlink));

  ASSERT_EQ(::mkdir((root.path() + "/shared").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask. Under 077 the directory would come out as 0700 and be
  // accepted, so chmod sets 0755 whatever the umask is.
  ASSERT_EQ(::chmod((root.path() + "/shared").c_str(), 0755), 0);
  EXPECT_TRUE(base::Is(prepareStateDirectory(root.path() + "/shared").error(), kErrStatePrivate));

  // A file in the way is the system's error, passed on unchanged.
  root.Write("file", "x");
  base::Error err = prepareStateDirectory(root.path() + "/file").error();
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, kErrStatePrivate));
}

TEST(LauncherStateDirectory, DefaultIsPerUser) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first setenv, which may invalidate the pointer from getenv. Afterwards old
  // serves only to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg/", 1);
  EXPECT_EQ(*defaultStateDirectory(), "/tmp/cfg/Solvane Host");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative base is refused rather than resolved against the working directory.
  EXPECT_FALSE(defaultStateDirectory().ok());
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(LauncherPaths, Clean) {
  std::pair<std::string, std::string> cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../a", "/a"}, {"/", "/"},
      {"", "."},          {"a/../..", ".."},       {"./", "."},     {"/a/b/..", "/a"},
  };
  // The rows are worked out from the text alone: in a/../.. the first .. cancels a and the second
  // stays, while in /../a the root absorbs it.
  for (auto& [in, want] : cases) EXPECT_EQ(base::CleanPath(in), want) << in;
}

TEST(LauncherInvocations, ArgumentLists) {
  Package p{"/pkg", "/pkg/tidewell-stream-server", "/pkg/solvane-host", "/pkg/ffmpeg"};
  Options o;
  using V = std::vector<std::string>;
  // With default options the ICE port is still passed, as 0, and the relay flag is on. The
  // package's ffmpeg path is absent here; it travels in the configuration file instead.
  EXPECT_EQ(hostArgs(o, p, "/s/host.json", "/s/stream-config.json"),
            (V{"--account-state", "/s/host.json", "--worker", "/pkg/tidewell-stream-server", "--config",
               "/s/stream-config.json", "--ice-port", "0", "--https-relay"}));
  o.httpsRelay = false;
  o.icePort = 40000;
  o.publicIP = "203.0.113.7";
  // Turning the relay off drops its flag altogether instead of passing a false value, and the
  // public IP adds its own pair right after the port.
  EXPECT_EQ(hostArgs(o, p, "/s/host.json", "/s/c.json"),
            (V{"--account-state", "/s/host.json", "--worker", "/pkg/tidewell-stream-server", "--config", "/s/c.json",
               "--ice-port", "40000", "--ice-public-ip", "203.0.113.7"}));
  EXPECT_EQ(enrollArgs("Desk", "https://o", "/s/h"),
            (V{"--account-login", "--account-name", "Desk", "--account-url", "https://o", "--account-state", "/s/h"}));
}

}  // namespace
}  // namespace tw::launcher

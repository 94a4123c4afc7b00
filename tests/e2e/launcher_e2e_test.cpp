// The real launcher inside a package directory whose programs record how they were started: argument
// lists, order, standard streams, exit statuses and messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/identity.h"
#include "support/agent_process.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// Each program appends "name<TAB>arg<TAB>arg..." and whether its standard streams are the launcher's.
// FAIL names "program first-arg" to exit 3 there; the host waits for TERM when HOST_WAIT is set.
constexpr const char* kRecorder = R"SH(#!/bin/sh
name=$(basename "$0")
line="$name"
for a in "$@"; do line="$line	$a"; done
echo "$line" >> "$RECORD"
same=yes
for fd in 0 1 2; do
  [ "$(readlink /proc/$$/fd/$fd)" = "$(readlink /proc/$PPID/fd/$fd)" ] || same=no
done
echo "streams $same" >> "$RECORD"
case "$name $1" in "$FAIL") exit 3 ;; esac
if [ "$name" = solvane-host ] && [ -n "$HOST_WAIT" ]; then
  trap 'echo "host stopped" >> "$RECORD"; exit 0' TERM INT
  echo ready > "$HOST_WAIT"
  i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
  exit 9
fi
exit 0
)SH";

// Surrounds a copy of the launcher with stand-alone recorder scripts, so a test can compare
// exactly which programs ran, in what order and with which arguments. State, configuration and
// record all live under the test's own temporary directory.
class LauncherPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg_ = dir_.path() + "/package";
    std::filesystem::create_directory(pkg_);
    // Copied rather than linked, because the launcher follows a link to its target and would look
    // for its programs there.
    std::filesystem::copy_file(std::string(TW_BIN_DIR) + "/solvane-host-launcher", pkg_ + "/solvane-host-launcher");
    // All three programs are the same script, which tells them apart by the name it was started
    // under.
    for (const char* p : {"tidewell-stream-server", "solvane-host", "ffmpeg"}) {
      std::ofstream(pkg_ + "/" + p) << kRecorder;
      ::chmod((pkg_ + "/" + p).c_str(), 0755);
    }
    // Only the path is set; the directory is not created, so tests can see whether the launcher
    // makes it and with which mode.
    state_ = dir_.path() + "/state";
    record_ = dir_.path() + "/record";
    config_ = dir_.path() + "/config";
  }

  // The code stays -1 when the launcher did not start or did not finish in time. The record holds
  // one tab-separated line for each program that ran.
  struct Run {
    int code = -1;
    std::string err;
    std::vector<std::string> record;
  };

  // Runs the launcher to its end and collects the result. It can be called repeatedly in one test:
  // state and configuration carry over between calls, the record does not.
  Run launch(std::vector<std::string> args, std::vector<std::string> env = {}, bool withState = true) {
    if (withState) {
      args.insert(args.begin(), {"--state-directory", state_});
    }
    env.push_back("RECORD=" + record_);
    env.push_back("XDG_CONFIG_HOME=" + config_);
    // No X server is needed behind this display, since the recorders never open it; the value only
    // shows up in the written stream configuration.
    env.push_back("DISPLAY=:42");
    auto p = AgentProcess::Start({args, env, pkg_ + "/solvane-host-launcher"});
    Run r;
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return r;
    auto st = (*p)->Wait(20s);
    EXPECT_TRUE(st.has_value());
    r.code = st ? st->code : -1;
    r.err = (*p)->Stderr();
    // If no program ran there is no file, the loop reads nothing and the record stays empty.
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      // Only the good result is dropped. A "streams no" line stays in the record and breaks the
      // comparisons of its content or size.
      if (line == "streams yes") continue;
      r.record.push_back(line);
    }
    // Without this the next launch would append to the old lines. Removing a file that does not
    // exist is no error.
    std::filesystem::remove(record_);
    return r;
  }

  // Writes the identity the launcher will find. An empty credential gives one that was generated
  // but not enrolled. XDG_CONFIG_HOME is set in the test process as well, so Save runs with the
  // same configuration directory as the launcher.
  void saveIdentity(const std::string& credential) {
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    account::Identity id;
    id.origin = "https://127.0.0.1:8443";
    id.seed = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // Device id, credential and email are filled in together or left empty together.
    id.device_id = credential.empty() ? "" : "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
    id.credential = credential;
    id.email = credential.empty() ? "" : "me@example.org";
    std::filesystem::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    ASSERT_FALSE(account::Save(state_ + "/host.json", id));
  }

  std::string agent() const { return pkg_ + "/tidewell-stream-server"; }
  // Joins the parts as the recorder does, with a tab between them and none in front. An argument
  // with a space, such as "Desk PC", therefore remains one field.
  std::string line(std::vector<std::string> parts) const {
    std::string s;
    for (auto& p : parts) s += (s.empty() ? "" : "\t") + p;
    return s;
  }
  // The record expected from a default launch without an enrolled identity: encoder test, capture
  // check, sign-in, then the host with ICE port 0 and the HTTPS relay on.
  std::vector<std::string> enrollRun(const std::string& name) const {
    const std::string id = state_ + "/host.json", cfg = state_ + "/stream-config.json";
    return {line({"ffmpeg", "-v", "error", "-version"}), line({"tidewell-stream-server", "--check", "--config", cfg}),
            line({"tidewell-stream-server", "--account-login", "--account-name", name, "--account-url",
                  "https://127.0.0.1:8443", "--account-state", id}),
            line({"solvane-host", "--account-state", id, "--worker", agent(), "--config", cfg, "--ice-port", "0",
                  "--https-relay"})};
  }

  TempDir dir_;
  std::string pkg_, state_, record_, config_;
};

TEST_F(LauncherPackage, FirstRunEnrollsThenRunsTheHost) {
  Run r = launch({"--name", "Desk PC"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.record, enrollRun("Desk PC"));
  EXPECT_EQ(r.err, "Keep this terminal open while using this host. Press Ctrl+C to stop.\n");
  std::ifstream cfg(state_ + "/stream-config.json");
  std::stringstream bytes;
  bytes << cfg.rdbuf();
  // Compared byte for byte, including key order. The display comes from the DISPLAY variable, and
  // no public address fields appear because no public IP was given.
  EXPECT_EQ(bytes.str(), R"({"display":":42","ffmpeg":")" + pkg_ + R"(/ffmpeg","udpPort":5002})");
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The recorder standing in for the sign-in writes no host.json, so the configuration is the only
  // file that may remain.
  for (auto& e : std::filesystem::directory_iterator(state_)) {
    EXPECT_EQ(e.path().filename(), "stream-config.json");  // no temporary left
  }
}

// The launches share one state directory, and only the saved identity and the arguments change
// between them.
TEST_F(LauncherPackage, IdentityDecidesBetweenEnrollmentAndVerification) {
  saveIdentity("");  // generated but never enrolled
  // The zeroed buffer and the reduced size keep the name terminated even if it is cut off. The
  // launcher uses the host name when no --name is given.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(launch({}).record, enrollRun(host));

  saveIdentity("credential-of-this-host-xxxxxxxxxxxxxxxxxxx");
  // Each option departs from a default: --display overrides the DISPLAY variable, and
  // --https-relay=false removes that flag from the host's arguments.
  Run r = launch({"--ice-port", "40000", "--public-ip", "203.0.113.7", "--https-relay=false", "--display", ":3"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string id = state_ + "/host.json", cfg = state_ + "/stream-config.json";
  // Stops the test before records 2 and 3 are indexed if fewer programs ran.
  ASSERT_EQ(r.record.size(), 4u);
  EXPECT_EQ(r.record[2], line({"tidewell-stream-server", "--account-status", "--account-url", "https://127.0.0.1:8443",
                               "--account-state", id}));
  EXPECT_EQ(r.record[3], line({"solvane-host", "--account-state", id, "--worker", agent(), "--config", cfg,
                               "--ice-port", "40000", "--ice-public-ip", "203.0.113.7"}));
  std::ifstream in(cfg);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The configuration from the first launch has been rewritten, and a public IP adds the last two
  // fields.
  EXPECT_EQ(bytes.str(), R"({"display":":3","ffmpeg":")" + pkg_ +
                             R"(/ffmpeg","udpPort":5002,"publicUDPPort":5002,"iceAdvertiseIP":"203.0.113.7"})");

  // An identity that exists but cannot be read is left alone, and nothing is enrolled.
  { std::ofstream(id, std::ios::trunc) << "not a protected identity"; }
  r = launch({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Solvane: cannot read private identity; existing state was preserved\n");
  // The encoder test and the capture check ran; the launcher stopped at the identity, before
  // sign-in or verification.
  EXPECT_EQ(r.record.size(), 2u);
}

TEST_F(LauncherPackage, CheckAndLogoutStopEarly) {
  std::filesystem::create_directories(state_);
  ::chmod(state_.c_str(), 0700);
  { std::ofstream(state_ + "/host.json") << "unreadable, and never read by --check"; }
  Run r = launch({"--check"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.record.size(), 2u);
  EXPECT_EQ(r.record[1], line({"tidewell-stream-server", "--check", "--config", state_ + "/stream-config.json"}));
  EXPECT_EQ(r.err, "");

  // Logout goes straight to the one program it needs, without the encoder test or the capture
  // check.
  r = launch({"--logout"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.record,
            std::vector<std::string>{line({"tidewell-stream-server", "--account-logout", "--account-url",
                                           "https://127.0.0.1:8443", "--account-state", state_ + "/host.json"})});
  // FAIL must equal the program name and its first argument. The recorder then exits with 3, which
  // the launcher reports in its message while itself exiting with 1.
  r = launch({"--logout"}, {"FAIL=tidewell-stream-server --account-logout"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Solvane: exit status 3\n");
}

TEST_F(LauncherPackage, EachFailingStepHasItsMessage) {
  struct Case {
    std::string fail, message;
    // Counts the failing program too, since a recorder writes its line before it exits: a failed
    // sign-in is the third program, so 3.
    size_t ran;
  } cases[] = {
      {"ffmpeg -v", "encoder cannot start; see the package README for runtime requirements", 1},
      {"tidewell-stream-server --check", "capture prerequisites failed; no account enrollment was attempted", 2},
      {"tidewell-stream-server --account-login", "sign-in was not completed; run the launcher again to retry", 3},
      {"solvane-host --account-state", "exit status 3", 4},
  };
  for (const auto& c : cases) {
    // The recorded sign-in leaves no identity behind, so every round enrolls afresh and can reach
    // the sign-in step.
    Run r = launch({}, {"FAIL=" + c.fail});
    SCOPED_TRACE(c.fail);
    EXPECT_EQ(r.code, 1);
    // Searched for rather than compared whole, because stderr may also hold the notice about
    // keeping the terminal open.
    EXPECT_NE(r.err.find("Solvane: " + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.record.size(), c.ran);
  }
  // Verification only runs for an enrolled identity, so one has to be saved first.
  saveIdentity("credential-of-this-host-xxxxxxxxxxxxxxxxxxx");
  Run r = launch({}, {"FAIL=tidewell-stream-server --account-status"});
  EXPECT_EQ(r.err,
            "Solvane: account verification failed; check the network or revoke this generated identity before "
            "re-enrollment; state preserved\n");
}

TEST_F(LauncherPackage, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"extra"}, "this preview requires Linux, macOS or Windows x64"},
      {{"--stream-port", "5002", "--ice-port", "5002"}, "invalid or conflicting UDP ports"},
      {{"--public-ip", "203.0.113.7"}, "public-ip requires IPv4 and a fixed ice-port"},
  };
  // Besides the message, the empty record proves that not even the encoder test was started.
  for (const auto& c : cases) {
    Run r = launch(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Solvane: " + c.message + "\n");
    EXPECT_TRUE(r.record.empty());
  }
  // The usual state directory is left out, so the relative path is the only one given.
  Run rel = launch({"--state-directory", "rel/state"}, {}, false);
  EXPECT_EQ(rel.err, "Solvane: state-directory must be absolute\n");

  // A missing program is found before any state directory is made.
  std::filesystem::remove(pkg_ + "/ffmpeg");
  Run r = launch({});
  EXPECT_EQ(r.err, "Solvane: package incomplete; extract the entire archive before running\n");
  // This also covers the refused launches above, none of which may have created the directory.
  EXPECT_FALSE(std::filesystem::exists(state_));
  // So is one that is a link rather than a regular file.
  std::filesystem::create_symlink("/usr/bin/ffmpeg", pkg_ + "/ffmpeg");
  EXPECT_EQ(launch({}).err, "Solvane: package incomplete; extract the entire archive before running\n");

  // The package is still incomplete here, so status 2 shows that arguments are parsed before the
  // package is examined. Refusals after parsing give 1.
  Run bad = launch({"--ice-port", "x"});
  EXPECT_EQ(bad.code, 2);
}

TEST_F(LauncherPackage, StartedThroughALinkUsesThePackageItPointsInto) {
  // This directory holds nothing but the link, so the programs can only be found by resolving it.
  std::filesystem::create_directory(dir_.path() + "/bin");
  std::filesystem::create_symlink(pkg_ + "/solvane-host-launcher", dir_.path() + "/bin/launcher");
  // Started directly because launch() has the package path built in.
  auto p = AgentProcess::Start({{"--state-directory", state_, "--check"},
                                {"RECORD=" + record_, "XDG_CONFIG_HOME=" + config_},
                                dir_.path() + "/bin/launcher"});
  ASSERT_TRUE(p.ok());
  auto st = (*p)->Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << (*p)->Stderr();
}

TEST_F(LauncherPackage, StopSignalReachesTheHostAndItsStatusIsReturned) {
  const std::string ready = dir_.path() + "/ready";
  auto p = AgentProcess::Start({{"--state-directory", state_},
                                {"RECORD=" + record_, "XDG_CONFIG_HOME=" + config_, "HOST_WAIT=" + ready},
                                pkg_ + "/solvane-host-launcher"});
  ASSERT_TRUE(p.ok());
  // The recorder creates this file after installing its trap, so a signal sent from here on cannot
  // arrive too early. The wait lasts at most about 5 seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  (*p)->Signal(SIGTERM);
  auto st = (*p)->Wait(10s);
  ASSERT_TRUE(st);
  // The recorder would exit with 9 if it ran out its own wait, so 0 means that the signal reached
  // it.
  EXPECT_EQ(st->code, 0) << (*p)->Stderr();
  std::ifstream in(record_);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("host stopped"), std::string::npos) << all;
  // The record is read raw here, so the check of the standard streams has to be made explicitly.
  EXPECT_EQ(all.find("streams no"), std::string::npos) << all;
}

}  // namespace
}  // namespace tw::test

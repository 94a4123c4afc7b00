// The agent's command line as a person or the launcher meets it: options, configuration errors, the
// readiness report and exit statuses.
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts the agent with given arguments and environment, collects both output streams and the exit
// status, and compares them with what a caller relies on. The tests pin three statuses: 0 for
// success, 1 for configuration errors and conflicting actions, 2 for an unknown option or a
// readiness report with something lacking. Configuration errors must leave standard output empty,
// while the readiness report is JSON on that stream even when the status is 2.
struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
  auto a = AgentProcess::Start({std::move(args), std::move(env)});
  EXPECT_TRUE(a.ok());
  Outcome r;
  if (!a.ok()) return r;
  (*a)->CloseStdin();
  // The 10-second limit applies to one line, not to the whole run. A failed read of whatever kind
  // ends the loop, so a timeout shows up as short output or a missing status.
  for (;;) {
    auto line = (*a)->ReadLine(10s);
    if (!line.ok()) break;
    r.out += *line + "\n";
  }
  auto st = (*a)->Wait(10s);
  // -1 matches none of the expected statuses, so a run that hangs fails its caller's check.
  r.code = st ? st->code : -1;
  r.err = (*a)->Stderr();
  return r;
}

TEST(AgentCommandLine, OptionsAndExitStatuses) {
  Outcome help = run({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("configuration file"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("report backend and encoder readiness without starting a session"), std::string::npos);

  Outcome unknown = run({"--no-such-option"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("no-such-option"), std::string::npos) << unknown.err;

  // No account URL or state path is given, so the conflict must be reported ahead of any complaint
  // about those.
  Outcome both = run({"--account-login", "--account-status"});
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err, "Choose one account action\n");
}

TEST(AgentCommandLine, ConfigurationErrorsGoToStandardError) {
  TempDir dir;
  struct Case {
    std::string config;
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {R"({"udpPort":0})", {}, "Invalid UDP port"},
      {R"({"publicUDPPort":65536})", {}, "Invalid UDP port"},
      {R"({"udpPort":"x"})", {}, "Invalid agent configuration"},
      {R"({"stun":{"host":"stun.example.org","port":3478}})", {}, "Invalid explicit STUN configuration"},
      {R"({})", {"--local-media", "--serve-local"}, "local-media cannot use interactive proxy"},
  };
  // The ports 0 and 65536 lie just outside the valid range of 1 to 65535. The last case has a
  // valid configuration and fails on its options alone.
  for (const auto& c : cases) {
    // This test never writes the named bridge file, so a run cannot become a proxy to an
    // interactive agent.
    std::vector<std::string> args = {"--config", dir.Write("c.json", c.config), "--bridge-file",
                                     dir.path() + "/none.json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run(args, {"DISPLAY=:250"});
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_EQ(r.err, c.want + "\n");
    EXPECT_EQ(r.out, "") << "nothing on the protocol stream";
  }
  // A directory cannot be read as a file even by root, whom permission bits would not stop.
  Outcome unreadable = run({"--config", dir.path()});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.err, "Cannot read agent configuration\n");
}

TEST(AgentCommandLine, ReadinessReport) {
  auto xvfb = Xvfb::Start(1024, 768);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
  TempDir dir;
  Outcome ok = run({"--check", "--config", dir.Write("c.json", "{}")}, {"DISPLAY=" + (*xvfb)->display()});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // Compares the whole object, so an added or missing key fails too; the size must match the Xvfb
  // screen started above.
  EXPECT_EQ(json::parse(ok.out), json({{"architecture", "amd64"},
                                       {"captureValidated", false},
                                       {"desktop", true},
                                       {"ffmpeg", true},
                                       {"height", 768},
                                       {"platform", "linux"},
                                       {"width", 1024}}));

  Outcome noFFmpeg = run({"--check", "--config", dir.Write("c.json", R"({"ffmpeg":"no-such-ffmpeg-here"})")},
                         {"DISPLAY=" + (*xvfb)->display()});
  EXPECT_EQ(noFFmpeg.code, 2);
  EXPECT_EQ(json::parse(noFFmpeg.out)["ffmpeg"], false);

  Outcome noDisplay = run({"--check", "--config", dir.Write("c.json", "{}")}, {"DISPLAY=:250"});
  EXPECT_EQ(noDisplay.code, 2);
  json report = json::parse(noDisplay.out);
  EXPECT_EQ(report["desktop"], false);
  EXPECT_NE(report["error"].get<std::string>().find(":250"), std::string::npos) << "names the display it tried";
  // Without a desktop the width is left out, not reported as 0.
  EXPECT_FALSE(report.contains("width"));
}

}  // namespace
}  // namespace tw::test

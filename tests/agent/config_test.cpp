/*
 * Runs loadConfig on files written into a temporary directory and checks the defaults, the error
 * texts and the way the ffmpeg setting is resolved. The table cases and the ffmpeg cases reuse one
 * name, c.json, so each call must read the file anew. Errors are compared by their full message,
 * so a change of wording in loadConfig fails here.
 */
#include <gtest/gtest.h>

#include "agent/config.h"
#include "support/agent_process.h"

namespace tw::agent {
namespace {

TEST(LoadConfig, DefaultsRulesAndMessages) {
  test::TempDir dir;
  // A file that does not exist is no error: the result is ok and holds the defaults.
  auto missing = loadConfig(dir.path() + "/none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->udpPort, 5002);
  EXPECT_EQ(missing->ffmpeg, "ffmpeg");
  EXPECT_FALSE(missing->stun.has_value());

  // A publicUDPPort of 0 passes where a udpPort of 0 is refused, and an unknown key such as
  // "extra" is ignored.
  struct Case {
    std::string content;
    const char* want;  // error text, or nullptr
  } cases[] = {
      {R"({"udpPort":6000,"publicUDPPort":0,"display":":5","extra":true})", nullptr},
      {R"({"udpPort":0})", "Invalid UDP port"},
      {R"({"udpPort":65536})", "Invalid UDP port"},
      {R"({"publicUDPPort":-1})", "Invalid UDP port"},
      {R"({"udpPort":"5002"})", "Invalid agent configuration"},
      {R"([1,2])", "Invalid agent configuration"},
      {R"({"udpPort":5002} trailing)", "Invalid agent configuration"},
      {R"({"stun":{"host":"stun.example.net","port":3478}})", "Invalid explicit STUN configuration"},
      {R"({"stun":{"host":"127.0.0.1","port":3478}})", nullptr},
      // Ports past int's range that would wrap to 3478 on the way to the endpoint check.
      {R"({"stun":{"host":"127.0.0.1","port":4294971774}})", "Invalid explicit STUN configuration"},
      {R"({"stun":{"host":"127.0.0.1","port":-4294963818}})", "Invalid explicit STUN configuration"},
      {R"({"stun":{"host":"127.0.0.1","port":65536}})", "Invalid explicit STUN configuration"},
  };
  for (const auto& c : cases) {
    auto cfg = loadConfig(dir.Write("c.json", c.content));
    if (c.want) {
      EXPECT_EQ(cfg.error().message(), c.want) << c.content;
    } else {
      EXPECT_TRUE(cfg.ok()) << c.content << ": " << cfg.error().message();
    }
  }

  // The slash decides: "tools/ffmpeg" is joined to the directory of the configuration file.
  auto cfg = loadConfig(dir.Write("c.json", R"({"ffmpeg":"tools/ffmpeg"})"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ffmpeg, dir.path() + "/tools/ffmpeg") << "relative to the configuration file";
  cfg = loadConfig(dir.Write("c.json", R"({"ffmpeg":"ffmpeg-5"})"));
  EXPECT_EQ(cfg->ffmpeg, "ffmpeg-5") << "a bare name stays a command name";
  cfg = loadConfig(dir.Write("c.json", R"({"ffmpeg":"/opt/ff/ffmpeg"})"));
  EXPECT_EQ(cfg->ffmpeg, "/opt/ff/ffmpeg");

  // A file that exists but cannot be read.
  EXPECT_EQ(loadConfig(dir.path()).error().message(), "Cannot read agent configuration");
}

}  // namespace
}  // namespace tw::agent

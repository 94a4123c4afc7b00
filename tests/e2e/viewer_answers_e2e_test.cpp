// tidewell-viewer in local mode against an agent that answers wrongly: every malformed stream answer ends the
// viewer with exit 1 and a line that says what was wrong, never with an uncaught exception.
#include <gtest/gtest.h>

#include "support/agent_process.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

struct BadAnswer {
  const char* name;
  std::string answer;  // the agent's first line
  const char* words;   // on the viewer's standard error
};
void PrintTo(const BadAnswer& c, std::ostream* os) { *os << c.name; }

class ViewerAnswers : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(ViewerAnswers, AMalformedAnswerEndsTheViewerWithItsReason) {
  TempDir tmp;
  // An agent that reads the request, answers one line and then waits for its input to close.
  const std::string agent = tmp.Write("agent.sh",
                                      "#!/bin/sh\nread -r request\nprintf '%s\\n' \"$ANSWER\"\nexec cat >/dev/null\n",
                                      0700);
  auto viewer = AgentProcess::Start({.args = {"--agent", agent, "--out", tmp.path() + "/r.h264", "--seconds", "5"},
                                     .env = {"ANSWER=" + GetParam().answer},
                                     .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto status = (*viewer)->Wait(20s);
  ASSERT_TRUE(status.has_value()) << (*viewer)->Stderr();
  EXPECT_EQ(status->Text(), "exit status 1") << (*viewer)->Stderr();
  EXPECT_NE((*viewer)->Stderr().find(GetParam().words), std::string::npos) << (*viewer)->Stderr();
}

// An answer with the media keys and the members given.
std::string keyed(const std::string& rest) {
  return R"({"session":"AAAAAAAAAAAAAAAAAAAAAA==","helloKey":"AAAA","videoKey":"AAAA",)" + rest + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerAnswers,
    ::testing::Values(
        BadAnswer{"ErrorOfTheWrongType", R"({"error":5})", "the agent sent an error of the wrong type: 5"},
        BadAnswer{"ErrorAsNull", R"({"error":null})", "the agent sent an error of the wrong type: null"},
        BadAnswer{"ErrorInWords", R"({"error":"no display"})", "tidewell-viewer: agent: no display"},
        BadAnswer{"NotAnObject", "[1,2]", "not a JSON object"},
        BadAnswer{"NotJSON", "hello", "something else than JSON"},
        BadAnswer{"KeyOfTheWrongType", R"({"session":1,"helloKey":"AAAA","videoKey":"AAAA"})",
                  "lacks the text \"session\""},
        BadAnswer{"WidthAsText",
                  keyed(R"("width":"640","height":360,"udpPort":5000)"),
                  "no picture width"},
        BadAnswer{"HeightTooLarge",
                  keyed(R"("width":640,"height":99999999999,"udpPort":5000)"),
                  "no picture height"},
        BadAnswer{"PortAsText", keyed(R"("width":640,"height":360,"udpPort":"5000")"),
                  "no UDP port"},
        BadAnswer{"PortOutOfRange",
                  keyed(R"("width":640,"height":360,"udpPort":70000)"),
                  "no UDP port"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::test

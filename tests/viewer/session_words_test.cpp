// The viewer's words for the host's state and the reading of the agent's answers, without a session.
#include <gtest/gtest.h>

#include "agent_answer.h"
#include "session_end.h"

namespace tw::viewer {
namespace {

// The age is divided by the largest unit that fits and the remainder dropped: 119 s is 1 minute,
// 3599 s is 59 minutes, 86399 s is 23 hours. A time of 0 reads as never, and a future one as just
// now.
TEST(AgoText, SaysHowLongAgoInTheLargestWholeUnit) {
  const int64_t now = 1'800'000'000;
  struct Case {
    int64_t at;
    const char* want;
  } cases[] = {
      {0, "never"},           {now, "just now"},          {now - 59, "just now"},
      {now + 30, "just now"},  // a clock a little ahead
      {now - 60, "1 minute ago"}, {now - 119, "1 minute ago"}, {now - 120, "2 minutes ago"},
      {now - 3599, "59 minutes ago"}, {now - 3600, "1 hour ago"}, {now - 86399, "23 hours ago"},
      {now - 86400, "1 day ago"},     {now - 10 * 86400, "10 days ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(agoText(c.at, now), c.want) << now - c.at;
}

TEST(AgentLines, AnErrorOfAnyTypeEndsTheSessionAndOtherLinesDoNot) {
  EXPECT_EQ(readAgentLine(R"({"error":"no display"})"), "no display");
  // An error that is not a string is written out as JSON behind a fixed text, so the reason stays
  // readable.
  EXPECT_EQ(readAgentLine(R"({"error":5})"), "the agent sent an error of the wrong type: 5");
  EXPECT_EQ(readAgentLine(R"({"error":{"a":1}})"), R"(the agent sent an error of the wrong type: {"a":1})");
  // The last line is valid JSON but a bare string, not an object with an error member.
  for (const char* line : {R"({"type":"streaming"})", "[1]", "not json", "", R"("error")"}) {
    EXPECT_EQ(readAgentLine(line), std::nullopt) << line;
  }
}

TEST(StreamAnswer, EachRouteNeedsItsOwnMember) {
  const nlohmann::json base = {{"session", "AA=="}, {"helloKey", "AA=="}, {"videoKey", "AA=="},
                               {"width", 640},      {"height", 360}};
  // Changes a copy, adding the member or replacing its value, so base stays the same for the next
  // case.
  auto with = [&](const char* key, nlohmann::json v) {
    nlohmann::json j = base;
    j[key] = std::move(v);
    return j;
  };
  EXPECT_TRUE(checkStreamAnswer(with("udpPort", 5000), AnswerRoute::kLocal).ok());
  EXPECT_TRUE(checkStreamAnswer(with("sdp", "v=0"), AnswerRoute::kIce).ok());
  EXPECT_TRUE(checkStreamAnswer(with("transport", "https"), AnswerRoute::kHttps).ok());
  EXPECT_FALSE(checkStreamAnswer(base, AnswerRoute::kLocal).ok());
  // Presence is not enough: here sdp has the wrong type, and below transport has the wrong value
  // for the route.
  EXPECT_FALSE(checkStreamAnswer(with("sdp", 1), AnswerRoute::kIce).ok());
  EXPECT_FALSE(checkStreamAnswer(with("transport", "ice"), AnswerRoute::kHttps).ok());
  EXPECT_FALSE(checkStreamAnswer(with("width", 0), AnswerRoute::kIce).ok());
  EXPECT_FALSE(checkStreamAnswer(with("width", 640.5), AnswerRoute::kIce).ok());
  EXPECT_FALSE(checkStreamAnswer(with("height", -360), AnswerRoute::kIce).ok());
  // This answer has no sdp either, so the message shows that the agent's own error is reported
  // ahead of a missing member.
  EXPECT_EQ(checkStreamAnswer(with("error", "busy"), AnswerRoute::kIce).error().message(), "agent: busy");
}

}  // namespace
}  // namespace tw::viewer

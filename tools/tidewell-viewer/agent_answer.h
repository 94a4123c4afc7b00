// The viewer's reading of what the agent says: its stream answer and the lines that follow it. Everything
// comes from the other end of the session, so every member the viewer uses is checked for its type before
// it is used, and a malformed answer is an error in words, never an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tw::viewer {

// The route the answer is for: which members it must carry besides the keys and the picture size.
enum class AnswerRoute {
  kLocal,  // "udpPort": the agent's loopback media port
  kIce,    // "sdp": the agent's ICE description
  kHttps,  // "transport": "https"
};

// What a line of the agent says about the session: its error, if it names one. A line whose "error" is not
// text still ends the session ("the agent sent an error of the wrong type").
std::optional<std::string> agentLineError(const nlohmann::json& line);
std::optional<std::string> readAgentLine(std::string_view line);
// The computer's copied text when the line is a clipboard line ({"clipboard":"..."}), else nullopt.
std::optional<std::string> agentClipboard(const nlohmann::json& line);

// The stream answer checked for the route: a JSON object without "error", with "session", "helloKey" and
// "videoKey" as text, "width" and "height" whole numbers from 1 to 16384 and the route's own member (a
// "udpPort" from 1 to 65535, an "sdp" text, or "transport" "https"). The answer itself, or why it is refused
// (the agent's error as "agent: <error>").
base::Result<nlohmann::json> checkStreamAnswer(const nlohmann::json& answer, AnswerRoute route);
base::Result<nlohmann::json> readStreamAnswer(std::string_view line, AnswerRoute route);

}  // namespace tw::viewer

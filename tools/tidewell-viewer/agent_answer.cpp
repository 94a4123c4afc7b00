/*
 * Turns lines from the agent into either usable values or an error in words. Parsing runs with
 * exceptions off, and a member's type is tested before its value is taken, so bad input ends in a
 * returned error or an empty optional. A stream answer passes through the agent's own error first,
 * then the members common to all routes, then the one its route needs.
 */
#include "agent_answer.h"

namespace tw::viewer {

using nlohmann::json;

namespace {

constexpr int64_t kMaxPicture = 16384;

// Accepts only JSON integers within lo and hi, both included: 1280.0 or "1280" is refused, as is a
// missing key.
bool wholeIn(const json& j, const char* key, int64_t lo, int64_t hi) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  // A number past INT64_MAX reads as negative here and is refused with the rest.
  int64_t v = it->get<int64_t>();
  return v >= lo && v <= hi;
}

bool text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string();
}

}  // namespace

std::optional<std::string> agentLineError(const json& line) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("error");
  if (it == line.end()) return std::nullopt;
  // An empty error text still yields a value, so callers must test the optional, not the string.
  if (it->is_string()) return it->get<std::string>();
  return std::string("the agent sent an error of the wrong type: ") + it->dump();
}

std::optional<std::string> readAgentLine(std::string_view line) {
  // A line that is not JSON parses to a discarded value, which is no object, so it reads as no
  // error.
  return agentLineError(json::parse(line, nullptr, false));
}

std::optional<std::string> agentClipboard(const json& line) {
  if (!text(line, "clipboard")) return std::nullopt;
  return line["clipboard"].get<std::string>();
}

base::Result<json> checkStreamAnswer(const json& answer, AnswerRoute route) {
  if (!answer.is_object()) return base::Error("the agent's stream answer is not a JSON object");
  // Checked before the members, or an agent's refusal would be reported as a missing "session".
  if (auto err = agentLineError(answer)) return base::Error("agent: " + *err);
  for (const char* key : {"session", "helloKey", "videoKey"}) {
    if (!text(answer, key)) return base::Error(std::string("the agent's stream answer lacks the text \"") + key + "\"");
  }
  for (const char* key : {"width", "height"}) {
    if (!wholeIn(answer, key, 1, kMaxPicture)) {
      return base::Error(std::string("the agent's stream answer has no picture ") + key + " from 1 to 16384");
    }
  }
  switch (route) {
    case AnswerRoute::kLocal:
      if (!wholeIn(answer, "udpPort", 1, 65535)) return base::Error("the agent's stream answer has no UDP port");
      break;
    case AnswerRoute::kIce:
      if (!text(answer, "sdp")) return base::Error("the agent offered no ICE route");
      break;
    case AnswerRoute::kHttps:
      // The type test must come first, since get<std::string>() throws on a value that is not
      // text.
      if (!text(answer, "transport") || answer["transport"].get<std::string>() != "https") {
        return base::Error("the host offered no relayed media");
      }
      break;
  }
  return answer;
}

base::Result<json> readStreamAnswer(std::string_view line, AnswerRoute route) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return base::Error("the agent answered with something else than JSON");
  return checkStreamAnswer(j, route);
}

}  // namespace tw::viewer

// The viewer's reading of the agent: the first line as a stream answer for each route, the rest as the
// agent's later lines. Nothing the agent sends may throw; an accepted answer holds every member the viewer
// then reads, with its type and range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent_answer.h"
#include "base/line_reader.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;
using tw::viewer::AnswerRoute;

void checkAccepted(const json& a, AnswerRoute route) {
  for (const char* key : {"session", "helloKey", "videoKey"}) {
    if (!a.contains(key) || !a[key].is_string()) std::abort();
  }
  if (a.contains("error")) std::abort();
  for (const char* key : {"width", "height"}) {
    if (!a[key].is_number_integer() || a[key].get<int64_t>() < 1 || a[key].get<int64_t>() > 16384) std::abort();
    (void)a[key].get<int>();
  }
  if (route == AnswerRoute::kLocal && (!a["udpPort"].is_number_integer() || a["udpPort"].get<int64_t>() < 1 ||
                                       a["udpPort"].get<int64_t>() > 65535)) {
    std::abort();
  }
  if (route == AnswerRoute::kIce && !a["sdp"].is_string()) std::abort();
  if (route == AnswerRoute::kHttps && a["transport"] != "https") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::fuzz::BytesReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  tw::base::LineReader lines(in);
  auto first = lines.ReadLine();
  if (!first.ok()) return 0;
  for (AnswerRoute route : {AnswerRoute::kLocal, AnswerRoute::kIce, AnswerRoute::kHttps}) {
    auto answer = tw::viewer::readStreamAnswer(*first, route);
    if (answer.ok()) checkAccepted(*answer, route);
    // A refused answer that names the agent's error says it.
    auto said = tw::viewer::readAgentLine(*first);
    if (said && answer.ok()) std::abort();
  }
  for (int i = 0; i < 16; ++i) {
    auto l = lines.ReadLine();
    if (!l.ok()) break;
    (void)tw::viewer::readAgentLine(*l);
  }
  return 0;
}

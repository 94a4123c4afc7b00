// The viewer's ICE description (credentials and candidate lines), parsed with a real ICE agent's candidate
// parser behind our own checks. Every accepted description has credentials of legal length and at least
// one candidate, none of them relayed.
#include <nice/agent.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/ice_description.h"

namespace {

struct Agent {
  GMainContext* ctx = g_main_context_new();
  NiceAgent* agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  guint stream = nice_agent_add_stream(agent, 1);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent a;
  auto d =
      tw::agent::parseViewerDescription(std::string_view(reinterpret_cast<const char*>(data), size), a.agent, a.stream);
  if (!d.ok()) return 0;
  if (d->ufrag.size() < 4 || d->ufrag.size() > 256 || d->pwd.size() < 22 || d->pwd.size() > 256) std::abort();
  if (d->candidates.empty()) std::abort();
  for (const auto& c : d->candidates) {
    if (c->type == NICE_CANDIDATE_TYPE_RELAYED) std::abort();
  }
  return 0;
}

// The account service's broker answers: inbox and poll bodies under the record rules, the policy under the
// strict rules, and every decoded session through the binding checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/broker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const tw::account::Identity id{"https://127.0.0.1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""};
  std::vector<tw::rendezvous::AccountSession> sessions;
  if (!tw::account::decodeInboxAnswer(body, &sessions)) {
    for (const auto& s : sessions) (void)tw::account::sessionPeers(id, s);
  }
  tw::account::PollAnswer poll;
  (void)tw::account::decodePollAnswer(body, &poll);
  (void)tw::account::decodeConnectivity(body, false);
  return 0;
}

// The browser's offer and messages are outside input: the SDP edits and the message rule must take any bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "browser/peer.h"
#include "browser/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  (void)tw::browser::validMessage(in);
  (void)tw::browser::h264PayloadType(in);
  std::string filtered = tw::browser::filterOfferCandidates(in);
  std::map<std::string, std::string> addresses;
  for (const std::string& name : tw::browser::offerNames(filtered, 4)) addresses[name] = "192.0.2.1";
  filtered = tw::browser::resolveOfferNames(filtered, addresses);
  const std::string edited = tw::browser::editAnswer(
      filtered, {.publicIP = "203.0.113.7", .maxMessageSize = 65535, .streamId = "solvane", .trackId = "screen"});
  (void)tw::browser::candidatePorts(edited);
  return 0;
}

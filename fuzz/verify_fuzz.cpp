// Verify over arbitrary compact texts, and over arbitrary payloads signed with a fixed key so that the
// checks after the signature (strict payload decoding, field rules) are reached too. Anything that verifies
// must sign again and verify to the same signal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/crypto.h"
#include "rendezvous/signal.h"

namespace {

struct FixedKey {
  std::string seed = std::string(32, '\x2a');
  std::string pub = tw::base::ed25519::PublicKey(seed).value();
  std::string id = tw::rendezvous::DeviceID(pub);
};

const FixedKey& key() {
  static const FixedKey k;
  return k;
}

void roundTrip(const tw::rendezvous::Signal& s) {
  auto again = tw::rendezvous::Sign(key().seed + key().pub, s);
  if (!again.ok()) return;  // e.g. a description that escapes past the size limit
  auto back = tw::rendezvous::Verify(key().pub, *again);
  if (!back.ok() || !(*back == s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string compact;
  if (data[0] & 1) {
    // rest is the payload JSON under the proper header.
    std::string header = R"({"alg":"Ed25519","typ":"tidewell-ice+jws","kid":")" + key().id + "\"}";
    std::string input = tw::base::Base64RawURLEncode(header) + "." + tw::base::Base64RawURLEncode(rest);
    compact = input + "." + tw::base::Base64RawURLEncode(tw::base::ed25519::Sign(key().seed, input).value());
  } else {
    compact = std::string(rest);
  }
  auto got = tw::rendezvous::Verify(key().pub, compact);
  if (got.ok()) roundTrip(*got);
  return 0;
}

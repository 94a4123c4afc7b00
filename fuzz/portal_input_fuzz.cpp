// The portal's parsers of outside bytes: enrollment proofs (raw, and with arbitrary payloads under a valid
// signature so that the payload rules are reached), the strict API bodies, broker paths, bearer and cookie
// headers and user codes. Whatever passes must hold the properties the handlers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/crypto.h"
#include "portal/input.h"
#include "portal/pages.h"

namespace {

using namespace tw::portal;

struct FixedKey {
  std::string seed = std::string(32, '\x2b');
  std::string pub = tw::base::ed25519::PublicKey(seed).value();
};

const FixedKey& key() {
  static const FixedKey k;
  return k;
}

std::string signedBody(std::string_view typ, std::string_view payload) {
  std::string header =
      R"({"alg":"EdDSA","kid":")" + tw::base::Sha256Hex(key().pub) + R"(","typ":")" + std::string(typ) + "\"}";
  std::string input = tw::base::Base64RawURLEncode(header) + "." + tw::base::Base64RawURLEncode(payload);
  std::string jws = input + "." + tw::base::Base64RawURLEncode(tw::base::ed25519::Sign(key().seed, input).value());
  return R"({"jws":")" + jws + R"(","public_key":")" + tw::base::Base64RawURLEncode(key().pub) + "\"}";
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {  // rest is a whole request body
      for (std::string_view typ : {kStartType, kPollType}) {
        auto p = VerifyProof(rest, typ);
        if (p.ok()) check(p->public_key.size() == 43 && p->key_id.size() == 64);
      }
      (void)ParseEmptyBody(rest);
      if (auto o = ParseOpenRequest(rest); o.ok()) check(ValidID(o->host));
      (void)ParseInboxRequest(rest);
      if (auto s = ParseSignalRequest(rest); s.ok()) check(!s->empty() && s->size() <= 8192);
      (void)ParsePollRequest(rest);
      (void)ParseAdvertiseRequest(rest);
      break;
    }
    case 1: {  // rest is the payload of a properly signed proof
      auto start = VerifyProof(signedBody(kStartType, rest), kStartType);
      check(start.ok() && start->payload == rest);
      if (auto p = ParseStartPayload(rest); p.ok()) {
        check((p->host || p->viewer) && ValidID(p->nonce) && ValidDeviceName(p->name));
      }
      auto poll = VerifyProof(signedBody(kPollType, rest), kPollType);
      check(poll.ok());
      if (auto p = ParsePollPayload(rest); p.ok()) check(p->sequence > 0 && ValidID(p->flow_id));
      break;
    }
    case 2: {  // a request path
      if (auto p = ParseSessionPath(rest)) {
        check(ValidID(p->id));
        check(("/api/connect/" + p->id + "/" + p->op) == rest);
      }
      break;
    }
    default: {  // an Authorization header, a Cookie header and a typed user code
      if (auto b = ParseBearer(rest)) check(ValidID(*b));
      // A cookie's value is what follows "name=" in one of the header's parts, never across a separator.
      std::string header(rest);
      std::string value = CookieValue(header, "tw_session");
      if (!value.empty())
        check(value.find(';') == std::string::npos && header.find("tw_session=" + value) != std::string::npos);
      if (auto c = NormalizeUserCode(rest)) {
        check(c->size() == 8 && NormalizeUserCode(FormatUserCode(*c)) == c);
      }
    }
  }
  return 0;
}

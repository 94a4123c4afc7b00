/*
 * Builds, signs and checks the compact three-part messages that carry connection descriptions, and
 * validates the peer records that go with them. Sign checks the key and the fields, encodes header
 * and payload, and signs the joined text. Verify goes the other way: it splits the text, accepts
 * the header, checks the signature, and only then decodes the payload and applies the same
 * validateSignal rules. The key id, a hash of the public key, ties the header, the sender field
 * and the key together.
 */
#include "rendezvous/signal.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "rendezvous/connectivity.h"
#include "rendezvous/strict_json.h"
#include "rendezvous/unicode.h"

namespace tw::rendezvous {

using base::Error;
using base::Result;

namespace {

constexpr size_t kSeedSize = 32, kPublicKeySize = 32, kPrivateKeySize = 64;

struct ProtectedHeader {
  std::string alg;
  std::string typ;
  std::string kid;
};

// The record writes through pointers into h, so h has to outlive the decoding.
StrictRecord headerFields(ProtectedHeader* h) {
  StrictRecord r;
  r.String("alg", &h->alg).String("typ", &h->typ).String("kid", &h->kid);
  return r;
}

StrictRecord signalFields(Signal* s) {
  StrictRecord r;
  r.Int("version", &s->version)
      .String("session", &s->session)
      .String("from", &s->from)
      .String("to", &s->to)
      .Uint64("sequence", &s->sequence)
      .String("kind", &s->kind)
      .String("sdp", &s->sdp);
  return r;
}

std::string headerJSON(std::string_view kid) {
  // An ordered_json keeps members in the order they are assigned, where the plain json type would
  // sort them by name.
  nlohmann::ordered_json h;
  h["alg"] = kJWSAlgorithm;
  h["typ"] = kJWSType;
  h["kid"] = kid;
  return base::EncodeCompact(h);
}

std::string signalJSON(const Signal& s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["session"] = s.session;
  j["from"] = s.from;
  j["to"] = s.to;
  j["sequence"] = s.sequence;
  j["kind"] = s.kind;
  j["sdp"] = s.sdp;
  return base::EncodeCompact(j);
}

// Only a is folded, so b must already be lower case: "RELAY" against "relay" matches, the reverse
// does not.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether the description names a relayed candidate: a field "typ" directly followed by a field "relay",
// fields being separated by runs of white space and compared in lower case. No code point other than the
// ASCII capitals lower-cases to one of these letters, so an ASCII comparison decides the same.
bool namesRelay(std::string_view sdp) {
  bool afterTyp = false;
  size_t i = 0;
  while (i < sdp.size()) {
    char32_t c = 0;
    size_t n = base::DecodeRune(sdp, i, &c);
    if (n > 0 && isSpaceRune(c)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < sdp.size()) {
      n = base::DecodeRune(sdp, i, &c);
      if (n > 0 && isSpaceRune(c)) break;
      // Where no code point can be decoded, one byte is stepped over as part of the field, so the
      // loop still advances.
      i += n > 0 ? n : 1;
    }
    std::string_view field = sdp.substr(start, i - start);
    if (afterTyp && asciiEqualFold(field, "relay")) return true;
    // Only the field just before counts: "typ host relay" passes, while "typ typ relay" is caught
    // because the second "typ" sets the flag again.
    afterTyp = asciiEqualFold(field, "typ");
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

nlohmann::ordered_json AccountPeerJSON(const AccountPeer& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["name"] = p.name;
  j["public_key"] = p.public_key;
  j["key_id"] = p.key_id;
  return j;
}

nlohmann::ordered_json AccountSessionJSON(const AccountSession& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.viewer_kind.empty()) j["viewer_kind"] = s.viewer_kind;
  if (!s.transport.empty()) j["transport"] = s.transport;
  j["id"] = s.id;
  j["host"] = AccountPeerJSON(s.host);
  j["viewer"] = AccountPeerJSON(s.viewer);
  j["state"] = s.state;
  j["expires"] = s.expires;
  return j;
}

std::string DeviceID(std::string_view publicKey) { return base::Sha256Hex(publicKey); }

Error validateSignal(const Signal& s) {
  // Lengths are in bytes, and of the key ids only the length is checked here. The NUL is given
  // with an explicit length because a plain "\0" literal would become an empty view, which is
  // found in any text.
  if (s.version != 1 || s.session.size() < kMinSessionID || s.session.size() > kMaxSessionID ||
      s.from.size() != kKeyIDSize || s.to.size() != kKeyIDSize || s.sequence == 0 || s.sdp.size() > kMaxDescription ||
      contains(s.sdp, std::string_view("\0", 1))) {
    return kErrSignalFields;
  }
  if (s.kind == "offer" || s.kind == "answer") {
    // One route marker anywhere makes the whole text subject to the exact HTTPS form, so a
    // description mixing route and ICE lines is refused.
    if (contains(s.sdp, "a=tidewell-route:")) {
      if (!HTTPSDescription(s.sdp)) return kErrHTTPSRoute;
    } else if (!contains(s.sdp, "a=ice-ufrag:") || !contains(s.sdp, "a=ice-pwd:") || !contains(s.sdp, "a=candidate:")) {
      return kErrMissingICE;
    }
  } else if (s.kind == "candidate") {
    // Refusing CR and LF keeps a candidate to a single line, so no further attributes can follow
    // it.
    if (!s.sdp.starts_with("a=candidate:") || s.sdp.find_first_of("\r\n") != std::string::npos) return kErrCandidate;
  } else if (s.kind == "close") {
    if (!s.sdp.empty()) return kErrCloseDescription;
  } else {
    return kErrSignalKind;
  }
  // Runs last, so a description with another fault reports that fault first.
  if (namesRelay(s.sdp)) return kErrRelayCandidate;
  return {};
}

Result<std::string> Sign(std::string_view privateKey, const Signal& signal) {
  if (privateKey.size() != kPrivateKeySize) return kErrSignerIdentity;
  std::string_view seed = privateKey.substr(0, kSeedSize);
  std::string_view pub = privateKey.substr(kSeedSize);
  // The public half must be the seed's own key: a signature made with the seed would otherwise verify only
  // under a key other than the one named by `from`.
  auto derived = base::ed25519::PublicKey(seed);
  if (!derived.ok() || *derived != pub || DeviceID(pub) != signal.from) return kErrSignerIdentity;
  if (Error err = validateSignal(signal)) return err;
  if (!base::ValidUTF8(signal.session) || !base::ValidUTF8(signal.sdp)) return kErrSignalFields;

  // The dot-joined encoded text is what gets signed, and the header's kid is the sender's own key
  // id.
  std::string input =
      base::Base64RawURLEncode(headerJSON(signal.from)) + "." + base::Base64RawURLEncode(signalJSON(signal));
  auto sig = base::ed25519::Sign(seed, input);
  if (!sig.ok()) return sig.error();
  // The 64-byte signature adds 86 characters. A 4095-byte sdp whose characters all escape to two
  // bytes would grow to 8190 bytes in JSON and 10920 in base64, over the 8192 limit.
  std::string compact = input + "." + base::Base64RawURLEncode(*sig);
  // Escaping can grow a long description past what any receiver accepts; refuse it here rather than
  // publish a signal that is certain to be dropped.
  if (compact.size() > kMaxCompactSignal) return kErrSignedMessage;
  return compact;
}

Result<Signal> Verify(std::string_view publicKey, std::string_view compact) {
  if (publicKey.size() != kPublicKeySize || compact.size() > kMaxCompactSignal) return kErrSignedMessage;
  size_t dot1 = compact.find('.');
  // Without the test for a missing first dot, npos + 1 would wrap to 0 and the search would start
  // over from the beginning. Exactly two dots are required.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : compact.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || compact.find('.', dot2 + 1) != std::string_view::npos) return kErrJWSShape;
  std::string_view headerPart = compact.substr(0, dot1);
  std::string_view payloadPart = compact.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signaturePart = compact.substr(dot2 + 1);

  auto headerBytes = base::Base64RawURLDecode(headerPart);
  if (!headerBytes.ok()) return headerBytes.error();
  ProtectedHeader header;
  if (Error err = DecodeStrictJSON(*headerBytes, headerFields(&header))) return err;
  // The key comes from the caller; the header's kid is only compared with it and never used to
  // choose one. The algorithm is likewise fixed, not taken from the message.
  if (header.alg != kJWSAlgorithm || header.typ != kJWSType || header.kid != DeviceID(publicKey)) return kErrJWSHeader;

  auto signature = base::Base64RawURLDecode(signaturePart);
  // The signature covers the received text itself; nothing is re-encoded before checking it.
  if (!signature.ok() || !base::ed25519::Verify(publicKey, compact.substr(0, dot2), *signature)) return kErrSignature;

  auto payload = base::Base64RawURLDecode(payloadPart);
  if (!payload.ok()) return payload.error();
  Signal signal;
  if (Error err = DecodeStrictJSON(*payload, signalFields(&signal))) return err;
  // The kid already equals the key's id, so this ties the sender named in the payload to the key
  // that signed it. Whether to, session and sequence are the expected ones is not decided here.
  if (signal.from != header.kid) return kErrSignedIdentity;
  if (Error err = validateSignal(signal)) return err;
  return signal;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPeerName || !base::ValidUTF8(name)) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    size_t n = base::DecodeRune(name, i, &c);
    // Tests code points, not bytes: "É" is stored as C3 89, and a byte test would take 89 for a
    // control character. A length of 0 is refused, as the loop could not advance on it.
    if (n == 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    i += n;
  }
  return true;
}

Error ValidateAccountPeer(const AccountPeer& peer) {
  auto id = base::Base64RawURLDecode(peer.id);
  auto pub = base::Base64RawURLDecode(peer.public_key);
  // The order matters, since id and pub may be read only after their ok() tests. The key id is
  // computed from the decoded key bytes, not from their base64 text.
  if (!id.ok() || id->size() != kPublicKeySize || !pub.ok() || pub->size() != kPublicKeySize ||
      peer.key_id != DeviceID(*pub) || !validName(peer.name)) {
    return kErrAccountPeer;
  }
  return {};
}

}  // namespace tw::rendezvous

/*
 * Turns outside text into checked values. A JSON parser names the members it accepts in a
 * StrictRecord, lets DecodeStrictJSON fill local variables, and then tests the ranges and
 * combinations that the record does not express. ValidID is the common test for ids, nonces and
 * bearer tokens, and VerifyProof shares its decoding step. The payload that VerifyProof returns is
 * still unparsed text; ParseStartPayload and ParsePollPayload check only content, so the signature
 * has to be verified before them. No state is kept between calls.
 */
#include "portal/input.h"

#include <cctype>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "rendezvous/signal.h"
#include "rendezvous/strict_json.h"
#include "rendezvous/unicode.h"

namespace tw::portal {

using base::Error;
using base::Result;
using rendezvous::DecodeStrictJSON;
using rendezvous::StrictRecord;

namespace {

Result<std::string> decode32(std::string_view text) {
  auto bytes = base::Base64RawURLDecode(text);
  if (!bytes.ok() || bytes->size() != 32) return Error(kErrBadRequest);
  return *bytes;
}

// Keeps the kind kErrBadRequest, which callers can test, and appends the decoder's message for the
// reader.
Error bad(const Error& cause) {
  return Error(kErrBadRequest, std::string(kErrBadRequest.text) + ": " + cause.message());
}

}  // namespace

bool ValidDeviceName(std::string_view name) {
  if (!rendezvous::validName(name)) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    i += base::DecodeRune(name, i, &c);  // validName saw well-formed UTF-8
    if (rendezvous::isInvisibleRune(c)) return false;
  }
  return true;
}

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters; testing the length first
// also avoids decoding a long text.
bool ValidID(std::string_view id) { return id.size() == 43 && decode32(id).ok(); }

Result<Proof> VerifyProof(std::string_view body, std::string_view typ) {
  std::string jws, publicKey;
  StrictRecord r;
  r.String("jws", &jws).String("public_key", &publicKey);
  if (Error e = DecodeStrictJSON(body, r)) return bad(e);
  auto pub = decode32(publicKey);
  if (!pub.ok() || publicKey.size() != 43) return Error(kErrBadRequest);
  if (jws.size() > rendezvous::kMaxCompactSignal) return Error(kErrBadProof);

  size_t d1 = jws.find('.');
  // Without a first dot, d1 + 1 would wrap to 0 and search from the start again, so npos is passed
  // on instead. For "a.b.c" d1 is 1 and d2 is 3; a missing or a third dot is refused below.
  size_t d2 = d1 == std::string::npos ? d1 : jws.find('.', d1 + 1);
  if (d2 == std::string::npos || jws.find('.', d2 + 1) != std::string::npos) return Error(kErrBadProof);
  auto header = base::Base64RawURLDecode(std::string_view(jws).substr(0, d1));
  if (!header.ok()) return Error(kErrBadProof);
  std::string alg, kid, htyp;
  StrictRecord h;
  h.String("alg", &alg).String("kid", &kid).String("typ", &htyp);
  // An Error converts to true when it holds a failure, so this branch is the refusal.
  if (DecodeStrictJSON(*header, h)) return Error(kErrBadProof);
  std::string keyID = base::Sha256Hex(*pub);
  // The key id is the hash of the decoded key bytes, not of their base64url text. Comparing typ
  // keeps a proof signed for one call from serving in another.
  if (alg != "EdDSA" || htyp != typ || kid != keyID) return Error(kErrBadProof);
  auto sig = base::Base64RawURLDecode(std::string_view(jws).substr(d2 + 1));
  // The signature covers the encoded text as sent, header and payload with the dot between them:
  // "a.b" of "a.b.c".
  if (!sig.ok() || !base::ed25519::Verify(*pub, std::string_view(jws).substr(0, d2), *sig)) return Error(kErrBadProof);
  // Only what the signature covers is decoded.
  auto payload = base::Base64RawURLDecode(std::string_view(jws).substr(d1 + 1, d2 - d1 - 1));
  if (!payload.ok()) return Error(kErrBadProof);
  return Proof{publicKey, keyID, *payload};
}

Result<StartPayload> ParseStartPayload(std::string_view payload) {
  StartPayload p;
  // Optional, so that a missing role can be refused instead of being read as false.
  std::optional<bool> host, viewer;
  StrictRecord r;
  r.Bool("host", &host).String("name", &p.name).String("nonce", &p.nonce).Bool("viewer", &viewer);
  if (Error e = DecodeStrictJSON(payload, r)) return bad(e);
  // The name is judged last, so kErrBadName means that everything else in the payload was
  // acceptable.
  if (!host || !viewer || !ValidID(p.nonce) || !(*host || *viewer)) return Error(kErrBadRequest);
  if (!ValidDeviceName(p.name)) return Error(kErrBadName);
  p.host = *host;
  p.viewer = *viewer;
  return p;
}

Result<PollPayload> ParsePollPayload(std::string_view payload) {
  PollPayload p;
  StrictRecord r;
  r.String("flow_id", &p.flow_id).Uint64("sequence", &p.sequence).Bool("wait", &p.wait);
  if (Error e = DecodeStrictJSON(payload, r)) return bad(e);
  // A missing sequence stays 0 and is refused here with an explicit 0.
  if (!ValidID(p.flow_id) || p.sequence == 0) return Error(kErrBadRequest);
  return p;
}

Error ParseEmptyBody(std::string_view body) {
  StrictRecord r;
  if (Error e = DecodeStrictJSON(body, r)) return bad(e);
  return Error();
}

Result<OpenRequest> ParseOpenRequest(std::string_view body) {
  OpenRequest o;
  StrictRecord r;
  r.String("host", &o.host).String("transport", &o.transport).String("viewer_kind", &o.viewer_kind);
  if (Error e = DecodeStrictJSON(body, r)) return bad(e);
  bool transport = o.transport.empty() || o.transport == "webrtc" || o.transport == "https";
  // A browser viewer must name "webrtc" outright; leaving the transport empty is refused too.
  bool kind = o.viewer_kind.empty() || (o.viewer_kind == "browser" && o.transport == "webrtc");
  if (!ValidID(o.host) || !transport || !kind) return Error(kErrBadRequest);
  return o;
}

Result<std::string> ParseInboxRequest(std::string_view body) {
  std::string transport;
  StrictRecord r;
  r.String("transport", &transport);
  if (Error e = DecodeStrictJSON(body, r)) return bad(e);
  if (!(transport.empty() || transport == "webrtc" || transport == "https")) return Error(kErrBadRequest);
  return transport;
}

Result<std::string> ParseSignalRequest(std::string_view body) {
  std::string jws;
  StrictRecord r;
  r.String("jws", &jws);
  if (Error e = DecodeStrictJSON(body, r)) return bad(e);
  if (jws.empty() || jws.size() > rendezvous::kMaxCompactSignal) return Error(kErrBadRequest);
  return jws;
}

Result<uint64_t> ParsePollRequest(std::string_view body) {
  // Without the member the cursor stays 0.
  uint64_t after = 0;
  StrictRecord r;
  r.Uint64("after", &after);
  if (Error e = DecodeStrictJSON(body, r)) return bad(e);
  return after;
}

Result<bool> ParseAdvertiseRequest(std::string_view body) {
  int version = 0;
  std::optional<bool> https;
  StrictRecord r;
  r.Int("version", &version).Bool("https", &https);
  if (Error e = DecodeStrictJSON(body, r)) return bad(e);
  // version starts at 0, so leaving it out fails like a wrong number.
  if (version != 1 || !https) return Error(kErrBadRequest);
  return *https;
}

std::optional<SessionPath> ParseSessionPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/connect/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view id = path.substr(0, slash), op = path.substr(slash + 1);
  if (!ValidID(id)) return std::nullopt;
  // The split is at the first slash, so "poll/x" or "poll/" arrives here whole and is refused.
  if (op != "accept" && op != "signal" && op != "poll" && op != "lease") return std::nullopt;
  return SessionPath{std::string(id), std::string(op)};
}

std::optional<std::string> ParseBearer(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  // The scheme must match in case and with one space; a second space would count as part of the
  // token and fail ValidID.
  std::string_view token = header.substr(kScheme.size());
  if (!ValidID(token)) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> NormalizeUserCode(std::string_view typed) {
  if (typed.size() > 32) return std::nullopt;
  std::string code;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kUserCodeAlphabet.find(u) == std::string_view::npos) return std::nullopt;
    code += u;
  }
  // Counted after separators are dropped: "bcdf-ghjk" gives the 8 letters "BCDFGHJK", while a
  // ninth letter is refused, not cut off.
  if (code.size() != 8) return std::nullopt;
  return code;
}

std::string FormatUserCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

}  // namespace tw::portal

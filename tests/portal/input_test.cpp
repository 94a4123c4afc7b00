// Parsers of outside bytes: enrollment proofs, strict bodies, broker paths, bearer headers, user codes.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "portal/input.h"
#include "portal/limits.h"

namespace tw::portal {
namespace {

// A fixed 32-byte Ed25519 seed. Ed25519 signatures are deterministic, so the proofs built from it
// are the same in each run.
const std::string kSeed(32, '\x11');

// URL-safe base64 without padding: 32 bytes become 43 characters, the length of the ids, nonces
// and keys used below.
std::string b64(std::string_view s) { return base::Base64RawURLEncode(s); }
std::string pub() { return *base::ed25519::PublicKey(kSeed); }

// A proof body with the given header and payload texts, signed with kSeed.
std::string proofBody(const std::string& header, const std::string& payload, const std::string& key = pub()) {
  // The signature covers the encoded text, header and payload joined by a dot, not the decoded
  // JSON. It is made with kSeed whatever key is passed; the key argument changes just the
  // public_key member, which lets a case present a key that did not sign.
  std::string input = b64(header) + "." + b64(payload);
  std::string jws = input + "." + b64(*base::ed25519::Sign(kSeed, input));
  return R"({"jws":")" + jws + R"(","public_key":")" + b64(key) + "\"}";
}

// The kid is the hex SHA-256 of the key that belongs to kSeed, so it stops matching when proofBody
// is given another key.
std::string header(const std::string& typ, const std::string& alg = "EdDSA") {
  return R"({"alg":")" + alg + R"(","kid":")" + base::Sha256Hex(pub()) + R"(","typ":")" + typ + "\"}";
}

TEST(VerifyProof, AcceptsExactlyTheClientsForm) {
  // VerifyProof hands the payload text back unparsed: the flow_id "x" passes here, though
  // ParsePollPayload refuses it further down.
  std::string payload = R"({"flow_id":"x","sequence":1})";
  auto ok = VerifyProof(proofBody(header("tidewell-account-poll+jws"), payload), kPollType);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->payload, payload);
  EXPECT_EQ(ok->key_id, base::Sha256Hex(pub()));
  EXPECT_EQ(ok->public_key, b64(pub()));

  std::string kid = base::Sha256Hex(pub());
  // The kind tells two failures apart. A body of the wrong shape, or a key of the wrong length, is
  // kErrBadRequest; a well-formed body whose jws does not hold up is kErrBadProof. The member
  // "ALG" counts as a repeat of "alg", so names that differ just in case collide.
  struct Case {
    const char* what;
    std::string body;
    const base::Kind* kind;
  } cases[] = {
      {"other type", proofBody(header("tidewell-account-start+jws"), payload), &kErrBadProof},
      {"alg Ed25519", proofBody(header("tidewell-account-poll+jws", "Ed25519"), payload), &kErrBadProof},
      {"extra header member",
       proofBody(R"({"alg":"EdDSA","kid":")" + kid + R"(","typ":"tidewell-account-poll+jws","x":1})", payload),
       &kErrBadProof},
      {"repeated header member",
       proofBody(R"({"alg":"EdDSA","ALG":"EdDSA","kid":")" + kid + R"(","typ":"tidewell-account-poll+jws"})", payload),
       &kErrBadProof},
      {"kid of another key", proofBody(header("tidewell-account-poll+jws"), payload, std::string(32, 'k')),
       &kErrBadProof},
      {"key not 32 bytes", proofBody(header("tidewell-account-poll+jws"), payload, std::string(31, 'k')),
       &kErrBadRequest},
      {"body with extra member", R"({"jws":"a.b.c","public_key":")" + b64(pub()) + R"(","more":true})",
       &kErrBadRequest},
      {"two parts", R"({"jws":"a.b","public_key":")" + b64(pub()) + "\"}", &kErrBadProof},
      {"four parts", R"({"jws":"a.b.c.d","public_key":")" + b64(pub()) + "\"}", &kErrBadProof},
      {"not an object", "[]", &kErrBadRequest},
      {"invalid UTF-8", "{\"jws\":\"\xff\",\"public_key\":\"\"}", &kErrBadRequest},
  };
  for (const auto& c : cases) {
    auto r = VerifyProof(c.body, kPollType);
    // The assertion stops the test before r.error() is read from a result that holds a value.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.what << ": " << r.error().message();
  }
  // One changed payload byte breaks the signature.
  std::string body = proofBody(header("tidewell-account-poll+jws"), payload);
  // The first dot ends the encoded header, since neither the JSON before it nor base64url contains
  // one. Thus dot + 1 is the payload's first character and dot + 2 its second, here the 'y' of
  // "ey", which becomes 'A'. The choice of two letters guarantees a change, and both belong to the
  // base64 alphabet.
  size_t dot = body.find('.');
  body[dot + 2] = body[dot + 2] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(base::Is(VerifyProof(body, kPollType).error(), kErrBadProof));
}

TEST(Payloads, StartAndPollRules) {
  std::string nonce = b64(std::string(32, 'n'));
  // Adds the braces, so that each case lists just its members.
  auto start = [&](const std::string& members) { return ParseStartPayload("{" + members + "}"); };
  auto ok = start(R"("host":true,"name":"Desk","nonce":")" + nonce + R"(","viewer":false)");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->host);
  EXPECT_FALSE(ok->viewer);
  // Each entry departs from the accepted payload in one respect. At least one of host and viewer
  // must be true, a name of 81 characters is refused, and a flag must be a JSON boolean, not the
  // text "yes".
  for (std::string bad : std::vector<std::string>{
           R"("host":true,"name":"Desk","nonce":")" + nonce + "\"",                    // viewer missing
           R"("host":false,"name":"Desk","nonce":")" + nonce + R"(","viewer":false)",  // no role
           R"("host":true,"name":"","nonce":")" + nonce + R"(","viewer":false)",       // empty name
           R"("host":true,"name":"a\tb","nonce":")" + nonce + R"(","viewer":false)",   // control character
           R"("host":true,"name":")" + std::string(81, 'n') + R"(","nonce":")" + nonce + R"(","viewer":false)",
           R"("host":true,"name":"Desk","nonce":"short","viewer":false)",
           R"("host":true,"name":"Desk","nonce":")" + nonce + R"(","viewer":false,"admin":true)",
           R"("host":"yes","name":"Desk","nonce":")" + nonce + R"(","viewer":false)",
       }) {
    EXPECT_FALSE(start(bad).ok()) << bad;
  }
  std::string flow = b64(std::string(32, 'f'));
  // The largest 64-bit value must come through exactly; a parser going through double would round
  // it to 2^64. Zero, a negative number and 1.0 are refused, so a sequence is a positive integer
  // written without a fraction.
  EXPECT_EQ(ParsePollPayload(R"({"flow_id":")" + flow + R"(","sequence":18446744073709551615})")->sequence, UINT64_MAX);
  EXPECT_FALSE(ParsePollPayload(R"({"flow_id":")" + flow + R"(","sequence":0})").ok());
  EXPECT_FALSE(ParsePollPayload(R"({"flow_id":")" + flow + R"(","sequence":-1})").ok());
  EXPECT_FALSE(ParsePollPayload(R"({"flow_id":")" + flow + R"(","sequence":1.0})").ok());
  EXPECT_FALSE(ParsePollPayload(R"({"flow_id":"x","sequence":1})").ok());
}

TEST(Bodies, StrictBrokerBodies) {
  // ParseEmptyBody returns an error, so false means the body was accepted. Both null and {} count
  // as empty, while a body of no bytes at all does not, nor do two objects in a row.
  EXPECT_FALSE(ParseEmptyBody("null"));
  EXPECT_FALSE(ParseEmptyBody("{}"));
  EXPECT_TRUE(ParseEmptyBody("{\"a\":1}"));
  EXPECT_TRUE(ParseEmptyBody("{} {}"));
  EXPECT_TRUE(ParseEmptyBody(""));
  std::string host = b64(std::string(32, 'h'));
  EXPECT_TRUE(ParseOpenRequest(R"({"host":")" + host + R"(","transport":"webrtc","viewer_kind":"browser"})").ok());
  EXPECT_FALSE(ParseOpenRequest(R"({"host":")" + host + R"(","transport":"https","viewer_kind":"browser"})").ok());
  EXPECT_FALSE(ParseOpenRequest(R"({"host":")" + host + R"(","transport":"tcp"})").ok());
  // The two members differ just in case and are treated as one name given twice.
  EXPECT_FALSE(ParseOpenRequest(R"({"host":")" + host + R"(","Host":")" + host + "\"}").ok());
  EXPECT_FALSE(ParseOpenRequest(R"({"host":"abc"})").ok());
  // A missing transport is allowed and comes back as an empty string; one that is given must match
  // in case.
  EXPECT_EQ(*ParseInboxRequest("{}"), "");
  EXPECT_EQ(*ParseInboxRequest(R"({"transport":"https"})"), "https");
  EXPECT_FALSE(ParseInboxRequest(R"({"transport":"HTTPS"})").ok());
  EXPECT_EQ(*ParsePollRequest(R"({"after":3})"), 3u);
  EXPECT_FALSE(ParsePollRequest(R"({"after":"3"})").ok());
  EXPECT_FALSE(ParseSignalRequest(R"({"jws":")" + std::string(8193, 'a') + "\"}").ok());
  EXPECT_FALSE(ParseSignalRequest(R"({"jws":""})").ok());
  // The dereferenced value is the https flag. A missing flag is an error and is not read as false.
  EXPECT_TRUE(*ParseAdvertiseRequest(R"({"version":1,"https":true})"));
  EXPECT_FALSE(ParseAdvertiseRequest(R"({"version":2,"https":true})").ok());
  EXPECT_FALSE(ParseAdvertiseRequest(R"({"version":1})").ok());
  // Seventeen arrays inside the body's object make 18 levels. The valid "after" member does not
  // rescue the body.
  std::string deep = std::string(17, '[') + std::string(17, ']');
  EXPECT_FALSE(ParsePollRequest(R"({"after":1,"x":)" + deep + "}").ok());
}

TEST(Paths, SessionPathsBearersAndCodes) {
  std::string id = b64(std::string(32, 's'));
  // A session path has exactly an id and an operation after /api/connect/.
  auto p = ParseSessionPath("/api/connect/" + id + "/poll");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, id);
  EXPECT_EQ(p->op, "poll");
  // Near misses of that form: a part too few or too many, an operation that is not accepted, an id
  // of 42 characters instead of 43, an id with padding, a dot segment, an empty id and another
  // prefix.
  for (std::string bad : std::vector<std::string>{
           "/api/connect/" + id, "/api/connect/" + id + "/poll/x", "/api/connect/" + id + "/close",
           "/api/connect/" + id.substr(1) + "/poll", "/api/connect/" + id + "=/poll", "/api/connect/../" + id + "/poll",
           "/api/connect//poll", "/api/account/" + id + "/poll"}) {
    EXPECT_FALSE(ParseSessionPath(bad)) << bad;
  }
  // The scheme is matched in exact case, followed by one space and a token of the right length; a
  // second space or a 44th character is refused.
  EXPECT_EQ(*ParseBearer("Bearer " + id), id);
  EXPECT_FALSE(ParseBearer("bearer " + id));
  EXPECT_FALSE(ParseBearer("Bearer  " + id));
  EXPECT_FALSE(ParseBearer("Bearer " + id + "x"));
  EXPECT_FALSE(ParseBearer(""));
  // Letters are raised to upper case, and dashes and spaces are dropped, before the code is
  // checked for eight letters of its alphabet. FormatUserCode puts the dash back for display.
  EXPECT_EQ(*NormalizeUserCode("bcdf-ghjk"), "BCDFGHJK");
  EXPECT_EQ(*NormalizeUserCode(" BCDF GHJK "), "BCDFGHJK");
  EXPECT_FALSE(NormalizeUserCode("BCDF-GHJA")) << "vowels are not in the alphabet";
  EXPECT_FALSE(NormalizeUserCode("BCDF-GHJ"));
  EXPECT_EQ(FormatUserCode("BCDFGHJK"), "BCDF-GHJK");
}

TEST(RateLimiter, BurstThenRate) {
  // Two tries a second with a burst of three; the times are in milliseconds.
  RateLimiter r(2, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Allow("a", 1000));
  EXPECT_FALSE(r.Allow("a", 1000));
  EXPECT_TRUE(r.Allow("b", 1000)) << "budgets are per key";
  // After 400 ms the key has regained 0.4 * 2 = 0.8 of a try, which is not enough. At 1500 it has
  // 0.5 * 2 = 1, and that one try is spent at once.
  EXPECT_FALSE(r.Allow("a", 1400));
  EXPECT_TRUE(r.Allow("a", 1500));
  EXPECT_FALSE(r.Allow("a", 1500));
  EXPECT_FALSE(r.Allow("a", 900)) << "a clock step back refills nothing";
  // More than 98 seconds at two a second would be over 190 tries, yet three are granted.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Allow("a", 100000));
  EXPECT_FALSE(r.Allow("a", 100000)) << "the burst caps what an idle key saves";
}

}  // namespace
}  // namespace tw::portal

/*
 * Exercises signed signalling messages from signing to field checks, plus the account peer and
 * session forms. Sign turns a Signal into a compact three-part JWS, and Verify checks size, shape,
 * header and signature before it reads the payload. Most refusal tests therefore build a text that
 * is correct up to one point and expect the error of exactly that stage. Field rules are tested
 * directly through validateSignal, without keys. Keys are derived from fixed fill characters, so
 * signer identities are the same on every run.
 */
#include "rendezvous/signal.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "rendezvous/connectivity.h"
#include "rendezvous/strict_json.h"
#include "rendezvous/test_certificate.h"

namespace tw::rendezvous {
namespace {

// The first three members are raw bytes: a 32-byte seed, a 32-byte public key, and both joined
// into 64 bytes. The id is text of 64 characters, the form used in from, to and kid.
struct Key {
  std::string seed, pub, priv, id;
};

// The same fill character gives the same key, so tests that need distinct identities must use
// distinct characters.
Key makeKey(char fill) {
  Key k;
  k.seed = std::string(32, fill);
  k.pub = base::ed25519::PublicKey(k.seed).value();
  // Sign expects the seed followed by its public key, whereas base::ed25519::Sign, used in rawJWS,
  // takes the seed alone.
  k.priv = k.seed + k.pub;
  k.id = DeviceID(k.pub);
  return k;
}

// Holds everything an offer needs: ufrag, pwd and candidates, none of them relayed. It ends in
// CRLF so that tests can append another line directly.
const std::string kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
    "a=candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host\r\n"
    "a=candidate:2 1 udp 1694498815 203.0.113.7 50000 typ srflx raddr 192.0.2.10 rport 50000\r\n";

class SignalTest : public ::testing::Test {
 protected:
  Signal signal(std::string kind, std::string sdp) const {
    // The defaults satisfy the field rules: version 1, sequence 1, and a session of 24 bytes,
    // inside the accepted 16 to 64. A test can then spoil one field and know the cause of the
    // refusal.
    return Signal{1, "session-0123456789abcdef", host_.id, viewer_.id, 1, std::move(kind), std::move(sdp)};
  }
  // A compact JWS over header and payload texts exactly as given, signed with key.
  static std::string rawJWS(const Key& key, const std::string& header, const std::string& payload) {
    // The signature covers the encoded text including the dot, not the decoded JSON. Nothing is
    // parsed here, so malformed headers and payloads can still carry a genuine signature.
    std::string input = base::Base64RawURLEncode(header) + "." + base::Base64RawURLEncode(payload);
    return input + "." + base::Base64RawURLEncode(base::ed25519::Sign(key.seed, input).value());
  }
  // The key sets just the kid. The signing key is passed to rawJWS separately, which lets a test
  // name one key and sign with another.
  std::string header(const Key& key) const {
    return R"({"alg":"Ed25519","typ":"tidewell-ice+jws","kid":")" + key.id + "\"}";
  }
  // The extra text lands after the last member and before the closing brace, so it must start with
  // its own comma.
  std::string payload(const std::string& from, const std::string& extra = "") const {
    return R"({"version":1,"session":"session-0123456789abcdef","from":")" + from + R"(","to":")" + viewer_.id +
           R"(","sequence":1,"kind":"close","sdp":"")" + extra + "}";
  }

  Key host_ = makeKey('h');
  Key viewer_ = makeKey('v');
};

TEST_F(SignalTest, SignedSignalsVerify) {
  std::string der = testing::MakeCertificateDER();
  ASSERT_FALSE(der.empty());
  std::string route = "a=tidewell-route:https-v1\r\na=fingerprint:sha-256 " + CertificateFingerprint(der) +
                      "\r\na=tidewell-cert:" + base::Base64RawStdEncode(der) + "\r\n";
  // Covers characters that JSON escapes (quotes, a backslash, control characters) and UTF-8
  // sequences of two, three and four bytes. The route answer has no ufrag, pwd or candidate, yet
  // it is accepted: a valid route description stands in for them.
  const Signal cases[] = {
      signal("offer", kOffer),
      signal("answer", kOffer + "a=x:<script>&amp;\"quoted\"\\\r\n"),
      signal("candidate", "a=candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host"),
      signal("close", ""),
      signal("answer", route),
      signal("offer", kOffer + "a=note:\xCE\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n"),
  };
  for (const auto& s : cases) {
    auto compact = Sign(host_.priv, s);
    ASSERT_TRUE(compact.ok()) << s.kind << ": " << compact.error().message();
    auto got = Verify(host_.pub, *compact);
    ASSERT_TRUE(got.ok()) << s.kind << ": " << got.error().message();
    EXPECT_EQ(*got, s);
    // The base64url alphabet has no dot, so exactly two of them means three parts.
    EXPECT_EQ(std::count(compact->begin(), compact->end(), '.'), 2);
    // The viewer's key does not verify the host's signal.
    EXPECT_TRUE(base::Is(Verify(viewer_.pub, *compact).error(), kErrJWSHeader));
  }
}

// Replaces each byte in turn with several characters, which makes sure no position in the text is
// ignored.
TEST_F(SignalTest, AnyAlteredByteFails) {
  std::string compact = Sign(host_.priv, signal("offer", kOffer)).value();
  size_t dot1 = compact.find('.'), dot2 = compact.rfind('.');
  for (size_t i = 0; i < compact.size(); i++) {
    // The separators are left alone; the wrong number of parts is covered in VerifyRules.
    if (i == dot1 || i == dot2) continue;
    // Three of these belong to the base64url alphabet, '=' is padding and '.' adds a part. A
    // 64-byte signature takes 86 characters, and the last one carries just two bits. If it is 'w',
    // changing it to '_' alters nothing but the unused bits, and that must fail too.
    for (char c : {'A', 'w', '_', '=', '.'}) {
      if (compact[i] == c) continue;
      std::string altered = compact;
      altered[i] = c;
      auto got = Verify(host_.pub, altered);
      ASSERT_FALSE(got.ok()) << "byte " << i << " -> " << c;
      // The signature covers payload and signature bytes directly; the header may fail its own checks first.
      if (i > dot1 && c != '.') {
        // An '=' inside the payload is not valid unpadded base64, yet the signature error is
        // expected: the signature is checked before the payload is decoded. A '.' is excluded
        // because it changes the number of parts.
        EXPECT_TRUE(base::Is(got.error(), kErrSignature)) << "byte " << i << ": " << got.error().message();
      }
    }
  }
  // Shorter and longer texts fail too.
  EXPECT_FALSE(Verify(host_.pub, compact.substr(0, compact.size() - 1)).ok());
  // One character more makes the signature part 87 long, enough for 65 bytes. One fewer leaves 85,
  // a length unpadded base64 cannot have.
  EXPECT_FALSE(Verify(host_.pub, compact + "A").ok());
}

// Each text is right up to the stage under test, so the expected kind also fixes the order of the
// checks. Reordering the stages in Verify would change the errors seen here.
TEST_F(SignalTest, VerifyRules) {
  struct Case {
    std::string name;
    std::string compact;
    const base::Kind* want;
  };
  const std::string good = payload(host_.id);
  // Member names match without regard to case: SEQUENCE is accepted as sequence, and ALG next to
  // alg counts as a duplicate. White space after the JSON is allowed, other trailing text is not.
  // Payload cases carry the host's genuine signature, so they get past that check. The invalid
  // UTF-8 sits in an unknown member x and still reports the encoding, so that check comes before
  // the one for unknown members.
  const Case cases[] = {
      {"as received", rawJWS(host_, header(host_), good), nullptr},
      // Verify never re-encodes: members in another order, white space and escapes are what was signed.
      {"other encoding",
       rawJWS(host_, R"({ "kid":")" + host_.id + R"(", "typ":"tidewell-ice+jws", "alg":"Ed\u0032\u0035519" })",
              R"({"sdp":"","kind":"cl\u006fse","SEQUENCE":1,"to":")" + viewer_.id + R"(","from":")" + host_.id +
                  R"(","session":"session-0123456789abcdef","version":1} )"),
       nullptr},
      {"two parts", "abc.def", &kErrJWSShape},
      {"four parts", rawJWS(host_, header(host_), good) + ".x", &kErrJWSShape},
      {"empty", "", &kErrJWSShape},
      {"header not base64", "e30=." + base::Base64RawURLEncode(good) + ".AAAA", &base::kErrBase64},
      {"header not JSON", rawJWS(host_, "{", good), &base::kErrJSONSyntax},
      {"alg EdDSA", rawJWS(host_, R"({"alg":"EdDSA","typ":"tidewell-ice+jws","kid":")" + host_.id + "\"}", good),
       &kErrJWSHeader},
      {"alg lower case", rawJWS(host_, R"({"alg":"ed25519","typ":"tidewell-ice+jws","kid":")" + host_.id + "\"}", good),
       &kErrJWSHeader},
      {"typ JWT", rawJWS(host_, R"({"alg":"Ed25519","typ":"JWT","kid":")" + host_.id + "\"}", good), &kErrJWSHeader},
      {"kid missing", rawJWS(host_, R"({"alg":"Ed25519","typ":"tidewell-ice+jws"})", good), &kErrJWSHeader},
      {"kid of another key", rawJWS(host_, header(viewer_), good), &kErrJWSHeader},
      {"kid upper case",
       rawJWS(host_, R"({"alg":"Ed25519","typ":"tidewell-ice+jws","kid":")" + std::string(host_.id.size(), 'A') + "\"}",
              good),
       &kErrJWSHeader},
      {"extra header member",
       rawJWS(host_, R"({"alg":"Ed25519","typ":"tidewell-ice+jws","kid":")" + host_.id + R"(","crit":[]})", good),
       &kErrUnknownField},
      {"alg repeated in other case",
       rawJWS(host_, R"({"alg":"Ed25519","ALG":"none","typ":"tidewell-ice+jws","kid":")" + host_.id + "\"}", good),
       &kErrDuplicateField},
      {"header with trailing data", rawJWS(host_, header(host_) + "{}", good), &kErrTrailingJSON},
      {"signature by another key", rawJWS(viewer_, header(host_), good), &kErrSignature},
      {"signature empty", base::Base64RawURLEncode(header(host_)) + "." + base::Base64RawURLEncode(good) + ".",
       &kErrSignature},
      {"signature 63 bytes",
       base::Base64RawURLEncode(header(host_)) + "." + base::Base64RawURLEncode(good) + "." +
           base::Base64RawURLEncode(std::string(63, 'x')),
       &kErrSignature},
      {"signature not base64", base::Base64RawURLEncode(header(host_)) + "." + base::Base64RawURLEncode(good) + ".!!!!",
       &kErrSignature},
      {"payload not JSON", rawJWS(host_, header(host_), "nope"), &base::kErrJSONSyntax},
      {"payload unknown member", rawJWS(host_, header(host_), payload(host_.id, R"(,"relay":true)")),
       &kErrUnknownField},
      {"payload repeated kind", rawJWS(host_, header(host_), payload(host_.id, R"(,"Kind":"offer")")),
       &kErrDuplicateField},
      {"payload trailing", rawJWS(host_, header(host_), good + "x"), &kErrTrailingJSON},
      {"payload invalid UTF-8", rawJWS(host_, header(host_), payload(host_.id, ",\"x\":\"\xFF\"")), &kErrInvalidUTF8},
      {"payload wrong type", rawJWS(host_, header(host_), R"({"sequence":"1"})"), &base::kErrJSONType},
      {"from is not the signer", rawJWS(host_, header(host_), payload(viewer_.id)), &kErrSignedIdentity},
      {"fields checked last",
       rawJWS(host_, header(host_),
              R"({"version":2,"session":"s","from":")" + host_.id + R"(","to":"x","sequence":0,"kind":"close"})"),
       &kErrSignalFields},
  };
  for (const auto& c : cases) {
    auto got = Verify(host_.pub, c.compact);
    if (!c.want) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": got '" << got.error().message() << "'";
    }
  }
}

// The public key must be exactly 32 bytes; 31 and 33 are refused with the same error as an
// oversized message.
TEST_F(SignalTest, VerifyBounds) {
  std::string compact = Sign(host_.priv, signal("close", "")).value();
  EXPECT_TRUE(Verify(host_.pub, compact).ok());
  EXPECT_TRUE(base::Is(Verify(host_.pub.substr(0, 31), compact).error(), kErrSignedMessage));
  EXPECT_TRUE(base::Is(Verify(host_.pub + "x", compact).error(), kErrSignedMessage));
  // Over 8192 bytes fails before anything is decoded, even when it would otherwise be a shape error.
  EXPECT_TRUE(base::Is(Verify(host_.pub, std::string(8193, 'A')).error(), kErrSignedMessage));
  // The limit is inclusive: 8192 bytes get past the size check and then fail on shape, since the
  // text has no dots.
  EXPECT_TRUE(base::Is(Verify(host_.pub, std::string(8192, 'A')).error(), kErrJWSShape));
  EXPECT_EQ(Verify(host_.pub, std::string(8193, 'A')).error().message(), "invalid signed message");
}

// Sign applies the receiver's rules up front, so a message that Verify would refuse for its fields
// or size is not produced.
TEST_F(SignalTest, SignRules) {
  Signal s = signal("close", "");
  Key other = makeKey('o');
  std::string mismatched = host_.seed + other.pub;  // public half is not the seed's own key
  EXPECT_TRUE(Sign(host_.priv, s).ok());
  EXPECT_TRUE(base::Is(Sign(host_.priv.substr(0, 63), s).error(), kErrSignerIdentity));
  // The seed alone is 32 bytes and is refused; the public half has to be present.
  EXPECT_TRUE(base::Is(Sign(host_.seed, s).error(), kErrSignerIdentity));
  // The key is sound in itself, but the signal's from names the host.
  EXPECT_TRUE(base::Is(Sign(other.priv, s).error(), kErrSignerIdentity));
  EXPECT_TRUE(base::Is(Sign(mismatched, signal("close", "")).error(), kErrSignerIdentity));
  Signal fromOther = s;
  // Now from matches the id of the public half in mismatched, so comparing ids alone would let it
  // through. The refusal requires checking the public half against the seed.
  fromOther.from = other.id;
  EXPECT_TRUE(base::Is(Sign(mismatched, fromOther).error(), kErrSignerIdentity));
  EXPECT_EQ(Sign(other.priv, s).error().message(), "signer identity mismatch");

  Signal badSeq = s;
  badSeq.sequence = 0;
  EXPECT_TRUE(base::Is(Sign(host_.priv, badSeq).error(), kErrSignalFields));
  EXPECT_TRUE(base::Is(Sign(host_.priv, signal("candidate", "a=candidate:1 typ relay")).error(), kErrRelayCandidate));
  // Texts that are not UTF-8 could not arrive as signed.
  EXPECT_TRUE(base::Is(Sign(host_.priv, signal("candidate", "a=candidate:\xFF")).error(), kErrSignalFields));
  Signal badSession = s;
  // C0 AF is an overlong encoding, which UTF-8 forbids. The session is 21 bytes long, within its
  // limits, so the encoding is the sole reason for refusal.
  badSession.session = "session-\xC0\xAF-0123456789";
  EXPECT_TRUE(base::Is(Sign(host_.priv, badSession).error(), kErrSignalFields));
  // A description within its limit whose escaped form would exceed what receivers accept.
  auto big = Sign(host_.priv, signal("candidate", "a=candidate:" + std::string(kMaxDescription - 12, '<')));
  EXPECT_TRUE(base::Is(big.error(), kErrSignedMessage));
  // Same length, but 'x' needs no escape. FieldRules accepts 4095 bytes and refuses 4096; 4095
  // bytes become 5460 base64 characters, which leaves room for the other fields, header and
  // signature under 8192.
  auto fits = Sign(host_.priv, signal("candidate", "a=candidate:" + std::string(kMaxDescription - 12, 'x')));
  ASSERT_TRUE(fits.ok());
  EXPECT_LE(fits->size(), kMaxCompactSignal);
  EXPECT_TRUE(Verify(host_.pub, *fits).ok());
}

// Calls validateSignal without any signing, so the errors come from the signal's content alone.
// Signal sequences start at 1, and the ids must have exactly 64 characters.
TEST_F(SignalTest, FieldRules) {
  struct Case {
    std::string name;
    Signal s;
    const base::Kind* want;
  };
  // Builds a signal that is valid by default, applies one change and returns it, so the change is
  // what decides the verdict.
  auto with = [&](std::function<void(Signal&)> f, std::string kind = "offer", std::string sdp = kOffer) {
    Signal s = signal(std::move(kind), std::move(sdp));
    f(s);
    return s;
  };
  // For rows where the description passed in is itself the change.
  auto keep = [](Signal&) {};
  // The relay rule looks for the word typ followed directly by the word relay, in either case,
  // with tabs or a no-break space counting as separators. So "typ relayed", "xtyp relay" and "typ
  // host relay" pass. It also applies to text outside a candidate line. An offer that names a
  // route is held to the route rules: a broken one fails even though its ICE fields are complete.
  // The NUL row passes a length of 7 so that the string does not end at the NUL.
  const Case cases[] = {
      {"offer", signal("offer", kOffer), nullptr},
      {"close, sequence 1", signal("close", ""), nullptr},
      {"version 0", with([](Signal& s) { s.version = 0; }), &kErrSignalFields},
      {"version 2", with([](Signal& s) { s.version = 2; }), &kErrSignalFields},
      {"session 15 bytes", with([](Signal& s) { s.session = std::string(15, 's'); }), &kErrSignalFields},
      {"session 16 bytes", with([](Signal& s) { s.session = std::string(16, 's'); }), nullptr},
      {"session 64 bytes", with([](Signal& s) { s.session = std::string(64, 's'); }), nullptr},
      {"session 65 bytes", with([](Signal& s) { s.session = std::string(65, 's'); }), &kErrSignalFields},
      {"from 63", with([](Signal& s) { s.from.pop_back(); }), &kErrSignalFields},
      {"to 65", with([](Signal& s) { s.to += "0"; }), &kErrSignalFields},
      {"sequence 0, close", with([](Signal& s) { s.sequence = 0; }, "close", ""), &kErrSignalFields},
      {"sdp 4095 bytes", with(keep, "candidate", "a=candidate:" + std::string(4095 - 12, 'x')), nullptr},
      {"sdp 4096 bytes", with(keep, "candidate", "a=candidate:" + std::string(4096 - 12, 'x')), &kErrSignalFields},
      {"sdp with NUL", with(keep, "offer", kOffer + std::string("a=x:\0\r\n", 7)), &kErrSignalFields},
      {"answer", signal("answer", kOffer), nullptr},
      {"offer without ufrag", signal("offer", "a=ice-pwd:x\r\na=candidate:1 1 udp 1 192.0.2.1 9 typ host\r\n"),
       &kErrMissingICE},
      {"answer without pwd", signal("answer", "a=ice-ufrag:x\r\na=candidate:1 1 udp 1 192.0.2.1 9 typ host\r\n"),
       &kErrMissingICE},
      {"offer without candidates", signal("offer", "a=ice-ufrag:x\r\na=ice-pwd:y\r\n"), &kErrMissingICE},
      // What a browser without media permission offers: its host address hidden behind an mDNS name.
      {"offer with only an mDNS host candidate",
       signal("offer", "a=ice-ufrag:x\r\na=ice-pwd:y\r\n"
                       "a=candidate:1 1 udp 2122260223 3b1e2f0a-6c4d-4e5f-8a9b-0c1d2e3f4a5b.local 54321 typ host\r\n"),
       nullptr},
      {"offer naming a broken route", signal("offer", "a=tidewell-route:https-v1\r\n" + kOffer), &kErrHTTPSRoute},
      {"candidate", signal("candidate", "a=candidate:1 1 udp 1 192.0.2.1 9 typ prflx"), nullptr},
      {"candidate with CRLF", signal("candidate", "a=candidate:1 1 udp 1 192.0.2.1 9 typ host\r\n"), &kErrCandidate},
      {"candidate with LF", signal("candidate", "a=candidate:1\na=candidate:2"), &kErrCandidate},
      {"candidate without prefix", signal("candidate", "candidate:1 1 udp 1 192.0.2.1 9 typ host"), &kErrCandidate},
      {"close with description", signal("close", "bye"), &kErrCloseDescription},
      {"kind Offer", signal("Offer", kOffer), &kErrSignalKind},
      {"kind empty", signal("", ""), &kErrSignalKind},
      {"kind bye", signal("bye", ""), &kErrSignalKind},
      {"relay in offer", signal("offer", kOffer + "a=candidate:3 1 udp 1 198.51.100.1 3478 typ relay\r\n"),
       &kErrRelayCandidate},
      {"relay in capitals", signal("offer", kOffer + "a=candidate:3 1 UDP 1 198.51.100.1 3478 TYP Relay\r\n"),
       &kErrRelayCandidate},
      {"relay after tab", signal("candidate", "a=candidate:3 1 udp 1 198.51.100.1 3478 typ\t\trelay"),
       &kErrRelayCandidate},
      {"relay after no-break space", signal("candidate", "a=candidate:3 1 udp 1 198.51.100.1 3478 typ\xC2\xA0relay"),
       &kErrRelayCandidate},
      {"relay in answer", signal("answer", kOffer + "typ relay"), &kErrRelayCandidate},
      {"typ relayed", signal("candidate", "a=candidate:3 1 udp 1 198.51.100.1 3478 typ relayed"), nullptr},
      {"xtyp relay", signal("candidate", "a=candidate:3 1 udp 1 198.51.100.1 3478 xtyp relay"), nullptr},
      {"relay typ", signal("candidate", "a=candidate:3 1 udp 1 198.51.100.1 3478 relay typ"), nullptr},
      {"typ, other field, relay", signal("candidate", "a=candidate:3 typ host relay"), nullptr},
  };
  for (const auto& c : cases) {
    base::Error err = validateSignal(c.s);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": got '" << err.message() << "'";
    }
  }
}

TEST(AccountPeerTest, Rules) {
  Key k = makeKey('p');
  // The id is 32 bytes in unpadded base64url, 43 characters. The key_id must be the DeviceID of
  // the decoded public_key, so changing either one alone makes the peer invalid.
  AccountPeer good{base::Base64RawURLEncode(std::string(32, '\x01')), "Office PC", base::Base64RawURLEncode(k.pub),
                   k.id};
  struct Case {
    std::string name;
    std::function<void(AccountPeer&)> change;
    bool ok;
  };
  std::string upper = k.id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // The name limit counts bytes, not letters: 80 pass and 81 fail. Control characters are refused,
  // including U+0085 and U+009F, while U+00A0 just above that range is allowed. The standard
  // alphabet row uses FB bytes because three of them encode as "+/v7", whereas three 01 bytes give
  // "AQEB" in both alphabets.
  const Case cases[] = {
      {"valid", [](AccountPeer&) {}, true},
      {"name of 80 bytes", [](AccountPeer& p) { p.name = std::string(80, 'n'); }, true},
      {"name of 81 bytes", [](AccountPeer& p) { p.name = std::string(81, 'n'); }, false},
      {"non-Latin name", [](AccountPeer& p) { p.name = "\xCE\xA9mega \xD0\xBA\xD0\xBE\xD0\xBC \xE2\x98\x83"; }, true},
      {"40 two-byte letters",
       [](AccountPeer& p) {
         p.name.clear();
         // 40 letters of two bytes each make 80 bytes, exactly the limit.
         for (int i = 0; i < 40; i++) p.name += "\xD0\xB6";
       },
       true},
      {"empty name", [](AccountPeer& p) { p.name.clear(); }, false},
      {"TAB", [](AccountPeer& p) { p.name = "a\tb"; }, false},
      {"DEL", [](AccountPeer& p) { p.name = "a\x7F"; }, false},
      {"U+0085", [](AccountPeer& p) { p.name = "a\xC2\x85"; }, false},
      {"U+009F", [](AccountPeer& p) { p.name = "a\xC2\x9F"; }, false},
      {"U+00A0",
       [](AccountPeer& p) {
         // The literal is split because a hex escape takes every hex digit that follows; written
         // together, the b would become part of the escape.
         p.name =
             "a\xC2\xA0"
             "b";
       },
       true},
      {"invalid UTF-8", [](AccountPeer& p) { p.name = "a\xFF"; }, false},
      {"id of 31 bytes", [](AccountPeer& p) { p.id = base::Base64RawURLEncode(std::string(31, '\x01')); }, false},
      {"id of 33 bytes", [](AccountPeer& p) { p.id = base::Base64RawURLEncode(std::string(33, '\x01')); }, false},
      {"id padded", [](AccountPeer& p) { p.id = base::Base64StdEncode(std::string(32, '\x01')); }, false},
      {"id in standard alphabet", [](AccountPeer& p) { p.id = base::Base64RawStdEncode(std::string(32, '\xFB')); },
       false},
      {"key padded", [&](AccountPeer& p) { p.public_key += "="; }, false},
      {"key of 31 bytes", [&](AccountPeer& p) { p.public_key = base::Base64RawURLEncode(k.pub.substr(1)); }, false},
      {"key id upper case", [&](AccountPeer& p) { p.key_id = upper; }, false},
      {"key id of another key", [&](AccountPeer& p) { p.key_id = DeviceID(std::string(32, 'z')); }, false},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so no change carries over to the next row.
    AccountPeer p = good;
    c.change(p);
    base::Error err = ValidateAccountPeer(p);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_EQ(err.message(), "invalid account peer") << c.name;
    }
  }
}

// Compares the dumped text itself, so member order matters as well as the values. While
// viewer_kind and transport are empty, they are left out altogether.
TEST(AccountSessionTest, JSONForm) {
  AccountSession s;
  s.id = std::string(43, 'S');
  // These short values would not pass ValidateAccountPeer; AccountSessionJSON writes out what it
  // is given without checking it.
  s.host = {"h", "Host", "hk", "hid"};
  s.viewer = {"v", "Viewer", "vk", "vid"};
  s.state = "pending";
  s.expires = 1700000000;
  EXPECT_EQ(AccountSessionJSON(s).dump(),
            R"({"id":")" + s.id +
                R"(","host":{"id":"h","name":"Host","public_key":"hk","key_id":"hid"},)"
                R"("viewer":{"id":"v","name":"Viewer","public_key":"vk","key_id":"vid"},"state":"pending",)"
                R"("expires":1700000000})");
  s.viewer_kind = "browser";
  s.transport = "webrtc";
  // Once set, the two optional members come first, ahead of the id. The expected prefix, up to and
  // including the comma after "webrtc", is 46 characters long.
  EXPECT_EQ(AccountSessionJSON(s).dump().substr(0, 46), R"({"viewer_kind":"browser","transport":"webrtc",)");
}

}  // namespace
}  // namespace tw::rendezvous

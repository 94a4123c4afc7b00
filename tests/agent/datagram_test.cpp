/*
 * Checks how datagrams are sealed and opened. The layout is a 4-byte magic, the 8-byte session
 * identifier, a 4-byte sequence, a kind byte, the ciphertext and a 16-byte tag, so 33 bytes
 * surround the payload. Opening refuses in two stages, and callers can tell them apart: a wrong
 * size, magic or session gives kErrDatagram before decryption, while a changed or wrongly keyed
 * datagram gives kErrAuthFailed. acceptHello builds on this and takes just one exact message per
 * session and key.
 */
#include "agent/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::agent {
namespace {

const std::string kSession("\x01\x02\x03\x04\xa5\xb6\xc7\xd8", 8);
// Differs from kSession in the last byte only, so a comparison that stops short of 8 bytes would
// take one for the other.
const std::string kOtherSession("\x01\x02\x03\x04\xa5\xb6\xc7\xd9", 8);
const std::string kVideoKey(32, 'v');
const std::string kHelloKey(32, 'h');

Aead Make(const std::string& key) {
  auto a = aead(key);
  EXPECT_TRUE(a.ok()) << a.error().message();
  return std::move(a).value();
}

TEST(Datagram, SealLayoutAndRoundTrip) {
  Aead video = Make(kVideoKey);
  const std::string payload(1100, 'r');
  // The four bytes of the sequence all differ, so the check at offset 12 also fixes their order:
  // most significant first.
  std::string d = seal(video, kSession, 0x01020304, kKindVideo, payload);
  ASSERT_EQ(d.size(), payload.size() + kDatagramOverhead);
  EXPECT_EQ(d.substr(0, 4), "TWU1");
  EXPECT_EQ(d.substr(4, 8), kSession);
  EXPECT_EQ(d.substr(12, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(d[16], kKindVideo);
  EXPECT_NE(d.substr(17, payload.size()), payload);

  // The same bytes through the zero-copy form.
  std::string buf(d.size(), '\0');
  ASSERT_EQ(sealInto(video, kSession, 0x01020304, kKindVideo, payload, reinterpret_cast<uint8_t*>(buf.data())),
            d.size());
  // Sealing has no random part, so equal input gives equal bytes. The sequence therefore has to
  // change from one payload to the next under the same key and session, or a nonce would repeat.
  EXPECT_EQ(buf, d);

  auto o = openPacket(video, kSession, d);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->seq, 0x01020304u);
  EXPECT_EQ(o->kind, kKindVideo);
  EXPECT_EQ(o->payload, payload);

  // The sequence is part of the nonce: equal payloads under other sequences give other ciphertexts.
  EXPECT_NE(seal(video, kSession, 0x01020305, kKindVideo, payload).substr(17), d.substr(17));
}

TEST(Datagram, SizeBounds) {
  Aead video = Make(kVideoKey);
  // 33 bytes: an empty payload with a valid tag opens.
  std::string empty = seal(video, kSession, 7, kKindVideo, "");
  ASSERT_EQ(empty.size(), kMinDatagram);
  auto o = openPacket(video, kSession, empty);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->seq, 7u);
  EXPECT_TRUE(o->payload.empty());

  // 1500 bytes is the largest that opens.
  std::string largest = seal(video, kSession, 8, kKindVideo, std::string(kMaxPayload, 'p'));
  // The largest payload is 1500 - 33 = 1467 bytes.
  ASSERT_EQ(largest.size(), kMaxDatagram);
  EXPECT_TRUE(openPacket(video, kSession, largest).ok());

  // A payload that would make an unopenable datagram is refused rather than sealed.
  EXPECT_EQ(seal(video, kSession, 9, kKindVideo, std::string(kMaxPayload + 1, 'p')), "");
  // Large enough for the 1501 bytes that the refused datagram would need, so the test itself stays
  // within bounds even if sealInto were to write it. A refusal shows as 0 here and as an empty
  // string from seal.
  std::string buf(kMaxDatagram + 1, '\0');
  EXPECT_EQ(sealInto(video, kSession, 9, kKindVideo, std::string(kMaxPayload + 1, 'p'),
                     reinterpret_cast<uint8_t*>(buf.data())),
            0u);
  // A session identifier that is not 8 bytes long is refused in the same way, as it would shift
  // all the fields after it.
  EXPECT_EQ(seal(video, kSession.substr(0, 7), 9, kKindVideo, "x"), "");
}

TEST(Datagram, RejectedBeforeDecryption) {
  Aead video = Make(kVideoKey);
  std::string good = seal(video, kSession, 1, kKindVideo, std::string(100, 'a'));
  // The header of a 1500-byte datagram with one byte appended: only its length is wrong.
  std::string too_long = seal(video, kSession, 1, kKindVideo, std::string(kMaxPayload, 'a')) + "x";
  std::string bad_magic = good;
  bad_magic[3] = '2';
  // Each entry breaks one thing that can be checked without the key. The 7-byte identifier is a
  // true prefix of the right one and must still not match.
  struct Case {
    const char* what;
    std::string session, datagram;
  };
  const std::vector<Case> cases = {
      {"32 bytes", kSession, good.substr(0, 32)},
      {"empty", kSession, ""},
      {"1501 bytes", kSession, too_long},
      {"magic", kSession, bad_magic},
      {"other session", kOtherSession, good},
      {"short session", kSession.substr(0, 7), good},
      {"long session", kSession + std::string(1, '\0'), good},
  };
  for (const auto& c : cases) {
    auto o = openPacket(video, c.session, c.datagram);
    ASSERT_FALSE(o.ok()) << c.what;
    EXPECT_TRUE(base::Is(o.error(), kErrDatagram)) << c.what << ": " << o.error().message();
    EXPECT_EQ(o.error().message(), "invalid datagram");
  }
}

TEST(Datagram, AuthenticationFailures) {
  Aead video = Make(kVideoKey), hello = Make(kHelloKey);
  std::string hello_dgram = helloDatagram(hello, kSession);
  std::string video_dgram = seal(video, kSession, 1, kKindVideo, "rtp");
  // Takes the string by value, so hello_dgram stays intact for the other cases.
  auto flipped = [](std::string s, size_t i, char to) {
    s[i] = to;
    return s;
  };
  // The HELLO is 38 bytes long: offset 15 is the low byte of the sequence, 16 the kind, 17 the
  // first ciphertext byte and 37 the last tag byte. The sequence and the kind travel in the clear,
  // yet a change to either must fail authentication.
  struct Case {
    const char* what;
    Aead* key;
    std::string datagram;
  };
  const std::vector<Case> cases = {
      {"kind byte changed after sealing", &hello, flipped(hello_dgram, 16, kKindVideo)},
      {"sequence changed", &hello, flipped(hello_dgram, 15, 1)},
      {"ciphertext changed", &hello, flipped(hello_dgram, 17, 'X')},
      {"tag changed", &hello, flipped(hello_dgram, 37, static_cast<char>(hello_dgram[37] ^ 1))},
      {"HELLO sealed with the video key", &hello, seal(video, kSession, 0, kKindHello, kHelloPayload)},
      {"video datagram presented to the hello key", &hello, video_dgram},
      {"HELLO opened with the video key", &video, hello_dgram},
  };
  for (const auto& c : cases) {
    auto o = openPacket(*c.key, kSession, c.datagram);
    ASSERT_FALSE(o.ok()) << c.what;
    EXPECT_TRUE(base::Is(o.error(), base::kErrAuthFailed)) << c.what << ": " << o.error().message();
  }
}

TEST(Datagram, SessionsWithEqualKeysStaySeparate) {
  Aead video = Make(kVideoKey);
  std::string mine = seal(video, kSession, 1, kKindVideo, "payload");
  std::string theirs = seal(video, kOtherSession, 1, kKindVideo, "payload");
  EXPECT_TRUE(openPacket(video, kSession, mine).ok());
  // With equal keys it is the identifier in the header that turns the datagram away, before any
  // decryption.
  EXPECT_TRUE(base::Is(openPacket(video, kSession, theirs).error(), kErrDatagram));
  EXPECT_TRUE(base::Is(openPacket(video, kOtherSession, mine).error(), kErrDatagram));
  // Relabelling another session's datagram with our identifier still fails: the identifier is in the nonce
  // and the additional data.
  std::string relabelled = theirs;
  // Bytes 4 to 11 are the identifier. With them replaced, the header check passes and the tag has
  // to catch the swap.
  relabelled.replace(4, 8, kSession);
  EXPECT_TRUE(base::Is(openPacket(video, kSession, relabelled).error(), base::kErrAuthFailed));
}

TEST(Datagram, HelloIsFixed38Bytes) {
  Aead hello = Make(kHelloKey);
  std::string d = helloDatagram(hello, kSession);
  // The 33 bytes of overhead and the 5 bytes of kHelloPayload.
  ASSERT_EQ(d.size(), 38u);
  EXPECT_EQ(d.substr(0, 17), "TWU1" + kSession + std::string("\0\0\0\0\x01", 5));
  // A HELLO always has sequence 0 and the same payload, so it can be sent again byte for byte
  // without putting one nonce to two uses.
  EXPECT_EQ(helloDatagram(hello, kSession), d);
  EXPECT_EQ(kHelloPayload.size(), 5u);

  auto o = openPacket(hello, kSession, d);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->seq, 0u);
  EXPECT_EQ(o->kind, kKindHello);
  EXPECT_EQ(o->payload, kHelloPayload);
}

TEST(Datagram, AcceptHelloTakesOnlyTheSessionsHello) {
  Aead hello = Make(kHelloKey);
  Aead video = Make(kVideoKey);
  const std::string good = helloDatagram(hello, kSession);
  std::string flipped = good;
  // Offset 20 lies inside the ciphertext, which fills bytes 17 to 21.
  flipped[20] ^= 1;
  // The entries with sequence 1, the video kind or another payload are sealed correctly with the
  // hello key and do open. acceptHello must therefore compare these fields itself after
  // decryption.
  struct Case {
    const char* what;
    std::string datagram;
    bool accepted;
  } cases[] = {
      {"the HELLO", good, true},
      {"sealed with the video key", seal(video, kSession, 0, kKindHello, kHelloPayload), false},
      {"sequence 1", seal(hello, kSession, 1, kKindHello, kHelloPayload), false},
      {"kind video", seal(hello, kSession, 0, kKindVideo, kHelloPayload), false},
      {"another payload", seal(hello, kSession, 0, kKindHello, "TWHI?"), false},
      {"a longer payload", seal(hello, kSession, 0, kKindHello, "TWHI!!"), false},
      {"another session", helloDatagram(hello, kOtherSession), false},
      {"truncated", good.substr(0, good.size() - 1), false},
      {"a flipped ciphertext bit", flipped, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptHello(hello, kSession, c.datagram), c.accepted) << c.what;
}

TEST(Datagram, AeadKeySize) {
  EXPECT_TRUE(aead(std::string(32, 'k')).ok());
  // 16 bytes is a valid AES key length in general, but aead takes 32-byte keys and names the
  // refused size in its error.
  auto bad = aead(std::string(16, 'k'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "crypto/aes: invalid key size 16");
}

}  // namespace
}  // namespace tw::agent

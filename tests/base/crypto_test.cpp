/*
 * Checks hashing, hex encoding, constant-time comparison, random bytes, AES-256-GCM and Ed25519
 * against fixed vectors and against altered input. Vectors are kept as hex text and turned into
 * raw bytes by Unhex, and U8 passes string storage to the calls that take byte pointers. Calls
 * that return an Error convert to true on failure, so ASSERT_FALSE around Seal, Open or
 * RandomBytes means success. The negative cases start from a valid vector and change one part of
 * it, so a rejection can be traced to that part.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::base {
namespace {

// Reads two digits at a time, so "cafe" becomes the bytes 0xca and 0xfe. A leftover odd digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Overload resolution picks the writable form for a non-const string. The pointer is valid only
// until the string is resized or destroyed.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Sha256 returns the 32 raw bytes, while Sha256Hex returns their 64 digits.
  EXPECT_EQ(Sha256("abc"), Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(HexEncode, LowerCaseAllNibbles) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length of 6 is needed because the data starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

TEST(ConstantTimeEqual, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last pair differs only after an embedded zero byte, so a comparison that stops there as C
  // strings do would wrongly report equality. Unequal lengths count as different, not as an error.
  const std::vector<Case> cases = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secre", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Random, FillsRequestedSizeWithFreshBytes) {
  auto a = RandomString(32), b = RandomString(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Rules out a call that reports success but leaves the buffer zeroed.
  EXPECT_NE(*a, std::string(32, '\0'));
  auto empty = RandomString(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  uint8_t buf[64] = {};
  ASSERT_FALSE(RandomBytes(buf, sizeof buf));
  int zeros = 0;
  for (uint8_t v : buf) zeros += v == 0;
  // Among 64 random bytes about 64/256, or 0.25, are expected to be zero, so 16 or more points to
  // a buffer that was only partly filled.
  EXPECT_LT(zeros, 16);
}

// McGrew & Viega, "The Galois/Counter Mode of Operation", test case 16 (AES-256, 96-bit IV, with AAD).
const std::string kGcmKey = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const std::string kGcmIV = Unhex("cafebabefacedbaddecaf888");
const std::string kGcmAAD = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
// The literals split in the middle of a byte, 109 digits and then 11. They join before Unhex sees
// them and give 60 bytes, so the last 16-byte block is a partial one.
const std::string kGcmPlain = Unhex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
    "657ba637b39");
// Holds 76 bytes: 60 of ciphertext followed by the 16-byte tag, the layout that Seal writes and
// Open reads.
const std::string kGcmSealed = Unhex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
    "abcc9f662"
    "76fc6ece0f4e1768cddf8853bb2d551b");

TEST(AesGcm, MatchesPublishedVectorBothWaysOnOneInstance) {
  auto g = AesGcm::New(kGcmKey);
  ASSERT_TRUE(g.ok()) << g.error().message();
  // Alternate directions several times: the context is keyed once and must not carry state across calls.
  for (int round = 0; round < 3; ++round) {
    // The output needs 16 bytes more than the message, for the tag.
    std::string sealed(kGcmPlain.size() + 16, '\0');
    ASSERT_FALSE(g->Seal(U8(kGcmIV), kGcmAAD, kGcmPlain, U8(sealed)));
    EXPECT_EQ(HexEncode(sealed), HexEncode(kGcmSealed));

    std::string opened(kGcmPlain.size(), '\0');
    ASSERT_FALSE(g->Open(U8(kGcmIV), kGcmAAD, kGcmSealed, U8(opened)));
    EXPECT_EQ(opened, kGcmPlain);
  }
}

TEST(AesGcm, InPlaceAndEmptyMessages) {
  auto g = AesGcm::New(kGcmKey);
  ASSERT_TRUE(g.ok());
  std::string buf = kGcmPlain + std::string(16, '\0');
  // Input and output share one buffer: the view covers the first 60 bytes, and the 16 spare bytes
  // after it receive the tag.
  ASSERT_FALSE(g->Seal(U8(kGcmIV), kGcmAAD, std::string_view(buf).substr(0, kGcmPlain.size()), U8(buf)));
  EXPECT_EQ(buf, kGcmSealed);
  ASSERT_FALSE(g->Open(U8(kGcmIV), kGcmAAD, buf, U8(buf)));
  // Open writes 60 bytes of plaintext, so only that part of the 76-byte buffer is compared.
  EXPECT_EQ(buf.substr(0, kGcmPlain.size()), kGcmPlain);

  std::string tag(16, '\0');
  ASSERT_FALSE(g->Seal(U8(kGcmIV), "", "", U8(tag)));
  // An empty message seals to the tag alone, so Open has no plaintext to write and accepts a null
  // output.
  ASSERT_FALSE(g->Open(U8(kGcmIV), "", tag, nullptr));
  tag[0] ^= 1;
  EXPECT_TRUE(Is(g->Open(U8(kGcmIV), "", tag, nullptr), kErrAuthFailed));
}

TEST(AesGcm, AnyChangeFailsAuthenticationAndLeavesNoPlaintext) {
  auto g = AesGcm::New(kGcmKey);
  ASSERT_TRUE(g.ok());
  struct Case {
    const char* what;
    std::string key, iv, aad, sealed;
  };
  // Takes the string by value, so the shared constants are not changed. In the 76-byte sealed
  // text, index 5 falls in the ciphertext and the last index, 75, in the tag.
  auto flip = [](std::string s, size_t i) {
    s[i] ^= 0x01;
    return s;
  };
  const std::vector<Case> cases = {
      {"ciphertext", kGcmKey, kGcmIV, kGcmAAD, flip(kGcmSealed, 5)},
      {"tag", kGcmKey, kGcmIV, kGcmAAD, flip(kGcmSealed, kGcmSealed.size() - 1)},
      {"aad", kGcmKey, kGcmIV, flip(kGcmAAD, 0), kGcmSealed},
      {"missing aad", kGcmKey, kGcmIV, "", kGcmSealed},
      {"nonce", kGcmKey, flip(kGcmIV, 11), kGcmAAD, kGcmSealed},
      {"key", flip(kGcmKey, 31), kGcmIV, kGcmAAD, kGcmSealed},
      {"truncated", kGcmKey, kGcmIV, kGcmAAD, kGcmSealed.substr(0, kGcmSealed.size() - 1)},
      {"shorter than a tag", kGcmKey, kGcmIV, kGcmAAD, kGcmSealed.substr(0, 15)},
  };
  for (const auto& c : cases) {
    auto k = AesGcm::New(c.key);
    ASSERT_TRUE(k.ok());
    // Filling with 'x' first means that zeros found later must have been written by Open.
    std::string out(c.sealed.size(), 'x');
    Error err = k->Open(U8(c.iv), c.aad, c.sealed, U8(out));
    EXPECT_TRUE(Is(err, kErrAuthFailed)) << c.what << ": " << err.message();
    // The text is the same for each cause of failure, including input too short to hold a tag.
    EXPECT_EQ(err.message(), "cipher: message authentication failed") << c.what;
    // Below 16 bytes there is no plaintext area, and the unsigned subtraction would wrap to a huge
    // value. The truncated case has 75 bytes, so 59 are checked.
    if (c.sealed.size() >= 16) {
      EXPECT_EQ(out.substr(0, c.sealed.size() - 16), std::string(c.sealed.size() - 16, '\0')) << c.what;
    }
  }
  // A failed open leaves the instance usable.
  std::string opened(kGcmPlain.size(), '\0');
  ASSERT_TRUE(Is(g->Open(U8(kGcmIV), kGcmAAD, flip(kGcmSealed, 0), U8(opened)), kErrAuthFailed));
  ASSERT_FALSE(g->Open(U8(kGcmIV), kGcmAAD, kGcmSealed, U8(opened)));
  EXPECT_EQ(opened, kGcmPlain);
}

TEST(AesGcm, RejectsKeysOtherThan32Bytes) {
  // 16 and 24 are valid AES key lengths in general but are refused here, since only 256-bit keys
  // are accepted.
  for (size_t n : {0, 16, 24, 31, 33, 64}) {
    auto g = AesGcm::New(std::string(n, 'k'));
    ASSERT_FALSE(g.ok()) << n;
    EXPECT_EQ(g.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

TEST(AesGcm, MovedInstanceKeepsItsKey) {
  auto g = AesGcm::New(kGcmKey);
  ASSERT_TRUE(g.ok());
  AesGcm moved = std::move(*g);
  // The target starts with a different key, so opening the vector afterwards proves that the move
  // assignment replaced it.
  auto other = AesGcm::New(std::string(32, 'z'));
  ASSERT_TRUE(other.ok());
  *other = std::move(moved);
  std::string opened(kGcmPlain.size(), '\0');
  ASSERT_FALSE(other->Open(U8(kGcmIV), kGcmAAD, kGcmSealed, U8(opened)));
  EXPECT_EQ(opened, kGcmPlain);
}

// RFC 8032 section 7.1, tests 1 and 2.
struct Ed25519Vector {
  // These fields hold hex text, so the message "72" is a single byte.
  std::string seed, pub, message, sig;
};
const std::vector<Ed25519Vector> kEd25519 = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kEd25519) {
    const std::string seed = Unhex(v.seed), msg = Unhex(v.message);
    auto pub = ed25519::PublicKey(seed);
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_EQ(HexEncode(*pub), v.pub);
    // Ed25519 signatures are deterministic, so the same seed and message must reproduce the
    // published signature exactly.
    auto sig = ed25519::Sign(seed, msg);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(HexEncode(*sig), v.sig);
    // Verification uses the published key and signature rather than the ones just computed, so it
    // is checked independently of PublicKey and Sign.
    EXPECT_TRUE(ed25519::Verify(Unhex(v.pub), msg, Unhex(v.sig)));
  }
}

TEST(Ed25519, VerifyRejectsAlterationsAndBadSizes) {
  // This vector has the one-byte message 0x72, which lets the altered message 0x73 differ by a
  // single bit.
  const auto& v = kEd25519[1];
  const std::string pub = Unhex(v.pub), msg = Unhex(v.message), sig = Unhex(v.sig);
  std::string bad_sig = sig;
  bad_sig[10] ^= 0x20;
  std::string other_pub = Unhex(kEd25519[0].pub);
  struct Case {
    const char* what;
    std::string pub, msg, sig;
  };
  // Keys must be exactly 32 bytes and signatures exactly 64. One byte more or less makes Verify
  // return false, and even an otherwise good prefix does not pass.
  const std::vector<Case> cases = {
      {"altered signature", pub, msg, bad_sig},
      {"altered message", pub, "\x73", sig},
      {"extra message byte", pub, msg + "x", sig},
      {"other key", other_pub, msg, sig},
      {"short key", pub.substr(0, 31), msg, sig},
      {"long key", pub + "x", msg, sig},
      {"short signature", pub, msg, sig.substr(0, 63)},
      {"long signature", pub, msg, sig + "x"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(ed25519::Verify(c.pub, c.msg, c.sig)) << c.what;
}

TEST(Ed25519, RejectsSeedsOtherThan32Bytes) {
  for (size_t n : {0, 31, 33, 64}) {
    // The message reports the length received, such as "ed25519: bad seed length: 31".
    EXPECT_EQ(ed25519::PublicKey(std::string(n, 's')).error().message(),
              "ed25519: bad seed length: " + std::to_string(n));
    EXPECT_FALSE(ed25519::Sign(std::string(n, 's'), "m").ok());
  }
  // Fresh keys sign and verify each other.
  auto seed = RandomString(32);
  ASSERT_TRUE(seed.ok());
  auto pub = ed25519::PublicKey(*seed);
  auto sig = ed25519::Sign(*seed, "message");
  ASSERT_TRUE(pub.ok() && sig.ok());
  EXPECT_TRUE(ed25519::Verify(*pub, "message", *sig));
}

}  // namespace
}  // namespace tw::base

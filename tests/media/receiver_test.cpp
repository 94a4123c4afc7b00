// The viewer-side datagram receiver: its checks before decryption, authentication, the replay window, and
// the HELLO, against datagrams sealed by the agent's own code.
#include "media/receiver.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/datagram.h"

namespace tw::media {
namespace {

// Eight bytes, the only session length NewReceiver takes. The two keys below differ, so a datagram
// sealed under one cannot open under the other.
const std::string kSession = "SESSION8";
const std::string kVideoKey(32, 'v');
const std::string kHelloKey(32, 'h');

// Each test gets a new receiver and so an empty replay window; sequence numbers used in one test
// don't affect the next.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewReceiver(kSession, kVideoKey, kHelloKey);
    ASSERT_TRUE(r.ok()) << r.error().message();
    rx_ = std::move(*r);
  }
  // A video datagram as the agent seals it.
  std::string video(uint32_t seq, std::string payload = "rtp", std::string session = kSession, uint8_t kind = 2) {
    auto a = agent::aead(kVideoKey);
    return agent::seal(*a, session, seq, kind, payload);
  }
  // "ok", or the error's text.
  std::string open(const std::string& wire) {
    // A successful open uses up the sequence number, so the order of calls within a test matters.
    // The text returned on failure tells a malformed, a forged and a repeated datagram apart.
    auto r = rx_->OpenVideo(wire);
    return r.ok() ? "ok" : r.error().message();
  }

  std::unique_ptr<Receiver> rx_;
};

TEST(ReplayWindowTest, AcceptsEachSequenceOnceWithin64) {
  struct Step {
    uint32_t seq;
    bool accepted;
  };
  // One window takes all the steps in order, so each result depends on those before it. After
  // 1000, number 936 is 64 behind and refused, while 937 is 63 behind and still fits.
  const std::vector<Step> steps = {
      {1, true},  {2, true},    {5, true},    {3, true},   {3, false},    {5, false},          {4, true},
      {70, true},                                         // 65 ahead: the window starts again from 70
      {6, false},                                         // 64 behind
      {7, true},                                          // 63 behind
      {7, false}, {69, true},   {71, true},   {8, true},  // 63 behind 71
      {8, false}, {1000, true}, {936, false}, {937, true}, {1000, false}, {4294967294u, true}, {1001, false},
  };
  ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.seq), s.accepted) << s.seq;
  EXPECT_EQ(w.highest(), 4294967294u);
  // The jump to 4294967294 is far more than 64, so the old bits are all dropped and only bit 0,
  // the newest number itself, is set.
  EXPECT_EQ(w.bits(), 1u);
}

TEST(ReplayWindowTest, BitmapRecordsWhatWasAccepted) {
  ReplayWindow w;
  ASSERT_TRUE(w.Accept(10));
  ASSERT_TRUE(w.Accept(12));
  ASSERT_TRUE(w.Accept(11));
  EXPECT_EQ(w.highest(), 12u);
  // Bit n stands for the number n below the highest: 12 is bit 0, 11 is bit 1 and 10 is bit 2,
  // although 11 arrived last.
  EXPECT_EQ(w.bits(), 0b111u);
  ASSERT_TRUE(w.Accept(75));  // 63 ahead: 12 becomes bit 63
  // Shifting 0b111 left by 63 pushes the bits of 11 and 10 out of the 64-bit word and leaves 12 at
  // the top. The added 1 is 75.
  EXPECT_EQ(w.bits(), (uint64_t{0b111} << 63) | 1);
  EXPECT_FALSE(w.Accept(11));  // 64 behind, gone
  EXPECT_FALSE(w.Accept(12));  // bit 63 still remembered
}

TEST(ReceiverNew, RefusesWrongSizes) {
  // Each row has one wrong length: a session of 7 or 9 bytes, or a key that isn't 32 bytes.
  for (auto [s, v, h] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"SEVEN77", kVideoKey, kHelloKey},
                                                                      {"NINE99999", kVideoKey, kHelloKey},
                                                                      {kSession, std::string(16, 'v'), kHelloKey},
                                                                      {kSession, kVideoKey, std::string(16, 'h')},
                                                                      {kSession, kVideoKey, ""}}) {
    auto r = NewReceiver(s, v, h);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), kErrDatagram));
    EXPECT_EQ(r.error().message(), "invalid Stream datagram");
  }
}

TEST_F(ReceiverTest, HelloIsTheAgentsDeterministicHello) {
  const std::string& hello = rx_->Hello();
  // The header takes 17 bytes (magic 4, session 8, sequence 4, kind 1) and the tag 16, which
  // leaves 5 for the payload.
  ASSERT_EQ(hello.size(), 38u);
  EXPECT_EQ(hello.substr(0, 4), "TWU1");
  EXPECT_EQ(hello.substr(4, 8), kSession);
  EXPECT_EQ(hello.substr(12, 4), std::string(4, '\0'));
  EXPECT_EQ(hello[16], 1);
  // Only the video key differs, and the bytes stay the same: the HELLO depends on the session and
  // the hello key, with nothing random in it.
  auto other = NewReceiver(kSession, std::string(32, 'x'), kHelloKey);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->Hello(), hello);
  // The agent opens it with the hello key and finds its fixed payload.
  auto a = agent::aead(kHelloKey);
  auto opened = agent::openPacket(*a, kSession, hello);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->payload, agent::kHelloPayload);
  EXPECT_EQ(opened->kind, agent::kKindHello);
  auto otherSession = NewReceiver("OTHERSES", kVideoKey, kHelloKey);
  EXPECT_NE((*otherSession)->Hello(), hello);
}

TEST_F(ReceiverTest, DatagramChecksComeBeforeDecryption) {
  std::string good = video(1);
  std::string badMagic = good;
  badMagic[0] = 'X';
  // With the 33 bytes of header and tag, 1467 payload bytes make exactly 1500, the largest size
  // accepted.
  std::string longest = video(2, std::string(1467, 'p'));
  ASSERT_EQ(longest.size(), 1500u);
  // Several refused rows are correctly sealed under the video key, so decryption would have
  // succeeded; the header checks alone turn them away. The damaged copies of number 1 come before
  // the intact one, which still opens because a refusal doesn't use up its number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(32, 'T'), "invalid Stream datagram"},
      {good.substr(0, 32), "invalid Stream datagram"},
      {longest + "x", "invalid Stream datagram"},
      {badMagic, "invalid Stream datagram"},
      {video(3, "rtp", "OTHERSES"), "invalid Stream datagram"},
      {rx_->Hello(), "invalid Stream datagram"},
      {video(4, "rtp", kSession, 3), "invalid Stream datagram"},
      {video(0), "invalid Stream datagram"},
      {video(0xFFFFFFFFu), "invalid Stream datagram"},
      {good, "ok"},
      {longest, "ok"},
      {video(5, ""), "ok"},  // 33 bytes: an empty payload still opens
  };
  for (const auto& [wire, want] : cases) EXPECT_EQ(open(wire), want) << wire.size();
}

TEST_F(ReceiverTest, OpensTheRtpPacketAndRefusesReplays) {
  auto p = rx_->OpenVideo(video(1, "packet one"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "packet one");
  EXPECT_EQ(open(video(2)), "ok");
  EXPECT_EQ(open(video(5)), "ok");
  EXPECT_EQ(open(video(3)), "ok");
  auto again = rx_->OpenVideo(video(3));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), kErrReplay));
  // 70 is 65 ahead of 5, so the window restarts there. That makes 6 stale at 64 behind, though it
  // was never received, while 7 is just inside at 63.
  EXPECT_EQ(open(video(70)), "ok");
  EXPECT_EQ(open(video(6)), "repeated or stale Stream datagram");
  EXPECT_EQ(open(video(7)), "ok");
}

TEST_F(ReceiverTest, AudioOpensOnlyForAViewerThatAskedAndSharesTheWindow) {
  // Kind 3 is refused before decryption unless the viewer asked for sound; then it takes its number from
  // the same window as the video, so a number is taken once whatever the kind.
  const std::string audio1 = video(1, "opus one", kSession, agent::kKindAudio);
  auto refused = rx_->OpenMedia(audio1, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), kErrDatagram));
  EXPECT_EQ(open(audio1), "invalid Stream datagram") << "OpenVideo never takes sound";
  // The same bytes were refused twice above, yet they open now, because those refusals came before
  // number 1 was recorded.
  auto a = rx_->OpenMedia(audio1, true);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->kind, agent::kKindAudio);
  EXPECT_EQ(a->rtp, "opus one");
  auto v = rx_->OpenMedia(video(2, "picture"), true);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind, agent::kKindVideo);
  EXPECT_EQ(v->rtp, "picture");
  auto replayed = rx_->OpenMedia(video(1, "picture"), true);
  ASSERT_FALSE(replayed.ok()) << "number 1 went to the sound";
  EXPECT_TRUE(base::Is(replayed.error(), kErrReplay));
  // Asking for sound admits kind 3 only; kind 4 is still malformed.
  auto other = rx_->OpenMedia(video(3, "x", kSession, 4), true);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), kErrDatagram));
}

TEST_F(ReceiverTest, ForgedDatagramsLeaveTheWindowAlone) {
  EXPECT_EQ(open(video(1)), "ok");
  // The number is far ahead on purpose. If a forgery moved the window to 1000, the genuine 10 at
  // the end would be 990 behind and refused, and the genuine 1000 would count as a repeat.
  std::string forged = video(1000);
  // Byte 20 lies past the 17-byte header, so the early checks still pass and only authentication
  // can fail.
  forged[20] ^= 1;
  auto r = rx_->OpenVideo(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), kErrAuthentication));
  EXPECT_EQ(r.error().message(), "Stream datagram authentication failed");
  // Sealed with another key: also a forgery.
  auto other = agent::aead(std::string(32, 'z'));
  EXPECT_EQ(open(agent::seal(*other, kSession, 1000, 2, "rtp")), "Stream datagram authentication failed");
  // The tag itself flipped.
  std::string tag = video(1001);
  tag.back() ^= 0x80;
  EXPECT_EQ(open(tag), "Stream datagram authentication failed");
  EXPECT_EQ(open(video(10)), "ok");
  EXPECT_EQ(open(video(1000)), "ok");
}

}  // namespace
}  // namespace tw::media

/*
 * Drives the control engine directly with hand-made frames and invented times, so nothing here
 * sleeps or opens a socket. Data and Ack build the datagrams a peer would send, Out and Parse read
 * what the engine sends, and ExpectFailedWith checks that a failed engine stays failed. Tables of
 * cases cover fragmentation, queue limits, the send window, acknowledgements, retransmission and
 * bad input, with a fresh engine for each case. The last test joins two engines through a pair of
 * Link objects, one for each direction, and compares what was queued on one side with what came
 * out on the other.
 */
#include "control/reliable_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tw::control {

// Moves an engine to the far end of its number space, which real traffic would take years to reach.
struct ReliableControlTestPeer {
  // Call it on a fresh engine. Fragments take their numbers when they are queued, so a jump with
  // fragments already stored would leave a gap in the sequence.
  static void SetTx(ReliableControl& e, uint32_t next_tx, uint32_t next_message) {
    e.next_tx_ = next_tx;
    e.next_message_ = next_message;
  }
  // Sets the sequence the receiver expects next and the message number that fragment must carry.
  // After SetRx(e, 5, 9) the next fragment in order would be Data(5, m, ...) with m equal to 9.
  static void SetRx(ReliableControl& e, uint32_t next_rx, uint32_t rx_message) {
    e.next_rx_ = next_rx;
    e.rx_message_ = rx_message;
  }
};

namespace {

using std::chrono::milliseconds;
using Frames = std::vector<std::string>;

const base::TimePoint T0 = base::TimePoint() + std::chrono::hours(1);
base::TimePoint At(int ms) { return T0 + milliseconds(ms); }

// Sequences count fragments across messages, while msg stays the same for the fragments of one
// message and final marks its last. Message 2 split in two after a one-fragment message 1 is
// Data(2, 2, false, "b") and Data(3, 2, true, "c").
std::string Data(uint32_t seq, uint32_t msg, bool final, std::string_view payload) {
  return encodeControlFrame(kControlData, final, seq, msg, payload);
}
// An acknowledgement is cumulative: seq is the last fragment received without a gap, and msg must
// be the message that this fragment belongs to.
std::string Ack(uint32_t seq, uint32_t msg) { return encodeControlFrame(kControlAck, false, seq, msg, {}); }

// A failure is recorded but does not stop the caller, which goes on with an empty list. Tests that
// expect an error call Outgoing themselves.
Frames Out(ReliableControl& e, base::TimePoint now) {
  auto r = e.Outgoing(now);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Frames{};
}

ControlFrame Parse(const std::string& wire) {
  auto f = parseControlFrame(wire);
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : ControlFrame{};
}

// Leaves the engine closed, so use it last. The calls below have valid arguments, which means that
// an error of this kind can come only from the kept failure. The ASSERT leaves this helper and not
// the calling test.
void ExpectFailedWith(ReliableControl& e, const base::Kind& kind) {
  ASSERT_TRUE(base::Is(e.Err(), kind)) << e.Err().message();
  EXPECT_EQ(e.buffered(), 0u);
  EXPECT_EQ(e.inFlight(), 0u);
  // Every later call answers with the kept failure.
  EXPECT_TRUE(base::Is(e.Queue("x"), kind));
  EXPECT_TRUE(base::Is(e.Outgoing(At(0)).error(), kind));
  EXPECT_TRUE(base::Is(e.Receive(Data(1, 1, true, "x")).error(), kind));
  // When kind is kErrControlClosed this is a repeated Close, which must change nothing either.
  e.Close();
  EXPECT_TRUE(base::Is(e.Err(), kind));
}

TEST(ControlFrame, LayoutIsBigEndian) {
  std::string f = Data(0x01020304, 0x0A0B0C0D, true, "hi");
  // The header has 16 bytes: four of magic, kind, flags, two of payload length, four of sequence
  // and four of message number. The explicit size, 16 + 2, is needed because the literal holds a
  // zero byte at index 6, where a construction from a plain C string would stop.
  EXPECT_EQ(f, std::string("TWC1\x01\x01\x00\x02\x01\x02\x03\x04\x0A\x0B\x0C\x0D"
                           "hi",
                           18));
  EXPECT_EQ(Ack(5, 2), std::string("TWC1\x02\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x02", 16));
  auto p = parseControlFrame(f);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kind, kControlData);
  EXPECT_EQ(p->flags, 1);
  EXPECT_EQ(p->sequence, 0x01020304u);
  EXPECT_EQ(p->message, 0x0A0B0C0Du);
  EXPECT_EQ(p->payload, "hi");
}

// A fragment carries at most 1000 bytes, and a message that ends on that boundary gets no empty
// fragment after it: 2000 bytes make two. The largest message, 65,536 bytes, makes 65 full
// fragments and one of 536.
TEST(ReliableControl, FragmentsMessages) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {1, {1}},
      {999, {999}},
      {1000, {1000}},
      {1001, {1000, 1}},
      {2000, {1000, 1000}},
      {65536,
       [] {
         std::vector<size_t> v(65, 1000);
         v.push_back(536);
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ReliableControl e;
    std::string m(c.size, '\0');
    // The pattern makes neighbouring fragments differ, so a swap shows in joined: fragment 1
    // starts with byte 0, and fragment 2 with 1000 * 7 mod 256 = 88.
    for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<char>(i * 7);
    ASSERT_FALSE(e.Queue(m));
    EXPECT_EQ(e.buffered(), c.size);
    // Acknowledge each window so that all fragments come out; sequences run 1.. without gaps.
    std::string joined;
    size_t n = 0;
    // With eight fragments per window, 66 take nine rounds. The limit of 20 ends the loop if the
    // engine stops sending. Rounds lie 1 ms apart, far below the 300 ms before a retransmission,
    // so no fragment comes out twice.
    for (int round = 0; n < c.pieces.size() && round < 20; round++) {
      for (const std::string& w : Out(e, At(round))) {
        ControlFrame f = Parse(w);
        ASSERT_EQ(f.kind, kControlData);
        ASSERT_LT(n, c.pieces.size());
        EXPECT_EQ(f.sequence, n + 1);
        EXPECT_EQ(f.message, 1u);
        EXPECT_EQ(f.payload.size(), c.pieces[n]);
        EXPECT_EQ(f.flags, n + 1 == c.pieces.size() ? 1 : 0);
        joined += f.payload;
        n++;
      }
      // Here n is the last sequence that came out, so this acknowledges the whole window and opens
      // the next one.
      ASSERT_FALSE(e.Receive(Ack(static_cast<uint32_t>(n), 1)).error());
    }
    EXPECT_EQ(n, c.pieces.size());
    EXPECT_EQ(joined, m);
    EXPECT_EQ(e.buffered(), 0u);
  }
}

TEST(ReliableControl, QueueLimitsFailTheEngine) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // queued in order; only the last one must fail
  };
  // Each case can break one limit alone. Four messages of 65,536 bytes fill the 262,144 exactly,
  // and the fifth message is far from the limit of 32; the 33 messages hold just 33 bytes.
  const Case cases[] = {
      {"empty", {0}},
      {"65537 bytes", {65537}},
      {"262144 bytes then one more", {65536, 65536, 65536, 65536, 1}},
      {"33rd message", std::vector<size_t>(33, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableControl e;
    for (size_t i = 0; i + 1 < c.sizes.size(); i++) ASSERT_FALSE(e.Queue(std::string(c.sizes[i], 'a')));
    // Going over a limit is no temporary refusal: it ends the engine for good. A caller has to
    // look at buffered() and unacknowledgedMessages() before it queues, as the lossy link test
    // does.
    EXPECT_TRUE(base::Is(e.Queue(std::string(c.sizes.back(), 'a')), kErrControlLimit));
    ExpectFailedWith(e, kErrControlLimit);
  }
  // Exactly at the limits is fine: 32 messages; 262,144 bytes.
  ReliableControl e;
  for (int i = 0; i < 32; i++) ASSERT_FALSE(e.Queue("m"));
  ReliableControl f;
  for (int i = 0; i < 4; i++) ASSERT_FALSE(f.Queue(std::string(65536, 'b')));
  EXPECT_EQ(f.buffered(), 262144u);
}

TEST(ReliableControl, AcknowledgedMessagesFreeTheQueue) {
  ReliableControl e;
  for (int i = 0; i < 32; i++) ASSERT_FALSE(e.Queue("m"));
  Frames first = Out(e, At(0));
  // The window counts fragments, and a one-byte message still takes a whole one, so 8 of the 32
  // messages go out. Sending alone frees no queue space; the acknowledgement below does.
  ASSERT_EQ(first.size(), 8u);
  ASSERT_FALSE(e.Receive(Ack(8, 8)).error());
  EXPECT_EQ(e.buffered(), 24u);
  // Eight messages are acknowledged, so eight more fit.
  for (int i = 0; i < 8; i++) ASSERT_FALSE(e.Queue("n"));
  EXPECT_TRUE(base::Is(e.Queue("o"), kErrControlLimit));
}

TEST(ReliableControl, WindowOfEight) {
  ReliableControl e;
  // Makes nine fragments, one more than the window. Acknowledging the first opens a single place,
  // which the ninth takes. The calls at 50 and 100 ms come before the first retransmission, so
  // fragments 2 to 8 are not repeated.
  ASSERT_FALSE(e.Queue(std::string(9000, 'w')));
  Frames a = Out(e, At(0));
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(Parse(a.back()).sequence, 8u);
  EXPECT_TRUE(Out(e, At(50)).empty());
  ASSERT_FALSE(e.Receive(Ack(1, 1)).error());
  Frames b = Out(e, At(100));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Parse(b[0]).sequence, 9u);
  EXPECT_EQ(Parse(b[0]).flags, 1);
}

TEST(ReliableControl, CumulativeAcknowledgement) {
  ReliableControl e;
  // Sizes 100 to 104 make buffered() tell which messages are gone: acknowledging up to 3 drops 100
  // + 101 + 102 bytes and leaves 207.
  for (int i = 0; i < 5; i++) ASSERT_FALSE(e.Queue(std::string(100 + i, 'c')));
  ASSERT_EQ(Out(e, At(0)).size(), 5u);
  ASSERT_FALSE(e.Receive(Ack(3, 3)).error());
  EXPECT_EQ(e.inFlight(), 2u);
  EXPECT_EQ(e.buffered(), 103u + 104u);
  // Only the two left are retransmitted.
  Frames r = Out(e, At(300));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(Parse(r[0]).sequence, 4u);
  EXPECT_EQ(Parse(r[1]).sequence, 5u);
}

// Acknowledgements after fragments 1..5 (messages 1, 1, 2, 3, 3) were sent and 6 was queued.
TEST(ReliableControl, AcknowledgementRules) {
  struct Case {
    const char* name;
    std::vector<std::string> acks;
    bool fails;  // the last one fails the engine
    // Fragments sent and not yet acknowledged at the end. It is not read when fails is true, since
    // a failed engine holds none.
    size_t in_flight;
  };
  const Case cases[] = {
      {"cumulative", {Ack(2, 1)}, false, 3},
      {"repeated", {Ack(2, 1), Ack(2, 1)}, false, 3},
      {"old after newer", {Ack(4, 3), Ack(2, 1)}, false, 1},
      {"same sequence, other message", {Ack(2, 1), Ack(2, 2)}, true, 0},
      {"wrong message for the fragment", {Ack(3, 3)}, true, 0},
      {"not yet queued", {Ack(7, 3)}, true, 0},
      {"queued, never sent", {Ack(6, 4)}, true, 0},
      {"with the final flag", {encodeControlFrame(kControlAck, true, 2, 1, {})}, true, 0},
      {"with a payload", {encodeControlFrame(kControlAck, false, 2, 1, "x")}, true, 0},
      {"sequence 0", {Ack(0, 0)}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableControl e;
    // These 1500 bytes become fragments 1 and 2 of message 1, "b" becomes fragment 3 of message 2,
    // and the 2000 bytes become 4 and 5 of message 3. So Ack(2, 1) leaves three in flight, while
    // Ack(3, 3) names the wrong message for fragment 3.
    ASSERT_FALSE(e.Queue(std::string(1500, 'a')));
    ASSERT_FALSE(e.Queue("b"));
    ASSERT_FALSE(e.Queue(std::string(2000, 'c')));
    ASSERT_EQ(Out(e, At(0)).size(), 5u);
    ASSERT_FALSE(e.Queue("z"));  // fragment 6, queued and not sent until the next Outgoing
    base::Error err;
    for (const std::string& a : c.acks) {
      err = e.Receive(a).error();
      if (err) break;
    }
    if (c.fails) {
      EXPECT_TRUE(base::Is(err, kErrInvalidControlFrame)) << err.message();
      ExpectFailedWith(e, kErrInvalidControlFrame);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(e.inFlight(), c.in_flight);
    }
  }
}

// The wait starts at 300 ms and doubles to 600 and 1200, where it stays: sendings at 0, 300, 900,
// 2100, then every 1200 ms. The last before the 20 s limit is at 2100 + 14 * 1200 = 18,900, which
// makes 18 in all.
TEST(ReliableControl, RetransmissionSchedule) {
  ReliableControl e;
  ASSERT_FALSE(e.Queue("r"));
  std::vector<int> sent_at;
  // The 50 ms step divides the waits and the 20 s limit, so each event falls exactly on a call and
  // the times can be compared for equality.
  for (int ms = 0; ms < 25000; ms += 50) {
    auto r = e.Outgoing(At(ms));
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), kErrControlTimeout));
      EXPECT_EQ(ms, 20000) << "gives up at the first call 20 s after the first sending";
      break;
    }
    for (const std::string& w : *r) {
      // Different bytes under a used sequence would count as a conflict at the receiver and end
      // its engine, so a fragment must not be cut or flagged anew.
      EXPECT_EQ(w, Data(1, 1, true, "r")) << "a retransmission repeats the same bytes";
      sent_at.push_back(ms);
    }
  }
  ASSERT_EQ(sent_at.size(), 18u);
  EXPECT_EQ(sent_at[0], 0);
  EXPECT_EQ(sent_at[1], 300);
  EXPECT_EQ(sent_at[2], 900);
  EXPECT_EQ(sent_at[3], 2100);
  for (size_t i = 4; i < sent_at.size(); i++) EXPECT_EQ(sent_at[i] - sent_at[i - 1], 1200) << i;
  ExpectFailedWith(e, kErrControlTimeout);
}

TEST(ReliableControl, GiveUpBoundary) {
  {
    ReliableControl e;
    ASSERT_FALSE(e.Queue("r"));
    ASSERT_EQ(Out(e, At(0)).size(), 1u);
    // This call is long past the first wait, so "r" goes out again, and the next call still fails
    // 1 ms later: the 20 s run from the first sending, not the latest.
    EXPECT_TRUE(e.Outgoing(At(19999)).ok());
    // Frames collected in the failing call are not handed out.
    ASSERT_FALSE(e.Queue("s"));
    auto r = e.Outgoing(At(20000));
    EXPECT_TRUE(base::Is(r.error(), kErrControlTimeout));
  }
}

// A receive step: one datagram in, the acknowledgement (sequence, message; 0 for none) and the messages out.
struct Step {
  std::string datagram;
  // Zero can stand for "none" because no valid frame has sequence 0.
  uint32_t ack_seq = 0, ack_msg = 0;
  std::vector<std::string> messages;
};

// One engine takes all the steps, so each result depends on those before it. The acknowledgement
// is compared as whole encoded bytes.
void RunSteps(ReliableControl& e, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    auto r = e.Receive(s.datagram);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (s.ack_seq == 0) {
      EXPECT_FALSE(r->ack.has_value());
    } else {
      ASSERT_TRUE(r->ack.has_value());
      EXPECT_EQ(*r->ack, Ack(s.ack_seq, s.ack_msg));
    }
    EXPECT_EQ(r->messages, s.messages);
  }
}

TEST(ReliableControl, ReceiveSequences) {
  const std::string k1000(1000, 'k');
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The acknowledgement names the last fragment received in order, whatever has just arrived, and
  // is absent until sequence 1 is in. For "2, 3, 1", the first two are stored silently; fragment 1
  // then releases them, giving Ack(3, 2) with "a" and "bc". A duplicate is acknowledged again but
  // not delivered again, because the sender may have lost the first answer and would otherwise
  // repeat until it gives up.
  const Case cases[] = {
      {"in order",
       {{Data(1, 1, true, "a"), 1, 1, {"a"}},
        {Data(2, 2, false, "b"), 2, 2, {}},
        {Data(3, 2, true, "c"), 3, 2, {"bc"}}}},
      {"2, 3, 1",
       {{Data(2, 2, false, "b"), 0, 0, {}},
        {Data(3, 2, true, "c"), 0, 0, {}},
        {Data(1, 1, true, "a"), 3, 2, {"a", "bc"}}}},
      {"gap after delivery is acknowledged at the in-order point",
       {{Data(1, 1, true, "a"), 1, 1, {"a"}},
        {Data(3, 3, true, "c"), 1, 1, {}},
        {Data(2, 2, true, "b"), 3, 3, {"b", "c"}}}},
      {"duplicate after delivery",
       {{Data(1, 1, true, "a"), 1, 1, {"a"}}, {Data(1, 1, true, "a"), 1, 1, {}}, {Data(1, 1, true, "a"), 1, 1, {}}}},
      {"duplicate in the window",
       {{Data(1, 1, false, "a"), 1, 1, {}},
        {Data(3, 1, true, "c"), 1, 1, {}},
        {Data(3, 1, true, "c"), 1, 1, {}},
        {Data(2, 1, false, "b"), 3, 1, {"abc"}}}},
      {"edge of the window is stored",
       {{Data(8, 1, true, "h"), 0, 0, {}},
        {Data(1, 1, false, "a"), 1, 1, {}},
        {Data(2, 1, false, "b"), 2, 1, {}},
        {Data(3, 1, false, "c"), 3, 1, {}},
        {Data(4, 1, false, "d"), 4, 1, {}},
        {Data(5, 1, false, "e"), 5, 1, {}},
        {Data(6, 1, false, "f"), 6, 1, {}},
        {Data(7, 1, false, "g"), 8, 1, {"abcdefgh"}}}},
      {"largest message",
       [&] {
         std::vector<Step> v;
         // None of these 65 fragments is final, so they are acknowledged but yield no message. The
         // last one brings the total to 65,000 + 536 = 65,536 bytes, the exact limit.
         for (uint32_t s = 1; s <= 65; s++) v.push_back({Data(s, 1, false, k1000), s, 1, {}});
         v.push_back({Data(66, 1, true, std::string(536, 'k')), 66, 1, {std::string(65536, 'k')}});
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableControl e;
    RunSteps(e, c.steps);
  }
}

// A frame that breaks the rules is not dropped but ends the engine, even when good frames came
// before it.
TEST(ReliableControl, HostileFrames) {
  std::string good = Data(1, 1, true, "x");
  // Changes one byte of a valid 17-byte frame: index 3 is the end of the magic, 4 the kind, 5 the
  // flags and 7 the low byte of the payload length, which is 1 in the original.
  auto with = [&](size_t at, char v) {
    std::string f = good;
    f[at] = v;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<std::string> before;  // accepted first
    std::string hostile;
  };
  // The window is the next expected sequence and the seven after it: 1 to 8 at first, so 9 is
  // refused, and 2 to 9 after one delivery, so 10 is. A wrong message number on a fragment ahead
  // of its turn shows late: Data(2, 5, ...) is stored, and the call that brings the correct
  // fragment 1 fails when it reaches fragment 2.
  const Case cases[] = {
      {"15 bytes", {}, std::string("TWC1\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 15)},
      {"1017 bytes", {}, Data(1, 1, true, std::string(1000, 'x')) + "y"},
      {"wrong magic", {}, with(3, '2')},
      {"zero sequence", {}, Data(0, 1, true, "x")},
      {"zero message", {}, Data(1, 0, true, "x")},
      {"length field short", {}, with(7, 0)},
      {"length field long", {}, with(7, 2)},
      {"unknown kind", {}, with(4, 3)},
      {"kind 0", {}, with(4, 0)},
      {"data flags 2", {}, with(5, 2)},
      {"data without payload", {}, Data(1, 1, true, "")},
      {"outside the window", {}, Data(9, 1, true, "x")},
      {"outside the window after delivery", {Data(1, 1, true, "a")}, Data(10, 2, true, "x")},
      {"conflicting frames for one sequence", {Data(2, 1, true, "b")}, Data(2, 1, true, "c")},
      {"same sequence, other flag", {Data(2, 1, false, "b")}, Data(2, 1, true, "b")},
      {"message number skips", {}, Data(1, 2, true, "x")},
      {"message number repeats", {Data(1, 1, true, "a")}, Data(2, 1, true, "b")},
      {"message number changes mid-message", {Data(1, 1, false, "a")}, Data(2, 2, true, "b")},
      {"stored out of order, bad on delivery", {Data(2, 5, true, "b")}, Data(1, 1, true, "a")},
      {"ack for nothing sent", {}, Ack(1, 1)},
      {"reassembly over 65,536 bytes",
       [] {
         std::vector<std::string> v;
         // Together with the 537 bytes of the next frame this comes to 65,537. That frame is not
         // final either, so the size must be checked as fragments are added and not at the end of
         // the message.
         for (uint32_t s = 1; s <= 65; s++) v.push_back(Data(s, 1, false, std::string(1000, 'o')));
         return v;
       }(),
       Data(66, 1, false, std::string(537, 'o'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableControl e;
    for (const std::string& d : c.before) ASSERT_TRUE(e.Receive(d).ok());
    auto r = e.Receive(c.hostile);
    EXPECT_TRUE(base::Is(r.error(), kErrInvalidControlFrame)) << r.error().message();
    ExpectFailedWith(e, kErrInvalidControlFrame);
  }
}

TEST(ReliableControl, CloseAndFailureAreFinal) {
  ReliableControl e;
  ASSERT_FALSE(e.Queue(std::string(5000, 'q')));
  ASSERT_FALSE(Out(e, At(0)).empty());
  // Sequence 2 arrives before 1 and is stored, so Close has state to drop on both the sending and
  // the receiving side.
  ASSERT_TRUE(e.Receive(Data(2, 1, true, "x")).ok());
  e.Close();
  ExpectFailedWith(e, kErrControlClosed);

  // A failure is not replaced by a later Close.
  ReliableControl f;
  EXPECT_TRUE(base::Is(f.Queue(""), kErrControlLimit));
  f.Close();
  EXPECT_TRUE(base::Is(f.Err(), kErrControlLimit));
}

TEST(ReliableControl, NumberSpaceEnds) {
  {
    // The last usable sequence is 0xFFFFFFFE: a message that would need 0xFFFFFFFF is refused.
    ReliableControl e;
    ReliableControlTestPeer::SetTx(e, 0xFFFFFFFDu, 7);
    ASSERT_FALSE(e.Queue("a"));  // sequence 0xFFFFFFFD
    // Needs two fragments, 0xFFFFFFFE and 0xFFFFFFFF. The message is refused as a whole, and the
    // failure also discards "a", which was queued but never sent.
    EXPECT_TRUE(base::Is(e.Queue(std::string(2000, 'b')), kErrControlExhausted));
    ExpectFailedWith(e, kErrControlExhausted);
  }
  {
    ReliableControl e;
    ReliableControlTestPeer::SetTx(e, 1, 0xFFFFFFFFu);
    EXPECT_TRUE(base::Is(e.Queue("a"), kErrControlExhausted));
  }
  {
    // A peer that runs the receiver into sequence 0xFFFFFFFF is refused.
    ReliableControl e;
    ReliableControlTestPeer::SetRx(e, 0xFFFFFFFEu, 9);
    auto r = e.Receive(Data(0xFFFFFFFEu, 9, true, "a"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->messages, std::vector<std::string>{"a"});
    // Message 10 is the correct successor of 9, so the sequence alone is the reason for the
    // refusal.
    EXPECT_TRUE(base::Is(e.Receive(Data(0xFFFFFFFFu, 10, true, "b")).error(), kErrInvalidControlFrame));
  }
  {
    ReliableControl e;
    ReliableControlTestPeer::SetRx(e, 5, 0xFFFFFFFFu);
    // Here the sequence is the expected one and the message number matches the receiver's own, yet
    // 0xFFFFFFFF is refused as a message number too.
    EXPECT_TRUE(base::Is(e.Receive(Data(5, 0xFFFFFFFFu, true, "a")).error(), kErrInvalidControlFrame));
  }
}

// Two engines over a simulated link that loses, duplicates and reorders datagrams in both directions,
// driven on a 50 ms tick as the message channel drives them. Every message must arrive once, whole, in order.
struct LinkCase {
  const char* name;
  // Probabilities from 0 to 1, drawn separately for each datagram.
  double loss, duplicate, reorder;
  unsigned seed;
};

// One direction of the simulated link. Send decides at once whether and when a datagram arrives
// and stores it with that time; Due hands out those whose time has come. Both take the time from
// the caller.
class Link {
 public:
  Link(const LinkCase& c) : c_(c), rng_(c.seed) {}
  void Send(std::string d, int now_ms) {
    if (Chance(c_.loss)) return;
    // Five ms is the least delay, so nothing arrives in the tick that sent it. An extra 199 ms
    // turns a sending at 100 into an arrival at 304, read at tick 350, after datagrams sent later
    // without the extra delay.
    int delay = 5 + (Chance(c_.reorder) ? static_cast<int>(rng_() % 200) : 0);
    q_.push_back({now_ms + delay, d});
    if (Chance(c_.duplicate)) q_.push_back({now_ms + delay + static_cast<int>(rng_() % 100), std::move(d)});
  }
  // Datagrams due by now, in arrival order.
  std::vector<std::string> Due(int now_ms) {
    // The sort must be stable: datagrams of one tick share an arrival time on the clean link, and
    // they have to stay in sending order there.
    std::stable_sort(q_.begin(), q_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    while (!q_.empty() && q_.front().first <= now_ms) {
      out.push_back(std::move(q_.front().second));
      q_.erase(q_.begin());
    }
    return out;
  }

 private:
  // The draw lies in [0, 1) and the comparison is strict, so a probability of 0 never comes true.
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  LinkCase c_;
  std::mt19937 rng_;
  std::vector<std::pair<int, std::string>> q_;
};

TEST(ReliableControl, LossyLinkDeliversEverythingInOrder) {
  const LinkCase cases[] = {
      {"clean", 0, 0, 0, 1},
      {"5% loss", 0.05, 0, 0, 2},
      {"20% loss, duplicates, reordering", 0.2, 0.1, 0.3, 3},
      {"30% loss, heavy reordering", 0.3, 0.2, 0.6, 4},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableControl a, b;
    // The way back has its own seed, so the two directions do not lose the same datagrams.
    Link ab(c), ba({c.name, c.loss, c.duplicate, c.reorder, c.seed + 100});
    std::mt19937 sizes(c.seed);
    std::vector<std::string> sent_a, sent_b, got_a, got_b;
    int next = 0;
    for (int ms = 0; ms < 120000; ms += 50) {
      // Offer new messages while the queues have room: 120 messages each way, sizes 1..5000.
      if (next < 120 && a.buffered() < 60000 && b.buffered() < 60000 && a.unacknowledgedMessages() < 31 &&
          b.unacknowledgedMessages() < 31) {
        // The leading number makes each message unique, so one that is lost, doubled or out of
        // place shows in the final comparison.
        std::string m = std::to_string(next) + ":" + std::string(sizes() % 5000, static_cast<char>('a' + next % 26));
        ASSERT_FALSE(a.Queue(m)) << a.Err().message();
        ASSERT_FALSE(b.Queue(m + "!")) << b.Err().message();
        sent_a.push_back(m);
        sent_b.push_back(m + "!");
        next++;
      }
      // The first row carries the frames of a to b and puts the acknowledgements of b on the way
      // back; the second does the reverse. Each link thus carries data and acknowledgements mixed,
      // and both can be lost.
      for (auto [from, to, link, back, got] :
           {std::tuple{&a, &b, &ab, &ba, &got_b}, std::tuple{&b, &a, &ba, &ab, &got_a}}) {
        auto frames = from->Outgoing(At(ms));
        ASSERT_TRUE(frames.ok()) << frames.error().message();
        for (auto& f : *frames) link->Send(f, ms);
        for (auto& d : link->Due(ms)) {
          auto r = to->Receive(d);
          ASSERT_TRUE(r.ok()) << r.error().message();
          if (r->ack) back->Send(*r->ack, ms);
          for (auto& m : r->messages) got->push_back(std::move(m));
        }
      }
      // An empty buffer means that the other side has acknowledged the whole of it, so both
      // directions are finished. Otherwise the loop ends after 120 s of simulated time and the
      // checks below fail.
      if (next == 120 && a.buffered() == 0 && b.buffered() == 0) break;
    }
    ASSERT_EQ(sent_a.size(), 120u);
    EXPECT_EQ(got_b, sent_a);
    EXPECT_EQ(got_a, sent_b);
    EXPECT_EQ(a.buffered(), 0u);
    EXPECT_EQ(b.buffered(), 0u);
  }
}

}  // namespace
}  // namespace tw::control

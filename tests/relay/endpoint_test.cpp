/*
 * Checks the relay client from its byte format up to whole HTTPS exchanges. The first tests call
 * the pure functions: batches of length-prefixed packets, decimal sequence numbers, identifiers
 * and endpoint URLs. The rest run against a relay service on loopback, which records each request
 * and can be told to give a prepared answer in place of its own. The thread through them is the
 * pair of counters in an endpoint, Sent and Received: they move only when an answer is fully
 * consistent, and the next request's number is derived from them.
 */
#include "relay/endpoint.h"

#include <gtest/gtest.h>

#include <thread>

#include "relay/errors.h"
#include "relay/framing.h"
#include "support/account_fixture.h"
#include "support/relay_fixture.h"

namespace tw::relay {
namespace {

using namespace std::chrono_literals;
using accounttest::ScopedEnv;
using relaytest::RandomToken;
using relaytest::RelayAnswer;
using relaytest::RelayRequest;
using relaytest::RelayService;

std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }

// Builds the wire format by hand, so that EncodeBatch and DecodeBatch are not tested against each
// other alone. Each packet follows its length in two bytes, high byte first: 1201 bytes give 0x04
// 0xb1. No limit is checked, so it can also build bodies that must be refused.
std::string frame(const std::vector<std::string>& packets) {
  std::string out;
  for (const auto& p : packets) {
    out.push_back(static_cast<char>(p.size() >> 8));
    out.push_back(static_cast<char>(p.size() & 0xff));
    out += p;
  }
  return out;
}

// ---- Pure parts: framing, sequence numbers, identifiers ----

TEST(Framing, EncodesRecordsBackToBack) {
  auto body = EncodeBatch({"abc", "d"});
  ASSERT_TRUE(body.ok());
  // The literal is split because a hex escape takes every hex digit after it, and "a" is one. The
  // explicit 8 (2 + 3 + 2 + 1) is needed since the text contains zero bytes.
  EXPECT_EQ(*body, std::string("\x00\x03"
                               "abc"
                               "\x00\x01"
                               "d",
                               8));

  // The largest legal batch: 32 packets of 1200 bytes, each with 2 bytes of length, make 32 * 1202
  // = 38464 bytes.
  std::vector<std::string> full(32, bytes(1200));
  auto big = EncodeBatch(full);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), kMaxBatchBody);
  auto back = DecodeBatch(*big);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);
}

// A batch holds 1 to 32 packets of 1 to 1200 bytes. One bad packet refuses the whole batch, as
// with the empty one beside "a".
TEST(Framing, RefusesBadBatchesBeforeSending) {
  EXPECT_TRUE(base::Is(EncodeBatch({}).error(), kErrBatchSize));
  EXPECT_TRUE(base::Is(EncodeBatch(std::vector<std::string>(33, "x")).error(), kErrBatchSize));
  EXPECT_TRUE(base::Is(EncodeBatch({"a", ""}).error(), kErrPacketSize));
  EXPECT_TRUE(base::Is(EncodeBatch({bytes(1201)}).error(), kErrPacketSize));
  EXPECT_EQ(EncodeBatch({bytes(1201)}).error().message(), "invalid packet size");
}

// The size of the body is judged before its framing: the oversized body of zeros would also begin
// with a record of length 0, yet it has to be reported as too large. An empty body has an error of
// its own, apart from broken framing.
TEST(Framing, DecodeCases) {
  struct Case {
    std::string name;
    std::string body;
    const base::Kind* want;  // nullptr: decodes
  } cases[] = {
      {"one record", frame({"hello"}), nullptr},
      {"32 records", frame(std::vector<std::string>(32, "z")), nullptr},
      {"one byte over the largest batch", std::string(kMaxBatchBody + 1, '\0'), &kErrBatchTooLarge},
      {"stray byte after the last record", frame({"ab"}) + "x", &kErrFraming},
      {"record of length 0", std::string("\x00\x00", 2), &kErrFraming},
      {"33rd record", frame(std::vector<std::string>(33, "z")), &kErrFraming},
      {"length past the end",
       std::string("\x00\x05"
                   "abc",
                   5),
       &kErrFraming},
      {"record of 1201 bytes", frame({bytes(1201)}), &kErrFraming},
      {"empty body", "", &kErrEmptyBatch},
  };
  for (const auto& c : cases) {
    auto r = DecodeBatch(c.body);
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      // ok() is tested first because error() is meaningful only on a failed result.
      EXPECT_TRUE(!r.ok() && base::Is(r.error(), *c.want))
          << c.name << ": " << (r.ok() ? "decoded" : r.error().message());
    }
  }
}

// Each number has exactly one accepted spelling, with no sign, space, exponent or leading zero.
// The range ends at 2^63 - 1, so 2^63 and 2^64 - 1 are refused although a uint64_t could hold
// them.
TEST(Framing, SequenceNumbersAreCanonicalDecimal) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"9223372036854775807", 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"01", std::nullopt},
      {"00", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseSequence(c.text);
    if (c.want) {
      EXPECT_TRUE(r.ok() && *r == *c.want) << "\"" << c.text << "\"";
    } else {
      EXPECT_TRUE(!r.ok() && r.error().message() == "noncanonical sequence") << "\"" << c.text << "\"";
    }
  }
}

TEST(Endpoint, MediaLaneNeedsACanonicalSessionId) {
  std::string id = RandomToken();
  auto lane = MediaLane(id);
  ASSERT_TRUE(lane.ok());
  EXPECT_EQ(*lane, id + "-media");
  // The suffix makes the name 49 characters, longer than a session id, but it still has to pass as
  // a lane identifier.
  EXPECT_TRUE(ValidIdentifier(*lane));

  // The last character of 43 carries 2 spare bits: "A" has none set, "B" sets one.
  std::string spare = id.substr(0, 42) + "B";
  std::string canonical = id.substr(0, 42) + "A";
  EXPECT_TRUE(MediaLane(canonical).ok());
  // In turn: a spare bit set, 44 characters, 42 characters, a character outside the alphabet, and
  // nothing.
  for (const std::string& bad : {spare, id + "A", id.substr(0, 42), id.substr(0, 42) + ".", std::string()}) {
    auto r = MediaLane(bad);
    EXPECT_TRUE(!r.ok() && r.error().message() == "invalid approved connection identifier") << bad;
  }
}

// An origin is scheme, host and optional port only: a path, query, fragment or user part is
// refused, even a bare "?". Identifiers of 15 and 129 characters fall outside the permitted
// length, and "." is outside the alphabet. Each refusal has the same text, so it does not say
// which argument was wrong.
TEST(Endpoint, NewChecksOriginLaneAndToken) {
  const std::string lane = "lane_0123456789-abc";
  const std::string token = RandomToken();
  struct Case {
    std::string origin, id, token;
  } bad[] = {
      {"https://relay.example/path", lane, token},
      {"https://relay.example/?", lane, token},
      {"https://relay.example?a=1", lane, token},
      {"https://relay.example#f", lane, token},
      {"https://user@relay.example", lane, token},
      {"http://127.0.0.1:8443", lane, token},
      {"https://", lane, token},
      {"relay.example", lane, token},
      {"https://relay.example", "0123456789abcde", token},  // 15 characters
      {"https://relay.example", "0123456789abcdef.", token},
      {"https://relay.example", std::string(129, 'a'), token},
      {"https://relay.example", lane, token.substr(0, 42)},
      {"https://relay.example", lane, token.substr(0, 42) + "."},
  };
  for (const auto& c : bad) {
    auto e = NewEndpoint(c.origin, c.id, c.token);
    EXPECT_TRUE(!e.ok() && e.error().message() == "invalid explicit HTTPS relay endpoint")
        << c.origin << " " << c.id << " " << c.token;
  }
  for (std::string origin : {"https://relay.example", "https://relay.example/", "https://127.0.0.1:8443"}) {
    auto e = NewEndpoint(origin, lane, token);
    ASSERT_TRUE(e.ok()) << origin;
    std::string host = origin.substr(8);
    if (!host.empty() && host.back() == '/') host.pop_back();
    EXPECT_EQ((*e)->Base(), "https://" + host + "/v1/packet-relay/" + lane);
    EXPECT_EQ((*e)->Sent(), 0u);
    EXPECT_EQ((*e)->Received(), 0u);
  }
}

// ---- Against the relay on loopback ----

class EndpointTest : public ::testing::Test {
 protected:
  // Each test gets a fresh relay, lane and pair of tokens. The relay holds an idle receive for
  // only 300 ms, so tests that expect an empty answer stay short.
  EndpointTest()
      : relay({.receive_wait = 300ms}),
        trust("SSL_CERT_FILE", relay.CAFile()),
        noDir("SSL_CERT_DIR", std::nullopt),
        lane(RandomToken()),
        host(RandomToken()),
        viewer(RandomToken()) {
    relay.AddLane(lane, host, viewer);
  }

  // Uses EXPECT and a null return because ASSERT works only in functions that return void.
  std::shared_ptr<Endpoint> endpoint(const std::string& token) {
    auto e = NewEndpoint(relay.Origin(), lane, token);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : nullptr;
  }

  // Has to stay ahead of trust: members are initialized in declaration order, and trust reads the
  // relay's CA file. On the way out the environment is restored before the relay is destroyed.
  RelayService relay;
  ScopedEnv trust, noDir;
  std::string lane, host, viewer;
  base::Ctx ctx = base::Context::Background();
};

TEST_F(EndpointTest, BatchesTravelInOrderWithTheirNumbers) {
  auto h = endpoint(host);
  auto v = endpoint(viewer);
  // SendBatch returns an error that converts to true on failure, so ASSERT_FALSE means the batch
  // was acknowledged.
  ASSERT_FALSE(h->SendBatch(ctx, {"one", "two"}));
  ASSERT_FALSE(h->SendBatch(ctx, {"three"}));
  // Counts datagrams, not batches.
  EXPECT_EQ(h->Sent(), 3u);

  auto got = v->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The relay may join what came in separate batches; only the order of datagrams is kept, not
  // their grouping.
  EXPECT_EQ(*got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(v->Received(), 3u);
  // Nothing more within the relay's wait: an empty answer, counters unchanged.
  got = v->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(v->Received(), 3u);

  // The other direction is separate, and counts from 1 too.
  ASSERT_FALSE(v->SendBatch(ctx, {"back"}));
  got = h->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"back"});

  auto sends = relay.Requests("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].method, "POST");
  EXPECT_EQ(sends[0].authorization, "Bearer " + host);
  EXPECT_EQ(sends[0].content_type, "application/octet-stream");
  EXPECT_EQ(sends[0].sequence, "1");
  EXPECT_EQ(sends[0].body, frame({"one", "two"}));
  // The number is that of the batch's first datagram: the first batch used 1 and 2, so the second
  // starts at 3.
  EXPECT_EQ(sends[1].sequence, "3");
  EXPECT_EQ(sends[2].sequence, "1");
  auto receives = relay.Requests("receive");
  ASSERT_GE(receives.size(), 3u);
  EXPECT_EQ(receives[0].method, "GET");
  EXPECT_EQ(receives[0].after, "0");
  // The next receive names the last datagram already taken, which is how the relay learns where to
  // go on.
  EXPECT_EQ(receives[1].after, "3");
  EXPECT_FALSE(receives[0].sequence.has_value());
  EXPECT_EQ(relay.Taken(lane, host), (std::vector<std::string>{"one", "two", "three"}));
}

// A send counts only when the answer is 204 and its acknowledgement equals the number of the last
// datagram sent. Here that is 1, since nothing was sent before and each batch has one packet. Any
// other answer leaves the counter alone, so the next attempt reuses the number.
TEST_F(EndpointTest, SendAnswerCases) {
  struct Case {
    std::string name;
    RelayAnswer answer;
    std::string want;  // error text
  } cases[] = {
      {"ack with a leading zero", {204, {{"X-TW-Ack", "01"}}}, "invalid relay acknowledgement"},
      {"ack missing", {204}, "invalid relay acknowledgement"},
      {"ack one too low", {204, {{"X-TW-Ack", "0"}}}, "invalid relay acknowledgement"},
      {"ack one too high", {204, {{"X-TW-Ack", "2"}}}, "invalid relay acknowledgement"},
      {"ack with a sign", {204, {{"X-TW-Ack", "+1"}}}, "invalid relay acknowledgement"},
      {"200 in place of 204", {200, {{"X-TW-Ack", "1"}}}, "packet relay HTTP status 200"},
      {"busy", {429}, "packet relay HTTP status 429"},
      {"unavailable", {503}, "packet relay HTTP status 503"},
      {"server error", {500}, "packet relay HTTP status 500"},
      {"gone", {410}, "packet relay HTTP status 410"},
      {"redirect", {302, {{"Location", "/v1/packet-relay/elsewhere/send"}}}, "packet relay HTTP status 302"},
  };
  auto h = endpoint(host);
  for (const auto& c : cases) {
    // The answer is copied into the handler, which the relay calls later.
    relay.Override("send", [answer = c.answer](const RelayRequest&) { return answer; });
    size_t before = relay.Requests().size();
    base::Error err = h->SendBatch(ctx, {"d"});
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(h->Sent(), 0u) << c.name;
    EXPECT_EQ(relay.Requests().size(), before + 1) << c.name << ": exactly one request, no redirect followed";
    // StatusCode gives 0 for errors that do not come from an HTTP status, such as a bad
    // acknowledgement.
    if (int code = StatusCode(err)) {
      EXPECT_EQ(c.want, "packet relay HTTP status " + std::to_string(code));
    }
  }
  // Every attempt carried the same first number; the relay's real answer then moves the counter.
  relay.ClearOverride("send");
  ASSERT_FALSE(h->SendBatch(ctx, {"d"}));
  EXPECT_EQ(h->Sent(), 1u);
  // Covers the eleven refused attempts and the final good one.
  for (const auto& r : relay.Requests("send")) EXPECT_EQ(r.sequence, "1");
  // Only 429 and 503 count as busy; another server error such as 500 does not.
  EXPECT_TRUE(Busy(MakeStatusError(429)));
  EXPECT_TRUE(Busy(MakeStatusError(503)));
  EXPECT_FALSE(Busy(MakeStatusError(500)));
}

// An answer is taken only if content type, first number, acknowledgement and framing all agree;
// one mismatch drops the batch and keeps Received where it was. The last part repeats this with
// the counter already moved, where old, overlapping and skipped numbers must be refused alike.
TEST_F(EndpointTest, ReceiveAnswerCases) {
  auto batch = [](std::string body, std::string type = "application/octet-stream", std::string seq = "1",
                  std::string ack = "1") {
    RelayAnswer a{200, {}, std::move(body), std::move(type)};
    // An empty argument leaves the header out, which is how the rows with a missing header are
    // made.
    if (!seq.empty()) a.headers.emplace_back("X-TW-Sequence", seq);
    if (!ack.empty()) a.headers.emplace_back("X-TW-Ack", ack);
    return a;
  };
  // Each row spoils one thing. Two records starting at 1 must be acknowledged as 2, so an
  // acknowledgement of 1 is wrong; the row of 33 records carries the fitting 33, so that the count
  // of records is what fails.
  struct Case {
    std::string name;
    RelayAnswer answer;
    std::string want;
  } cases[] = {
      {"content type with a parameter", batch(frame({"a"}), "application/octet-stream; charset=utf-8"),
       "invalid relay content type"},
      {"content type missing", batch(frame({"a"}), ""), "invalid relay content type"},
      {"other content type", batch(frame({"a"}), "text/plain"), "invalid relay content type"},
      {"first number skips one", batch(frame({"a"}), "application/octet-stream", "2"),
       "invalid relay receive sequence"},
      {"first number missing", batch(frame({"a"}), "application/octet-stream", ""), "invalid relay receive sequence"},
      {"first number with a leading zero", batch(frame({"a"}), "application/octet-stream", "01"),
       "invalid relay receive sequence"},
      {"ack does not count the records", batch(frame({"a", "b"}), "application/octet-stream", "1", "1"),
       "invalid relay batch acknowledgement"},
      {"ack missing", batch(frame({"a"}), "application/octet-stream", "1", ""), "invalid relay batch acknowledgement"},
      {"body one byte too long", batch(std::string(kMaxBatchBody + 1, '\x01')), "batch too large"},
      {"body far too long", batch(std::string(200000, '\x01')), "batch too large"},
      {"stray byte", batch(frame({"a"}) + "z"), "invalid framing"},
      {"record of length 0", batch(std::string("\x00\x00", 2)), "invalid framing"},
      {"33 records", batch(frame(std::vector<std::string>(33, "a")), "application/octet-stream", "1", "33"),
       "invalid framing"},
      {"empty 200", batch(""), "empty batch"},
      {"not found", {404}, "packet relay HTTP status 404"},
      {"redirect", {307, {{"Location", "/v1/packet-relay/x/receive?after=0"}}}, "packet relay HTTP status 307"},
  };
  auto v = endpoint(viewer);
  for (const auto& c : cases) {
    relay.Override("receive", [answer = c.answer](const RelayRequest&) { return answer; });
    auto r = v->ReceiveBatch(ctx);
    EXPECT_TRUE(!r.ok() && r.error().message() == c.want) << c.name << ": " << (r.ok() ? "ok" : r.error().message());
    EXPECT_EQ(v->Received(), 0u) << c.name;
  }
  // Both headers now fit two records: first number 1, acknowledgement 1 + 2 - 1 = 2.
  relay.Override("receive", [&](const RelayRequest&) {
    return batch(frame({"a", "b"}), "application/octet-stream", "1", "2");
  });
  auto r = v->ReceiveBatch(ctx);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v->Received(), 2u);
  // The same batch again (a duplicate), or one from further on (reordered): refused, nothing moves.
  for (std::string seq : {"1", "2", "4"}) {
    // After 2 the only acceptable first number is 3. The acknowledgement is kept right for two
    // records (4 goes with 5), so the first number alone is at fault. batch and seq are captured
    // by copy, as seq changes with each round.
    relay.Override("receive", [batch, seq](const RelayRequest&) {
      return batch(frame({"a", "b"}), "application/octet-stream", seq, std::to_string(std::stoi(seq) + 1));
    });
    auto again = v->ReceiveBatch(ctx);
    EXPECT_EQ(again.error().message(), "invalid relay receive sequence") << seq;
    EXPECT_EQ(v->Received(), 2u);
  }
  auto receives = relay.Requests("receive");
  // The last three requests are the ones made after the good batch. All before them, including the
  // one that fetched it, still asked from 0.
  for (size_t i = 0; i + 3 < receives.size(); ++i) EXPECT_EQ(receives[i].after, "0");
  EXPECT_EQ(receives.back().after, "2");
}

TEST_F(EndpointTest, SequenceSpaceEnds) {
  auto h = endpoint(host);
  // Acknowledges whatever number it is given: n datagrams starting at first end at first + n - 1.
  // This lets the counter be set far ahead of what the real relay has seen.
  relay.Override("send", [](const RelayRequest& r) {
    auto first = ParseSequence(r.sequence.value_or(""));
    auto n = DecodeBatch(r.body);
    return RelayAnswer{204, {{"X-TW-Ack", std::to_string(*first + n->size() - 1)}}};
  });
  const uint64_t top = kMaxSequence - 1;  // 2^63 - 2
  // Leaves room for exactly 16 more: 17 datagrams would end at top + 1, while 16 end at top.
  h->SetSentForTesting(top - 16);
  base::Error err = h->SendBatch(ctx, std::vector<std::string>(17, "x"));
  EXPECT_EQ(err.message(), "relay sequence exhausted");
  // The limit is checked for the whole batch before a request goes out; no part of it is sent.
  EXPECT_EQ(relay.Requests("send").size(), 0u);
  ASSERT_FALSE(h->SendBatch(ctx, std::vector<std::string>(16, "x")));
  EXPECT_EQ(h->Sent(), top);
  // One past the counter: top - 16 + 1.
  EXPECT_EQ(relay.Requests("send").back().sequence, std::to_string(top - 15));
  EXPECT_EQ(h->SendBatch(ctx, {"x"}).message(), "relay sequence exhausted");
  // Adding to this value would wrap round to a small number, so the check has to hold without
  // relying on the sum.
  h->SetSentForTesting(UINT64_MAX);
  EXPECT_EQ(h->SendBatch(ctx, {"x"}).message(), "relay sequence exhausted");
}

// A lease is an absolute time in milliseconds since the epoch, accepted only within a bounded span
// ahead of the local clock. Closing is repeatable: the 410 for a lane already gone counts as
// success for Close, but stays an error for SendBatch and Renew.
TEST_F(EndpointTest, RenewAndClose) {
  auto h = endpoint(host);
  auto until = h->Renew(ctx);
  ASSERT_TRUE(until.ok()) << until.error().message();
  // Measured after the answer, so it is at most the 60 s granted; the lower limit leaves 5 s for a
  // slow machine.
  auto ahead = *until - std::chrono::system_clock::now();
  EXPECT_GT(ahead, 55s);
  EXPECT_LE(ahead, 60s);
  EXPECT_EQ(relay.Requests("renew").back().method, "POST");
  EXPECT_EQ(relay.Requests("renew").back().authorization, "Bearer " + host);

  // Gives the wall-clock time from_now ahead as the header's decimal text. A negative span gives a
  // time in the past.
  auto ms = [](std::chrono::system_clock::duration from_now) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + from_now).time_since_epoch())
                              .count());
  };
  // The times are fixed when the table is built and age slightly until their turn. The largest
  // number parses as a canonical sequence, so it is the bound on the lease that must refuse it,
  // not the parser.
  struct Case {
    std::string name;
    RelayAnswer answer;
    std::string want;
  } cases[] = {
      {"126 s ahead", {204, {{"X-TW-Lease-Until", ms(126s)}}}, "invalid bounded relay lease"},
      {"1 s in the past", {204, {{"X-TW-Lease-Until", ms(-1s)}}}, "invalid bounded relay lease"},
      {"largest number", {204, {{"X-TW-Lease-Until", "9223372036854775807"}}}, "invalid bounded relay lease"},
      {"missing", {204}, "invalid relay lease acknowledgement"},
      {"not canonical", {204, {{"X-TW-Lease-Until", "0" + ms(30s)}}}, "invalid relay lease acknowledgement"},
      {"gone", {410}, "packet relay HTTP status 410"},
      {"redirect", {302, {{"Location", "/"}}}, "packet relay HTTP status 302"},
  };
  for (const auto& c : cases) {
    relay.Override("renew", [answer = c.answer](const RelayRequest&) { return answer; });
    auto r = h->Renew(ctx);
    EXPECT_TRUE(!r.ok() && r.error().message() == c.want) << c.name << ": " << (r.ok() ? "ok" : r.error().message());
  }
  // Here the time is computed inside the handler, when the request arrives. With 126 s refused
  // above, the limit lies between the two.
  relay.Override("renew", [&](const RelayRequest&) { return RelayAnswer{204, {{"X-TW-Lease-Until", ms(124s)}}}; });
  EXPECT_TRUE(h->Renew(ctx).ok());

  relay.Override("close", [](const RelayRequest&) { return RelayAnswer{302, {{"Location", "/"}}}; });
  EXPECT_EQ(StatusCode(h->Close(ctx)), 302);
  relay.ClearOverride("close");
  // The prepared redirect answered in the relay's place, so the lane was never closed and Close
  // rightly reported failure.
  EXPECT_TRUE(relay.LaneOpen(lane));
  EXPECT_FALSE(h->Close(ctx));
  EXPECT_FALSE(relay.LaneOpen(lane));
  EXPECT_FALSE(h->Close(ctx)) << "410: the lane is gone already";
  EXPECT_EQ(StatusCode(h->SendBatch(ctx, {"x"})), 410);
  // Brings back the relay's own answer; otherwise the prepared lease would hide that the lane is
  // gone.
  relay.ClearOverride("renew");
  EXPECT_EQ(h->Renew(ctx).error().message(), "packet relay HTTP status 410");
}

// Uses a relay of its own with a 10 s wait, so that a receive that ends early was ended by the
// answer or the cancellation and not by the relay's time limit.
TEST_F(EndpointTest, SendAndReceiveRunAtOnceAndCancellationEndsAWait) {
  RelayService slow({.receive_wait = 10s});
  // Replaces the fixture's trust for the rest of this test, as this relay has a different CA file.
  ScopedEnv slowTrust("SSL_CERT_FILE", slow.CAFile());
  slow.AddLane(lane, host, viewer);
  auto h = NewEndpoint(slow.Origin(), lane, host);
  auto v = NewEndpoint(slow.Origin(), lane, viewer);
  ASSERT_TRUE(h.ok() && v.ok());

  // The host waits on /receive while sending on the same endpoint; the viewer's answer ends the wait.
  std::vector<std::string> got;
  std::jthread receiver([&] {
    auto r = (*h)->ReceiveBatch(ctx);
    if (r.ok()) got = *r;
  });
  // Gives the receiver time to be waiting at the relay before the sends begin.
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE((*h)->SendBatch(ctx, {"out"}));
  ASSERT_FALSE((*v)->SendBatch(ctx, {"in"}));
  // got is written by the other thread, so it may be read only after the join.
  receiver.join();
  EXPECT_EQ(got, std::vector<std::string>{"in"});

  // A cancelled context ends a waiting /receive at once, with the relay's fixed text.
  base::Ctx c = base::WithCancel(ctx);
  // Cancels c alone; ctx, from which it was derived, stays usable for the calls further down.
  std::jthread canceller([c] {
    std::this_thread::sleep_for(100ms);
    c->Cancel();
  });
  auto start = base::Clock::now();
  auto r = (*h)->ReceiveBatch(c);
  // Far below the relay's 10 s, with slack for a slow machine.
  EXPECT_LT(base::Clock::now() - start, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "verified HTTPS relay request failed");
  // Still 1 from "in": the cancelled receive took nothing, so the next one goes on from there.
  EXPECT_EQ((*h)->Received(), 1u);
  (*h)->ReleaseIdleConnections();
  // Still usable afterwards.
  ASSERT_FALSE((*v)->SendBatch(ctx, {"again"}));
  auto again = (*h)->ReceiveBatch(ctx);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::vector<std::string>{"again"});
}

TEST_F(EndpointTest, ConnectionsAreKeptForTheNextRequestUntilReleased) {
  auto h = endpoint(host);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(h->SendBatch(ctx, {"x"}));
  auto sends = relay.Requests("send");
  ASSERT_EQ(sends.size(), 10u);
  // The relay sees the client's port, which stays the same as long as one connection is reused.
  for (const auto& r : sends) EXPECT_EQ(r.remote_port, sends[0].remote_port) << "one TLS connection for all";
  h->ReleaseIdleConnections();
  ASSERT_FALSE(h->SendBatch(ctx, {"x"}));
  // A new port shows that the old connection was closed and another opened.
  EXPECT_NE(relay.Requests("send").back().remote_port, sends[0].remote_port);
  // Another endpoint of the same lane has connections of its own.
  auto other = endpoint(host);
  auto r = other->ReceiveBatch(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(relay.Requests("receive").back().remote_port, relay.Requests("send").back().remote_port);
}

// Two ways to fail: a certificate from an untrusted CA, and a trusted one issued for another
// address. Both must stop the call before any HTTP request, since the bearer token would travel in
// it.
TEST_F(EndpointTest, TLSIsAlwaysVerified) {
  accounttest::TempDir other;
  auto pki = accounttest::MakeTestPki(other.path());
  // Points trust at an unrelated CA before the endpoint is made, while the relay keeps its own
  // certificate.
  ScopedEnv wrongTrust("SSL_CERT_FILE", pki.ca_file);
  auto h = endpoint(host);
  EXPECT_EQ(h->SendBatch(ctx, {"x"}).message(), "verified HTTPS relay request failed");
  EXPECT_EQ(h->ReceiveBatch(ctx).error().message(), "verified HTTPS relay request failed");
  EXPECT_EQ(h->Renew(ctx).error().message(), "verified HTTPS relay request failed");
  EXPECT_EQ(h->Close(ctx).message(), "verified HTTPS relay request failed");
  EXPECT_TRUE(relay.Requests().empty());

  // A trusted certificate for another address.
  RelayService misnamed({.cert_ip = "127.0.0.2"});
  ScopedEnv misnamedTrust("SSL_CERT_FILE", misnamed.CAFile());
  misnamed.AddLane(lane, host, viewer);
  auto m = NewEndpoint(misnamed.Origin(), lane, host);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->SendBatch(ctx, {"x"}).message(), "verified HTTPS relay request failed");
  EXPECT_TRUE(misnamed.Requests().empty());
}

TEST_F(EndpointTest, OnlyTheLanesDevicesAndOnlyTheirOwnDirection) {
  // A well-formed token that was never registered for the lane: it passes NewEndpoint, and the
  // relay is what refuses it.
  auto stranger = endpoint(RandomToken());
  EXPECT_EQ(StatusCode(stranger->SendBatch(ctx, {"x"})), 401);
  auto h = endpoint(host);
  ASSERT_FALSE(h->SendBatch(ctx, {"mine"}));
  // The host never receives its own datagrams.
  auto r = h->ReceiveBatch(ctx);
  ASSERT_TRUE(r.ok());
  // Success with no datagrams, after the relay's 300 ms wait: "mine" is queued for the viewer
  // only.
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace tw::relay

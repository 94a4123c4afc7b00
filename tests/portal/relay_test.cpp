// The portal's packet relay over an in-memory store with a clock the test moves: who may use a lane and in
// which direction, the sequence rules (replays, gaps, stale acknowledgements), the size caps, the lease and
// its end, closing, and that a session's end ends its lanes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "portal/relay.h"

namespace tw::portal {
namespace {

using namespace std::chrono_literals;

// Frames one datagram as the relay expects it: a two-byte length, high byte first, then the bytes.
// "abc" becomes 00 03 61 62 63. Sizes are not checked, which lets the tests build records that are
// empty or too long.
std::string record(std::string_view d) {
  std::string out;
  out.push_back(static_cast<char>(d.size() >> 8));
  out.push_back(static_cast<char>(d.size() & 0xff));
  out += d;
  return out;
}
// Records simply follow one another with no count in front: "abc" and "d" make 5 + 3 = 8 bytes.
std::string batch(const std::vector<std::string>& ds) {
  std::string out;
  for (const auto& d : ds) out += record(d);
  return out;
}
// A header that is absent reads as "", so comparing it with an expected value fails plainly.
std::string header(const RelayReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// Sets up one account with a host, a viewer and a second viewer outside the session, plus one
// approved session that relays. The clock runs in milliseconds and the store in seconds, hence the
// many now / 1000.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store->AddAccount("me@example.org", now / 1000));
    host = addDevice("host-device-000000000000000000000000000001", true, false);
    viewer = addDevice("viewer-device-00000000000000000000000000001", false, true);
    other = addDevice("other-viewer-000000000000000000000000000001", false, true);
    session = openSession("https", "approved");
  }

  // Takes a device through the store's own steps: create a flow, approve it for the email,
  // complete it with the device. Returns the plain credential, while the device row holds only its
  // hash; ids leads from the credential back to the device id.
  std::string addDevice(const std::string& id, bool isHost, bool isViewer,
                        const std::string& email = "me@example.org") {
    static int n = 0;
    // The counter is static, so user codes differ over the whole run and not just within one test:
    // BCDFGHJK, then BCDFGHJL.
    std::string code = "BCDFGHJ" + std::string(1, static_cast<char>('K' + n++));
    std::string cred = *NewToken();
    Flow f{"flow-" + id, code, "pk-" + id, "Desk", isHost, isViewer, now / 1000 + 600, 5, now, 0, "pending"};
    EXPECT_FALSE(store->CreateFlow(f, now / 1000));
    EXPECT_TRUE(*store->DecideFlow(f.flow_id, true, email, now / 1000));
    Device d{id, email, "Desk", isHost, isViewer, "pk-" + id, "kid-" + id, TokenHash(cred), 0, true};
    EXPECT_TRUE(*store->CompleteFlow(f.flow_id, d));
    ids[cred] = id;
    return cred;
  }
  // Empty by and to stand for the fixture's viewer and host, because a default argument cannot
  // name a non-static member. The returned session id is also the name of the session's main lane.
  std::string openSession(const std::string& transport, const std::string& state, const std::string& by = "",
                          const std::string& to = "") {
    std::string id = *NewToken();
    BrokerSession s{id, ids[to.empty() ? host : to], ids[by.empty() ? viewer : by], transport, "", "pending",
                    now / 1000 + 30};
    EXPECT_FALSE(store->CreateSession(s));
    // The session is given an hour, far longer than the 60-second lane lease, so a test that lets
    // a lane run out is not really seeing the session expire.
    if (state != "pending") {
      EXPECT_TRUE(*store->Transition(id, "pending", state, now / 1000 + 3600, now / 1000));
    }
    return id;
  }

  // An empty seq sends no sequence at all, rather than an empty one.
  RelayReply send(const std::string& cred, const std::string& lane, const std::string& seq, const std::string& body,
                  const std::string& type = "application/octet-stream") {
    std::optional<std::string> sequence;
    if (!seq.empty()) sequence = seq;
    return relay.Handle(
        {"POST", "/v1/packet-relay/" + lane + "/send", "Bearer " + cred, type, sequence, std::nullopt, body});
  }
  // Unlike send, this passes after on even when it is empty, so "" here is a value that is present
  // but malformed.
  RelayReply receive(const std::string& cred, const std::string& lane, const std::string& after) {
    return relay.Handle(
        {"GET", "/v1/packet-relay/" + lane + "/receive", "Bearer " + cred, "", std::nullopt, after, ""});
  }
  RelayReply op(const std::string& cred, const std::string& lane, const std::string& verb,
                const std::string& method = "POST") {
    return relay.Handle(
        {method, "/v1/packet-relay/" + lane + "/" + verb, "Bearer " + cred, "", std::nullopt, std::nullopt, ""});
  }

  // Read by the relay from its waits too.
  std::atomic<int64_t> now{1'800'000'000'000};
  // The order of these members matters: the relay is built from the store, the clock and the
  // limits, so they must come before it, and it is destroyed before them.
  std::unique_ptr<Store> store = OpenSQLiteStore("").value();
  // As the tests below use them, the first four are the 200 ms an empty receive waits, the
  // 60-second lease, 8 unacknowledged datagrams in a stream and 4 live lanes.
  PacketRelay::Limits limits{200, 60000, 8, 4, 1e6, 1e6};
  PacketRelay relay{*store, [this] { return now.load(); }, limits};
  std::map<std::string, std::string> ids;
  std::string host, viewer, other, session;
};

TEST_F(Relay, EachDeviceSendsOnItsOwnStreamAndReceivesTheOther) {
  std::string media = session + "-media";
  RelayReply r = send(host, session, "1", batch({"abc", "d"}));
  ASSERT_EQ(r.status, 204) << r.body;
  // The highest number taken so far: a batch that starts at 1 and holds two records ends at 2.
  EXPECT_EQ(header(r, "X-TW-Ack"), "2");
  EXPECT_EQ(send(viewer, session, "1", batch({"from viewer"})).status, 204);
  EXPECT_EQ(send(host, media, "1", batch({"video"})).status, 204) << "the media lane is a lane of its own";

  r = receive(viewer, session, "0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(header(r, "X-TW-Sequence"), "1");
  // This is the host's last number, not the viewer's own, which stands at 1.
  EXPECT_EQ(header(r, "X-TW-Ack"), "2");
  EXPECT_EQ(r.body, batch({"abc", "d"}));
  r = receive(host, session, "0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, batch({"from viewer"})) << "the host receives the viewer's stream, never its own";
  r = receive(viewer, media, "0");
  EXPECT_EQ(r.body, batch({"video"}));

  // Asking again without acknowledging gives the same datagrams (an answer may have been lost).
  EXPECT_EQ(receive(viewer, session, "0").body, batch({"abc", "d"}));
  // Acknowledging them all: nothing waits, the receive waits its time and answers empty.
  auto started = std::chrono::steady_clock::now();
  // The after value names the last datagram the receiver has, so 2 releases both.
  EXPECT_EQ(receive(viewer, session, "2").status, 204);
  // A little under the 200 ms wait, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(receive(viewer, session, "1").status, 409) << "an acknowledgement cannot go back";
  EXPECT_EQ(receive(viewer, session, "3").status, 409) << "nor past what was ever sent";
}

TEST_F(Relay, SequenceRules) {
  ASSERT_EQ(send(host, session, "1", batch({"a", "b", "c"})).status, 204);
  // A retry whose answer was lost is acknowledged again and delivered once.
  RelayReply r = send(host, session, "2", batch({"b", "c", "d"}));
  EXPECT_EQ(r.status, 204);
  // The batch starts at 2, so "b" and "c" repeat numbers 2 and 3 and are dropped, and only "d" is
  // new, as number 4.
  EXPECT_EQ(header(r, "X-TW-Ack"), "4");
  EXPECT_EQ(send(host, session, "1", batch({"a"})).status, 204);
  EXPECT_EQ(receive(viewer, session, "0").body, batch({"a", "b", "c", "d"}));
  // The next number due is 5.
  EXPECT_EQ(send(host, session, "6", batch({"f"})).status, 409) << "a gap";
  // Numbers must be plain decimal without sign, leading zero or space, and fit in 63 bits. 0 is
  // wrong only for a send, as datagrams count from 1; for a receive it means nothing has arrived
  // yet.
  for (const char* bad : {"0", "05", "-1", "+5", "abc", "", "9223372036854775808", "5 "}) {
    EXPECT_EQ(send(host, session, bad, batch({"e"})).status, 400) << bad;
    if (std::string_view(bad) != "0") {
      EXPECT_EQ(receive(viewer, session, bad).status, 400) << bad;
    }
  }
  // The first record would still fit, but the second would be number 2^63. This is refused as
  // malformed (400), ahead of being a gap (409).
  EXPECT_EQ(send(host, session, "9223372036854775807", batch({"x", "y"})).status, 400) << "past 2^63 - 1";
  // Acknowledging 4 finds nothing behind it, so no refused batch left a datagram in the queue.
  EXPECT_EQ(receive(viewer, session, "4").status, 204) << "the refusals took nothing";
}

TEST_F(Relay, SizeCapsAndBodies) {
  // Exactly the largest body allowed: 32 records of 2 + 1200 bytes are 38464. One more record of 3
  // bytes tips it over, which is the 413 case below.
  std::vector<std::string> full(32, std::string(1200, 'x'));
  // The type has to match exactly; even an added parameter is refused.
  EXPECT_EQ(send(host, session, "1", batch(full), "application/octet-stream; charset=utf-8").status, 415);
  EXPECT_EQ(send(host, session, "1", batch(full), "").status, 415);
  // Bodies with zero bytes are given an explicit length, since a C string would stop at the first
  // zero. "\0\5abc" announces 5 bytes and carries 3.
  struct {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"33 records", batch(std::vector<std::string>(33, "x")), 400},
      {"a record of 1201 bytes", batch({std::string(1201, 'x')}), 400},
      {"a record of length 0", std::string("\0\0", 2), 400},
      {"a stray byte", batch({"abc"}) + "z", 400},
      {"a length past the end", std::string("\0\5abc", 5), 400},
      {"empty", "", 400},
      {"over 38464 bytes", batch(full) + record("x"), 413},
  };
  for (const auto& c : cases) EXPECT_EQ(send(host, session, "1", c.body).status, c.status) << c.what;
  EXPECT_EQ(send(viewer, session, "1", batch(std::vector<std::string>(8, std::string(1200, 'v')))).status, 204)
      << "32 largest records fit; here 8 fill the queue";
  // 9 is the number due, so the refusal comes from the full queue and not from the sequence rules.
  EXPECT_EQ(send(viewer, session, "9", batch({"one more"})).status, 429) << "a sender that outruns its reader";
  // Acknowledging all eight is what empties the queue; the 204 only says that nothing newer waits.
  EXPECT_EQ(receive(host, session, "8").status, 204);
  EXPECT_EQ(send(viewer, session, "9", batch({"one more"})).status, 204) << "room again once acknowledged";
  // The host's queue is empty, yet nine records exceed its eight places, and the batch is refused
  // instead of being cut.
  EXPECT_EQ(send(host, session, "1", batch(std::vector<std::string>(9, "x"))).status, 429);
}

TEST_F(Relay, OnlyTheSessionsDevices) {
  // The same 404 an unknown session gets, so the answer does not reveal that the session exists.
  EXPECT_EQ(send(other, session, "1", batch({"x"})).status, 404) << "a device of the account outside the session";
  EXPECT_EQ(receive(other, session, "0").status, 404);
  EXPECT_EQ(op(other, session, "renew").status, 404);
  EXPECT_EQ(op(other, session, "close").status, 404);
  EXPECT_EQ(send(std::string(43, 'x'), session, "1", batch({"x"})).status, 401);
  EXPECT_EQ(relay.Handle({"GET", "/v1/packet-relay/" + session + "/receive", "", "", {}, "0", ""}).status, 401);
  // Access is looked up on the call itself: the credential worked until now and fails on the next
  // request.
  ASSERT_FALSE(store->Revoke(ids[viewer]));
  EXPECT_EQ(receive(viewer, session, "0").status, 401) << "a revoked device";

  // openSession writes to the store directly, so it still works with the revoked viewer's id. From
  // here on only the host calls.
  std::string webrtc = openSession("webrtc", "approved");
  EXPECT_EQ(send(host, webrtc, "1", batch({"x"})).status, 404) << "sessions that do not relay have no lanes";
  std::string pending = openSession("https", "pending");
  EXPECT_EQ(send(host, pending, "1", batch({"x"})).status, 409) << "not yet accepted";
  EXPECT_EQ(send(host, *NewToken(), "1", batch({"x"})).status, 404);
  // A session id may be followed by "-media" and by no other suffix tried here.
  EXPECT_EQ(send(host, session + "-other", "1", batch({"x"})).status, 404);
  // A known verb with the wrong method is 405, while an unknown verb is 404.
  EXPECT_EQ(op(host, session, "send", "GET").status, 405);
  EXPECT_EQ(op(host, session, "receive", "POST").status, 405);
  EXPECT_EQ(op(host, session, "status").status, 404);
  EXPECT_EQ(op(host, "short", "renew").status, 404);
  EXPECT_EQ(op(host, session + ".x", "renew").status, 404);
  EXPECT_EQ(relay.Handle({"POST", "/v1/packet-relay/" + session + "/renew/x", "Bearer " + host, "", {}, {}, ""}).status,
            404);
}

TEST_F(Relay, LeaseRenewCloseAndTheSessionsEnd) {
  // The renewal at 59 s sets the end to 119 s. The send at 118 s passes but does not extend the
  // lease, so at 119 s, the very millisecond it ends, the lane is gone.
  now += 59000;
  RelayReply r = op(viewer, session, "renew");
  ASSERT_EQ(r.status, 204);
  EXPECT_EQ(header(r, "X-TW-Lease-Until"), std::to_string(now + 60000));
  now += 59000;
  EXPECT_EQ(send(host, session, "1", batch({"x"})).status, 204) << "renewed by either device";
  now += 1000;
  EXPECT_EQ(send(host, session, "2", batch({"y"})).status, 410) << "the lease ran out";
  EXPECT_EQ(op(host, session, "renew").status, 410) << "an expired lane is not renewed";
  EXPECT_EQ(receive(viewer, session, "0").status, 410);

  std::string media = session + "-media";
  // The media lane has a lease of its own, which starts only now, so it works although the
  // session's main lane has expired.
  ASSERT_EQ(send(host, media, "1", batch({"x"})).status, 204);
  EXPECT_EQ(op(viewer, media, "close").status, 204);
  // A closed lane is remembered as gone; asking again does not open a new one.
  EXPECT_EQ(op(viewer, media, "close").status, 410) << "the lane is gone";
  EXPECT_EQ(receive(viewer, media, "0").status, 410);

  std::string next = openSession("https", "approved");
  ASSERT_EQ(send(host, next, "1", batch({"x"})).status, 204);
  // The relay is not told: it has to find out from the store, at the next call, that the session
  // has ended.
  ASSERT_TRUE(*store->AppendSignal(next, ids[host], 1, "jws", true, now / 1000));  // a "close" signal
  EXPECT_EQ(receive(viewer, next, "0").status, 410) << "a closed session closes its lanes";
}

TEST_F(Relay, AWaitingReceiveWakesForDatagramsAndForTheLanesEnd) {
  // With a wait of 5 seconds, an answer in under 1 second can only come from being woken.
  limits.receive_wait_ms = 5000;
  PacketRelay slow{*store, [this] { return now.load(); }, limits};
  // launch::async forces a thread of its own; the default policy could put the receive off until
  // get(). The future is declared after slow, so on an early return it waits for the thread while
  // the relay still exists.
  auto waiting = std::async(std::launch::async, [&] {
    return slow.Handle({"GET", "/v1/packet-relay/" + session + "/receive", "Bearer " + viewer, "", {}, "0", ""});
  });
  // Gives the receive time to start waiting. If it has not by then, it finds the datagram at once
  // and the test still passes, just without having shown the wake-up.
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(slow.Handle({"POST",
                         "/v1/packet-relay/" + session + "/send",
                         "Bearer " + host,
                         "application/octet-stream",
                         "1",
                         {},
                         batch({"now"})})
                .status,
            204);
  RelayReply r = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(r.body, batch({"now"}));

  waiting = std::async(std::launch::async, [&] {
    // Passing 1 acknowledges the datagram just read, so there is nothing left to deliver and the
    // receive really waits.
    return slow.Handle({"GET", "/v1/packet-relay/" + session + "/receive", "Bearer " + viewer, "", {}, "1", ""});
  });
  std::this_thread::sleep_for(100ms);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.Handle({"POST", "/v1/packet-relay/" + session + "/close", "Bearer " + host, "", {}, {}, ""}).status,
            204);
  EXPECT_EQ(waiting.get().status, 410);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // The first session's lane is closed by now, so the last part needs a fresh one.
  std::string next = openSession("https", "approved");
  waiting = std::async(std::launch::async, [&] {
    return slow.Handle({"GET", "/v1/packet-relay/" + next + "/receive", "Bearer " + viewer, "", {}, "0", ""});
  });
  std::this_thread::sleep_for(100ms);
  started = std::chrono::steady_clock::now();
  slow.Shutdown();
  // A shutdown answers like a wait that ran out empty, not like a lane that ended.
  EXPECT_EQ(waiting.get().status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(Relay, LiveLanesAreBounded) {
  std::vector<std::string> sessions;
  // A renew is enough to open a lane. The fixture's own session is never used here, so it takes
  // none of the four places.
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(openSession("https", "approved"));
    ASSERT_EQ(op(host, sessions.back(), "renew").status, 204);
  }
  std::string fifth = openSession("https", "approved");
  EXPECT_EQ(op(host, fifth, "renew").status, 503);
  EXPECT_EQ(op(host, sessions[0], "close").status, 204);
  EXPECT_EQ(op(host, fifth, "renew").status, 204) << "a closed lane frees its place";
}

TEST_F(Relay, OneAccountFillsOnlyItsShareOfTheLanes) {
  // Eight lanes in all, but three for one account, the last value.
  PacketRelay fair{*store, [this] { return now.load(); }, PacketRelay::Limits{200, 60000, 8, 8, 1e6, 1e6, 3}};
  auto renew = [&](const std::string& cred, const std::string& lane) {
    return fair.Handle({"POST", "/v1/packet-relay/" + lane + "/renew", "Bearer " + cred, "", {}, {}, ""});
  };
  ASSERT_FALSE(store->AddAccount("you@example.org", now / 1000));
  std::string theirHost = addDevice("their-host-00000000000000000000000000000001", true, false, "you@example.org");
  std::string theirViewer = addDevice("their-viewer-000000000000000000000000000001", false, true, "you@example.org");
  std::string mine = openSession("https", "approved");
  EXPECT_EQ(renew(host, mine).status, 204);
  EXPECT_EQ(renew(host, mine + "-media").status, 204);
  EXPECT_EQ(renew(host, session).status, 204);
  // The account's fourth lane, with only three of the relay's eight in use, so it is the share
  // that refuses it.
  RelayReply refused = renew(host, session + "-media");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"account_lanes_full"})") << "the refusal names the account's share";
  std::string theirs = openSession("https", "approved", theirViewer, theirHost);
  EXPECT_EQ(renew(theirHost, theirs).status, 204) << "another account still has its share";
  EXPECT_EQ(renew(theirViewer, theirs + "-media").status, 204);
  ASSERT_EQ(fair.Handle({"POST", "/v1/packet-relay/" + mine + "/close", "Bearer " + host, "", {}, {}, ""}).status, 204);
  EXPECT_EQ(renew(host, session + "-media").status, 204) << "a closed lane frees its place in the share";
}

}  // namespace
}  // namespace tw::portal

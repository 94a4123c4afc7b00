// The native control connection for real: both roles of ConnectControl against each other through the
// real tidewell-portal over verified HTTPS, with libnice on loopback and pinned DTLS over the ICE
// component; and a host that publishes one certificate but presents another.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/client.h"
#include "control/dtls_conn.h"
#include "control/native_connect.h"
#include "support/account_fixture.h"
#include "support/portal_process.h"

namespace tw::control {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using namespace std::chrono_literals;

IceSettings loopbackICE(bool controlling) {
  IceSettings s;
  s.controlling = controlling;
  s.local_addresses = {"127.0.0.1"};
  return s;
}

// A gathered loopback agent and its description.
std::pair<std::shared_ptr<IceAgent>, std::string> gathered(bool controlling) {
  // A failure yields a null agent or an empty description. The checks are EXPECTs because the
  // function returns a value.
  auto agent = IceAgent::New(loopbackICE(controlling));
  EXPECT_TRUE(agent.ok());
  if (!agent.ok()) return {};
  // Gathering has to finish before the description is taken, since the description lists the
  // candidates found.
  EXPECT_FALSE((*agent)->Gather(base::WithTimeout(base::Context::Background(), 10s), 10s, base::Error("timeout")));
  auto d = (*agent)->LocalDescription();
  EXPECT_TRUE(d.ok());
  return {*agent, d.ok() ? *d : ""};
}

class NativeConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the portal must run before its CA file can be named, and SSL_CERT_FILE
    // must be set before the first HTTPS request, or the portal's development certificate would
    // not verify.
    portal =
        test::PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "db", "--auto-approve", "me@example.org"});
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    // The results follow the order of the request: Desk becomes the host and Laptop the viewer.
    auto devices = test::EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
    host = devices[0].id;
    viewer = devices[1].id;
    auto c = account::Client::New(portal->Origin(), false);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = std::make_unique<account::Client>(*c);
  }

  // The viewer opens a session; the host finds it in its inbox.
  std::pair<rendezvous::AccountSession, rendezvous::AccountSession> openSession() {
    // One 20 s deadline covers both requests together. On failure the pair holds default sessions,
    // so tests check that the host's id is not empty before going on.
    auto ctx = base::WithTimeout(base::Context::Background(), 20s);
    auto opened = client->OpenConnection(ctx, viewer, host.device_id, "");
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    auto inbox = client->ConnectionInbox(ctx, host);
    // Exactly one entry is expected, because every test has its own portal and database and opens
    // a single session.
    EXPECT_TRUE(inbox.ok() && inbox->size() == 1);
    if (!opened.ok() || !inbox.ok() || inbox->empty()) return {};
    return {*opened, inbox->front()};
  }

  // Declared first and so destroyed last: the portal stops before the directory with its database
  // and TLS files is removed.
  TempDir tmp;
  std::unique_ptr<test::PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  account::Identity host, viewer;
  std::unique_ptr<account::Client> client;
};

TEST_F(NativeConnect, BothRolesMeetThroughThePortalAndCarryDatagrams) {
  auto [viewerSession, hostSession] = openSession();
  ASSERT_FALSE(hostSession.id.empty());
  EXPECT_EQ(viewerSession.id, hostSession.id);

  auto ctx = base::WithTimeout(base::Context::Background(), 40s);
  // The host runs on its own thread because each ConnectControl call waits for signals from the
  // other side. Run one after the other, the first would wait until the deadline. The session is
  // copied into the lambda, while the shared context, client and identity are captured by
  // reference and outlive the thread.
  auto hostSide = std::async(std::launch::async, [&, s = hostSession] {
    auto [agent, description] = gathered(false);
    auto identity = NewTransportIdentity();
    return ConnectControl(ctx, *client, host, s, agent, description, *identity);
  });
  auto [agent, description] = gathered(true);
  auto identity = NewTransportIdentity();
  ASSERT_TRUE(identity.ok());
  auto viewerChannel = ConnectControl(ctx, *client, viewer, viewerSession, agent, description, *identity);
  // Both results are collected before either is asserted, so the host's outcome is already in when
  // the viewer's is judged.
  auto hostChannel = hostSide.get();
  ASSERT_TRUE(viewerChannel.ok()) << viewerChannel.error().message();
  ASSERT_TRUE(hostChannel.ok()) << hostChannel.error().message();
  EXPECT_EQ((*viewerChannel)->CipherSuite(), 0xC02B);
  EXPECT_EQ((*hostChannel)->CipherSuite(), 0xC02B);

  // Datagrams of every allowed size both ways.
  for (size_t n : {1u, 100u, 1024u}) {
    // Each Receive must give back exactly one datagram of the size sent. The letter differs by
    // direction, so a side that got its own data back would fail.
    ASSERT_FALSE((*viewerChannel)->Send(std::string(n, 'v')));
    auto got = (*hostChannel)->Receive();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, std::string(n, 'v'));
    ASSERT_FALSE((*hostChannel)->Send(std::string(n, 'h')));
    got = (*viewerChannel)->Receive();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, std::string(n, 'h'));
  }
  // The lease was renewed by both ends past the first 5 s.
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE((*viewerChannel)->Done().Fired()) << (*viewerChannel)->Err().message();
  EXPECT_FALSE((*hostChannel)->Done().Fired()) << (*hostChannel)->Err().message();

  // The viewer closes: its close notice reaches the host through the portal, and DTLS ends the host's reads.
  (void)(*viewerChannel)->Close();
  // The call must return with an error instead of waiting for data that can no longer come.
  auto after = (*hostChannel)->Receive();
  EXPECT_FALSE(after.ok());
  auto fetched = client->FetchConnection(ctx, host, hostSession, 1);
  // The notice travels through the portal, separately from DTLS, so it may arrive later than the
  // failed read. This polls for about 2 s (20 times 100 ms) and stops early on a signal, a closed
  // session or an error.
  for (int i = 0; i < 20 && fetched.ok() && fetched->signals.empty() && !fetched->closed; ++i) {
    std::this_thread::sleep_for(100ms);
    fetched = client->FetchConnection(ctx, host, hostSession, 1);
  }
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  // Both endings are valid: the portal may already report the session as closed, or still deliver
  // the close signal first.
  EXPECT_TRUE(fetched->closed || (!fetched->signals.empty() && fetched->signals[0].kind == "close"));
}

TEST_F(NativeConnect, AHostPresentingAnotherCertificateThanItPublishedIsRefused) {
  auto [viewerSession, hostSession] = openSession();
  ASSERT_FALSE(hostSession.id.empty());
  auto ctx = base::WithTimeout(base::Context::Background(), 40s);
  // A host that signs one certificate into its answer and presents another in the handshake.
  auto rogue = std::async(std::launch::async, [&, s = hostSession]() -> base::Error {
    auto [agent, description] = gathered(false);
    auto published = NewTransportIdentity(), presented = NewTransportIdentity();
    auto approved = client->AcceptConnection(ctx, host, s);
    if (!approved.ok()) return approved.error();
    auto offer = waitDescription(ctx, *client, host, *approved, "offer", 1s);
    if (!offer.ok()) return offer.error();
    // The viewer's genuine fingerprint and ICE credentials are taken from its offer, so the host's
    // own certificate remains the one thing that does not match.
    auto peer = transportPeer(*offer);
    auto ice = iceDescription(*agent, *offer);
    if (!peer.ok() || !ice.ok()) return base::Error("bad offer");
    if (base::Error err = agent->SetRemote(ice->ufrag, ice->pwd)) return err;
    // The answer is bound to the published identity, so this is the certificate the viewer will
    // pin.
    if (base::Error err = client->PublishConnection(ctx, host, *approved, 1, "answer", *published->bind(description)))
      return err;
    auto conn = agent->Connect(ctx);
    if (!conn.ok()) return conn.error();
    // The swap happens here: the handshake uses the presented identity instead of the published
    // one.
    auto config = pinnedDTLSConfig(*presented, *peer);
    auto dtls = DtlsConn::New(DtlsRole::kServer, *config, std::move(*conn));
    if (!dtls.ok()) return dtls.error();
    return (*dtls)->Handshake(*base::WithTimeout(ctx, 10s));
  });
  auto [agent, description] = gathered(true);
  auto identity = NewTransportIdentity();
  auto channel = ConnectControl(ctx, *client, viewer, viewerSession, agent, description, *identity);
  // Should this assertion return early, the future's destructor still waits for the rogue thread,
  // because the future comes from std::async. The objects it refers to therefore stay alive.
  ASSERT_FALSE(channel.ok());
  // Checking the kind of error matters, since a timeout or a failed ICE connection would also
  // leave no channel.
  EXPECT_TRUE(base::Is(channel.error(), kErrPeerFingerprintRejected)) << channel.error().message();
  EXPECT_TRUE(rogue.get());  // the rogue's handshake never completes
}

TEST_F(NativeConnect, SessionsOfOtherTransportsOrPastTheirExpiryFailBeforeAnySignal) {
  auto [viewerSession, hostSession] = openSession();
  ASSERT_FALSE(hostSession.id.empty());
  auto [agent, description] = gathered(false);
  auto identity = NewTransportIdentity();
  auto ctx = base::WithTimeout(base::Context::Background(), 20s);

  for (const char* transport : {"https", "webrtc"}) {
    // Each round changes one field of a fresh copy, so the transport alone can be the cause of the
    // refusal and hostSession stays valid for the later checks.
    auto s = hostSession;
    s.transport = transport;
    auto r = ConnectControl(ctx, *client, host, s, agent, description, *identity);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), kErrNativeTransport)) << r.error().message();
  }
  auto expired = hostSession;
  // One second in the past by the client's own clock, while the 20 s context is still running, so
  // the deadline error must come from the session's expiry.
  expired.expires = client->UnixNow() - 1;
  auto r = ConnectControl(ctx, *client, host, expired, agent, description, *identity);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded)) << r.error().message();
  // Nothing was accepted: the session is still pending in the host's inbox.
  auto inbox = client->ConnectionInbox(ctx, host);
  ASSERT_TRUE(inbox.ok());
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ(inbox->front().state, "pending");
}

// The peer's ICE lines, as a table of descriptions and their outcome.
TEST(IceDescription, ReadsCredentialsAndCandidatesAndRefusesBadLines) {
  // The credentials have the shortest lengths ICE permits, 4 characters for the ufrag and 22 for
  // the password.
  const std::string ufrag = "a=ice-ufrag:abcd\r\n", pwd = "a=ice-pwd:0123456789012345678901\r\n";
  const std::string host = "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n";
  const std::string relay = "a=candidate:2 1 udp 16777215 127.0.0.1 5001 typ relay raddr 127.0.0.1 rport 9\r\n";
  // One relay candidate refuses the description even after a usable host candidate, and a later
  // "typ relay" counts although "typ host" came first. Port 70000 exceeds 65535 and peer.local is
  // a name, not an address, so both rows end in kErrIceRemoteCandidate.
  struct Case {
    std::string description;
    const base::Kind* want;  // null: success
  } cases[] = {
      {ufrag + pwd + host + "a=fingerprint:sha-256 00\r\na=tidewell-cert:AA\r\n", nullptr},
      {"v=0\n" + ufrag + pwd + host, nullptr},
      {ufrag + ufrag + pwd + host, &kErrDuplicateICEUsername},
      {ufrag + pwd + pwd + host, &kErrDuplicateICEPassword},
      {ufrag + pwd, &kErrIncompleteICE},
      {pwd + host, &kErrIncompleteICE},
      {ufrag + host, &kErrIncompleteICE},
      {ufrag + pwd + host + relay, &kErrIceRelayCandidate},
      // "relay" as an extension's value is not the candidate's type.
      {ufrag + pwd + "a=candidate:1 1 udp 53909 127.0.0.1 5000 typ host x relay\r\n", nullptr},
      // libnice separates fields by spaces only: a port followed by tabs is not a number.
      {ufrag + pwd + "a=candidate:1 1 udp 53909 127.0.0.1 5000\t\tx\trelay\tN\tG typ host\r\n",
       &kErrIceRemoteCandidate},
      {"a=ice-ufrag:a\na=ice-pwd:0\na=candidate:9 1 udp 6 1 5\ttyp\trelay typ host", &kErrIceRemoteCandidate},
      {ufrag + pwd + "a=candidate:2 1 udp 16777215 127.0.0.1 5001 typ host x relay typ relay\r\n",
       &kErrIceRelayCandidate},
      {ufrag + pwd + "a=candidate:1 1 udp 2130706431 127.0.0.1 70000 typ host\r\n", &kErrIceRemoteCandidate},
      {ufrag + pwd + "a=candidate:1 1 udp 2130706431 peer.local 5000 typ host\r\n", &kErrIceRemoteCandidate},
  };
  for (const auto& c : cases) {
    // A new agent for each row keeps the candidates of one description from affecting the next.
    auto agent = IceAgent::New(loopbackICE(false));
    ASSERT_TRUE(agent.ok());
    auto r = iceDescription(**agent, c.description);
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << c.description << ": " << r.error().message();
      // The rows that succeed all use the same ufrag and pwd lines, so fixed values can be
      // compared here.
      EXPECT_EQ(r->ufrag, "abcd");
      EXPECT_EQ(r->pwd, "0123456789012345678901");
    } else {
      ASSERT_FALSE(r.ok()) << c.description;
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.description << ": " << r.error().message();
    }
  }
}

}  // namespace
}  // namespace tw::control

// The packet relay of the real tidewell-portal --relay over verified HTTPS on loopback, driven by the
// host's own relay client: the HTTPS route confirmed, an "https" session's two lanes carrying full batches
// both ways (each device receiving only the other's stream), packet connections over a lane, the lease
// renewed and the lane closed; and the refusals as they come through the real server (another device, a
// gap, a replay, the caps). A portal without --relay has no relay.
#include <gtest/gtest.h>
#include <httplib.h>

#include "relay/endpoint.h"
#include "relay/errors.h"
#include "relay/framing.h"
#include "relay/packet_conn.h"
#include "support/account_fixture.h"
#include "support/portal_process.h"

namespace tw::test {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using namespace std::chrono_literals;

class PortalRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--auto-approve", "me@example.org", "--relay"});
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    web = std::make_unique<Web>(portal->Origin(), portal->CAFile());
    auto devices = EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}, {"Tablet", true}});
    host = devices[0];
    viewer = devices[1];
    tablet = devices[2];
    WebAnswer routes = call(host, "advertise-native-routes", {{"version", 1}, {"https", true}});
    ASSERT_EQ(routes.status, 200) << routes.body;
    ASSERT_EQ(routes.Json()["https"], true) << "a relaying portal confirms the HTTPS route";
    WebAnswer opened = call(viewer, "open", {{"host", host.id.device_id}, {"transport", "https"}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    session = opened.Json()["id"];
    ASSERT_EQ(call(host, session + "/accept", nlohmann::json::object()).status, 200);
  }

  WebAnswer call(const EnrolledDevice& who, const std::string& path, const nlohmann::json& body) {
    return web->Call("/api/connect/" + path, body, who.id.credential);
  }
  std::shared_ptr<relay::Endpoint> endpoint(const EnrolledDevice& who, const std::string& lane) {
    auto e = relay::NewEndpoint(portal->Origin(), lane, who.id.credential);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : nullptr;
  }
  WebAnswer rawSend(const EnrolledDevice& who, const std::string& lane, const std::string& seq,
                    const std::vector<std::string>& datagrams, const std::string& type = "application/octet-stream") {
    auto body = relay::EncodeBatch(datagrams);
    return web->Post("/v1/packet-relay/" + lane + "/send", body.ok() ? *body : std::string(), type,
                     {{"Authorization", "Bearer " + who.id.credential}, {"X-TW-Sequence", seq}});
  }

  TempDir tmp;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  std::unique_ptr<Web> web;
  EnrolledDevice host, viewer, tablet;
  std::string session;
  base::Ctx ctx = base::WithTimeout(base::Context::Background(), 60s);
};

std::vector<std::string> datagrams(size_t n, size_t size, char tag) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(size, static_cast<char>(tag + i % 20)));
  return out;
}

TEST_F(PortalRelay, LanesCarryBatchesBothWays) {
  auto h = endpoint(host, session), v = endpoint(viewer, session);
  auto hm = endpoint(host, *relay::MediaLane(session)), vm = endpoint(viewer, *relay::MediaLane(session));
  ASSERT_TRUE(h && v && hm && vm);

  auto full = datagrams(32, 1200, 'a');
  ASSERT_FALSE(h->SendBatch(ctx, full));
  ASSERT_FALSE(v->SendBatch(ctx, {"hello from the viewer"}));
  ASSERT_FALSE(hm->SendBatch(ctx, {"media"}));
  auto got = v->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, full);
  got = h->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"hello from the viewer"}) << "the host never sees its own stream";
  got = vm->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"media"});
  EXPECT_EQ(h->Sent(), 32u);
  EXPECT_EQ(v->Received(), 32u);

  auto lease = v->Renew(ctx);
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_GT(*lease, std::chrono::system_clock::now() + 55s);
  EXPECT_LE(*lease, std::chrono::system_clock::now() + 61s);

  // Nothing waiting: the relay holds the receive, then answers empty well inside the client's limit.
  auto started = std::chrono::steady_clock::now();
  got = hm->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_LE(std::chrono::steady_clock::now() - started, 12s);

  ASSERT_FALSE(vm->Close(ctx));
  EXPECT_EQ(relay::StatusCode(hm->SendBatch(ctx, {"late"})), 410);
  EXPECT_FALSE(hm->Close(ctx)) << "closing a closed lane succeeds (410)";
  EXPECT_FALSE(h->SendBatch(ctx, {"the control lane lives on"}));
}

TEST_F(PortalRelay, PacketConnectionsOverALane) {
  auto hc = relay::NewBufferedPacketConn(endpoint(host, session));
  auto vc = relay::NewBufferedPacketConn(endpoint(viewer, session));
  ASSERT_TRUE(hc.ok() && vc.ok());
  auto sent = datagrams(40, 700, 'A');
  for (auto& d : sent) ASSERT_TRUE((*hc)->WriteTo(d, relay::PacketAddress()).ok());
  ASSERT_FALSE((*vc)->SetReadDeadline(base::Clock::now() + 10s));
  for (size_t i = 0; i < sent.size(); ++i) {
    char buf[1500];
    size_t n = 0;
    base::NetAddr from;
    ASSERT_FALSE((*vc)->ReadFrom(buf, sizeof buf, &n, &from)) << i;
    EXPECT_EQ(std::string(buf, n), sent[i]) << i;
    EXPECT_EQ(from, relay::PacketAddress());
  }
  ASSERT_FALSE((*hc)->RenewAuthorization(ctx));
  (void)(*hc)->Close();
  (void)(*vc)->Close();
}

TEST_F(PortalRelay, Refusals) {
  std::string lane = session;
  EXPECT_EQ(rawSend(tablet, lane, "1", {"x"}).status, 404) << "a device of the account outside the session";
  auto t = endpoint(tablet, lane);
  EXPECT_EQ(relay::StatusCode(t->ReceiveBatch(ctx).error()), 404);
  EXPECT_EQ(relay::StatusCode(t->Renew(ctx).error()), 404);
  EXPECT_EQ(relay::StatusCode(t->Close(ctx)), 404);
  EXPECT_EQ(web->Post("/v1/packet-relay/" + lane + "/send", std::string("\0\1x", 3), "application/octet-stream",
                      {{"Authorization", "Bearer " + std::string(43, 'x')}, {"X-TW-Sequence", "1"}})
                .status,
            401);

  ASSERT_EQ(rawSend(host, lane, "1", {"a", "b"}).status, 204);
  WebAnswer replay = rawSend(host, lane, "1", {"a", "b"});
  EXPECT_EQ(replay.status, 204);
  EXPECT_EQ(replay.Header("X-TW-Ack"), "2") << "a replay is acknowledged again";
  EXPECT_EQ(rawSend(host, lane, "4", {"d"}).status, 409) << "a gap";
  EXPECT_EQ(rawSend(host, lane, "3", {"c"}, "text/plain").status, 415);
  EXPECT_EQ(rawSend(host, lane, "3", datagrams(33, 1, 'x')).status, 400) << "33 records";
  EXPECT_EQ(web->Post("/v1/packet-relay/" + lane + "/send", std::string(40000, 'x'), "application/octet-stream",
                      {{"Authorization", "Bearer " + host.id.credential}, {"X-TW-Sequence", "3"}})
                .status,
            413);
  EXPECT_EQ(rawSend(host, lane, "3", {"c"}).status, 204);
  auto v = endpoint(viewer, lane);
  auto got = v->ReceiveBatch(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b", "c"})) << "delivered once, in order, nothing refused";

  WebAnswer stale =
      web->Get("/v1/packet-relay/" + lane + "/receive?after=0", {{"Authorization", "Bearer " + viewer.id.credential}});
  EXPECT_EQ(stale.status, 200) << "not yet acknowledged: the viewer's client only asks after=3 next";
  WebAnswer ahead =
      web->Get("/v1/packet-relay/" + lane + "/receive?after=9", {{"Authorization", "Bearer " + viewer.id.credential}});
  EXPECT_EQ(ahead.status, 409);

  // Lanes of a session that does not relay do not exist.
  WebAnswer opened = call(viewer, "open", {{"host", host.id.device_id}, {"transport", "webrtc"}});
  ASSERT_EQ(opened.status, 200);
  EXPECT_EQ(rawSend(viewer, opened.Json()["id"], "1", {"x"}).status, 404);
}

// A lane's client asks many times a second; the portal keeps serving it on the one connection (and TLS
// session) instead of closing every few requests, which made each lane repeat its handshake.
TEST_F(PortalRelay, OneConnectionServesALanesRequests) {
  httplib::Client c(portal->Origin());
  c.set_ca_cert_path(portal->CAFile().c_str());
  c.enable_server_certificate_verification(true);
  c.set_keep_alive(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + host.id.credential}};
  for (int i = 0; i < 40; ++i) {
    auto r = c.Post("/v1/packet-relay/" + session + "/renew", auth, "", "application/octet-stream");
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 204) << i;
    EXPECT_NE(r->get_header_value("Connection"), "close") << "the portal closed the connection after request " << i;
  }
}

TEST(PortalWithoutRelay, ServesNoLanes) {
  TempDir tmp;
  auto portal = PortalProcess::Start({"--dev-tls", tmp / "tls"});
  Web web(portal->Origin(), portal->CAFile());
  WebAnswer a = web.Post("/v1/packet-relay/" + std::string(43, 'a') + "/renew", "", "application/octet-stream",
                         {{"Authorization", "Bearer " + std::string(43, 'b')}});
  EXPECT_EQ(a.status, 404);
}

}  // namespace
}  // namespace tw::test

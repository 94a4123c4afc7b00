// The HTTPS session's pieces without a network: the viewer's request rewritten for the relay, the agent's
// session response reshaped for a viewer that opens the media itself, one media identity per session, and
// the invitation checks that come before any network activity.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "browser/https_session.h"
#include "control/https_control.h"
#include "control/transport_identity.h"
#include "support/fake_stream_peer.h"

namespace tw::browser {
namespace {

using nlohmann::json;

const std::string kSession = "SESSION8";
// The two keys use different fill bytes, so a response that swapped them would fail the equality
// checks below.
const std::string kVideoKey(32, 'v');
const std::string kHelloKey(32, 'h');

// Builds the agent's reply with the session and both keys in base64. Each call returns a fresh
// object, so a test can add members to its own copy, as the monitors case does.
json response(int port = 40000) {
  return {{"agent", "tidewell-stream-server"},
          {"encodingOptions", 1},
          {"fps", 8},
          {"height", 360},
          {"helloKey", base::Base64StdEncode(kHelloKey)},
          {"platform", "linux"},
          {"session", base::Base64StdEncode(kSession)},
          {"source", "desktop"},
          {"transport", "udp"},
          {"udpPort", port},
          {"version", 1},
          {"videoKey", base::Base64StdEncode(kVideoKey)},
          {"width", 640}};
}

TEST(RewriteHTTPSRequest, CapsTheRequestForTheRelay) {
  // The viewer asks for more than the relay is given: fps 30 becomes 8, kbps 2000 becomes 384, and
  // a bandwidthKiB of 0 becomes 48 rather than meaning no limit. Compression turns from quality to
  // bitrate and crf disappears. Comparing parsed JSON ignores member order but still fails on a
  // leftover member.
  auto r = rewriteHTTPSRequest(
      R"({"version":1,"transport":"https","width":640,"fps":30,"kbps":2000,"bandwidthKiB":0,"compression":"quality","crf":23})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::parse(*r), json::parse(R"({"version":1,"transport":"udp","width":640,"fps":8,"kbps":384,
      "bandwidthKiB":48,"compression":"bitrate"})"));
  EXPECT_EQ(r->find('\n'), std::string::npos);
  // The monitor members reach the agent as the viewer wrote them.
  auto monitor = rewriteHTTPSRequest(R"({"version":1,"transport":"https","monitors":true,"monitor":"DUMMY1"})");
  ASSERT_TRUE(monitor.ok()) << monitor.error().message();
  EXPECT_EQ(json::parse(*monitor)["monitor"], "DUMMY1");
  EXPECT_EQ(json::parse(*monitor)["monitors"], true);

  // Values within the caps are kept (kbps 300, fps 5, bandwidthKiB 20) and absent ones take the
  // cap. So does anything that is not a usable integer: 8.5, the string "300", -1, and a number
  // too large for 64 bits. 385 is just one over and comes down to 384.
  struct {
    const char* in;
    int64_t fps, kbps, bandwidth;
  } limits[] = {
      {R"({"transport":"https","kbps":300})", 8, 300, 48},
      {R"({"transport":"https","fps":5,"bandwidthKiB":20})", 5, 384, 20},
      {R"({"transport":"https","fps":8.5,"kbps":"300","bandwidthKiB":-1})", 8, 384, 48},
      {R"({"transport":"https","fps":99999999999999999999,"kbps":385})", 8, 384, 48},
  };
  for (const auto& c : limits) {
    auto out = rewriteHTTPSRequest(c.in);
    ASSERT_TRUE(out.ok()) << c.in;
    json o = json::parse(*out);
    EXPECT_EQ(o["fps"], c.fps) << c.in;
    EXPECT_EQ(o["kbps"], c.kbps) << c.in;
    EXPECT_EQ(o["bandwidthKiB"], c.bandwidth) << c.in;
  }

  // The comparison is on the text itself, so even a parse and re-dump that changed spacing or
  // member order would fail here.
  for (const char* passes : {R"({"type":"stream","version":1})", R"({"type":"pointer","x":1,"y":2})"}) {
    EXPECT_EQ(*rewriteHTTPSRequest(passes), passes) << "messages without a transport pass unchanged";
  }
  // Two refusals are kept apart. An object whose transport is present but not "https" is a route
  // mismatch, and null counts as present. Input that is not a one-line JSON object is a bad
  // request: the array is valid JSON but no object, and the object with a line feed inside is
  // refused although it would parse.
  struct {
    const char* in;
    std::string_view text;
  } refused[] = {
      {R"({"transport":"udp"})", kErrHTTPSRouteMismatch.text},
      {R"({"transport":"ice"})", kErrHTTPSRouteMismatch.text},
      {R"({"transport":null})", kErrHTTPSRouteMismatch.text},
      {R"([1,2])", kErrHTTPSStreamRequest.text},
      {"{\"a\":\n1}", kErrHTTPSStreamRequest.text},
      {R"({"a":)", kErrHTTPSStreamRequest.text},
      {"", kErrHTTPSStreamRequest.text},
  };
  for (const auto& c : refused) {
    auto out = rewriteHTTPSRequest(c.in);
    ASSERT_FALSE(out.ok()) << c.in;
    EXPECT_EQ(out.error().message(), c.text) << c.in;
  }
}

TEST(SanitizeHTTPSWorkerResponse, HandsTheMediaIdentityToTheViewer) {
  auto r = sanitizeHTTPSWorkerResponse(response().dump());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Asserted rather than expected, because the next line dereferences it.
  ASSERT_TRUE(r->ready);
  EXPECT_EQ(r->ready->Port, 40000);
  json o = json::parse(r->line);
  // The agent said udp, but the viewer must read https. maxDatagram and ready are not in the
  // agent's response; the rewrite adds them.
  EXPECT_EQ(o["transport"], "https");
  EXPECT_EQ(o["maxDatagram"], 1200);
  EXPECT_EQ(o["ready"], true);
  EXPECT_EQ(o["session"], base::Base64StdEncode(kSession)) << "padded standard base64";
  EXPECT_EQ(o["videoKey"], base::Base64StdEncode(kVideoKey));
  EXPECT_EQ(o["helloKey"], base::Base64StdEncode(kHelloKey));
  // The port is for the host side only: it leaves the viewer's line and survives in ready->Port.
  EXPECT_FALSE(o.contains("udpPort"));
  EXPECT_FALSE(o.contains("sdp"));
  EXPECT_EQ(o["width"], 640);
  json listed = response();
  listed["monitors"] = json::parse(R"([{"height":720,"name":"DUMMY0","primary":true,"width":1280,"x":0,"y":0}])");
  auto withList = sanitizeHTTPSWorkerResponse(listed.dump());
  ASSERT_TRUE(withList.ok()) << withList.error().message();
  EXPECT_EQ(json::parse(withList->line)["monitors"], listed["monitors"]);

  // Without a media identity nothing is marked ready, yet udpPort is still stripped from the line.
  auto plain = sanitizeHTTPSWorkerResponse(R"({"streaming":true,"udpPort":5})");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->ready);
  EXPECT_EQ(plain->line, R"({"streaming":true})");
  EXPECT_EQ(sanitizeHTTPSWorkerResponse("not json").error().message(), "invalid worker JSON");
}

TEST(HTTPSWorkerAdapter, OneMediaIdentityPerSession) {
  auto peer = std::make_shared<test::FakeStreamPeer>();
  auto endpoint =
      relay::NewEndpoint("https://127.0.0.1:9", *relay::MediaLane(std::string(43, 'A')), std::string(43, 't'));
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
  // The adapter shares this token with the test, which is how the forwarder's end becomes visible
  // further down.
  base::Ctx ctx = base::WithCancel(base::Context::Background());
  httpsWorkerAdapter adapter(peer, ctx, *endpoint);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the send succeeded. This
  // message carries no identity: it goes to the viewer without starting the forwarder.
  ASSERT_FALSE(adapter.Send(R"({"encodingOptions":1})"));
  EXPECT_FALSE(adapter.started());
  ASSERT_FALSE(adapter.Send(response().dump()));
  EXPECT_TRUE(adapter.started());
  EXPECT_TRUE(adapter.StartedSignal().Fired());
  base::Error second = adapter.Send(response().dump());
  EXPECT_EQ(second.message(), "duplicate HTTPS worker media identity");
  // The two are the message without an identity and the first full response, so index 1 is the
  // rewritten identity.
  ASSERT_EQ(peer->Sent().size(), 2u) << "the second identity never reaches the viewer";
  EXPECT_EQ(json::parse(peer->Sent()[1])["transport"], "https");
  // Nothing answers at that address: the forwarder fails on its own and ends the session's token.
  EXPECT_TRUE(ctx->Done().WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(adapter.WaitForwarder().message(), "verified HTTPS relay request failed");
}

TEST(HTTPSInvitation, RefusedBeforeAnyNetworkActivity) {
  auto client = account::Client::New("https://127.0.0.1:9", false);
  ASSERT_TRUE(client.ok());
  account::Identity me;
  me.origin = "https://127.0.0.1:9";
  me.device_id = std::string(43, 'h');
  me.credential = std::string(43, 'c');
  // The session is pending and expires 30 seconds ahead on the client's own clock. The cases below
  // then vary the transport, host or viewer kind to provoke each refusal.
  rendezvous::AccountSession s;
  s.transport = "webrtc";
  s.id = std::string(43, 's');
  s.host.id = me.device_id;
  s.viewer.id = std::string(43, 'v');
  s.state = "pending";
  s.expires = client->UnixNow() + 30;
  base::Ctx ctx = base::Context::Background();
  EXPECT_EQ(ServeHTTPSAccountSession(ctx, *client, me, s, "/bin/true", "/bin/true", nullptr).message(),
            "explicit HTTPS host invitation required");
  s.transport = "https";
  // The transport is now right but the host is another device, which gets the same refusal as the
  // wrong transport.
  s.host.id = std::string(43, 'o');
  EXPECT_EQ(ServeHTTPSAccountSession(ctx, *client, me, s, "/bin/true", "/bin/true", nullptr).message(),
            "explicit HTTPS host invitation required");

  auto transport = control::NewTransportIdentity();
  ASSERT_TRUE(transport.ok());
  // Puts the matching host back, so that the empty transport is what gets refused.
  s.host.id = me.device_id;
  s.transport = "";
  EXPECT_EQ(control::ConnectHTTPSControl(ctx, *client, me, s, *transport).error().message(),
            "explicit native HTTPS session required");
  s.transport = "https";
  // Even with the right host and transport, a browser viewer is refused on the native control
  // path.
  s.viewer_kind = "browser";
  EXPECT_EQ(control::ConnectHTTPSControl(ctx, *client, me, s, *transport).error().message(),
            "explicit native HTTPS session required");
}

}  // namespace
}  // namespace tw::browser

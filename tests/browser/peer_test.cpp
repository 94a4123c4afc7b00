// The browser peer's own rules, without a browser: message validity, network options, the SDP edits, and
// the operations' checks on a real webrtcbin peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "browser/peer.h"
#include "browser/sdp.h"
#include "support/agent_process.h"

namespace tw::browser {
namespace {

using namespace std::chrono_literals;

base::Ctx timeout(base::Clock::duration d) { return base::WithTimeout(base::Context::Background(), d); }

TEST(ValidMessage, Table) {
  const std::string largest = R"({"p":")" + std::string(65535 - 8, 'x') + R"("})";
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"{}", true},
      {R"({"type":"ping"})", true},
      {"{} ", true},  // trailing white space is part of valid JSON
      {"{ \"a\" : [1, 2, {\"b\": null}] }", true},
      {largest, true},
      {largest.substr(0, largest.size() - 2) + "x\"}", false},  // 65536 bytes
      {"", false},
      {" {}", false},  // first byte must be '{'
      {"[1]", false},
      {"{", false},
      {"{}\n", false},
      {"{}\r", false},
      {"{\"a\":\n1}", false},  // LF inside, even where JSON allows white space
      {"{\"a\":\r1}", false},
      {"{}{}", false},
      {"{\"a\":1,}", false},
      {"{\"a\":tru}", false},
      {std::string("{}\0", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validMessage(c.in), c.valid) << c.in.substr(0, 40);
}

TEST(NetworkOptionsCheck, Table) {
  const rendezvous::STUNEndpoint publicStun{"203.0.113.9", 3478}, loopbackStun{"127.0.0.1", 3478},
      privateStun{"10.0.0.1", 3478};
  struct Case {
    int port;
    std::string publicIP;
    std::optional<rendezvous::STUNEndpoint> stun;
    std::string want;  // "" for accepted
  } cases[] = {
      {0, "", std::nullopt, ""},
      {1024, "", std::nullopt, ""},
      {65535, "", std::nullopt, ""},
      {1023, "", std::nullopt, "invalid ICE port"},
      {1, "", std::nullopt, "invalid ICE port"},
      {65536, "", std::nullopt, "invalid ICE port"},
      {-1, "", std::nullopt, "invalid ICE port"},
      {40000, "203.0.113.7", std::nullopt, ""},
      {0, "203.0.113.7", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "10.1.2.3", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "172.16.0.1", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "192.168.1.1", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "127.0.0.1", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "169.254.1.1", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "224.0.0.1", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "0.0.0.0", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "2001:db8::1", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "::ffff:203.0.113.7", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "203.0.113.07", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, " 203.0.113.7", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {40000, "host.example", std::nullopt, "explicit public IPv4 and fixed ICE port required"},
      {0, "", publicStun, ""},
      {0, "", loopbackStun, ""},  // the host's own setting: loopback accepted
      {0, "", privateStun, "explicit public IPv4 STUN endpoint required"},
      {0, "", rendezvous::STUNEndpoint{"203.0.113.9", 0}, "explicit public IPv4 STUN endpoint required"},
      // The STUN check comes first.
      {1023, "", privateStun, "explicit public IPv4 STUN endpoint required"},
  };
  for (const Case& c : cases) {
    NetworkOptions o{.ICEPort = c.port, .PublicIP = c.publicIP, .STUN = c.stun};
    base::Error err = checkNetworkOptions(o);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.port << " '" << c.publicIP << "'";
  }
  EXPECT_TRUE(Is(checkNetworkOptions({.ICEPort = 80}), kErrICEPort));
  EXPECT_TRUE(Is(checkNetworkOptions({.PublicIP = "203.0.113.7"}), kErrPublicIP));
  EXPECT_TRUE(checkNetworkOptions({.LocalAddresses = {"localhost"}}));
  // NewWithNetwork makes the same checks before it builds anything.
  auto p = Peer::NewWithNetwork({.ICEPort = 1023});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), kErrICEPort));
}

// An offer as Chromium writes it, cut to what matters here.
std::string chromiumOffer(const std::string& videoFormats) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " +
         videoFormats +
         "\r\nc=IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122194687 127.0.0.1 45459 typ host generation 0\r\n"
         "a=candidate:2 1 udp 2122267903 ::1 38316 typ host generation 0\r\n"
         "a=candidate:3 1 tcp 1518214911 127.0.0.1 9 typ host tcptype active generation 0\r\n"
         "a=candidate:4 1 udp 2122194687 abcd.local 45460 typ host generation 0\r\n"
         "a=ice-ufrag:r/03\r\na=ice-pwd:T5fjvd/6MpaGWoYIOGHVtDCH\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 "
         "46:D2:5C:DE:E0:0E:FB:16:A5:04:E2:23:27:39:7C:C6:24:EE:31:90:FE:29:9F:15:66:88:96:3F:13:2C:B0:A3\r\n"
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtpmap:102 H264/90000\r\na=fmtp:102 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:104 H264/90000\r\na=fmtp:104 "
         "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
         "a=rtpmap:108 H264/90000\r\na=fmtp:108 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:39 H264/90000\r\na=fmtp:39 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42E034\r\n"
         "a=rtpmap:116 H264/90000\r\na=fmtp:116 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:r/03\r\na=ice-pwd:T5fjvd/6MpaGWoYIOGHVtDCH\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 "
         "46:D2:5C:DE:E0:0E:FB:16:A5:04:E2:23:27:39:7C:C6:24:EE:31:90:FE:29:9F:15:66:88:96:3F:13:2C:B0:A3\r\n"
         "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

TEST(Sdp, H264PayloadTypeTable) {
  struct Case {
    std::string formats;
    int want;  // -1: unsupported
  } cases[] = {
      {"96 102 104 108 39 116", 108},  // 42e01f in mode 1 wins wherever it stands
      {"96 39 108", 108},
      {"96 102 104 39 116", 39},  // another level of constrained baseline
      {"96 102 104 116", -1},     // baseline without the constraint, mode 0, main
      {"96", -1},
  };
  for (const Case& c : cases) {
    auto pt = h264PayloadType(chromiumOffer(c.formats));
    if (c.want < 0) {
      ASSERT_FALSE(pt.ok()) << c.formats;
      EXPECT_TRUE(Is(pt.error(), kErrUnsupportedCodec));
    } else {
      ASSERT_TRUE(pt.ok()) << c.formats;
      EXPECT_EQ(*pt, c.want) << c.formats;
    }
  }
  // A rejected video section offers nothing; no video section at all neither.
  std::string rejected = chromiumOffer("108");
  rejected.replace(rejected.find("m=video 9"), 9, "m=video 0");
  EXPECT_FALSE(h264PayloadType(rejected).ok());
  std::string noVideo = chromiumOffer("108");
  noVideo.erase(noVideo.find("m=video"), noVideo.find("m=application") - noVideo.find("m=video"));
  EXPECT_FALSE(h264PayloadType(noVideo).ok());
}

TEST(Sdp, OpusPayloadTypeOfTheFirstAcceptedAudioSection) {
  // The video section's offer with an audio section of `port` and `formats` before its data channel.
  auto withAudio = [](const std::string& port, const std::string& formats, const std::string& rtpmaps) {
    std::string o = chromiumOffer("108");
    o.insert(o.find("m=application"), "m=audio " + port + " UDP/TLS/RTP/SAVPF " + formats +
                                          "\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=recvonly\r\n" + rtpmaps);
    return o;
  };
  struct Case {
    std::string offer;
    int want;
  } cases[] = {
      {withAudio("9", "111 0", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n"), 111},
      {withAudio("9", "0 63", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:63 OPUS/48000/2\r\n"), 63},
      {withAudio("9", "0 9", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:9 G722/8000\r\n"), -1},
      {withAudio("9", "111", "a=rtpmap:111 opus/48000/1\r\n"), -1},  // not the WebRTC form
      {withAudio("0", "111", "a=rtpmap:111 opus/48000/2\r\n"), -1},  // rejected
      {withAudio("9", "111", ""), -1},                               // no rtpmap for it
      {chromiumOffer("108"), -1},                                    // no sound offered
  };
  for (const Case& c : cases) EXPECT_EQ(opusPayloadType(c.offer), c.want) << c.offer;
  // The video's own payload type is not changed by a sound section.
  EXPECT_EQ(*h264PayloadType(cases[0].offer), 108);
}

TEST(Sdp, OfferKeepsOnlyIPv4UDPCandidates) {
  std::string out = filterOfferCandidates(chromiumOffer("108"));
  EXPECT_NE(out.find("127.0.0.1 45459 typ host"), std::string::npos);
  EXPECT_NE(out.find("abcd.local 45460"), std::string::npos);
  EXPECT_EQ(out.find("::1"), std::string::npos);
  EXPECT_EQ(out.find(" tcp "), std::string::npos);
  EXPECT_NE(out.find("a=max-message-size:262144\r\n"), std::string::npos);  // everything else unchanged
}

// A browser without media permission names its host addresses "<uuid>.local": names the resolver answers
// become addresses, the others leave the offer, and nothing else changes.
TEST(Sdp, OfferNamesResolvedOrLeftOut) {
  const std::string offer =
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:1 1 udp 2122194687 AbCd-1.local 45460 typ host generation 0\r\n"
      "a=candidate:2 1 udp 2122194687 abcd-1.local 45461 typ host generation 0\r\n"
      "a=candidate:3 1 udp 2122194687 ef01.local 45462 typ host generation 0\r\n"
      "a=candidate:4 1 udp 1685987071 203.0.113.9 45463 typ srflx raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:5 1 udp 2122194687 bad;name.local 45464 typ host\r\n"
      "a=ice-ufrag:r/03\r\n";
  EXPECT_EQ(offerNames(offer, 4), (std::vector<std::string>{"abcd-1.local", "ef01.local"}))
      << "distinct, in lower case, only names fit for a resolver";
  EXPECT_EQ(offerNames(offer, 1), (std::vector<std::string>{"abcd-1.local"}));
  EXPECT_TRUE(offerNames(chromiumOffer("108").substr(0, 0), 4).empty());
  std::string out = resolveOfferNames(offer, {{"abcd-1.local", "10.231.0.2"}});
  EXPECT_NE(out.find("a=candidate:1 1 udp 2122194687 10.231.0.2 45460 typ host generation 0\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=candidate:2 1 udp 2122194687 10.231.0.2 45461 typ host"), std::string::npos);
  EXPECT_EQ(out.find("ef01.local"), std::string::npos) << "an unresolved name is left out";
  EXPECT_EQ(out.find("bad;name"), std::string::npos);
  EXPECT_NE(out.find("203.0.113.9 45463 typ srflx"), std::string::npos);
  EXPECT_TRUE(out.starts_with("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_TRUE(out.ends_with("a=ice-ufrag:r/03\r\n"));
}

TEST(Sdp, AnswerEdits) {
  const std::string answer =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ssrc:1896055649 msid:user webrtctransceiver0\r\na=ssrc:1896055649 cname:x\r\n"
      "a=candidate:1 1 UDP 2015364095 10.0.0.5 40000 typ host\r\n"
      "a=candidate:2 1 UDP 2015363583 192.168.1.5 40000 typ host\r\n"
      "a=candidate:3 1 UDP 1679819263 198.51.100.4 40000 typ srflx raddr 10.0.0.5 rport 40000\r\n"
      "a=candidate:4 1 TCP 1015022079 10.0.0.5 9 typ host tcptype active\r\n"
      "a=candidate:5 1 UDP 2015364095 fe80::1 40000 typ host\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=max-message-size:262144\r\n";
  std::string out = editAnswer(
      answer, {.publicIP = "203.0.113.7", .maxMessageSize = 65535, .streamId = "solvane", .trackId = "screen"});
  const std::string want =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ssrc:1896055649 msid:solvane screen\r\na=ssrc:1896055649 cname:x\r\n"
      "a=candidate:1 1 UDP 2015364095 203.0.113.7 40000 typ host\r\n"
      "a=candidate:3 1 UDP 1679819263 198.51.100.4 40000 typ srflx raddr 10.0.0.5 rport 40000\r\n"
      "a=msid:solvane screen\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=max-message-size:65535\r\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(candidatePorts(out), (std::vector<int>{40000, 40000}));

  // Without a mapping the local addresses stay; a missing message limit is added.
  std::string plain = editAnswer(
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:1 1 UDP 2015364095 10.0.0.5 40000 typ host\r\n",
      {.maxMessageSize = 65535});
  EXPECT_EQ(plain,
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=candidate:1 1 UDP 2015364095 10.0.0.5 40000 typ host\r\na=max-message-size:65535\r\n");
}

TEST(Sdp, PlayoutDelayExtension) {
  const std::string uri(kPlayoutDelayURI);
  struct Case {
    const char* name;
    std::string offer;
    int want;
  } cases[] = {
      {"offered", "m=video 9 X 102\r\na=extmap:2 urn:x\r\na=extmap:5 " + uri + "\r\n", 5},
      {"with a direction", "m=video 9 X 102\r\na=extmap:7/recvonly " + uri + "\r\n", 7},
      {"not offered", "m=video 9 X 102\r\na=extmap:5 urn:x\r\n", 0},
      {"only in a later video section", "m=video 9 X 102\r\nm=video 9 X 102\r\na=extmap:5 " + uri + "\r\n", 0},
      {"in a rejected section first",
       "m=video 0 X 102\r\na=extmap:4 urn:x\r\nm=video 9 X 102\r\na=extmap:3 " + uri + "\r\n", 3},
      {"audio only", "m=audio 9 X 111\r\na=extmap:5 " + uri + "\r\n", 0},
      {"two-byte id", "m=video 9 X 102\r\na=extmap:15 " + uri + "\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(extensionId(c.offer, kPlayoutDelayURI), c.want) << c.name;

  // The answer names it once, in the video section only.
  const std::string answer = "m=video 9 X 108\r\na=mid:0\r\nm=application 9 Y webrtc-datachannel\r\na=mid:1\r\n";
  EXPECT_EQ(editAnswer(answer, {.playoutDelayId = 5}), "m=video 9 X 108\r\na=mid:0\r\na=extmap:5 " + uri +
                                                           "\r\nm=application 9 Y webrtc-datachannel\r\na=mid:1\r\n");
  EXPECT_EQ(editAnswer(answer, {}), answer);
  const std::string named = "m=video 9 X 108\r\na=extmap:5 " + uri + "\r\n";
  EXPECT_EQ(editAnswer(named, {.playoutDelayId = 5}), named);
}

TEST(Sdp, CheckAnswer) {
  const std::string ours = "a=fingerprint:sha-256 8B:63:F9:F6\r\n", browsers = "a=fingerprint:sha-256 46:D2:5C:DE\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 108\r\n", data = "m=application 9 UDP/DTLS/SCTP x\r\n";
  struct Case {
    std::string answer;
    std::string want;  // "" for consistent
  } cases[] = {
      {"v=0\r\n" + video + ours + data + ours, ""},
      {"v=0\r\n" + ours + video + data, ""},  // session level only
      {"v=0\r\n" + video + ours + data + "a=fingerprint:sha-256 8b:63:f9:f6\r\n", ""},
      // What webrtcbin writes when it rejects the video section: the offer's section back, port 0, with the
      // browser's fingerprint in it.
      {"v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 108\r\n" + browsers + data + ours, "media section 0 rejected"},
      {"v=0\r\n" + video + browsers + data + ours, "media section 1 has another DTLS fingerprint"},
      {"v=0\r\n" + ours + video + browsers + data, "media section 0 has another DTLS fingerprint"},
      {"v=0\r\n" + video + data, "answer without DTLS fingerprint"},
      {"v=0\r\n" + ours, "answer without media"},
  };
  for (const Case& c : cases) {
    base::Error err = checkAnswer(c.answer);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.answer;
  }
}

NetworkOptions loopback() { return {.LocalAddresses = {"127.0.0.1"}}; }

// The offer for a real peer: without the mDNS name, which the stack would try to resolve.
std::string peerOffer(const std::string& formats) {
  std::string o = chromiumOffer(formats);
  size_t at = o.find("a=candidate:4 ");
  o.erase(at, o.find("\r\n", at) + 2 - at);
  return o;
}

std::string rtp(size_t size, uint8_t pt = 96) {
  std::string p(size, '\0');
  if (size > 0) p[0] = '\x80';
  if (size > 1) p[1] = static_cast<char>(pt);
  return p;
}

TEST(Peer, OperationChecksBeforeAndAfterClose) {
  auto made = Peer::NewWithNetwork(loopback());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Peer& p = **made;
  EXPECT_FALSE(p.Err());
  EXPECT_FALSE(p.Ready().Fired());
  EXPECT_TRUE(Is(p.Send("{}"), kErrNotReady));
  EXPECT_TRUE(Is(p.Send("[]"), kErrControlResponse));
  EXPECT_TRUE(Is(p.Send("{}\n"), kErrControlResponse));
  EXPECT_FALSE(p.Drain(timeout(1s)));  // no channel: nothing buffered
  EXPECT_TRUE(Is(p.Receive(timeout(100ms)).error(), base::kErrDeadlineExceeded));

  struct RtpCase {
    std::string packet;
    std::string want;
  } rtpCases[] = {
      {rtp(11), "invalid worker RTP"},
      {rtp(1501), "invalid worker RTP"},
      {rtp(100, 97), "invalid worker RTP"},
      {rtp(100, 96 | 0x80), ""},  // the marker bit is not part of the payload type
      {rtp(12), ""},
      {rtp(1500), ""},
  };
  for (const RtpCase& c : rtpCases) {
    base::Error err = p.WriteRTP(c.packet);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.packet.size();
  }
  std::string csrc = rtp(20);
  csrc[0] = '\x8F';  // 15 CSRCs do not fit
  EXPECT_TRUE(p.WriteRTP(csrc));
  std::string ext = rtp(20);
  ext[0] = '\x90';
  ext[14] = '\x00';
  ext[15] = '\x05';  // an extension of 5 words does not fit
  EXPECT_TRUE(p.WriteRTP(ext));
  // A burst is checked packet by packet: the first refused one names the error.
  const std::vector<std::string> good = {rtp(100), rtp(1200), rtp(12)};
  const std::vector<std::string> badInMiddle = {rtp(100), rtp(100, 97), rtp(100)};
  EXPECT_FALSE(p.WriteRTPBurst(good));
  EXPECT_FALSE(p.WriteRTPBurst({}));
  EXPECT_TRUE(Is(p.WriteRTPBurst(badInMiddle), kErrWorkerRTP));

  EXPECT_TRUE(Is(p.Answer(timeout(1s), "").error(), kErrOfferSize));
  EXPECT_TRUE(Is(p.Answer(timeout(1s), std::string(65536, 'v')).error(), kErrOfferSize));

  p.Close();
  p.Close();
  EXPECT_TRUE(p.Done().Fired());
  EXPECT_TRUE(Is(p.Err(), kErrClosed));
  EXPECT_TRUE(Is(p.Receive(timeout(1s)).error(), kErrClosed));
  EXPECT_TRUE(Is(p.WriteRTP(rtp(100)), kErrClosed));
  EXPECT_TRUE(Is(p.WriteRTPBurst(good), kErrClosed));
  EXPECT_TRUE(Is(p.Send("{}"), kErrClosed));
  EXPECT_FALSE(p.Drain(timeout(1s)));
  EXPECT_TRUE(Is(p.Answer(timeout(1s), peerOffer("108")).error(), kErrClosed));
}

TEST(Peer, StunServerOnlyWithoutPublicIP) {
  const rendezvous::STUNEndpoint stun{"127.0.0.1", 3478};
  auto none = Peer::NewWithNetwork(loopback());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->stunServer(), "");
  NetworkOptions withStun = loopback();
  withStun.STUN = stun;
  auto one = Peer::NewWithNetwork(withStun);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->stunServer(), "stun://127.0.0.1:3478");
  NetworkOptions mapped = withStun;
  mapped.ICEPort = test::FreeUdpPort();
  mapped.PublicIP = "203.0.113.7";
  auto noStun = Peer::NewWithNetwork(mapped);
  ASSERT_TRUE(noStun.ok()) << noStun.error().message();
  EXPECT_EQ((*noStun)->stunServer(), "");
}

TEST(Peer, FixedPortIsHeldFromCreation) {
  NetworkOptions o = loopback();
  o.ICEPort = test::FreeUdpPort();
  auto first = Peer::NewWithNetwork(o);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = Peer::NewWithNetwork(o);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
  (*first)->Close();
  auto third = Peer::NewWithNetwork(o);
  EXPECT_TRUE(third.ok()) << third.error().message();
}

TEST(Peer, PeersThatFailToBuildAreTornDownAtOnce) {
  // A peer that fails while it builds is destroyed right after its loop thread started, often before that
  // thread runs its loop: the teardown must stop it all the same (the suite's watchdog ends a hang).
  auto holder = base::UdpSocket::Bind("0.0.0.0", 0);
  ASSERT_TRUE(holder.ok());
  NetworkOptions o = loopback();
  o.ICEPort = (*holder)->LocalPort();
  for (int i = 0; i < 200; ++i) {
    auto p = Peer::NewWithNetwork(o);
    ASSERT_FALSE(p.ok());
    ASSERT_NE(p.error().message().find("in use"), std::string::npos) << p.error().message();
  }
}

TEST(Peer, EveryAnswerIsOneConsistentBundle) {
  // The agent's payload type is 96; the browser's H.264 type differs from one session to the next. Each
  // answer accepts the video section with the browser's type, and its sections share our one fingerprint,
  // even when the answer follows the peer's creation after a while or at once.
  std::string fingerprint;
  for (const char* formats : {"108", "96 102 108", "39", "108", "39"}) {
    for (auto pause : {0ms, 50ms}) {
      auto p = Peer::NewWithNetwork(loopback());
      ASSERT_TRUE(p.ok());
      std::this_thread::sleep_for(pause);
      auto answer = (*p)->Answer(timeout(10s), peerOffer(formats));
      ASSERT_TRUE(answer.ok()) << formats << ": " << answer.error().message();
      EXPECT_FALSE(checkAnswer(*answer)) << *answer;
      const auto pt = h264PayloadType(peerOffer(formats));
      ASSERT_TRUE(pt.ok());
      EXPECT_NE(answer->find("m=video 9 UDP/TLS/RTP/SAVPF " + std::to_string(*pt)), std::string::npos) << *answer;
      EXPECT_NE(answer->find("a=sendonly"), std::string::npos) << *answer;
      size_t at = answer->find("a=fingerprint:");
      ASSERT_NE(at, std::string::npos);
      const std::string f = answer->substr(at, answer->find('\r', at) - at);
      if (fingerprint.empty()) fingerprint = f;
      EXPECT_EQ(f, fingerprint);  // one certificate for the process
    }
  }
}

TEST(Peer, CancelledAnswerClosesThePeer) {
  // A STUN server that never answers keeps gathering going for seconds.
  auto silent = base::UdpSocket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  NetworkOptions o = loopback();
  o.STUN = rendezvous::STUNEndpoint{"127.0.0.1", (*silent)->LocalPort()};
  auto p = Peer::NewWithNetwork(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  base::Ctx ctx = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    ctx->Cancel();
  });
  const auto start = base::Clock::now();
  auto answer = (*p)->Answer(ctx, peerOffer("108"));
  canceller.join();
  ASSERT_FALSE(answer.ok()) << *answer;
  EXPECT_TRUE(Is(answer.error(), base::kErrCanceled)) << answer.error().message();
  EXPECT_LT(base::Clock::now() - start, 3s);
  EXPECT_TRUE((*p)->Done().Fired());
}

TEST(Peer, AnswerHasEveryCandidateAndTheTrack) {
  auto p = Peer::NewWithNetwork(loopback());
  ASSERT_TRUE(p.ok());
  auto answer = (*p)->Answer(timeout(10s), peerOffer("96 102 108"));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_NE(answer->find("a=rtpmap:108 H264/90000"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("VP8"), std::string::npos);
  EXPECT_NE(answer->find("a=msid:solvane screen"), std::string::npos);
  EXPECT_NE(answer->find("a=max-message-size:65535"), std::string::npos);
  EXPECT_NE(answer->find("a=sendonly"), std::string::npos);
  EXPECT_EQ(candidatePorts(*answer).size(), 1u) << *answer;
  EXPECT_NE(answer->find(" 127.0.0.1 "), std::string::npos);
  (*p)->Close();
}

}  // namespace
}  // namespace tw::browser

namespace tw::browser {
namespace {

size_t entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Peer, SessionAfterSessionLeavesNoThreadOrDescriptor) {
  auto session = [] {
    auto p = Peer::NewWithNetwork(loopback());
    ASSERT_TRUE(p.ok());
    auto answer = (*p)->Answer(timeout(10s), peerOffer("108"));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    (*p)->Close();
  };
  // The first session starts what GStreamer keeps for the process (its clock, its task pools).
  ASSERT_NO_FATAL_FAILURE(session());
  std::this_thread::sleep_for(200ms);
  const size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(session());
  // Threads of the stack may take a moment to exit after they were told to.
  for (int i = 0; i < 50 && entries("/proc/self/task") > threads; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(entries("/proc/self/task"), threads);
  EXPECT_LE(entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace tw::browser

namespace tw::browser {
namespace {

TEST(Peer, SoundPacketsAreCheckedAndDroppedWithoutASoundTrack) {
  // An offer without sound: the agent's Opus packets are checked like the video's, then dropped.
  auto p = Peer::NewWithNetwork(loopback());
  ASSERT_TRUE(p.ok());
  auto answer = (*p)->Answer(timeout(10s), peerOffer("108"));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->find("m=audio"), std::string::npos);
  auto packet = [](size_t size, uint8_t pt, uint8_t first = 0x80) {
    std::string p(size, '\0');
    p[0] = static_cast<char>(first);
    p[1] = static_cast<char>(pt);
    return p;
  };
  struct Case {
    std::string packet;
    std::string want;
  } cases[] = {
      {packet(60, 111), ""},
      {packet(60, 111 | 0x80), ""},  // the marker bit
      {packet(60, 96), "invalid worker RTP"},
      {packet(11, 111), "invalid worker RTP"},
      {packet(1501, 111), "invalid worker RTP"},
      {packet(20, 111, 0x83), "RTP header size insufficient"},  // three CSRCs do not fit
  };
  for (const Case& c : cases) {
    base::Error err = (*p)->WriteAudioRTP(c.packet);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.packet.size();
  }
  (*p)->Close();
  EXPECT_TRUE(Is((*p)->WriteAudioRTP(packet(60, 111)), kErrClosed));
}

}  // namespace
}  // namespace tw::browser

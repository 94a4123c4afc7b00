// The browser peer against a real browser: Debian's Chromium on a page from http://127.0.0.1, ICE on
// loopback only (the page passes on only its 127.0.0.1 candidates, the peer gathers on 127.0.0.1 only).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/net.h"
#include "base/process.h"
#include "browser/peer.h"
#include "browser/sdp.h"
#include "control/stream_worker_peer.h"
#include "support/agent_process.h"
#include "support/browser_page.h"
#include "support/loopback_network.h"

namespace tw::browser {
namespace {

using namespace std::chrono_literals;
using test::BrowserPage;
using test::jsString;

// Before any thread exists: this suite runs where loopback is the only network.
const base::Error kLoopbackOnly = test::EnterLoopbackNetwork();

std::unique_ptr<BrowserPage> openPage() {
  EXPECT_FALSE(kLoopbackOnly) << kLoopbackOnly.message();
  if (kLoopbackOnly) return nullptr;
  auto page = BrowserPage::Open("peer.html");
  EXPECT_TRUE(page.ok()) << page.error().message();
  return page.ok() ? std::move(*page) : nullptr;
}

base::Ctx timeout(base::Clock::duration d) { return base::WithTimeout(base::Context::Background(), d); }

NetworkOptions loopback() {
  NetworkOptions o;
  o.LocalAddresses = {"127.0.0.1"};
  return o;
}

struct Session {
  std::unique_ptr<BrowserPage> page;
  std::shared_ptr<Peer> peer;
  std::string answer;
};

// Opens the page, has it offer with `offerOpts`, answers with a fresh peer and gives the page the answer.
void connect(Session* s, const std::string& offerOpts = "{}", NetworkOptions o = loopback()) {
  s->page = openPage();
  ASSERT_TRUE(s->page);
  auto peer = Peer::NewWithNetwork(o);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  s->peer = *peer;
  auto offer = s->page->Eval("makeOffer(" + offerOpts + ")");
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto answer = s->peer->Answer(timeout(10s), offer->get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  s->answer = *answer;
  ASSERT_FALSE(checkAnswer(s->answer)) << s->answer;  // one bundle: what a browser accepts
  auto applied = s->page->Eval("applyAnswer(" + jsString(s->answer) + ")");
  ASSERT_TRUE(applied.ok()) << applied.error().message() << "\n" << s->answer;
}

void connectReady(Session* s) {
  ASSERT_NO_FATAL_FAILURE(connect(s));
  ASSERT_TRUE(s->peer->Ready().WaitFor(10s)) << s->page->Log();
}

TEST(PeerBrowser, ControlMessagesBothWaysWithinTheirBounds) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connectReady(&s));
  EXPECT_FALSE(s.peer->Err());

  // Host to browser, up to the largest message; one byte more is refused before it is sent.
  ASSERT_FALSE(s.peer->Send(R"({"type":"hello"})"));
  std::string largest = R"({"p":")" + std::string(kMaxControlMessage - 8, 'x') + R"("})";
  ASSERT_EQ(largest.size(), 65535u);
  ASSERT_FALSE(s.peer->Send(largest));
  EXPECT_TRUE(Is(s.peer->Send(R"({"p":")" + std::string(kMaxControlMessage - 7, 'x') + R"("})"), kErrControlResponse));
  ASSERT_FALSE(s.peer->Drain(timeout(5s)));
  ASSERT_FALSE(s.page->Wait("t.received.length === 2", 5s));
  auto got = s.page->Eval("t.received");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], R"({"type":"hello"})");
  EXPECT_EQ((*got)[1], "<length:65535>");

  // Browser to host: a full queue of 32 waits for Receive and arrives in order, the largest message
  // included; a message over the advertised limit is refused by the browser itself and the peer stays.
  ASSERT_TRUE(s.page->Eval(R"(sendTexts(Array.from({length: 31}, (_, i) => `{"n":${i}}`)))").ok());
  ASSERT_TRUE(s.page->Eval("sendTexts([objectOfSize(65535)])").ok());
  ASSERT_FALSE(s.page->Wait("t.channels[0].bufferedAmount === 0", 5s));
  std::this_thread::sleep_for(300ms);  // let the last messages reach the queue
  auto refused = s.page->Eval("sendTexts([objectOfSize(65536)]), t.sendErrors");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->size(), 1u) << refused->dump();
  for (int i = 0; i < 31; ++i) {
    auto m = s.peer->Receive(timeout(5s));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, "{\"n\":" + std::to_string(i) + "}");
  }
  auto big = s.peer->Receive(timeout(5s));
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->size(), 65535u);
  EXPECT_FALSE(s.peer->Done().Fired());
  EXPECT_TRUE(Is(s.peer->Receive(timeout(300ms)).error(), base::kErrDeadlineExceeded));
}

// The least a transport adapter does: the supervisor's contract forwarded to the peer.
class WorkerTransport final : public control::StreamWorkerPeer {
 public:
  explicit WorkerTransport(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  void Close() override { p_->Close(); }
  const base::Signal& Done() const override { return p_->Done(); }
  base::Error Drain(const base::Ctx& ctx) override { return p_->Drain(ctx); }
  base::Error Err() const override { return p_->Err(); }
  base::Result<std::string> Receive(const base::Ctx& ctx) override { return p_->Receive(ctx); }
  base::Error Send(std::string message) override { return p_->Send(std::move(message)); }

 private:
  std::shared_ptr<Peer> p_;
};

TEST(PeerBrowser, ServesAsTheSupervisorsTransport) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connectReady(&s));
  WorkerTransport w(s.peer);
  control::StreamWorkerPeer& t = w;
  ASSERT_TRUE(s.page->Eval(R"(sendTexts(['{"type":"stream","version":1}']))").ok());
  auto first = t.Receive(timeout(5s));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, R"({"type":"stream","version":1})");
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(t.Send("{\"seq\":" + std::to_string(i) + "}"));
  ASSERT_FALSE(t.Drain(timeout(5s)));
  ASSERT_FALSE(s.page->Wait("t.received.length === 10", 5s));
  auto got = s.page->Eval("t.received.join(',')");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            R"({"seq":0},{"seq":1},{"seq":2},{"seq":3},{"seq":4},{"seq":5},{"seq":6},{"seq":7},{"seq":8},{"seq":9})");
  EXPECT_FALSE(t.Err());
  // The viewer going away ends the transport the way the supervisor expects.
  ASSERT_TRUE(s.page->Eval("t.pc.close()").ok());
  ASSERT_TRUE(t.Done().WaitFor(10s));
  EXPECT_TRUE(Is(t.Err(), kErrClosed));
  EXPECT_TRUE(Is(t.Receive(timeout(1s)).error(), kErrClosed));
}

TEST(PeerBrowser, TheThirtyThirdWaitingMessageClosesThePeer) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connectReady(&s));
  ASSERT_TRUE(s.page->Eval(R"(sendTexts(Array.from({length: 33}, (_, i) => `{"n":${i}}`)))").ok());
  ASSERT_TRUE(s.peer->Done().WaitFor(10s));
  EXPECT_TRUE(Is(s.peer->Receive(timeout(1s)).error(), kErrClosed));
  EXPECT_TRUE(Is(s.peer->Err(), kErrClosed));
  // The browser learns of it through its channel.
  EXPECT_FALSE(s.page->Wait("t.events.includes('dc0:close')", 10s));
}

TEST(PeerBrowser, SendFailsAtOnceUnderBackpressureAndDrainWaitsItOut) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connectReady(&s));
  const std::string big = R"({"p":")" + std::string(kMaxControlMessage - 8, 'y') + R"("})";
  // A viewer that takes nothing: the browser stopped, so that the buffer fills however fast the link would
  // drain it (with the sanitizers our sends are slower than the SCTP stack).
  ASSERT_FALSE(s.page->Freeze());
  int sent = 0;
  base::Error err;
  for (; sent < 2000; ++sent) {
    if ((err = s.peer->Send(big))) break;
  }
  ASSERT_TRUE(Is(err, kErrBackpressure)) << err.message() << " after " << sent;
  EXPECT_GT(sent, 3);  // more than 256 KiB were accepted first
  s.page->Thaw();
  ASSERT_FALSE(s.peer->Drain(timeout(20s)));
  ASSERT_FALSE(s.peer->Send(R"({"after":"drain"})"));
  ASSERT_FALSE(s.page->Wait("t.received.length === " + std::to_string(sent + 1), 20s));
  auto last = s.page->Eval("t.received[t.received.length - 1]");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, R"({"after":"drain"})");
  EXPECT_FALSE(s.peer->Done().Fired());
}

// What the browser does wrong, and each time the whole peer goes.
struct Misstep {
  const char* name;
  const char* offer;  // makeOffer options
  const char* act;    // run in the page once the channel is open ("" when the offer alone is wrong)
};

void PrintTo(const Misstep& m, std::ostream* os) { *os << m.name; }

class PeerBrowserMisstep : public ::testing::TestWithParam<Misstep> {};

TEST_P(PeerBrowserMisstep, ClosesThePeer) {
  const Misstep& m = GetParam();
  Session s;
  ASSERT_NO_FATAL_FAILURE(connect(&s, m.offer));
  if (*m.act) {
    ASSERT_TRUE(s.peer->Ready().WaitFor(10s)) << s.page->Log();
    auto r = s.page->Eval(m.act);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  ASSERT_TRUE(s.peer->Done().WaitFor(10s)) << s.page->Log();
  EXPECT_TRUE(Is(s.peer->Receive(timeout(1s)).error(), kErrClosed));
}

INSTANTIATE_TEST_SUITE_P(
    Browser, PeerBrowserMisstep,
    ::testing::Values(Misstep{"BinaryMessage", "{}", "sendBinary()"}, Misstep{"JSONArray", "{}", "sendTexts(['[1]'])"},
                      Misstep{"LoneBrace", "{}", "sendTexts(['{'])"},
                      Misstep{"TrailingLineFeed", "{}", "sendTexts(['{}\\n'])"},
                      Misstep{"OtherLabel", "{channels: [{label: 'chat'}]}", ""},
                      Misstep{"UnorderedControl", "{channels: [{label: 'control', options: {ordered: false}}]}", ""},
                      Misstep{"RetransmitLimit", "{channels: [{label: 'control', options: {maxRetransmits: 2}}]}", ""},
                      Misstep{"PacketLifetime", "{channels: [{label: 'control', options: {maxPacketLifeTime: 500}}]}",
                              ""},
                      Misstep{"SecondControl", "{channels: [{label: 'control'}, {label: 'control'}]}", ""},
                      Misstep{"BrowserClosesChannel", "{}", "t.channels[0].close()"},
                      Misstep{"BrowserClosesConnection", "{}", "t.pc.close()"}),
    [](const ::testing::TestParamInfo<Misstep>& i) { return std::string(i.param.name); });

TEST(PeerBrowser, OfferWithoutH264IsRefused) {
  auto page = openPage();
  ASSERT_TRUE(page);
  auto peer = Peer::NewWithNetwork(loopback());
  ASSERT_TRUE(peer.ok());
  auto offer = page->Eval("makeOffer({codecs: 'vp8'})");
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  ASSERT_EQ(offer->get<std::string>().find("H264"), std::string::npos);
  auto answer = (*peer)->Answer(timeout(10s), offer->get<std::string>());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "unable to start track, codec is not supported by remote");
}

TEST(PeerBrowser, CloseEndsBothSides) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connectReady(&s));
  ASSERT_FALSE(s.page->Wait("t.pc.connectionState === 'connected'", 10s));
  const auto start = base::Clock::now();
  s.peer->Close();
  EXPECT_LT(base::Clock::now() - start, 2s);
  EXPECT_TRUE(s.peer->Done().Fired());
  EXPECT_TRUE(Is(s.peer->Err(), kErrClosed));
  EXPECT_TRUE(Is(s.peer->Receive(timeout(1s)).error(), kErrClosed));
  EXPECT_TRUE(Is(s.peer->Send("{}"), kErrClosed));
  std::string rtp(20, '\0');
  rtp[0] = '\x80';
  rtp[1] = 96;
  EXPECT_TRUE(Is(s.peer->WriteRTP(rtp), kErrClosed));
  s.peer->Close();  // again: nothing more happens
  // The browser's channel closes at once; its connection follows when the checks stop being answered.
  EXPECT_FALSE(s.page->Wait("t.events.includes('dc0:close')", 5s)) << s.page->Log();
  EXPECT_FALSE(s.page->Wait("['disconnected', 'failed', 'closed'].includes(t.pc.connectionState)", 20s));
}

TEST(PeerBrowser, FixedICEPortCarriesTheSessionAndIsHeldByIt) {
  NetworkOptions o = loopback();
  o.ICEPort = test::FreeUdpPort();
  ASSERT_GT(o.ICEPort, 1023);
  Session s;
  ASSERT_NO_FATAL_FAILURE(connect(&s, "{}", o));
  // Every candidate of the answer is on the fixed port.
  size_t candidates = 0;
  for (size_t at = s.answer.find("a=candidate:"); at != std::string::npos; at = s.answer.find("a=candidate:", at + 1)) {
    ++candidates;
    std::string line = s.answer.substr(at, s.answer.find('\r', at) - at);
    EXPECT_NE(line.find(" 127.0.0.1 " + std::to_string(o.ICEPort) + " typ host"), std::string::npos) << line;
  }
  EXPECT_EQ(candidates, 1u);
  ASSERT_TRUE(s.peer->Ready().WaitFor(10s)) << s.page->Log();
  // The browser's selected pair uses it too.
  auto remote = s.page->Eval(R"((async () => {
    const st = await t.pc.getStats();
    let port = 0;
    st.forEach((r) => { if (r.type === 'candidate-pair' && r.nominated) {
      const c = st.get(r.remoteCandidateId); if (c) port = c.port; } });
    return port; })())");
  ASSERT_TRUE(remote.ok()) << remote.error().message();
  EXPECT_EQ(*remote, o.ICEPort);

  // While the session holds the port, another peer cannot have it.
  auto second = Peer::NewWithNetwork(o);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
  s.peer->Close();
  auto third = Peer::NewWithNetwork(o);
  EXPECT_TRUE(third.ok()) << third.error().message();
}

TEST(PeerBrowser, PublicIPIsAdvertisedOnHostCandidates) {
  // The answer is only read here, never given to the browser: nothing is sent to the public address.
  NetworkOptions o = loopback();
  o.ICEPort = test::FreeUdpPort();
  o.PublicIP = "203.0.113.7";
  o.STUN = rendezvous::STUNEndpoint{"127.0.0.1", 3478};
  auto page = openPage();
  ASSERT_TRUE(page);
  auto peer = Peer::NewWithNetwork(o);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  EXPECT_EQ((*peer)->stunServer(), "");
  auto offer = page->Eval("makeOffer()");
  ASSERT_TRUE(offer.ok());
  auto answer = (*peer)->Answer(timeout(10s), offer->get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_NE(answer->find(" 203.0.113.7 " + std::to_string(o.ICEPort) + " typ host"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("127.0.0.1"), std::string::npos) << *answer;
}

// Reads FFmpeg's RTP from a loopback socket and writes every packet to the peer's video track (or its sound
// track), until stopped.
class RtpPump {
 public:
  explicit RtpPump(Peer& peer, bool audio = false) : peer_(peer), audio_(audio) {
    auto s = base::UdpSocket::Bind("127.0.0.1", 0);
    if (s.ok()) sock_ = std::move(*s);
  }
  ~RtpPump() { Stop(); }
  uint16_t port() const { return sock_ ? sock_->LocalPort() : 0; }
  void Start() {
    thread_ = std::thread([this] {
      char buf[2048];
      while (!sock_->Closed()) {
        sock_->SetReadDeadline(base::Clock::now() + 200ms);
        auto n = sock_->RecvFrom(buf, sizeof buf, nullptr);
        if (!n.ok()) continue;
        const std::string_view packet(buf, *n);
        if (audio_ ? peer_.WriteAudioRTP(packet) : peer_.WriteRTP(packet)) {
          ++failed_;
        } else {
          ++written_;
        }
      }
    });
  }
  void Stop() {
    if (sock_) sock_->Close();
    if (thread_.joinable()) thread_.join();
  }
  int written() const { return written_.load(); }
  int failed() const { return failed_.load(); }

 private:
  Peer& peer_;
  const bool audio_;
  std::unique_ptr<base::UdpSocket> sock_;
  std::thread thread_;
  std::atomic<int> written_{0}, failed_{0};
};

// FFmpeg sending RTP to port for about 30 s: its arguments after the input's.
std::unique_ptr<base::Process> startFFmpeg(std::vector<std::string> args) {
  auto ffmpeg = base::LookPath("ffmpeg");
  EXPECT_TRUE(ffmpeg.ok());
  if (!ffmpeg.ok()) return nullptr;
  base::ProcessSpec cmd;
  cmd.path = *ffmpeg;
  cmd.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.err = base::ProcessSpec::Stdio::kInherit;
  cmd.kill_with_parent = true;
  auto proc = base::Process::Spawn(cmd);
  EXPECT_TRUE(proc.ok()) << proc.error().message();
  return proc.ok() ? std::move(*proc) : nullptr;
}

// The agent's sound as the agent encodes it (Opus, 48 kHz stereo, 20 ms, payload type 111), here of a
// sine tone of freq Hz.
std::unique_ptr<base::Process> startOpusTone(int freq, uint16_t port) {
  return startFFmpeg({"-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=" + std::to_string(freq) + ":sample_rate=48000",
                      "-t",
                      "30",
                      "-ac",
                      "2",
                      "-c:a",
                      "libopus",
                      "-b:a",
                      "64k",
                      "-application",
                      "lowdelay",
                      "-frame_duration",
                      "20",
                      "-payload_type",
                      "111",
                      "-f",
                      "rtp",
                      "rtp://127.0.0.1:" + std::to_string(port)});
}

TEST(PeerBrowser, FFmpegOpusReachesTheBrowserAsItsTone) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connect(&s, "{audio: 'opus'}"));
  ASSERT_TRUE(s.peer->Ready().WaitFor(10s)) << s.page->Log();
  // A send-only Opus section of its own stream next to the video's.
  const size_t audio = s.answer.find("m=audio ");
  ASSERT_NE(audio, std::string::npos) << s.answer;
  const std::string section = s.answer.substr(audio, s.answer.find("m=", audio + 2) - audio);
  EXPECT_NE(section.find("a=sendonly"), std::string::npos) << section;
  EXPECT_NE(section.find(" OPUS/48000/2"), std::string::npos) << section;
  EXPECT_NE(section.find("msid:sound "), std::string::npos) << section;
  EXPECT_NE(s.answer.find("a=msid:solvane screen"), std::string::npos) << s.answer;

  RtpPump pump(*s.peer, true);
  ASSERT_NE(pump.port(), 0);
  pump.Start();
  auto proc = startOpusTone(880, pump.port());
  ASSERT_TRUE(proc);
  ASSERT_FALSE(s.page->Wait("t.audioTrack !== null", 10s)) << s.page->Log();
  EXPECT_EQ(*s.page->Eval("t.audioStreamIds"), nlohmann::json::array({"sound"}));
  // The person's click lets the page listen; the analyser then hears the tone (bins of 5.9 Hz).
  ASSERT_FALSE(s.page->Click("#listen"));
  base::Error heard = s.page->Wait("Math.abs(t.peak - 880) < 12 && t.level > -70", 20s);
  auto seen = s.page->Eval("[t.peak, t.level, t.audioState]");
  auto stats = s.page->Eval("audioStats()");
  ASSERT_FALSE(heard) << (seen.ok() ? seen->dump() : "") << " " << (stats.ok() ? stats->dump() : "") << "\n"
                      << s.page->Log();
  ASSERT_FALSE(s.page->Wait("t.audioPackets > 50", 10s));
  stats = s.page->Eval("audioStats()");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["codec"], "audio/opus") << stats->dump();
  EXPECT_GE(pump.written(), (*stats)["packets"].get<int>());
  EXPECT_EQ(pump.failed(), 0);
  // Video packets are no sound: the agent's video payload type is refused on the sound track.
  std::string video(20, '\0');
  video[0] = '\x80';
  video[1] = 96;
  EXPECT_TRUE(Is(s.peer->WriteAudioRTP(video), kErrWorkerRTP));
  (void)proc->Kill();  // Wait reaps it either way
  proc->Wait();
  pump.Stop();
  s.peer->Close();
}

TEST(PeerBrowser, WithoutOpusOfferedThereIsNoSoundTrack) {
  // The browser offers no sound (the page's default) or sound without Opus: the answer has no sound track
  // to send on, the agent's sound is dropped, and the rest of the session is as ever.
  for (const char* opts : {"{}", "{audio: 'pcmu'}"}) {
    SCOPED_TRACE(opts);
    Session s;
    ASSERT_NO_FATAL_FAILURE(connect(&s, opts));
    ASSERT_TRUE(s.peer->Ready().WaitFor(10s)) << s.page->Log();
    EXPECT_EQ(s.answer.find("OPUS"), std::string::npos) << s.answer;
    // A section offered for sound is answered inactive.
    const size_t audio = s.answer.find("m=audio ");
    EXPECT_EQ(audio == std::string::npos, std::string(opts) == "{}") << s.answer;
    if (audio != std::string::npos) {
      EXPECT_NE(s.answer.find("a=inactive", audio), std::string::npos) << s.answer;
      EXPECT_EQ(s.answer.find("a=sendonly", audio), std::string::npos) << s.answer;
    }
    RtpPump pump(*s.peer, true);
    pump.Start();
    auto proc = startOpusTone(880, pump.port());
    ASSERT_TRUE(proc);
    ASSERT_FALSE(s.peer->Send(R"({"type":"hello"})"));
    ASSERT_FALSE(s.page->Wait("t.received.length === 1", 10s));
    for (int i = 0; i < 200 && pump.written() < 25; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(pump.written(), 25);
    EXPECT_EQ(pump.failed(), 0);
    EXPECT_EQ(*s.page->Eval("t.audioTrack === null"), true);
    EXPECT_FALSE(s.peer->Done().Fired());
    (void)proc->Kill();  // Wait reaps it either way
    proc->Wait();
  }
}

TEST(PeerBrowser, FFmpegH264ReachesTheBrowserAndDecodes) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connectReady(&s));
  RtpPump pump(*s.peer);
  ASSERT_NE(pump.port(), 0);
  pump.Start();
  auto proc = startFFmpeg({"-f",
                           "lavfi",
                           "-i",
                           "testsrc=size=640x360:rate=30",
                           "-t",
                           "30",
                           "-c:v",
                           "libx264",
                           "-profile:v",
                           "baseline",
                           "-pix_fmt",
                           "yuv420p",
                           "-tune",
                           "zerolatency",
                           "-preset",
                           "ultrafast",
                           "-g",
                           "30",
                           "-payload_type",
                           "96",
                           "-f",
                           "rtp",
                           "rtp://127.0.0.1:" + std::to_string(pump.port()) + "?pkt_size=1200"});
  ASSERT_TRUE(proc);

  ASSERT_FALSE(s.page->Wait("document.getElementById('video').videoWidth > 0", 15s)) << s.page->Log();
  auto first = s.page->Eval("videoStats()");
  ASSERT_TRUE(first.ok());
  std::this_thread::sleep_for(1500ms);
  auto later = s.page->Eval("videoStats()");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)["width"], 640) << later->dump();
  EXPECT_EQ((*later)["height"], 360) << later->dump();
  EXPECT_EQ((*later)["codec"], "video/H264");
  EXPECT_GT((*later)["framesDecoded"].get<int>(), (*first)["framesDecoded"].get<int>() + 10) << later->dump();
  auto streams = s.page->Eval("t.streamIds");
  ASSERT_TRUE(streams.ok());
  EXPECT_EQ(*streams, nlohmann::json::array({"solvane"}));
  // Every packet carried the playout-delay extension the browser offered, and it still decodes them.
  EXPECT_NE(s.answer.find(std::string(" ") + std::string(kPlayoutDelayURI)), std::string::npos) << s.answer;
  // The browser sees our SSRC, not FFmpeg's.
  EXPECT_NE(s.answer.find("a=ssrc:" + std::to_string((*later)["ssrc"].get<uint32_t>()) + " "), std::string::npos);

  const std::string shot =
      (std::filesystem::temp_directory_path() / ("tw-peer-video-" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_FALSE(s.page->Screenshot(shot));
  std::cerr << "screenshot: " << shot << "\n";
  EXPECT_GT(pump.written(), 30);
  EXPECT_EQ(pump.failed(), 0);
  (void)proc->Kill();  // Wait reaps it either way
  proc->Wait();
  pump.Stop();
  s.peer->Close();
}

}  // namespace
}  // namespace tw::browser

// The computer's sound: the real agent captures a private PulseAudio's null sink with the real FFmpeg while
// a sine tone plays into it, and the test, as the viewer, decodes the kind 3 datagrams with libavcodec.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/datagram.h"
#include "media/decoder/opus_decoder.h"
#include "media/rtp_h264.h"
#include "support/agent_process.h"
#include "support/media_viewer.h"
#include "support/proc_stats.h"
#include "support/pulse_server.h"
#include "support/tone_check.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kToneHz = 660;

json request(bool audio) {
  json r = {{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 15}, {"kbps", 1000}};
  if (audio) r["audio"] = true;
  return r;
}

class SoundE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    auto p = PulseServer::Start();
    ASSERT_TRUE(p.ok()) << p.error().message();
    pulse_ = std::move(*p);
    auto tone = pulse_->PlayTone(kToneHz);
    ASSERT_TRUE(tone.ok()) << tone.error().message();
    tone_ = std::move(*tone);
  }

  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> env) {
    const std::string cfg = dir_.Write("config.json", json{{"udpPort", FreeUdpPort()}}.dump());
    env.push_back("DISPLAY=" + xvfb_->display());
    auto a = AgentProcess::Start(
        {{"--stdio", "--config", cfg, "--bridge-file", dir_.path() + "/no-bridge.json"}, std::move(env)});
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Ends the session by "close" and checks that every FFmpeg it ran went with it.
  void closeAndCheckChildren(AgentProcess& agent, size_t ffmpegs) {
    auto children = ChildrenOf(agent.pid());
    EXPECT_EQ(children.size(), ffmpegs) << "FFmpeg processes of the session";
    ASSERT_FALSE(agent.Send({{"type", "close"}}));
    auto st = agent.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0) << agent.Stderr();
    for (pid_t c : children) EXPECT_TRUE(WaitGone(c, 5s)) << "FFmpeg " << c << " outlived the session";
  }

  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<base::Process> tone_;
};

TEST_F(SoundE2E, AskedSoundArrivesAsOpusOfTheToneBesideTheVideo) {
  auto agent = startAgent(pulse_->Env());
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->Send(request(true)));
  auto resp = agent->ReadJSON(15s);
  ASSERT_TRUE(resp.ok()) << resp.error().message() << agent->Stderr();
  ASSERT_EQ(resp->value("audio", json()), true) << resp->dump() << agent->Stderr();

  auto viewer = StartViewing(*agent, *resp);
  ASSERT_TRUE(viewer.ok()) << viewer.error().message() << agent->Stderr();
  std::vector<std::string> packets;
  (*viewer)->OnAudio([&](std::string_view rtp) { packets.emplace_back(rtp); });
  // Two seconds of sound (20 ms a packet) and the video beside it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((packets.size() < 100 || (*viewer)->received() < 30) && std::chrono::steady_clock::now() < deadline) {
    (*viewer)->Receive((*viewer)->received() + 1, 1s);
  }
  ASSERT_GE(packets.size(), 100u) << agent->Stderr();
  ASSERT_GE((*viewer)->received(), 30u) << agent->Stderr();
  // One counter for both kinds: the sequence runs on without gaps over sound and video.
  EXPECT_TRUE((*viewer)->sequenceGapless());
  EXPECT_EQ((*viewer)->undecryptable(), 0u);
  auto size = DecodedSize(**viewer, dir_.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");

  // Opus RTP of its own: payload type 111, one SSRC, timestamps 960 apart (20 ms at 48 kHz).
  auto dec = media::OpusDecoder::New();
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  Pcm pcm{media::kAudioRate, media::kAudioChannels, {}};
  media::RtpHeader first;
  ASSERT_TRUE(media::parseRtp(packets.front(), &first));
  media::RtpHeader prev = first;
  for (size_t i = 0; i < packets.size(); ++i) {
    media::RtpHeader h;
    ASSERT_TRUE(media::parseRtp(packets[i], &h)) << "packet " << i;
    EXPECT_EQ(h.payloadType, 111);
    EXPECT_EQ(h.ssrc, first.ssrc);
    if (i > 0) {
      EXPECT_EQ(h.timestamp - prev.timestamp, 960u * static_cast<uint16_t>(h.seq - prev.seq));
    }
    prev = h;
    auto samples = (*dec)->Decode(h.payload);
    ASSERT_TRUE(samples.ok()) << samples.error().message();
    EXPECT_EQ(samples->size(), 960u * 2);
    pcm.samples.insert(pcm.samples.end(), samples->begin(), samples->end());
  }
  EXPECT_EQ(ToneMismatch(pcm, kToneHz, 1.9), "");

  closeAndCheckChildren(*agent, 2);
}

// The sound server going away mid-session ends the sound, not the session: one line on standard error, and
// the video goes on.
TEST_F(SoundE2E, ASoundServerThatGoesAwayLeavesTheVideoRunning) {
  auto agent = startAgent(pulse_->Env());
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->Send(request(true)));
  auto resp = agent->ReadJSON(15s);
  ASSERT_TRUE(resp.ok()) << resp.error().message() << agent->Stderr();
  ASSERT_EQ(resp->value("audio", json()), true) << agent->Stderr();
  auto viewer = StartViewing(*agent, *resp);
  ASSERT_TRUE(viewer.ok()) << viewer.error().message() << agent->Stderr();
  ASSERT_GE((*viewer)->Receive(10, 20s), 10u) << agent->Stderr();
  tone_.reset();
  pulse_.reset();
  EXPECT_TRUE(agent->WaitStderr("sound capture stopped", 1, 20s)) << agent->Stderr();
  // What was on its way before the line is taken first (the socket keeps the order); after it, video only.
  const size_t drained = (*viewer)->received() + 5;
  ASSERT_GE((*viewer)->Receive(drained, 20s), drained) << agent->Stderr();
  const size_t before = (*viewer)->received(), audioAfter = (*viewer)->audioReceived();
  ASSERT_GE((*viewer)->Receive(before + 20, 20s), before + 20) << agent->Stderr();
  EXPECT_EQ((*viewer)->audioReceived(), audioAfter);
  EXPECT_EQ((*viewer)->undecryptable(), 0u);
  closeAndCheckChildren(*agent, 1);
}

// The native viewer in local mode, as a person without speakers runs it: the sound goes to a WAV file beside
// the recorded video.
TEST_F(SoundE2E, NativeViewerWritesTheToneToItsWavFile) {
  const std::string cfg = dir_.Write("viewer-agent.json", json{{"display", xvfb_->display()}}.dump());
  const std::string wav = dir_.path() + "/sound.wav", video = dir_.path() + "/video.h264";
  std::vector<std::string> env = pulse_->Env();
  env.push_back("DISPLAY=" + xvfb_->display());
  auto viewer = AgentProcess::Start(
      {.args = {"--agent", std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", cfg, "--out", video,
                "--audio-out", wav, "--seconds", "4", "--width", "640", "--height", "360", "--fps", "15"},
       .env = env,
       .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  auto line = (*viewer)->ReadLine(60s);
  ASSERT_TRUE(line.ok()) << (*viewer)->Stderr();
  auto st = (*viewer)->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << (*viewer)->Stderr();
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_GT(report.value("datagrams", 0), 10) << *line;
  EXPECT_GT(report.value("audioDatagrams", 0), 50) << *line;
  EXPECT_TRUE(report.value("gapless", false)) << *line;

  EXPECT_EQ(WavToneMismatch(wav, kToneHz, 2), "");
  std::ifstream recorded(video, std::ios::binary);
  const std::string annexB((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
  auto size = DecodedSize(annexB, dir_.path());
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, "640x360");
}

// Sessions that carry no sound: no kind 3 reaches the viewer (it would count as undecryptable), one FFmpeg.
TEST_F(SoundE2E, VideoOnlySessions) {
  struct Case {
    const char* name;
    bool ask;
    bool serverReachable;
    json wantAudio;  // the response's member; null: none
  };
  const Case cases[] = {
      {"sound asked, no sound server", true, false, false},
      {"sound not asked", false, true, json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = pulse_->Env();
    if (!c.serverReachable) env[0] = "PULSE_SERVER=unix:" + dir_.path() + "/no-sound-server";
    auto agent = startAgent(env);
    ASSERT_TRUE(agent);
    ASSERT_FALSE(agent->Send(request(c.ask)));
    auto resp = agent->ReadJSON(15s);
    ASSERT_TRUE(resp.ok()) << resp.error().message() << agent->Stderr();
    EXPECT_EQ(resp->contains("audio"), !c.wantAudio.is_null()) << resp->dump();
    if (!c.wantAudio.is_null()) {
      EXPECT_EQ((*resp)["audio"], c.wantAudio);
    }

    auto viewer = StartViewing(*agent, *resp);
    ASSERT_TRUE(viewer.ok()) << viewer.error().message() << agent->Stderr();
    size_t audio = 0;
    (*viewer)->OnAudio([&](std::string_view) { audio++; });
    ASSERT_GE((*viewer)->Receive(30, 20s), 30u) << agent->Stderr();
    EXPECT_TRUE((*viewer)->sequenceGapless());
    EXPECT_EQ((*viewer)->undecryptable(), 0u);
    EXPECT_EQ(audio, 0u);
    auto size = DecodedSize(**viewer, dir_.path());
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(*size, "640x360");

    // No sound server: one line on standard error, none on standard output.
    const std::string err = agent->Stderr();
    size_t lines = 0;
    for (size_t at = err.find("no sound:"); at != std::string::npos; at = err.find("no sound:", at + 1)) ++lines;
    EXPECT_EQ(lines, c.ask ? 1u : 0u) << err;
    closeAndCheckChildren(*agent, 1);
    auto rest = agent->ReadLine(2s);
    EXPECT_TRUE(!rest.ok() && base::Is(rest.error(), base::kErrEOF)) << (rest.ok() ? *rest : "");
  }
}

}  // namespace
}  // namespace tw::test

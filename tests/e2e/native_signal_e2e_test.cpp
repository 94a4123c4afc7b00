// Forged and replayed signals in a native session's signal stream, with the real tidewell-portal between the
// peers. The portal checks every signal it is given, so a forgery posted through its API must be refused
// there and leave a running session alone. A service that is compromised could still serve anything from its
// store, so the receivers must refuse on their own: those cases write the bad signal into the portal's
// database (as such a service would) and let the real portal serve it to the real ConnectControl.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "account/client.h"
#include "account/errors.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "control/native_connect.h"
#include "control/transport_identity.h"
#include "rendezvous/signal.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/portal_process.h"
#include "support/xvfb.h"

namespace tw::control {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::shared_ptr<IceAgent> loopbackAgent(bool controlling, std::string* description) {
  IceSettings s;
  s.controlling = controlling;
  s.local_addresses = {"127.0.0.1"};
  auto agent = IceAgent::New(s);
  EXPECT_TRUE(agent.ok());
  if (!agent.ok()) return nullptr;
  EXPECT_FALSE((*agent)->Gather(base::WithTimeout(base::Context::Background(), 10s), 10s, base::Error("timeout")));
  auto d = (*agent)->LocalDescription();
  EXPECT_TRUE(d.ok());
  if (d.ok()) *description = *d;
  return *agent;
}

// A compact signal as a signer would make it, with any key under any kid: the header and the payload in the
// documented member order, Ed25519 over "header.payload".
std::string compact(const std::string& seed, const std::string& kid, const rendezvous::Signal& s) {
  ordered_json header = {{"alg", "Ed25519"}, {"typ", "tidewell-ice+jws"}, {"kid", kid}};
  ordered_json payload = {{"version", s.version},   {"session", s.session}, {"from", s.from}, {"to", s.to},
                          {"sequence", s.sequence}, {"kind", s.kind},       {"sdp", s.sdp}};
  std::string input = base::Base64RawURLEncode(header.dump()) + "." + base::Base64RawURLEncode(payload.dump());
  auto sig = base::ed25519::Sign(seed, input);
  EXPECT_TRUE(sig.ok());
  return input + "." + base::Base64RawURLEncode(sig.ok() ? *sig : "");
}

// The portal's database, opened beside the running portal.
class PortalDB {
 public:
  explicit PortalDB(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~PortalDB() { sqlite3_close(db_); }
  // Adds a signal to the stream of sender in session, after the portal's own checks.
  void Insert(const std::string& session, const std::string& sender, int64_t sequence, const std::string& jws) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO signals (session_id, sender_id, sequence, jws) VALUES (?, ?, ?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, sender.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, sequence);
    sqlite3_bind_text(st, 4, jws.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }
  // The stored compact signals of sender in session, in sequence order.
  std::vector<std::string> Signals(const std::string& session, const std::string& sender) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db_, "SELECT jws FROM signals WHERE session_id = ? AND sender_id = ? ORDER BY sequence", -1,
                           &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, sender.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  // The id of the one session in state, or "".
  std::string SessionIn(const std::string& state) {
    std::string id;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT id FROM sessions WHERE state = ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, state.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return id;
  }

 private:
  sqlite3* db_ = nullptr;
};

class NativeSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    portal =
        test::PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", dbPath(), "--auto-approve", "me@example.org"});
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", portal->CAFile());
    auto devices = test::EnrollAutoApproved(portal->Origin(), {{"Desk", false}, {"Laptop", true}});
    host = devices[0];
    viewer = devices[1];
    auto c = account::Client::New(portal->Origin(), false);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = std::make_unique<account::Client>(*c);
    db = std::make_unique<PortalDB>(dbPath());
    auto attacker = base::RandomString(32);
    ASSERT_TRUE(attacker.ok());
    foreignSeed = *attacker;
  }
  std::string dbPath() { return tmp / "db"; }

  // The viewer opens a session; the host's view of it comes from its inbox.
  std::pair<rendezvous::AccountSession, rendezvous::AccountSession> openSession() {
    auto ctx = base::WithTimeout(base::Context::Background(), 20s);
    auto opened = client->OpenConnection(ctx, viewer.id, host.id.device_id, "");
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    auto inbox = client->ConnectionInbox(ctx, host.id);
    EXPECT_TRUE(inbox.ok() && !inbox->empty());
    if (!opened.ok() || !inbox.ok() || inbox->empty()) return {};
    for (const auto& s : *inbox) {
      if (s.id == opened->id) return {*opened, s};
    }
    ADD_FAILURE() << "the opened session is not in the host's inbox";
    return {};
  }

  // A description an attacker would want a peer to take: a live ICE agent of its own and its certificate.
  std::string attackerDescription() {
    std::string d;
    attackerAgent = loopbackAgent(false, &d);
    auto identity = NewTransportIdentity();
    EXPECT_TRUE(identity.ok());
    auto bound = identity->bind(d);
    EXPECT_TRUE(bound.ok());
    return bound.ok() ? *bound : "";
  }

  rendezvous::Signal signal(const rendezvous::AccountSession& s, const test::EnrolledDevice& from,
                            const test::EnrolledDevice& to, uint64_t sequence, const std::string& kind,
                            const std::string& sdp) {
    return {1, s.id, from.key_id, to.key_id, sequence, kind, sdp};
  }

  // The real programs: a private Xvfb for the host's agent, both identity files and the agent's configuration.
  void preparePrograms() {
    auto x = test::Xvfb::Start(640, 360);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb = std::move(*x);
    ASSERT_FALSE(account::Save(hostState(), host.id));
    ASSERT_FALSE(account::Save(viewerState(), viewer.id));
    std::ofstream f(tmp / "stream-config.json");
    f << json({{"display", xvfb->display()}, {"udpPort", test::FreeUdpPort()}}).dump();
  }
  std::string hostState() { return tmp / "host.json"; }
  std::string viewerState() { return tmp / "viewer.json"; }
  // solvane-host, once it is ready.
  std::unique_ptr<test::AgentProcess> startHost() {
    auto p = test::AgentProcess::Start(
        {.args = {"--account-state", hostState(), "--worker", std::string(TW_BIN_DIR) + "/tidewell-stream-server",
                  "--config", tmp / "stream-config.json"},
         .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE(waitFor(**p, "Account host: ready", 15s)) << (*p)->Stderr();
    return std::move(*p);
  }
  // tidewell-viewer reaching the host for seconds.
  std::unique_ptr<test::AgentProcess> startViewer(int seconds) {
    auto p = test::AgentProcess::Start(
        {.args = {"--account-state", viewerState(), "--host", host.id.device_id, "--ice-loopback", "--out",
                  tmp / "r.h264", "--seconds", std::to_string(seconds), "--width", "640", "--height", "360"},
         .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }
  static bool waitFor(test::AgentProcess& p, const std::string& text, base::Clock::duration limit) {
    for (auto end = base::Clock::now() + limit; base::Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      if (p.Stderr().find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir tmp;
  std::unique_ptr<test::PortalProcess> portal;
  std::unique_ptr<ScopedEnv> ca;
  std::unique_ptr<test::Xvfb> xvfb;
  test::EnrolledDevice host, viewer;
  std::unique_ptr<account::Client> client;
  std::unique_ptr<PortalDB> db;
  std::string foreignSeed;
  std::shared_ptr<IceAgent> attackerAgent;
};

// Every kind of bad answer a service could serve to the viewer in place of the host's: the viewer's
// ConnectControl refuses it with the broker's one text and never dials the route it names.
TEST_F(NativeSignal, TheViewerRefusesEveryForgedOrReplayedAnswerTheServiceServes) {
  struct Case {
    const char* name;
    // The bad first host signal for session s, given the attacker's description.
    std::function<std::string(const rendezvous::AccountSession& s, const std::string& sdp)> make;
  };
  const std::string hostSeed = host.private_key.substr(0, 32);
  const Case cases[] = {
      {"signed by another key under the host's kid",
       [&](const auto& s, const auto& sdp) {
         return compact(foreignSeed, host.key_id, signal(s, host, viewer, 1, "answer", sdp));
       }},
      {"the host's signature over another description",
       [&](const auto& s, const auto& sdp) {
         std::string genuine = compact(hostSeed, host.key_id, signal(s, host, viewer, 1, "answer", sdp));
         std::string other = compact(hostSeed, host.key_id, signal(s, host, viewer, 1, "answer", sdp + "a=x:1\r\n"));
         // header and signature of the first, payload of the second
         auto p1 = genuine.find('.'), p2 = genuine.rfind('.');
         auto q1 = other.find('.'), q2 = other.rfind('.');
         return genuine.substr(0, p1 + 1) + other.substr(q1 + 1, q2 - q1 - 1) + genuine.substr(p2);
       }},
      {"the host's answer of another session, replayed",
       [&](const auto& s, const auto& sdp) {
         auto earlier = s;
         earlier.id = std::string(43, 'E');
         return compact(hostSeed, host.key_id, signal(earlier, host, viewer, 1, "answer", sdp));
       }},
      {"the host's signal with an already used sequence out of place",
       [&](const auto& s, const auto& sdp) {
         return compact(hostSeed, host.key_id, signal(s, host, viewer, 2, "answer", sdp));
       }},
      {"the viewer's own signal echoed as the host's",
       [&](const auto& s, const auto& sdp) {
         return compact(viewer.private_key.substr(0, 32), viewer.key_id, signal(s, viewer, host, 1, "answer", sdp));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [viewerSession, hostSession] = openSession();
    ASSERT_FALSE(viewerSession.id.empty());
    db->Insert(viewerSession.id, host.id.device_id, 1, c.make(viewerSession, attackerDescription()));

    std::string description;
    auto agent = loopbackAgent(true, &description);
    ASSERT_TRUE(agent);
    auto identity = NewTransportIdentity();
    ASSERT_TRUE(identity.ok());
    auto ctx = base::WithTimeout(base::Context::Background(), 20s);
    auto start = base::Clock::now();
    auto channel = ConnectControl(ctx, *client, viewer.id, viewerSession, agent, description, *identity);
    ASSERT_FALSE(channel.ok());
    EXPECT_TRUE(base::Is(channel.error(), account::kErrPeerSignal)) << channel.error().message();
    EXPECT_EQ(channel.error().message(), "peer signature, identity or ordering rejected");
    // Refused on the first poll, not after a wait for a better answer.
    EXPECT_LT(base::Clock::now() - start, 10s);
    agent->Close();
    attackerAgent->Close();
  }
}

// The viewer's offer arrives twice (a replay of sequence 1 stored as the second signal): the host refuses
// the whole poll answer and approves no route.
TEST_F(NativeSignal, TheHostRefusesAReplayedOffer) {
  auto [viewerSession, hostSession] = openSession();
  ASSERT_FALSE(hostSession.id.empty());
  auto ctx = base::WithTimeout(base::Context::Background(), 20s);
  std::string viewerDescription;
  auto viewerAgent = loopbackAgent(true, &viewerDescription);
  auto viewerIdentity = NewTransportIdentity();
  ASSERT_TRUE(viewerIdentity.ok());
  ASSERT_FALSE(
      client->PublishConnection(ctx, viewer.id, viewerSession, 1, "offer", *viewerIdentity->bind(viewerDescription)));
  auto stored = db->Signals(viewerSession.id, viewer.id.device_id);
  ASSERT_EQ(stored.size(), 1u);
  // The portal itself refuses the replay when it is posted ...
  test::Web web(portal->Origin(), portal->CAFile());
  auto posted =
      web.Call("/api/connect/" + viewerSession.id + "/signal", json({{"jws", stored[0]}}), viewer.id.credential);
  EXPECT_EQ(posted.status, 409) << posted.body;
  // ... so it is put into the stream the way a compromised service would.
  db->Insert(viewerSession.id, viewer.id.device_id, 2, stored[0]);

  std::string description;
  auto agent = loopbackAgent(false, &description);
  auto identity = NewTransportIdentity();
  ASSERT_TRUE(identity.ok());
  auto channel = ConnectControl(ctx, *client, host.id, hostSession, agent, description, *identity);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().message(), "peer signature, identity or ordering rejected");
  agent->Close();
  viewerAgent->Close();
  // No answer was published for the viewer to take.
  EXPECT_TRUE(db->Signals(viewerSession.id, host.id.device_id).empty());
}

// The programs themselves: a forged answer waiting in the stream when the real host takes the session. The
// viewer ends with the broker's text; the host's own answer is refused by the portal (the place is taken),
// its session ends, and it serves the next viewer normally.
TEST_F(NativeSignal, TheViewerProgramRefusesAForgedAnswerAndTheHostServesTheNextViewer) {
  preparePrograms();
  auto first = startViewer(3);
  ASSERT_TRUE(first);
  // The viewer's offer in the stream: the session is open and the viewer waits for its answer.
  std::string id;
  for (auto end = base::Clock::now() + 30s; base::Clock::now() < end && id.empty(); std::this_thread::sleep_for(20ms)) {
    std::string pending = db->SessionIn("pending");
    if (!pending.empty() && !db->Signals(pending, viewer.id.device_id).empty()) id = pending;
  }
  ASSERT_FALSE(id.empty()) << first->Stderr();
  rendezvous::AccountSession s;
  s.id = id;
  db->Insert(id, host.id.device_id, 1,
             compact(foreignSeed, host.key_id, signal(s, host, viewer, 1, "answer", attackerDescription())));

  auto hostProc = startHost();
  ASSERT_TRUE(hostProc);
  auto status = first->Wait(40s);
  ASSERT_TRUE(status.has_value()) << first->Stderr();
  EXPECT_EQ(status->Text(), "exit status 1");
  EXPECT_NE(first->Stderr().find("cannot connect to the host: peer signature, identity or ordering rejected"),
            std::string::npos)
      << first->Stderr();
  EXPECT_EQ(first->Stderr().find("connected to the host"), std::string::npos) << first->Stderr();
  EXPECT_TRUE(waitFor(*hostProc, "Account host: session-closed", 30s)) << hostProc->Stderr();
  EXPECT_EQ(hostProc->Stderr().find("Account host: connected"), std::string::npos) << hostProc->Stderr();
  attackerAgent->Close();

  auto next = startViewer(2);
  ASSERT_TRUE(next);
  auto line = next->ReadLine(60s);
  ASSERT_TRUE(line.ok()) << next->Stderr() << hostProc->Stderr();
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_FALSE(report.contains("sessionError")) << *line;
  EXPECT_GT(report["datagrams"].get<int>(), 10) << *line;
  auto nextStatus = next->Wait(10s);
  ASSERT_TRUE(nextStatus.has_value());
  EXPECT_EQ(nextStatus->Text(), "exit status 0") << next->Stderr();
}

// Through the portal's API, with the real host and viewer programs in a running session: forgeries and
// replays posted with either device's credential are refused by the portal, and the session runs on to its
// own end with every video datagram in order.
TEST_F(NativeSignal, ForgeriesPostedDuringASessionAreRefusedAndTheSessionRunsOn) {
  preparePrograms();
  auto hostProc = startHost();
  ASSERT_TRUE(hostProc);
  auto viewerProc = startViewer(6);
  ASSERT_TRUE(viewerProc);
  ASSERT_TRUE(waitFor(*viewerProc, "receiving", 60s)) << viewerProc->Stderr() << hostProc->Stderr();

  const std::string id = db->SessionIn("approved");
  ASSERT_FALSE(id.empty());
  const auto offer = db->Signals(id, viewer.id.device_id), answer = db->Signals(id, host.id.device_id);
  ASSERT_EQ(offer.size(), 1u);
  ASSERT_EQ(answer.size(), 1u);
  rendezvous::AccountSession s;
  s.id = id;
  const std::string path = "/api/connect/" + id + "/signal";
  test::Web web(portal->Origin(), portal->CAFile());
  struct Post {
    const char* name;
    std::string jws;
    std::string credential;
    int status;
  } posts[] = {
      {"a close under the viewer's kid, signed by another key",
       compact(foreignSeed, viewer.key_id, signal(s, viewer, host, 2, "close", "")), viewer.id.credential, 400},
      {"a close under the host's kid, signed by another key",
       compact(foreignSeed, host.key_id, signal(s, host, viewer, 2, "close", "")), host.id.credential, 400},
      {"the viewer's offer again", offer[0], viewer.id.credential, 409},
      {"the host's answer again", answer[0], host.id.credential, 409},
      {"the host's answer posted with the viewer's credential", answer[0], viewer.id.credential, 400},
  };
  for (const Post& p : posts) {
    auto r = web.Call(path, json({{"jws", p.jws}}), p.credential);
    EXPECT_EQ(r.status, p.status) << p.name << ": " << r.body;
  }
  // Nothing was added to either stream; the session is still up.
  EXPECT_EQ(db->Signals(id, viewer.id.device_id).size(), 1u);
  EXPECT_EQ(db->Signals(id, host.id.device_id).size(), 1u);
  EXPECT_EQ(db->SessionIn("approved"), id);

  auto line = viewerProc->ReadLine(30s);
  ASSERT_TRUE(line.ok()) << viewerProc->Stderr();
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_FALSE(report.contains("sessionError")) << *line;
  EXPECT_TRUE(report["gapless"].get<bool>()) << *line;
  EXPECT_GT(report["datagrams"].get<int>(), 30) << *line;
  auto status = viewerProc->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Text(), "exit status 0") << viewerProc->Stderr();
  EXPECT_TRUE(waitFor(*hostProc, "Account host: session-closed", 20s)) << hostProc->Stderr();
}

}  // namespace
}  // namespace tw::control

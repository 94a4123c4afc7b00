// The stream worker supervisor against small worker scripts (for the framing rules and the graces) and the
// real tidewell-stream-server on a private Xvfb with the real FFmpeg (for whole sessions).
#include "control/stream_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/line_reader.h"
#include "support/agent_process.h"
#include "support/fake_stream_peer.h"
#include "support/media_viewer.h"
#include "support/xvfb.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeStreamPeer;
using test::TempDir;

// The first message a viewer must send. The supervisor starts no worker before it has received
// this.
const std::string kSelection = R"({"type":"stream","version":1})";

// A missing file reads as an empty string, so loops can wait for content without checking that the
// file exists.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Runs the supervisor on a thread of its own, so that the test can play the viewer meanwhile.
class Supervised {
 public:
  // The thread keeps copies of the paths and the context but a reference to the peer, so the peer
  // must outlive this object. The thread is the last member: result_ already exists when the
  // thread starts to use it.
  Supervised(base::Ctx parent, FakeStreamPeer& peer, std::string exe, std::string config, bool local = false)
      : started_(base::Clock::now()),
        thread_([=, this, &peer] { result_.TrySend(serveStreamWorker(parent, peer, exe, config, local)); }) {}
  // Waits without a limit, so a test has to bring its session to an end by a message, a failure or
  // a cancellation before this runs.
  ~Supervised() {
    if (thread_.joinable()) thread_.join();
  }
  // The supervisor's result, or "still running" after the limit.
  base::Error Result(std::chrono::milliseconds limit = 20s) {
    // The result can be taken once; a second call would wait out its limit. After a timeout the
    // thread is left running for the destructor to join, and elapsed() stays zero. Otherwise
    // elapsed() spans from construction to the moment the result is picked up here.
    base::Error err;
    if (result_.Recv(nullptr, &err, base::Clock::now() + limit) != base::RecvStatus::kOk) {
      return base::Error("still running");
    }
    elapsed_ = base::Clock::now() - started_;
    thread_.join();
    return err;
  }
  base::Clock::duration elapsed() const { return elapsed_; }

 private:
  base::TimePoint started_;
  base::Clock::duration elapsed_{};
  base::Chan<base::Error> result_{1};
  std::thread thread_;
};

class StreamWorkerScripts : public ::testing::Test {
 protected:
  // A worker script; $DIR is the test's directory. Every worker notes that it started and its arguments.
  std::string script(const std::string& body) {
    // The note is written before the body runs, so the file "started" proves that the worker ran
    // at all. Each call replaces the previous script, because the name is fixed.
    return dir_.Write("worker.sh", "#!/bin/sh\nDIR=" + dir_.path() + "\necho \"$@\" > \"$DIR/started\"\n" + body, 0700);
  }
  std::string config() { return dir_.Write("config.json", "{}"); }
  std::string path(const std::string& name) { return dir_.path() + "/" + name; }

  TempDir dir_;
  base::Ctx root_ = base::Context::Background();
  FakeStreamPeer peer_;
};

TEST_F(StreamWorkerScripts, RelativePathsAreRefusedWithoutTouchingThePeer) {
  std::string cfg = config();
  // Each pair has exactly one path that is not absolute, and the empty string counts as such.
  for (auto [exe, conf] : std::vector<std::pair<std::string, std::string>>{
           {"worker.sh", cfg}, {"/bin/true", "config.json"}, {"", cfg}, {"/bin/true", ""}}) {
    EXPECT_EQ(ServeStreamWorker(root_, peer_, exe, conf).message(),
              "explicit local absolute worker/config paths required");
  }
  // Unlike the later failures, this one leaves the peer open: the paths are checked before the
  // peer is used.
  EXPECT_EQ(peer_.closes(), 0);
  EXPECT_FALSE(peer_.Done().Fired());
}

TEST_F(StreamWorkerScripts, OnlyTheExactSelectionStartsTheWorker) {
  // Several of these would pass a loose check: a JSON parser such as nlohmann's folds a repeated
  // key into one entry and finds 1.0 equal to 1. The selection therefore has to be matched
  // strictly, including the number and spelling of its keys.
  const std::vector<std::string> refused = {
      R"({"type":"stream","version":2})",
      R"({"type":"Stream","version":1})",
      R"({"type":"stream","version":1,"extra":true})",
      R"({"type":"stream","type":"stream","version":1})",
      R"({"type":"stream","TYPE":"stream","version":1})",
      R"({"type":"stream","version":1} {})",
      R"({"type":"stream","version":1}x)",
      R"({"type":"stream"})",
      R"({"type":"stream","version":"1"})",
      R"({"type":"stream","version":1.0})",
      R"(["stream",1])",
      "null",
      "",
      R"({"type":"stream","version":1,"pad":")" + std::string(16400, 'a') + R"("})",
  };
  std::string exe = script("cat > /dev/null\n");
  for (const auto& first : refused) {
    FakeStreamPeer peer;
    peer.Push(first);
    EXPECT_EQ(ServeStreamWorker(root_, peer, exe, config()).message(), "Stream service selection required")
        << first.substr(0, 80);
    EXPECT_GE(peer.closes(), 1);
    EXPECT_FALSE(exists(path("started"))) << first.substr(0, 80);
  }
  // Within the size limit and with white space around it, the selection is accepted.
  std::string padded = " " + kSelection + std::string(kMaxSelectionMessage - kSelection.size() - 1, ' ');
  ASSERT_EQ(padded.size(), kMaxSelectionMessage);
  peer_.Push(padded);
  peer_.Push(R"({"type":"close"})");
  Supervised run(root_, peer_, exe, config());
  // Waits up to 500 * 10 ms = 5 s. Closing the peer sooner could end the session before the script
  // has written its note.
  for (int i = 0; i < 500 && !exists(path("started")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(exists(path("started")));
  peer_.Close();
  EXPECT_EQ(run.Result().message(), "fake viewer closed");
}

TEST_F(StreamWorkerScripts, ArgumentsSayWhetherMediaStaysLocal) {
  std::string exe = script("cat > /dev/null\n");
  std::string cfg = config();
  for (bool local : {false, true}) {
    FakeStreamPeer peer;
    peer.Push(kSelection);
    Supervised run(root_, peer, exe, cfg, local);
    for (int i = 0; i < 500 && !exists(path("started")); ++i) std::this_thread::sleep_for(10ms);
    peer.Close();
    EXPECT_EQ(run.Result().message(), "fake viewer closed");
    // Read after the result is in, because the shell creates the file before echo fills it, and
    // its existence alone does not mean that the line is there.
    EXPECT_EQ(readFile(path("started")), "--stdio --config " + cfg + (local ? " --local-media" : "") + "\n");
    // Without this the second round would find the old file at once and not wait for its own
    // worker.
    std::filesystem::remove(path("started"));
  }
}

TEST_F(StreamWorkerScripts, ViewerMessagesReachTheWorkerAsLines) {
  std::string exe = script("cat > \"$DIR/input\"\n");
  peer_.Push(kSelection);
  peer_.Push(R"({"version":1,"width":640})");
  peer_.Push(R"(   {"type":"ping"})");
  peer_.Push("\t{\"type\":\"text\",\"text\":\"\\u00e9\\ud800\"}  ");
  peer_.Push(R"(["not","an","object"])");  // ends the session
  Supervised run(root_, peer_, exe, config());
  EXPECT_EQ(run.Result().message(), "invalid Stream control JSON message");
  EXPECT_EQ(readFile(path("input")),
            "{\"version\":1,\"width\":640}\n   {\"type\":\"ping\"}\n"
            "\t{\"type\":\"text\",\"text\":\"\\u00e9\\ud800\"}  \n");
}

TEST_F(StreamWorkerScripts, InvalidViewerMessagesEndTheSession) {
  // The first three hold a line end. The worker reads one message per line, so a line end inside a
  // message could split it in two. The last has 8 bytes around its filler and is thus 65,536 bytes
  // long, one too many.
  const std::vector<std::string> invalid = {
      "{\"type\":\"ping\"}\n",
      "{\"type\":\n\"ping\"}",
      "{\"type\":\"ping\"}\r",
      R"(["ping"])",
      R"("ping")",
      "     ",
      "",
      "{",
      R"({"type":"ping"}{})",
      "{\"t\":\"" + std::string(65536 - 8, 'a') + "\"}",  // 65,536 bytes
  };
  std::string exe = script("cat > \"$DIR/input\"\n");
  for (const auto& msg : invalid) {
    FakeStreamPeer peer;
    peer.Push(kSelection);
    peer.Push(msg);
    EXPECT_EQ(ServeStreamWorker(root_, peer, exe, config()).message(), "invalid Stream control JSON message")
        << msg.substr(0, 40);
    // The shell empties the file in each round before cat starts, so any content here would have
    // come from the invalid message.
    EXPECT_EQ(readFile(path("input")), "") << msg.substr(0, 40);
  }
  // One byte shorter is the longest message the worker gets.
  std::string longest = "{\"t\":\"" + std::string(65535 - 8, 'a') + "\"}";
  // The newline the supervisor adds brings this message to 65,536 bytes on the worker's input.
  ASSERT_EQ(longest.size(), kMaxViewerMessage);
  peer_.Push(kSelection);
  peer_.Push(longest);
  peer_.Push("[]");
  EXPECT_EQ(ServeStreamWorker(root_, peer_, exe, config()).message(), "invalid Stream control JSON message");
  EXPECT_EQ(readFile(path("input")), longest + "\n");
}

TEST_F(StreamWorkerScripts, WorkerLinesReachTheViewerWithoutLineEnds) {
  // printf turns \r\n into a real line end, but \\r into a backslash and an r, which remain part
  // of the JSON text. The last line has no line end and must still be delivered when the output
  // closes.
  std::string exe = script(R"(printf '{"a":1}\r\n{"b":[1,2]}\n{"c":"x\\r"}\r\n{"d":2}'
exit 0
)");
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  EXPECT_EQ(run.Result().message(), "");
  EXPECT_EQ(peer_.Sent(), (std::vector<std::string>{R"({"a":1})", R"({"b":[1,2]})", R"({"c":"x\r"})", R"({"d":2})"}));
  // A worker that ends by itself gets its last lines drained to the viewer before the channel
  // closes. The sessions below that break off from the viewer's side skip this.
  EXPECT_EQ(peer_.drains(), 1);
  EXPECT_GE(peer_.closes(), 1);
}

TEST_F(StreamWorkerScripts, InvalidWorkerLinesEndTheSession) {
  // The rule is stricter than for viewer messages: a worker line must begin with its brace, so
  // leading blanks that a viewer may send are refused here.
  for (std::string line : {"  {\"a\":1}", "", "[1]", "\"text\"", "{", "{}{}", "\t{}"}) {
    // The bad line stands between two good ones. The first must arrive, and the third must not,
    // although it may already have been read. The final cat keeps the worker alive, so the session
    // ends because of the line and not because the worker exits.
    std::string exe = script("printf '{\"first\":true}\\n%s\\n{\"never\":1}\\n' '" + line + "'\ncat > /dev/null\n");
    FakeStreamPeer peer;
    peer.Push(kSelection);
    Supervised run(root_, peer, exe, config());
    EXPECT_EQ(run.Result().message(), "invalid Stream worker response") << line;
    EXPECT_EQ(peer.Sent(), std::vector<std::string>{"{\"first\":true}"}) << line;
  }
}

TEST_F(StreamWorkerScripts, WorkerLinesUpTo65536BytesPass) {
  // The text around the filler takes 8 bytes, which makes 65,536 without the line end. The limit
  // thus leaves the line end out of the count.
  std::string longest = "{\"t\":\"" + std::string(65536 - 8, 'a') + "\"}";
  std::string tooLong = "{\"t\":\"" + std::string(65537 - 8, 'a') + "\"}";
  ASSERT_EQ(longest.size(), 65536u);
  dir_.Write("longest", longest + "\n");
  dir_.Write("tooLong", tooLong + "\n");
  std::string exe = script("cat \"$DIR/longest\" \"$DIR/tooLong\"\ncat > /dev/null\n");
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  // An overlong line ends the session with the line reader's own error, not with "invalid Stream
  // worker response".
  EXPECT_EQ(run.Result().message(), std::string(base::kErrLineTooLong.text));
  EXPECT_EQ(peer_.Sent(), std::vector<std::string>{longest});
}

TEST_F(StreamWorkerScripts, FailingExitIsReportedAfterItsOutput) {
  std::string exe = script(R"(echo '{"error":"capture failed"}'
exit 3
)");
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  base::Error result = run.Result();
  EXPECT_EQ(result.message(), "exit status 3");
  // The agent's own words stay with the result, for the host's console.
  ASSERT_NE(base::As<AgentFailure>(result), nullptr);
  EXPECT_EQ(base::As<AgentFailure>(result)->error, "capture failed");
  // The worker has already sent an error line, so the supervisor adds none of its own. The next
  // test shows the opposite case.
  EXPECT_EQ(peer_.Sent(), std::vector<std::string>{R"({"error":"capture failed"})"});
  EXPECT_EQ(peer_.drains(), 1);
}

// An agent that fails without a word (killed, crashed): the viewer is told before its channel closes.
TEST_F(StreamWorkerScripts, ASilentFailingExitIsToldToTheViewer) {
  // $$ is the shell's own process number, so the script kills itself with a signal it cannot
  // handle and has no chance to explain.
  std::string exe = script(R"(echo '{"type":"streaming"}'
kill -9 $$
)");
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  base::Error result = run.Result();
  EXPECT_EQ(result.message(), "signal: killed");
  ASSERT_NE(base::As<AgentFailure>(result), nullptr);
  EXPECT_EQ(base::As<AgentFailure>(result)->error, "");
  // The second line was written by the supervisor. The j in its raw literal is needed because the
  // text contains a closing parenthesis followed by a quote, which would end a plain R"( literal.
  EXPECT_EQ(peer_.Sent(),
            (std::vector<std::string>{R"({"type":"streaming"})", R"j({"error":"agent ended (signal: killed)"})j"}));
}

TEST_F(StreamWorkerScripts, WorkerThatCannotStart) {
  peer_.Push(kSelection);
  // The path is absolute and so passes the first check; the error appears only when the worker is
  // to be started, after a valid selection.
  EXPECT_EQ(ServeStreamWorker(root_, peer_, path("missing"), config()).message(),
            "cannot start configured Stream worker");
  EXPECT_GE(peer_.closes(), 1);
  FakeStreamPeer peer;
  peer.Push(kSelection);
  std::string notExecutable = dir_.Write("plain", "#!/bin/sh\n", 0600);
  EXPECT_EQ(ServeStreamWorker(root_, peer, notExecutable, config()).message(), "cannot start configured Stream worker");
}

TEST_F(StreamWorkerScripts, SelectionReceiveErrorIsTheResult) {
  peer_.Fail(base::Error("transport reset"));
  EXPECT_EQ(ServeStreamWorker(root_, peer_, script("exit 0\n"), config()).message(), "transport reset");
  EXPECT_FALSE(exists(path("started")));
  // The caller's token ending during the selection wait.
  FakeStreamPeer peer;
  auto parent = base::WithCancel(root_);
  Supervised run(parent, peer, script("exit 0\n"), config());
  // Gives the supervisor time to reach its wait. No selection was pushed, so it can get no further
  // than that.
  std::this_thread::sleep_for(100ms);
  parent->Cancel();
  EXPECT_EQ(run.Result().message(), "context canceled");
  EXPECT_GE(peer.closes(), 1);
}

size_t openDescriptors() {
  size_t n = 0;
  // The iterator holds a descriptor on the directory and counts that too. It does so in each call,
  // so comparing two counts stays exact.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(StreamWorkerScripts, SessionsLeaveNoDescriptorThreadOrChildBehind) {
  std::string exe = script("echo $$ >> \"$DIR/pids\"\necho '{\"a\":1}'\ncat > /dev/null\n");
  std::string cfg = config();
  // Runs one whole session that ends either by an invalid viewer message or by a lost transport.
  // In the second case it first waits for a worker line, so that the worker is surely running when
  // the transport fails.
  auto once = [&](bool failPeer) {
    FakeStreamPeer peer;
    peer.Push(kSelection);
    peer.Push(R"({"type":"ping"})");
    if (!failPeer) peer.Push("[]");  // ends the session from the viewer's side
    Supervised run(root_, peer, exe, cfg);
    if (failPeer) {
      ASSERT_TRUE(peer.WaitSent(1));
      peer.Fail(base::Error("gone"));
    }
    EXPECT_NE(run.Result(10s).message(), "still running");
  };
  once(false);  // warm up whatever the first session allocates for good
  size_t fds = openDescriptors(), tasks = threads();
  // Three sessions end by the message and two by the transport. Together with the first one that
  // makes the six process numbers expected below.
  for (int i = 0; i < 5; ++i) once(i % 2 == 1);
  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(threads(), tasks);
  std::istringstream pids(readFile(path("pids")));
  int pid, n = 0;
  while (pids >> pid) {
    // Signal 0 sends nothing and just checks that the process exists. It would still succeed for a
    // child that has ended but was not waited for.
    EXPECT_NE(::kill(pid, 0), 0) << pid;  // gone and reaped
    ++n;
  }
  EXPECT_EQ(n, 6);
}

TEST_F(StreamWorkerScripts, NoSelectionWithinThirtySeconds) {
  Supervised run(root_, peer_, script("exit 0\n"), config());
  // The wait passes in real time, so the limit has to be longer than the default of 20 s, which
  // would report "still running".
  EXPECT_EQ(run.Result(40s).message(), "context deadline exceeded");
  EXPECT_GE(run.elapsed(), kSelectionWait);
  EXPECT_LT(run.elapsed(), kSelectionWait + 2s);
  EXPECT_FALSE(exists(path("started")));
  EXPECT_GE(peer_.closes(), 1);
}

TEST_F(StreamWorkerScripts, FailingTransportEndsTheSessionWithoutDrain) {
  std::string exe = script("echo '{\"hello\":1}'\ncat > /dev/null\n");
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  ASSERT_TRUE(peer_.WaitSent(1));
  peer_.Fail(base::Error("viewer transport lost"));
  EXPECT_EQ(run.Result(10s).message(), "viewer transport lost");
  // Nothing more can reach a viewer whose transport has failed, so waiting for a drain would just
  // delay the end.
  EXPECT_EQ(peer_.drains(), 0);
  EXPECT_LT(run.elapsed(), 3s);  // cat ends at once when its input closes
}

TEST_F(StreamWorkerScripts, SendErrorIsTheResult) {
  std::string exe = script("echo '{\"hello\":1}'\ncat > /dev/null\n");
  // Receiving still works and the worker stays alive, so the failed send is the one thing that can
  // end this session.
  peer_.FailSends(base::Error("browser control backpressure"));
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  EXPECT_EQ(run.Result(10s).message(), "browser control backpressure");
}

TEST_F(StreamWorkerScripts, CallerCancellationEndsTheWorker) {
  std::string exe = script("echo $$ > \"$DIR/pid\"\ncat > /dev/null\n");
  auto parent = base::WithCancel(root_);
  peer_.Push(kSelection);
  Supervised run(parent, peer_, exe, config());
  // Waits for content and not for the file, which exists before echo has filled it; std::stoi
  // below would throw on an empty string.
  for (int i = 0; i < 500 && readFile(path("pid")).empty(); ++i) std::this_thread::sleep_for(10ms);
  parent->Cancel();
  EXPECT_EQ(run.Result(10s).message(), "context canceled");
  EXPECT_EQ(peer_.drains(), 0);
  int pid = std::stoi(readFile(path("pid")));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not merely signalled
}

TEST_F(StreamWorkerScripts, WorkerIgnoringItsClosedInputIsKilledAfterTheGrace) {
  // sleep neither reads its input nor ends when it closes.
  std::string exe = script("exec sleep 60\n");
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  for (int i = 0; i < 500 && !exists(path("started")); ++i) std::this_thread::sleep_for(10ms);
  // The grace is measured from the failure, because the time the worker took to start does not
  // belong to it.
  auto failed = base::Clock::now();
  peer_.Fail(base::Error("viewer gone"));
  EXPECT_EQ(run.Result(15s).message(), "viewer gone");
  auto took = base::Clock::now() - failed;
  EXPECT_GE(took, kWorkerCancelGrace - 200ms);
  EXPECT_LT(took, kWorkerExitWait);
}

TEST_F(StreamWorkerScripts, OutputHeldOpenAfterExitIsCutAfterTheGrace) {
  // The worker exits but leaves a child holding its output open.
  std::string exe = script("sleep 30 &\necho $! > \"$DIR/child\"\nexit 0\n");
  peer_.Push(kSelection);
  Supervised run(root_, peer_, exe, config());
  base::Error err = run.Result(15s);
  EXPECT_TRUE(base::Is(err, base::kErrClosed)) << err.message();
  EXPECT_GE(run.elapsed(), kWorkerOutputGrace - 200ms);
  EXPECT_LT(run.elapsed(), kWorkerOutputGrace + 3s);
  std::string child = readFile(path("child"));
  // The sleep is a child of the script and not of the supervisor, so the test ends it here instead
  // of leaving it to run out its 30 s.
  if (!child.empty()) ::kill(std::stoi(child), SIGKILL);
}

// ---- The real agent ----

class StreamWorkerAgent : public ::testing::Test {
 protected:
  // Gives each test its own X display and a free UDP port, so sessions do not touch the desktop of
  // the machine. If the display cannot start, the test body is not run.
  void SetUp() override {
    auto x = test::Xvfb::Start(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x);
    json cfg = {{"display", xvfb_->display()}, {"udpPort", test::FreeUdpPort()}};
    config_ = dir_.Write("stream-config.json", cfg.dump());
  }

  static std::string agent() { return std::string(TW_BIN_DIR) + "/tidewell-stream-server"; }

  static json request() { return {{"version", 1}, {"width", 640}, {"height", 360}, {"fps", 30}, {"kbps", 1500}}; }

  // The first sent line that has key, parsed.
  static json sentWith(const FakeStreamPeer& peer, const std::string& key) {
    for (const auto& s : peer.Sent()) {
      // With these arguments the parser returns a discarded value instead of throwing. Such a
      // value is not an object, so lines that are not JSON are passed over.
      auto v = json::parse(s, nullptr, false);
      if (v.is_object() && v.contains(key)) return v;
    }
    return json();
  }
  static auto hasKey(const std::string& key) {
    // The key is captured by value, because the predicate is used after the caller's string may be
    // gone.
    return [key](const std::string& s) {
      auto v = json::parse(s, nullptr, false);
      return v.is_object() && v.contains(key);
    };
  }

  TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::string config_;
  base::Ctx root_ = base::Context::Background();
  FakeStreamPeer peer_;
};

TEST_F(StreamWorkerAgent, LocalMediaSessionStreamsAndEndsCleanlyOnClose) {
  peer_.Push(kSelection);
  peer_.Push(request().dump());
  Supervised run(root_, peer_, agent(), config_, true);
  ASSERT_TRUE(peer_.WaitSentMatching(hasKey("videoKey"), 15s)) << (peer_.Sent().empty() ? "" : peer_.Sent()[0]);
  json resp = sentWith(peer_, "videoKey");
  EXPECT_EQ(resp["width"], 640);
  EXPECT_EQ(resp["height"], 360);
  auto viewer = media::ViewerMedia::FromResponse(resp);
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  // The order matters: the response supplies what the viewer needs to be built, the viewer then
  // sends its hello, and the "streaming" line is awaited only after that.
  ASSERT_FALSE((*viewer)->SendHello());
  ASSERT_TRUE(peer_.WaitSentMatching(hasKey("streaming"), 15s));
  EXPECT_GT((*viewer)->Receive(30, 10s), 0u);
  EXPECT_TRUE((*viewer)->sequenceGapless());
  peer_.Push(R"({"type":"ping"})");
  peer_.Push(R"({"type":"close"})");
  // The agent acts on the close message by itself and exits with status 0, which gives an empty
  // result. The peer is not failed or cancelled here.
  EXPECT_EQ(run.Result(15s).message(), "");
  EXPECT_EQ(peer_.drains(), 1);
  EXPECT_GE(peer_.closes(), 1);
  for (const auto& s : peer_.Sent()) EXPECT_FALSE(hasKey("error")(s)) << s;
}

TEST_F(StreamWorkerAgent, AgentErrorLineReachesTheViewerAndItsExitStatusIsReported) {
  peer_.Push(kSelection);
  // The selection is valid but the version in this request is not, so the refusal comes from the
  // agent and not from the supervisor.
  peer_.Push(R"({"version":7,"width":640,"height":360,"fps":30})");
  Supervised run(root_, peer_, agent(), config_, true);
  EXPECT_EQ(run.Result(15s).message(), "exit status 1");
  json err = sentWith(peer_, "error");
  EXPECT_TRUE(err.is_object() && err["error"].is_string()) << err.dump();
}

TEST_F(StreamWorkerAgent, CancelledSessionStopsTheAgentAndItsEncoder) {
  auto parent = base::WithCancel(root_);
  peer_.Push(kSelection);
  peer_.Push(request().dump());
  Supervised run(parent, peer_, agent(), config_, true);
  ASSERT_TRUE(peer_.WaitSentMatching(hasKey("videoKey"), 15s));
  auto viewer = media::ViewerMedia::FromResponse(sentWith(peer_, "videoKey"));
  ASSERT_TRUE(viewer.ok());
  ASSERT_FALSE((*viewer)->SendHello());
  ASSERT_TRUE(peer_.WaitSentMatching(hasKey("streaming"), 15s));
  parent->Cancel();
  // The cancellation is the result, and not the exit status or signal with which the agent then
  // ended.
  EXPECT_EQ(run.Result(15s).message(), "context canceled");
  EXPECT_LT(run.elapsed(), 60s);
  // Nothing of the session is left: the encoder stops sending with the agent gone.
  size_t before = (*viewer)->received();
  (*viewer)->Receive(before + 1000, 1s);
  // Counted after one second of receiving, which takes in packets that were already under way. A
  // further second must add nothing; an encoder that had outlived the agent would still raise the
  // count.
  size_t after = (*viewer)->received();
  (*viewer)->Receive(after + 1000, 1s);
  EXPECT_EQ((*viewer)->received(), after);
}

}  // namespace
}  // namespace tw::control

#include "agent/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/net.h"
#include "support/xvfb.h"

namespace tw::agent {
namespace {

using base::Clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bridge_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

const std::string kToken(32, '\x5a');
const std::string kTokenText = base::Base64StdEncode(kToken);

std::string bridgeJson(const std::string& address, const std::string& token) {
  return nlohmann::json{{"address", address}, {"token", token}}.dump();
}

// A thread-safe Writer that keeps everything written to it.
class Collector : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    data_.append(data);
    return base::Error();
  }
  std::string data() {
    std::lock_guard lk(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// A pipe whose read end is an interruptible input stream.
class InputPipe {
 public:
  InputPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    stream_.emplace(read_.get());
  }
  base::FdStream& stream() { return *stream_; }
  void Write(std::string_view data) {
    ASSERT_EQ(::write(write_.get(), data.data(), data.size()), ssize_t(data.size()));
  }
  void CloseWrite() { write_.Reset(); }

 private:
  base::UniqueFd read_, write_;
  std::optional<base::FdStream> stream_;
};

// Everything the peer sends until it ends the stream; nullopt when it is still open after `limit`. A read
// error other than the end of stream (a reset) is appended as "<error: ...>".
std::optional<std::string> readToEnd(base::TcpConn& c, Clock::duration limit = 5s) {
  c.SetReadDeadline(Clock::now() + limit);
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (base::Is(n.error(), base::kErrTimeout)) return std::nullopt;
      if (!base::Is(n.error(), base::kErrEOF)) got += "<error: " + n.error().message() + ">";
      return got;
    }
    got.append(buf, *n);
  }
}

TEST(BridgePath, FollowsTheUserConfigurationDirectory) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/Tidewell/stream-bridge.json"},
      {nullptr, "/home/u", "/home/u/.config/Tidewell/stream-bridge.json"},
      {"", "/home/u", "/home/u/.config/Tidewell/stream-bridge.json"},
      {"relative/cfg", "/home/u", "/home/u/.config/Tidewell/stream-bridge.json"},
      {"/x/cfg", nullptr, "/x/cfg/Tidewell/stream-bridge.json"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  const auto xdg = saved("XDG_CONFIG_HOME"), home = saved("HOME");
  for (const Case& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    set("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(bridgePath(), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  set("XDG_CONFIG_HOME", xdg);
  set("HOME", home);
}

TEST(LoadBridge, AcceptsOnlyLoopbackAddressAndFullToken) {
  struct Case {
    const char* name;
    std::string content;
    const base::Kind* want;  // nullptr: loads
  };
  const std::string addr = "127.0.0.1:4000";
  const Case cases[] = {
      {"valid", bridgeJson(addr, kTokenText), nullptr},
      {"keys in other case", R"({"ADDRESS":")" + addr + R"(","Token":")" + kTokenText + "\"}", nullptr},
      {"unknown keys ignored", R"({"pid":7,"address":")" + addr + R"(","token":")" + kTokenText + "\"}", nullptr},
      {"4096 bytes", bridgeJson(addr, kTokenText) + std::string(4096 - bridgeJson(addr, kTokenText).size(), ' '),
       nullptr},
      {"4097 bytes", bridgeJson(addr, kTokenText) + std::string(4097 - bridgeJson(addr, kTokenText).size(), ' '),
       &kErrBridgeFile},
      {"not JSON", "address=127.0.0.1:4000", &kErrBridgeFile},
      {"empty", "", &kErrBridgeFile},
      {"array", "[]", &kErrBridgeFile},
      {"trailing data", bridgeJson(addr, kTokenText) + "{}", &kErrBridgeFile},
      {"address not text", R"({"address":4000,"token":")" + kTokenText + "\"}", &kErrBridgeFile},
      {"no token", R"({"address":")" + addr + "\"}", &kErrBridgeToken},
      {"31-byte token", bridgeJson(addr, base::Base64StdEncode(std::string(31, 'a'))), &kErrBridgeToken},
      {"33-byte token", bridgeJson(addr, base::Base64StdEncode(std::string(33, 'a'))), &kErrBridgeToken},
      {"unpadded token", bridgeJson(addr, base::Base64RawStdEncode(kToken)), &kErrBridgeToken},
      {"URL alphabet token", bridgeJson(addr, base::Base64RawURLEncode(std::string(32, '\xff')) + "="),
       &kErrBridgeToken},
      {"localhost", bridgeJson("localhost:4000", kTokenText), &kErrBridgeLoopback},
      {"other loopback address", bridgeJson("127.0.0.2:4000", kTokenText), &kErrBridgeLoopback},
      {"all interfaces", bridgeJson("0.0.0.0:4000", kTokenText), &kErrBridgeLoopback},
      {"no port", bridgeJson("127.0.0.1", kTokenText), &kErrBridgeLoopback},
      {"IPv6 loopback", bridgeJson("[::1]:4000", kTokenText), &kErrBridgeLoopback},
      {"no address", R"({"token":")" + kTokenText + "\"}", &kErrBridgeLoopback},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bridge.json";
    writeFile(path, c.content);
    auto got = loadBridge(path);
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->address, addr);
      EXPECT_EQ(got->tokenText, kTokenText);
      EXPECT_EQ(got->token, kToken);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().message();
      EXPECT_EQ(got.error().message(), c.want->text);
    }
  }
}

TEST(LoadBridge, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string real = dir / "real.json";
  writeFile(real, bridgeJson("127.0.0.1:4000", kTokenText));
  ASSERT_TRUE(loadBridge(real).ok());

  ASSERT_EQ(::symlink(real.c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir.json").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"link.json", "dir.json", "fifo.json"}) {
    auto got = loadBridge(dir / name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(base::Is(got.error(), kErrBridgeFile)) << name << ": " << got.error().message();
  }

  auto missing = loadBridge(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();
}

// serveLocal on its own thread, with helpers to reach it as a client.
// Hands out fixed bytes in pieces of at most `piece`, then the end of the stream.
class PieceReader : public base::Reader {
 public:
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    if (at_ == data_.size()) return base::Error(base::kErrEOF);
    size_t n = std::min({cap, data_.size() - at_, piece_});
    std::copy_n(data_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  size_t consumed() const { return at_; }

 private:
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
};

TEST(BridgeHandshake, ServerTakesExactlyTheTokenInAnyPieces) {
  std::string wrongLast = kToken;
  wrongLast.back() ^= 1;
  const struct {
    const char* what;
    std::string sent;
    bool admitted;
  } cases[] = {
      {"the token", kToken, true},
      {"the token and the request", kToken + "{\"version\":1}\n", true},
      {"31 bytes", kToken.substr(0, 31), false},
      {"nothing", "", false},
      {"last byte wrong", wrongLast, false},
      {"a line instead", std::string(32, '{'), false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 5, 32, 4096}) {
      PieceReader conn(c.sent, piece);
      EXPECT_EQ(readBridgeToken(conn, kToken), c.admitted) << c.what << " in pieces of " << piece;
      // The session's lines after the token stay unread for the session.
      if (c.admitted) {
        EXPECT_EQ(conn.consumed(), kBridgeTokenSize) << c.what;
      }
    }
  }
}

TEST(BridgeHandshake, ProxyNeedsTheByteOne) {
  for (const auto& [answer, ok] : std::vector<std::pair<std::string, bool>>{{"\x01", true},
                                                                            {"\x01{\"windows\":[]}\n", true},
                                                                            {std::string("\0", 1), false},
                                                                            {"\x02", false},
                                                                            {"", false}}) {
    PieceReader conn(answer, 1);
    base::Error err = readBridgeAck(conn);
    EXPECT_EQ(!err, ok) << answer.size();
    if (err) {
      EXPECT_EQ(err.message(), kErrBridgeRefused.text);
    }
  }
}

TEST(BridgeHandshake, LastLineWatchIgnoresHowTheStreamIsCut) {
  const std::string atLimit = "{\"error\":\"" + std::string(LastLineWatch::kLimit - 12, 'a') + "\"}";
  ASSERT_EQ(atLimit.size(), LastLineWatch::kLimit);
  const struct {
    const char* what;
    std::string stream;
    bool errorLine;
  } cases[] = {
      {"error line last", "{\"version\":1}\n{\"error\":\"window selection timed out\"}\n", true},
      {"more after the error", "{\"error\":\"x\"}\n{\"type\":\"pong\"}\n", false},
      {"no line end", "{\"error\":\"x\"}", false},
      {"another member too", "{\"error\":\"x\",\"code\":1}\n", false},
      {"error not text", "{\"error\":5}\n", false},
      {"empty last line", "{\"error\":\"x\"}\n\n", false},
      {"line at the limit", atLimit + "\n", true},
      {"line past the limit", "{\"error\":\"" + std::string(LastLineWatch::kLimit - 11, 'a') + "\"}\n", false},
      {"long line before", std::string(LastLineWatch::kLimit + 5, 'z') + "\n{\"error\":\"x\"}\n", true},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 7, 4096, 1 << 20}) {
      LastLineWatch watch;
      for (size_t i = 0; i < c.stream.size(); i += piece) watch.Feed(std::string_view(c.stream).substr(i, piece));
      EXPECT_EQ(watch.EndedWithErrorLine(), c.errorLine) << c.what << " in pieces of " << piece;
    }
  }
}

TEST(BridgeHandshake, PublishedStateLoadsBack) {
  TempDir dir;
  const std::string path = dir / "bridge.json";
  for (const std::string& token : {kToken, std::string(32, '\0'), std::string(32, '\xff')}) {
    writeFile(path, encodeBridgeState("127.0.0.1:40000", token));
    auto got = loadBridge(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->address, "127.0.0.1:40000");
    EXPECT_EQ(got->token, token);
  }
}

class RunningAgent {
 public:
  RunningAgent(std::string path, Config cfg, Clock::duration handshake = kBridgeHandshakeLimit)
      : path_(std::move(path)), root_(base::Context::Background()) {
    thread_ = std::thread([this, cfg, handshake] {
      result_ = serveLocal(root_, path_, cfg, handshake);
      ended_.Fire();
    });
  }
  ~RunningAgent() { (void)Stop(); }  // the tests that care call Stop themselves

  // The published bridge state, once the file is complete; an error when serveLocal ended instead.
  base::Result<BridgeState> WaitPublished() {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      if (ended_.Fired()) return base::Error("serveLocal ended: " + result_.message());
      if (auto st = loadBridge(path_); st.ok()) return st;
      std::this_thread::sleep_for(5ms);
    }
    return base::Error("bridge file not published");
  }

  // Cancels the root token; the result of serveLocal.
  base::Error Stop() {
    root_->Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool Ended() const { return ended_.Fired(); }
  // Waits (bounded) for serveLocal to return on its own.
  bool WaitEnded(Clock::duration d) const { return ended_.WaitFor(d); }
  base::Error result() const { return result_; }

 private:
  std::string path_;
  base::Ctx root_;
  base::Error result_;
  base::Signal ended_;
  std::thread thread_;
};

std::unique_ptr<base::TcpConn> dial(const BridgeState& st) {
  auto c = base::TcpConn::Dial(st.address, nullptr, Clock::now() + 3s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Sends the token and reads the acknowledgement: the connection when accepted, nullptr when dropped.
std::unique_ptr<base::TcpConn> authenticate(const BridgeState& st, std::string_view token) {
  auto c = dial(st);
  if (!c) return nullptr;
  c->SetDeadline(Clock::now() + 5s);
  if (c->Write(token)) return nullptr;
  char ack = 0;
  if (c->ReadFull(&ack, 1) || ack != 1) return nullptr;
  c->SetDeadline(std::nullopt);
  return c;
}

// A session slot is released just after the previous client sees its connection end.
std::unique_ptr<base::TcpConn> authenticateSoon(const BridgeState& st) {
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (auto c = authenticate(st, st.token)) return c;
  }
  return nullptr;
}

class ServeLocalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = test::Xvfb::Start(640, 480);
    ASSERT_TRUE(x.ok()) << x.error().message();
    xvfb_ = std::move(*x).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    cfg_.display = xvfb_->display();
  }

  std::string path() const { return dir_ / "cfg/Tidewell/stream-bridge.json"; }

  static test::Xvfb* xvfb_;
  TempDir dir_;
  Config cfg_;
};

test::Xvfb* ServeLocalTest::xvfb_ = nullptr;

TEST_F(ServeLocalTest, PublishesPrivateFileAndRemovesItOnStop) {
  const mode_t oldMask = ::umask(0);  // the modes must not depend on the umask
  const std::string nested = dir_ / "a/b/Tidewell/stream-bridge.json";
  std::optional<RunningAgent> agent(std::in_place, nested, cfg_);
  auto st = agent->WaitPublished();
  ::umask(oldMask);
  ASSERT_TRUE(st.ok()) << st.error().message();

  for (const char* d : {"a", "a/b", "a/b/Tidewell"}) EXPECT_EQ(modeOf(dir_ / d), 0700u) << d;
  EXPECT_EQ(modeOf(nested), 0600u);
  const std::string content = readFile(nested);
  EXPECT_EQ(content, "{\"address\":\"" + st->address + "\",\"token\":\"" + st->tokenText + "\"}");
  EXPECT_EQ(st->address.rfind("127.0.0.1:", 0), 0u) << st->address;
  EXPECT_EQ(st->tokenText.size(), 44u);
  EXPECT_EQ(base::Base64StdEncode(st->token), st->tokenText);

  auto conn = authenticate(*st, st->token);
  ASSERT_NE(conn, nullptr) << "the published token is accepted";
  conn.reset();

  EXPECT_FALSE(agent->Stop()) << "a stop by cancellation is no error";
  agent.reset();
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::is_empty(dir_ / "a/b/Tidewell")) << "nothing left beside the removed file";
  EXPECT_FALSE(base::TcpConn::Dial(st->address, nullptr, Clock::now() + 1s).ok()) << "listener closed";
}

TEST_F(ServeLocalTest, ExistingFileBlocksStartAndIsLeftAlone) {
  // A second start beside a running agent, and a start over a stale file of an agent that died.
  RunningAgent first(path(), cfg_);
  auto st = first.WaitPublished();
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string published = readFile(path());

  base::Error second = serveLocal(base::Context::Background(), path(), cfg_);
  EXPECT_TRUE(base::Is(second, kErrBridgeExists));
  EXPECT_EQ(second.message(),
            "bridge file already exists or cannot be created; stop its owner before removing a stale generated "
            "bridge file");
  EXPECT_EQ(readFile(path()), published);
  EXPECT_NE(authenticate(*st, st->token), nullptr) << "the first agent still serves";

  const std::string stale = dir_ / "stale.json";
  writeFile(stale, bridgeJson("127.0.0.1:1", kTokenText));
  EXPECT_TRUE(base::Is(serveLocal(base::Context::Background(), stale, cfg_), kErrBridgeExists));
  EXPECT_EQ(readFile(stale), bridgeJson("127.0.0.1:1", kTokenText));

  // A symbolic link in the file's place is never written through.
  const std::string target = dir_ / "target.json";
  const std::string link = dir_ / "link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(base::Is(serveLocal(base::Context::Background(), link, cfg_), kErrBridgeExists));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(ServeLocalTest, ReplacedFileSurvivesTheStop) {
  RunningAgent agent(path(), cfg_);
  ASSERT_TRUE(agent.WaitPublished().ok());
  const std::string other = bridgeJson("127.0.0.1:5", kTokenText);
  writeFile(dir_ / "cfg/Tidewell/new.json", other);
  ASSERT_EQ(::rename((dir_ / "cfg/Tidewell/new.json").c_str(), path().c_str()), 0);

  EXPECT_FALSE(agent.Stop());
  EXPECT_EQ(readFile(path()), other);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cfg/Tidewell"), fs::directory_iterator{}), 1)
      << "no file left aside";
}

TEST_F(ServeLocalTest, StartFailures) {
  const std::string blocker = dir_ / "plain";
  writeFile(blocker, "x");
  struct Case {
    const char* name;
    std::string display;
    std::string path;
    std::string wantSubstring;
  };
  const Case cases[] = {
      {"no desktop, checked before the path", ":249", "", ":249"},
      {"no path", cfg_.display, "", std::string(kErrBridgeNoPath.text)},
      {"directory cannot be made", cfg_.display, blocker + "/Tidewell/stream-bridge.json", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = cfg_;
    cfg.display = c.display;
    base::Error err = serveLocal(base::Context::Background(), c.path, cfg);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.wantSubstring), std::string::npos) << err.message();
  }
}

TEST_F(ServeLocalTest, HandshakeRejectsWithoutReply) {
  RunningAgent agent(path(), cfg_, 300ms);
  auto st = agent.WaitPublished();
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::string wrong = st->token;
  wrong[31] ^= 1;
  struct Case {
    const char* name;
    std::string send;
  };
  const Case cases[] = {
      {"wrong last byte", wrong},
      {"all zero", std::string(32, '\0')},
      {"silent client", ""},
      {"31 right bytes then waiting", st->token.substr(0, 31)},
  };
  // All at once: each is dropped by its own handler, without a reply byte.
  std::vector<std::future<std::optional<std::string>>> replies;
  for (const Case& c : cases) {
    replies.push_back(std::async(std::launch::async, [&st, send = c.send] {
      auto conn = dial(*st);
      if (!conn) return std::optional<std::string>("dial failed");
      if (!send.empty()) {
        EXPECT_FALSE(conn->Write(send));
      }
      return readToEnd(*conn);
    }));
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    auto got = replies[i].get();
    ASSERT_TRUE(got.has_value()) << cases[i].name << ": still open after the handshake limit";
    EXPECT_EQ(*got, "") << cases[i].name;
  }
  EXPECT_NE(authenticate(*st, st->token), nullptr) << "the server goes on";
  EXPECT_FALSE(agent.Ended());
}

TEST_F(ServeLocalTest, OneSessionAtATimeWithErrorLine) {
  RunningAgent agent(path(), cfg_);
  auto st = agent.WaitPublished();
  ASSERT_TRUE(st.ok()) << st.error().message();

  auto a = authenticate(*st, st->token);
  ASSERT_NE(a, nullptr);
  // A second client while a session runs is turned away, not queued.
  auto b = dial(*st);
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(b->Write(st->token));
  EXPECT_EQ(readToEnd(*b), std::optional<std::string>(""));

  // A session error comes back as the error line, then the connection ends cleanly, even though the
  // session left input unread.
  ASSERT_FALSE(a->Write("{not json\n" + std::string(50000, ' ')));
  auto lines = readToEnd(*a);
  ASSERT_TRUE(lines.has_value());
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ(lines->back(), '\n');
  EXPECT_EQ(lines->find('\n'), lines->size() - 1) << "exactly one line: " << *lines;
  auto msg = nlohmann::json::parse(*lines, nullptr, false);
  ASSERT_TRUE(msg.is_object()) << *lines;
  EXPECT_EQ(msg.size(), 1u) << *lines;
  ASSERT_TRUE(msg.contains("error") && msg["error"].is_string()) << *lines;
  EXPECT_FALSE(msg["error"].get<std::string>().empty());

  // The lock is free again; an input that ends before the request gets no error line.
  auto c = authenticateSoon(*st);
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(readToEnd(*c), std::optional<std::string>(""));
}

TEST_F(ServeLocalTest, SixteenHandlerSlots) {
  RunningAgent agent(path(), cfg_, 30s);
  auto st = agent.WaitPublished();
  ASSERT_TRUE(st.ok()) << st.error().message();

  std::vector<std::unique_ptr<base::TcpConn>> waiting;
  for (size_t i = 0; i < kBridgeHandlerSlots; ++i) {
    waiting.push_back(dial(*st));
    ASSERT_NE(waiting.back(), nullptr);
  }
  // Connections are accepted in order, so the 17th finds every slot taken: closed at once, even with the
  // right token (it would otherwise be acknowledged, as no session runs).
  auto extra = dial(*st);
  ASSERT_NE(extra, nullptr);
  (void)extra->Write(st->token);
  EXPECT_EQ(readToEnd(*extra, 3s), std::optional<std::string>(""));

  // One handler ending frees its slot.
  waiting.front()->Close();
  waiting.erase(waiting.begin());
  auto accepted = authenticateSoon(*st);
  ASSERT_NE(accepted, nullptr);

  // Stopping cuts the 15 pending handshakes short instead of waiting out their limit.
  const auto start = Clock::now();
  EXPECT_FALSE(agent.Stop());
  EXPECT_LT(Clock::now() - start, 10s);
  for (auto& w : waiting) EXPECT_EQ(readToEnd(*w, 1s), std::optional<std::string>(""));
  EXPECT_EQ(readToEnd(*accepted, 1s), std::optional<std::string>("")) << "the session ends without output";
}

// A fake interactive agent for the proxy: one connection, scripted by the test.
class FakeAgent {
 public:
  explicit FakeAgent(std::function<void(base::TcpConn&)> script) {
    auto l = base::TcpListener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script)] {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      (*c)->SetDeadline(Clock::now() + 10s);
      script(**c);
      (*c)->Close();
    });
  }
  ~FakeAgent() {
    listener_->Close();
    thread_.join();
  }
  std::string address() const { return listener_->Address(); }

 private:
  std::unique_ptr<base::TcpListener> listener_;
  std::thread thread_;
};

class ProxyBridgeTest : public ::testing::Test {
 protected:
  std::string publish(const std::string& address) {
    const std::string path = dir_ / "stream-bridge.json";
    writeFile(path, bridgeJson(address, kTokenText));
    return path;
  }
  // Runs proxyBridge on its own thread; get() waits (bounded) for its result.
  std::future<base::Error> start(const std::string& path, const base::Ctx& root = base::Context::Background()) {
    return std::async(std::launch::async, [this, path, root] { return proxyBridge(root, path, in_.stream(), out_); });
  }
  static std::optional<base::Error> wait(std::future<base::Error>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  TempDir dir_;
  InputPipe in_;
  Collector out_;
};

TEST_F(ProxyBridgeTest, RelaysBothWaysAndHalfCloses) {
  std::string received;
  FakeAgent agent([&](base::TcpConn& c) {
    std::string token(32, '\0');
    ASSERT_FALSE(c.ReadFull(token.data(), token.size()));
    ASSERT_EQ(token, kToken);
    ASSERT_FALSE(c.Write(std::string_view("\x01", 1)));
    ASSERT_FALSE(c.Write("early\n"));
    auto all = readToEnd(c);  // ends only when the proxy half-closes
    ASSERT_TRUE(all.has_value());
    received = *all;
    ASSERT_FALSE(c.Write("after end of input: " + received));
  });
  auto result = start(publish(agent.address()));
  in_.Write("{\"version\":1}\n");
  in_.Write(std::string(100000, 'x') + "\n");
  in_.CloseWrite();

  auto err = wait(result);
  ASSERT_TRUE(err.has_value()) << "proxy did not return";
  EXPECT_FALSE(*err) << err->message();
  const std::string sent = "{\"version\":1}\n" + std::string(100000, 'x') + "\n";
  EXPECT_EQ(received, sent);
  EXPECT_EQ(out_.data(), "early\nafter end of input: " + sent);
}

TEST_F(ProxyBridgeTest, AgentEndingFirstEndsTheRelayAndTellsASessionFailure) {
  // Standard input stays open throughout: the relay must end with the agent's connection.
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // written one after another, each read separately by the proxy
    bool failed;
  };
  const std::string longLine = "{\"encoder\":{\"frame\":1},\"x\":\"" + std::string(70000, 'x') + "\"}\n";
  const Case cases[] = {
      {"error line only", {"{\"error\":\"boom\"}\n"}, true},
      {"response then error line", {"{\"version\":1}\n{\"error\":\"UDP path unavailable\"}\n"}, true},
      {"error line split across reads", {"{\"version\":1}\n{\"err", "or\":\"x\"}\n"}, true},
      {"long line then error line", {longLine, "{\"error\":\"x\"}\n"}, true},
      {"normal end", {"{\"version\":1}\n{\"streaming\":true}\n"}, false},
      {"error line not last", {"{\"error\":\"x\"}\n{\"streaming\":true}\n"}, false},
      {"error line without line end", {"{\"error\":\"x\"}"}, false},
      {"error with other members", {"{\"error\":\"x\",\"version\":1}\n"}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputPipe in;  // a fresh one each time: the relay interrupts the one it was given
    Collector out;
    FakeAgent agent([&](base::TcpConn& conn) {
      std::string token(32, '\0');
      ASSERT_FALSE(conn.ReadFull(token.data(), token.size()));
      ASSERT_FALSE(conn.Write(std::string_view("\x01", 1)));
      for (const std::string& w : c.writes) {
        ASSERT_FALSE(conn.Write(w));
        std::this_thread::sleep_for(20ms);
      }
    });
    bool failed = !c.failed;
    auto result = std::async(std::launch::async, [&] {
      return proxyBridge(base::Context::Background(), publish(agent.address()), in.stream(), out, &failed);
    });
    if (result.wait_for(10s) != std::future_status::ready) {
      in.CloseWrite();  // unblock the stuck copier before failing
      FAIL() << "proxy waited for an input that never ends";
    }
    base::Error err = result.get();
    EXPECT_FALSE(err) << err.message();
    std::string all;
    for (const std::string& w : c.writes) all += w;
    EXPECT_EQ(out.data(), all);
    EXPECT_EQ(failed, c.failed);
  }
}

TEST_F(ProxyBridgeTest, CancellationEndsTheRelay) {
  base::Signal release;
  FakeAgent agent([&](base::TcpConn& c) {
    std::string token(32, '\0');
    ASSERT_FALSE(c.ReadFull(token.data(), token.size()));
    ASSERT_FALSE(c.Write(std::string_view("\x01", 1)));
    release.WaitFor(10s);
  });
  auto root = base::Context::Background();
  auto result = start(publish(agent.address()), root);
  std::this_thread::sleep_for(50ms);
  root->Cancel();
  auto err = wait(result);
  release.Fire();
  ASSERT_TRUE(err.has_value()) << "proxy ignored cancellation";
  EXPECT_FALSE(*err) << err->message();
}

TEST_F(ProxyBridgeTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(base::TcpConn&)> agent;  // nullptr: nothing listening
    const base::Kind* want;
  };
  auto readToken = [](base::TcpConn& c) {
    std::string token(32, '\0');
    return !c.ReadFull(token.data(), token.size());
  };
  const Case cases[] = {
      {"nothing listening", nullptr, &kErrBridgeNotRunning},
      {"closed without reply", [&](base::TcpConn& c) { readToken(c); }, &kErrBridgeRefused},
      {"reply byte 0", [&](base::TcpConn& c) { readToken(c) && !c.Write(std::string_view("\0", 1)); },
       &kErrBridgeRefused},
      {"reply byte 2", [&](base::TcpConn& c) { readToken(c) && !c.Write("\x02"); }, &kErrBridgeRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeAgent> agent;
    std::string address;
    if (c.agent) {
      agent.emplace(c.agent);
      address = agent->address();
    } else {
      auto l = base::TcpListener::Listen("127.0.0.1", 0);
      ASSERT_TRUE(l.ok());
      address = (*l)->Address();  // closed again at once: a stale file's port
    }
    base::Error err = proxyBridge(base::Context::Background(), publish(address), in_.stream(), out_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, *c.want)) << err.message();
    EXPECT_EQ(err.message(), c.want->text);
  }
  EXPECT_EQ(out_.data(), "");

  // The loader checks only the host (bare or bracketed); a port that is not one (here also long and full of
  // characters the file's writer would escape) and a bracketed host are refused when dialing.
  for (const std::string& address : std::vector<std::string>{"127.0.0.1:", "127.0.0.1:4a", "[127.0.0.1]:4000",
                                                             "127.0.0.1:" + std::string(3000, '&')}) {
    base::Error err = proxyBridge(base::Context::Background(), publish(address), in_.stream(), out_);
    EXPECT_TRUE(base::Is(err, kErrBridgeNotRunning)) << address.size() << ": " << err.message();
  }

  base::Error missing = proxyBridge(base::Context::Background(), dir_ / "none.json", in_.stream(), out_);
  EXPECT_NE(missing.message().find("No such file or directory"), std::string::npos) << missing.message();
}

TEST_F(ServeLocalTest, ProxiesThroughTheInteractiveAgent) {
  RunningAgent agent(path(), cfg_);
  auto st = agent.WaitPublished();
  ASSERT_TRUE(st.ok()) << st.error().message();

  {
    auto holder = authenticate(*st, st->token);
    ASSERT_NE(holder, nullptr);
    InputPipe in;
    Collector out;
    base::Error busy = proxyBridge(base::Context::Background(), path(), in.stream(), out);
    EXPECT_TRUE(base::Is(busy, kErrBridgeRefused)) << busy.message();
  }

  // Once the holder has gone, a proxied session runs: its bad request comes back as the error line and the
  // proxy itself ends normally.
  base::Error err;
  std::string output;
  bool failed = false;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    InputPipe in;
    Collector out;
    in.Write("[1]\n");
    err = proxyBridge(base::Context::Background(), path(), in.stream(), out, &failed);
    output = out.data();
    if (!base::Is(err, kErrBridgeRefused)) break;
  }
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(failed);
  auto msg = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(msg.is_object() && msg.contains("error")) << output;
}

}  // namespace
}  // namespace tw::agent

#include "agent/bridge.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/output.h"
#include "agent/session.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/net.h"
#include "base/paths.h"
#include "desktop/desktop.h"

namespace tw::agent {

namespace {

using base::Clock;
using base::Error;

constexpr size_t kMaxBridgeFile = 4096;
constexpr auto kDialLimit = std::chrono::seconds(3);

// Runs fn when the scope ends, on every way out.
template <typename F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

// Runs close once ctx ends: at its cancellation, or at the latest when the closer goes away (which
// cancels ctx and waits for the task).
class closer {
 public:
  closer(base::Ctx ctx, std::function<void()> close)
      : ctx_(ctx), task_([ctx, close = std::move(close)] {
          ctx->Done().Wait();
          close();
        }) {}
  ~closer() {
    ctx_->Cancel();
    task_.join();
  }
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;

 private:
  base::Ctx ctx_;
  std::thread task_;
};

// Reads a regular file of at most limit bytes without following a symbolic link in its last component.
// A symbolic link, a file of another type or a larger file sets *rejected instead of failing.
base::Result<std::string> readSmallRegular(const std::string& path, size_t limit, bool* rejected) {
  *rejected = false;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      *rejected = true;
      return std::string();
    }
    return base::ErrnoError("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    *rejected = true;
    return std::string();
  }
  std::string data;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) {  // grew after the size check
      *rejected = true;
      return std::string();
    }
  }
  return data;
}

// Creates the bridge file exclusively (never through a symbolic link) with owner-only access and writes
// content into it.
Error publishBridgeFile(const std::string& path, const std::string& content) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return kErrBridgeExists;
  Error err;
  if (::fchmod(fd.get(), 0600) != 0) err = base::ErrnoError("chmod " + path, errno);
  std::string_view rest = content;
  while (!err && !rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("write " + path, errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::close(fd.Release()) != 0) err = base::ErrnoError("close " + path, errno);
  if (err) {
    fd.Reset();
    ::unlink(path.c_str());
  }
  return err;
}

// Moves from to to unless to exists; false when it did not move.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Removes the bridge file only while it still holds exactly what this run wrote. Linux cannot unlink
// conditionally, so a plain check-then-unlink could delete a file that another agent created in between.
// Instead the entry is first moved to a private random name (an atomic step that takes whatever is at path
// at that instant), checked there, and deleted only if it is ours; someone else's file goes back unless a
// newer one has appeared at path meanwhile.
void removeBridgeFileIfOurs(const std::string& path, const std::string& content) {
  bool rejected = false;
  auto now = readSmallRegular(path, kMaxBridgeFile, &rejected);
  if (!now.ok() || rejected || *now != content) return;  // gone, or replaced: not ours to touch
  auto suffix = base::RandomString(8);
  if (!suffix.ok()) return;
  const std::string aside = path + ".removing-" + base::HexEncode(*suffix);
  if (!renameNoReplace(path, aside)) return;
  auto moved = readSmallRegular(aside, kMaxBridgeFile, &rejected);
  if (moved.ok() && !rejected && *moved == content) {
    ::unlink(aside.c_str());
    return;
  }
  renameNoReplace(aside, path);
}

void writeNotice(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  base::FdStream err(STDERR_FILENO);
  (void)err.Write(line);
}

// The accept loop and its connection handlers. Owned by serveLocal's frame; every handler thread is
// joined before it goes away.
class bridgeServer {
 public:
  bridgeServer(base::Ctx ctx, std::string token, const Config& cfg, Clock::duration handshake)
      : ctx_(std::move(ctx)), token_(std::move(token)), cfg_(cfg), handshake_(handshake) {}
  ~bridgeServer() { waitAll(); }

  Error acceptLoop(base::TcpListener& listener) {
    for (;;) {
      auto accepted = listener.Accept(ctx_.get());
      if (!accepted.ok()) {
        if (ctx_->Cancelled()) return Error();
        return accepted.error();
      }
      std::shared_ptr<base::TcpConn> conn = std::move(*accepted);
      reapEnded();
      if (active_.load() >= kBridgeHandlerSlots) {
        conn->Close();
        continue;
      }
      start(std::move(conn));
    }
  }

  void waitAll() {
    for (auto& h : handlers_) {
      if (h.thread.joinable()) h.thread.join();
    }
    handlers_.clear();
  }

 private:
  struct Handler {
    std::thread thread;
    std::atomic<bool> ended{false};
  };

  void start(std::shared_ptr<base::TcpConn> conn) {
    Handler& h = handlers_.emplace_back();
    active_.fetch_add(1);
    try {
      h.thread = std::thread([this, conn, &h] {
        try {
          handle(conn);
        } catch (const std::system_error&) {
          // No thread for the connection closer: the connection is dropped like a rejected one.
        }
        conn->Close();
        active_.fetch_sub(1);
        h.ended.store(true);
      });
    } catch (const std::system_error&) {
      conn->Close();
      active_.fetch_sub(1);
      handlers_.pop_back();
    }
  }

  void reapEnded() {
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->ended.load()) {
        it->thread.join();
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const std::shared_ptr<base::TcpConn>& conn) {
    // One token per connection, so that stopping the server also cuts handshakes short.
    base::Ctx connCtx = base::WithCancel(ctx_);
    closer closeOnCancel(connCtx, [conn] { conn->Close(); });

    conn->SetDeadline(Clock::now() + handshake_);
    if (!readBridgeToken(*conn, token_)) return;
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return;  // one session at a time; others go away
    Defer unlock([&] { busy_.store(false); });
    if (conn->Write(std::string_view("\x01", 1))) return;
    conn->SetDeadline(std::nullopt);

    Output out(*conn);
    Error err = serve(connCtx, cfg_, *conn, out);
    if (err && !base::Is(err, base::kErrEOF)) (void)out.emit(nlohmann::json{{"error", err.message()}});
    connCtx->Cancel();
  }

  base::Ctx ctx_;
  const std::string token_;
  const Config& cfg_;
  const Clock::duration handshake_;
  std::atomic<bool> busy_{false};
  std::atomic<size_t> active_{0};
  std::list<Handler> handlers_;  // touched only by the accept loop's thread
};

// Splits "host:port" like a URL authority: a bracketed host may hold colons, a bare one may not.
bool splitHostPort(std::string_view addr, std::string* host) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    std::string_view port = addr.substr(end + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return false;
    *host = std::string(addr.substr(1, end - 1));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.find_first_of("[]:") != std::string_view::npos) return false;
  *host = std::string(h);
  return true;
}

}  // namespace

void LastLineWatch::Feed(std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    append(data.substr(0, nl));
    if (nl == std::string_view::npos) return;
    last_ = overflow_ ? std::string() : std::move(current_);
    current_.clear();
    overflow_ = false;
    data.remove_prefix(nl + 1);
  }
}

bool LastLineWatch::EndedWithErrorLine() const {
  if (!current_.empty() || overflow_ || last_.empty()) return false;
  auto v = nlohmann::json::parse(last_, nullptr, false);
  return v.is_object() && v.size() == 1 && v.contains("error") && v["error"].is_string();
}

void LastLineWatch::append(std::string_view part) {
  if (overflow_) return;
  if (current_.size() + part.size() > kLimit) {
    overflow_ = true;
    current_.clear();
    return;
  }
  current_.append(part);
}

std::string encodeBridgeState(std::string_view address, std::string_view token) {
  return base::EncodeCompact(nlohmann::json{{"address", address}, {"token", base::Base64StdEncode(token)}});
}

bool readBridgeToken(base::Reader& conn, std::string_view token) {
  std::string got(kBridgeTokenSize, '\0');
  size_t have = 0;
  while (have < got.size()) {
    auto n = conn.Read(got.data() + have, got.size() - have);
    if (!n.ok() || *n == 0) return false;
    have += *n;
  }
  return token.size() == kBridgeTokenSize && base::ConstantTimeEqual(got, token);
}

base::Error readBridgeAck(base::Reader& conn) {
  char ack = 0;
  auto n = conn.Read(&ack, 1);
  return n.ok() && *n == 1 && ack == 1 ? base::Error() : kErrBridgeRefused;
}

std::string bridgePath() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') {
    dir = xdg;
  } else if (home && home[0] != '\0') {
    dir = std::filesystem::path(home) / ".config";
  } else {
    return std::string();
  }
  return (dir / "Tidewell" / "stream-bridge.json").string();
}

base::Result<BridgeState> loadBridge(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxBridgeFile) return kErrBridgeFile;
  bool rejected = false;
  auto data = readSmallRegular(path, kMaxBridgeFile, &rejected);
  if (!data.ok()) return data.error();
  if (rejected) return kErrBridgeFile;

  BridgeState state;
  base::RecordDecoder dec;
  dec.String("address", &state.address).String("token", &state.tokenText);
  if (dec.Decode(*data)) return kErrBridgeFile;

  auto token = base::Base64StdDecode(state.tokenText);
  if (!token.ok() || token->size() != kBridgeTokenSize) return kErrBridgeToken;
  state.token = std::move(*token);

  std::string host;
  if (!splitHostPort(state.address, &host) || host != "127.0.0.1") return kErrBridgeLoopback;
  return state;
}

base::Error serveLocal(const base::Ctx& root, const std::string& path, const Config& cfg) {
  return serveLocal(root, path, cfg, kBridgeHandshakeLimit);
}

base::Error serveLocal(const base::Ctx& root, const std::string& path, const Config& cfg,
                       Clock::duration handshakeLimit) {
  base::Ctx ctx = base::WithCancel(root);
  Defer cancel([&] { ctx->Cancel(); });

  {
    auto desk = desktop::NewDesktop(desktop::Options{cfg.display});
    if (!desk.ok()) return desk.error();
    (*desk)->Close();
  }
  if (path.empty()) return kErrBridgeNoPath;
  if (Error e = base::MakePrivateDirs(std::filesystem::path(path).parent_path().string())) return e;

  auto listened = base::TcpListener::Listen("127.0.0.1", 0);
  if (!listened.ok()) return listened.error();
  std::shared_ptr<base::TcpListener> listener = std::move(*listened);
  Defer closeListener([&] { listener->Close(); });

  auto token = base::RandomString(kBridgeTokenSize);
  if (!token.ok()) return token.error();
  const std::string content = encodeBridgeState(listener->Address(), *token);
  if (Error e = publishBridgeFile(path, content)) return e;
  Defer removeFile([&] { removeBridgeFileIfOurs(path, content); });

  writeNotice(kBridgeReadyNotice);
  try {
    closer closeListenerOnCancel(ctx, [listener] { listener->Close(); });
    bridgeServer server(ctx, std::move(*token), cfg, handshakeLimit);
    Error err = server.acceptLoop(*listener);
    ctx->Cancel();
    server.waitAll();
    return err;
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start the bridge task: ") + e.what());
  }
}

base::Error proxyBridge(const base::Ctx& root, const std::string& path, base::Reader& in, base::Writer& out,
                        bool* sessionFailed) {
  if (sessionFailed) *sessionFailed = false;
  base::Ctx ctx = base::WithCancel(root);
  Defer cancel([&] { ctx->Cancel(); });

  auto state = loadBridge(path);
  if (!state.ok()) return state.error();

  auto dialed = base::TcpConn::Dial(state->address, ctx.get(), Clock::now() + kDialLimit);
  if (!dialed.ok()) return kErrBridgeNotRunning;
  std::shared_ptr<base::TcpConn> conn = std::move(*dialed);
  Defer closeConn([&] { conn->Close(); });

  conn->SetDeadline(Clock::now() + kBridgeHandshakeLimit);
  if (Error e = conn->Write(state->token)) return e;
  if (Error e = readBridgeAck(*conn)) return e;
  conn->SetDeadline(std::nullopt);

  std::optional<closer> closeOnCancel;
  std::thread copier;
  try {
    closeOnCancel.emplace(ctx, [conn] { conn->Close(); });
    copier = std::thread([&in, conn] {
      char buf[32 * 1024];
      for (;;) {
        auto n = in.Read(buf, sizeof buf);
        if (!n.ok() || conn->Write(std::string_view(buf, *n))) break;
      }
      (void)conn->CloseWrite();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start the bridge relay: ") + e.what());
  }

  Error err;
  LastLineWatch watch;
  char buf[32 * 1024];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    if (!n.ok()) {
      // The agent's end of stream is the normal end; a read cut off by our own cancellation is a stop.
      if (base::Is(n.error(), base::kErrEOF)) {
        if (sessionFailed) *sessionFailed = watch.EndedWithErrorLine();
      } else if (!ctx->Cancelled()) {
        err = n.error();
      }
      break;
    }
    if (Error e = out.Write(std::string_view(buf, *n))) {
      err = e;
      break;
    }
    if (sessionFailed) watch.Feed(std::string_view(buf, *n));
  }
  conn->Close();
  in.Interrupt();
  copier.join();
  return err;
}

}  // namespace tw::agent

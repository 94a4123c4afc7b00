// The interactive loopback bridge: the interactive agent (serveLocal) listens on 127.0.0.1 and publishes
// its port and a token in a private per-user file; a stdio run started over SSH (proxyBridge) finds the
// file, authenticates with the token and relays its standard streams byte for byte.
//
// Wire protocol: the client sends the 32 raw token bytes; the server answers the single byte 1 when it
// accepts, and from then on both directions carry the session's lines unchanged. A rejected client (wrong
// token, busy agent, handshake too slow, no free handler slot) gets no byte: the connection is just closed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"

namespace tw::agent {

inline constexpr base::Kind kErrBridgeNoPath{"cannot resolve user configuration directory; supply --bridge-file"};
inline constexpr base::Kind kErrBridgeExists{
    "bridge file already exists or cannot be created; stop its owner before removing a stale generated bridge "
    "file"};
inline constexpr base::Kind kErrBridgeFile{"invalid local bridge file"};
inline constexpr base::Kind kErrBridgeToken{"invalid local bridge token"};
inline constexpr base::Kind kErrBridgeLoopback{"local bridge must use IPv4 loopback"};
inline constexpr base::Kind kErrBridgeNotRunning{
    "interactive agent is not running; start --serve-local as the desktop user"};
inline constexpr base::Kind kErrBridgeRefused{"interactive agent authentication failed or a session is already active"};

// Written on standard error once the bridge file is published.
inline constexpr std::string_view kBridgeReadyNotice =
    "Tidewell desktop agent ready on loopback; use SSH as this desktop user";

inline constexpr size_t kBridgeTokenSize = 32;
inline constexpr size_t kBridgeHandlerSlots = 16;
inline constexpr std::chrono::seconds kBridgeHandshakeLimit{3};

struct BridgeState {
  std::string address;    // "127.0.0.1:PORT"
  std::string tokenText;  // standard Base64 with padding
  std::string token;      // 32 raw bytes
};

// The per-user bridge file (<config dir>/Tidewell/stream-bridge.json), or empty when the configuration
// directory cannot be determined. The configuration directory is $XDG_CONFIG_HOME when that is an absolute
// path, else $HOME/.config.
std::string bridgePath();

// Reads and checks a bridge file: a regular file (not a symbolic link) of at most 4096 bytes holding the
// address on 127.0.0.1 and a 32-byte token. A missing file gives the system's not-found error.
base::Result<BridgeState> loadBridge(const std::string& path);

// The bridge file's bytes for a listener address and the raw token (what serveLocal publishes).
std::string encodeBridgeState(std::string_view address, std::string_view token);

// The server's half of the handshake: reads exactly kBridgeTokenSize bytes from conn and compares them with
// token in constant time. False for a short read, a read error or another token.
bool readBridgeToken(base::Reader& conn, std::string_view token);

// The proxy's half once the token is sent: one byte that must be 1, else kErrBridgeRefused.
base::Error readBridgeAck(base::Reader& conn);

// Remembers the last complete line of a relayed byte stream (when short enough to be an error line), so
// that the proxy can tell a session that the interactive agent ended with the error line.
class LastLineWatch {
 public:
  void Feed(std::string_view data);
  // True when the stream ended right after an error line: one object whose only member is "error".
  bool EndedWithErrorLine() const;

  static constexpr size_t kLimit = 64 * 1024;

 private:
  void append(std::string_view part);

  std::string current_;
  std::string last_;
  bool overflow_ = false;
};

// Runs the interactive agent until root is cancelled (none) or accepting fails (that error). Opens and
// closes the desktop first, so that a start outside an interactive desktop fails at once. Publishes the
// bridge file exclusively, and on the way out waits for every connection handler and removes the file if
// it still holds what this run wrote.
base::Error serveLocal(const base::Ctx& root, const std::string& path, const Config& cfg);
// The same with another limit for the token handshake (tests use a short one).
base::Error serveLocal(const base::Ctx& root, const std::string& path, const Config& cfg,
                       base::Clock::duration handshakeLimit);

// Relays one session between in/out and the interactive agent named by the bridge file. Returns once the
// agent has closed the connection (none), or with the first failure. When standard input ends, the sending
// direction is half-closed and the agent's output is still relayed until the agent closes. When the agent
// ends first, a read of in that is still blocked is ended with in.Interrupt(); proxyBridge always waits
// for its input copier, so an input that cannot be interrupted must reach its end.
//
// The relayed session's own failure is not an error of the proxy: its error line has already been passed
// on. sessionFailed (when given) is set when the agent closed the connection right after an error line, so
// that the caller can exit with the failure status without writing a second error line.
base::Error proxyBridge(const base::Ctx& root, const std::string& path, base::Reader& in, base::Writer& out,
                        bool* sessionFailed = nullptr);

}  // namespace tw::agent

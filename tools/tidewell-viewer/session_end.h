// How a viewer session ends, in the words the viewer prints: every text a person (or a test of the fault
// cases) reads about the end of a session is here, so that the two sides agree on one place.
//
// The last line on standard error of every session that ran is "tidewell-viewer: session ended: <reason>".
// A session cut short also puts the reason into the report's "sessionError" and exits 1.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace tw::control {
class ControlChannel;
class MessageChannel;
}  // namespace tw::control

namespace tw::viewer {

namespace ended {
// Clean ends.
inline constexpr std::string_view kWindowClosed = "the window was closed";
inline constexpr std::string_view kTimeUp = "its time was up";
inline constexpr std::string_view kSignalled = "stopped by a signal (the host was told)";
inline constexpr std::string_view kAgentClosed = "the agent ended the session";
// A session cut short.
inline constexpr std::string_view kHostSilent =
    "host gone: the host stopped answering (no acknowledgement of control messages for 6 s)";
// The same through the HTTPS relay, where the portal carries every acknowledgement.
inline constexpr std::string_view kRelaySilent =
    "host gone or portal lost: nothing acknowledged through the relay for 6 s";
inline constexpr std::string_view kHostEnded = "the host ended the session";
inline constexpr std::string_view kPortalLost =
    "portal lost: the account service could not renew the session's authorization";
inline constexpr std::string_view kPortalRevoked = "the account service ended the session's authorization";
inline constexpr std::string_view kAgentEnded = "agent ended";
inline constexpr std::string_view kAgentPrefix = "agent: ";
}  // namespace ended

// Why a brokered session's channels stopped, in words: what the control channel (the DTLS channel under the
// lease monitor) says first, since the message channel above it only reports that its transport closed.
std::string describeChannelEnd(const control::MessageChannel& ch, const control::ControlChannel* control);

// Watches a running brokered session for signs that the other side has gone without saying so: control
// messages (pings go every 2 s) that the host's end has not acknowledged for kSilence.
class SessionWatch {
 public:
  static constexpr base::Clock::duration kSilence = std::chrono::seconds(6);
  static constexpr base::Clock::duration kPingEvery = std::chrono::seconds(2);

  // relayed: the channel runs through the portal's HTTPS relay, so silence may be the portal's too.
  SessionWatch(const control::MessageChannel& ch, bool relayed) : ch_(ch), relayed_(relayed) {}
  // The reason once the session is seen cut short; nullopt while it looks alive. Call it often.
  std::optional<std::string> Check(base::TimePoint now);

 private:
  const control::MessageChannel& ch_;
  const bool relayed_;
  std::optional<base::TimePoint> waitingSince_;  // something has been unacknowledged since then
  size_t waitingCount_ = 0;                      // how much was then
};

// Reads the agent's lines of a brokered session beside the media, on a thread of its own (a message channel
// whose reader falls behind fails), and keeps the first error one names and the newest clipboard text.
class AgentLineReader {
 public:
  AgentLineReader(control::MessageChannel& ch, const base::Ctx& root);
  ~AgentLineReader();
  AgentLineReader(const AgentLineReader&) = delete;
  AgentLineReader& operator=(const AgentLineReader&) = delete;
  // "agent: <error>" once a line named one, else nullopt.
  std::optional<std::string> Error();
  // Why the session ended once ch has stopped: the agent's error when its notice came before the end (the
  // reader is given up to a second to take what was delivered), else describeChannelEnd.
  std::string EndReason(const control::ControlChannel* control);
  // The computer's newest copied text since the last call, if any.
  std::optional<std::string> TakeClipboard();

 private:
  control::MessageChannel& ch_;
  base::Ctx ctx_;
  std::mutex mu_;
  std::optional<std::string> error_;
  std::optional<std::string> clipboard_;
  base::Signal finished_;
  std::thread thread_;
};

// How long ago a moment was, for a person: "just now" under 60 s, then "N minute(s) ago", "N hour(s) ago",
// "N day(s) ago"; "never" for 0 (the service's "never seen").
std::string agoText(int64_t unixSeconds, int64_t now);

// The account service's refusal to open a session with a host that is busy or offline, in words (the host
// named by the answer, else by fallbackName); nullopt for any other error. Such a refusal is final: no
// other route is tried.
std::optional<std::string> hostRefusal(const base::Error& err, const std::string& fallbackName, int64_t now);

// err's text, with what the transport said when the portal could not be reached (a certificate not trusted
// or naming another host, with the fix).
std::string errorWords(const base::Error& err);

// The closing line "tidewell-viewer: session ended: <reason>" on standard error.
void printEnd(std::string_view reason);

}  // namespace tw::viewer

/*
 * Works out why a session ended and turns it into the text a person reads. SessionWatch notices a
 * silent host by timing unacknowledged messages, while AgentLineReader drains the agent's lines on
 * its own thread and shares the first error and the latest clipboard text under a mutex. Once the
 * channel has stopped, EndReason prefers the agent's error and otherwise asks describeChannelEnd,
 * which looks at both channel layers. The remaining functions word refusals and connection errors.
 */
#include "session_end.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "account/broker.h"
#include "account/errors.h"

#include "agent_answer.h"
#include "control/control_channel.h"
#include "control/message_channel.h"

namespace tw::viewer {

std::string describeChannelEnd(const control::MessageChannel& ch, const control::ControlChannel* control) {
  base::Error mine = ch.Err();
  if (base::Is(mine, control::kErrControlTimeout)) return std::string(ended::kHostSilent) + " (" + mine.message() + ")";
  // control may be null, and its error is read only after Done has fired; until then it counts as
  // having none and the message channel's own error is used.
  base::Error under = control && control->Done().Fired() ? control->Err() : base::Error();
  if (base::Is(under, control::kErrAuthorizationExpired) || base::Is(under, control::kErrRelayRenewal)) {
    return std::string(ended::kPortalLost) + " (" + under.message() + ")";
  }
  if (base::Is(under, control::kErrAuthorizationRevoked)) {
    return std::string(ended::kPortalRevoked) + " (" + under.message() + ")";
  }
  // The peer closed the secured channel (or its packets stopped for good): the host's end is gone.
  const base::Error& why = under ? under : mine;
  return std::string(ended::kHostEnded) + (why ? " (" + why.message() + ")" : "");
}

std::optional<std::string> SessionWatch::Check(base::TimePoint now) {
  size_t waiting = ch_.Unacknowledged();
  // Fewer waiting than when the wait began means acknowledgements came: the host is there.
  if (waiting == 0 || (waitingSince_ && waiting < waitingCount_)) {
    waitingSince_.reset();
    if (waiting == 0) return std::nullopt;
  }
  if (!waitingSince_) {
    waitingSince_ = now;
    waitingCount_ = waiting;
  }
  if (now - *waitingSince_ >= kSilence) return std::string(relayed_ ? ended::kRelaySilent : ended::kHostSilent);
  return std::nullopt;
}

AgentLineReader::AgentLineReader(control::MessageChannel& ch, const base::Ctx& root)
    : ch_(ch), ctx_(base::WithCancel(root)) {
  thread_ = std::thread([this] {
    for (;;) {
      auto m = ch_.Receive(ctx_);
      if (!m.ok()) break;
      // Exceptions are turned off, so a malformed line yields a discarded value instead of
      // throwing out of the thread, which would terminate the program.
      const nlohmann::json line = nlohmann::json::parse(*m, nullptr, false);
      if (auto err = agentLineError(line)) {
        std::lock_guard lk(mu_);
        if (!error_) error_ = std::string(ended::kAgentPrefix) + *err;
      } else if (auto text = agentClipboard(line)) {
        std::lock_guard lk(mu_);
        clipboard_ = std::move(*text);
      }
    }
    finished_.Fire();
  });
}

AgentLineReader::~AgentLineReader() {
  // Cancelling ends a Receive that is still waiting; the join then keeps the mutex and the strings
  // alive until the thread has finished with them.
  ctx_->Cancel();
  thread_.join();
}

std::optional<std::string> AgentLineReader::Error() {
  std::lock_guard lk(mu_);
  return error_;
}

std::optional<std::string> AgentLineReader::TakeClipboard() {
  std::lock_guard lk(mu_);
  return std::exchange(clipboard_, std::nullopt);
}

std::string AgentLineReader::EndReason(const control::ControlChannel* control) {
  (void)finished_.WaitFor(std::chrono::seconds(1));
  if (auto err = Error()) return *err;
  return describeChannelEnd(ch_, control);
}

std::string agoText(int64_t unixSeconds, int64_t now) {
  if (unixSeconds <= 0) return "never";
  // A moment ahead of now, as when two clocks disagree, is clamped to 0 and reads "just now". The
  // divisions below round down: 90 s gives "1 minute ago" and 7199 s gives "1 hour ago".
  const int64_t d = std::max<int64_t>(0, now - unixSeconds);
  auto count = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
  };
  if (d < 60) return "just now";
  if (d < 3600) return count(d / 60, "minute");
  if (d < 86400) return count(d / 3600, "hour");
  return count(d / 86400, "day");
}

std::optional<std::string> hostRefusal(const base::Error& err, const std::string& fallbackName, int64_t now) {
  const auto* http = base::As<account::ConnectionHTTPError>(err);
  if (!http || http->status != 409) return std::nullopt;
  const std::string& name = http->name.empty() ? fallbackName : http->name;
  if (http->code == "host_busy") return name + " is in use by another viewer; try again when that session ends";
  if (http->code == "host_offline") {
    // An answer without last_seen passes 0, which agoText words as "never".
    return name + " is offline (last seen " + agoText(http->last_seen.value_or(0), now) + ")";
  }
  return std::nullopt;
}

std::string errorWords(const base::Error& err) {
  const auto* why = account::portalUnreachable(err);
  // The detail is added only when the message does not already contain it, so it is not printed
  // twice.
  if (!why || err.message().find(why->detail) != std::string::npos) return err.message();
  return err.message() + ": " + why->detail;
}

void printEnd(std::string_view reason) { std::cerr << "tidewell-viewer: session ended: " << reason << "\n"; }

}  // namespace tw::viewer

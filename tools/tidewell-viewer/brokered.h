// The viewer's brokered mode: through the account service to a host of the same account.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "control/message_channel.h"
#include "media/viewer_media.h"

namespace tw::viewer {

class ViewerWindow;

struct BrokeredOptions {
  std::string account_state;   // the enrolled viewer identity file
  std::string host;            // the host's device id
  bool development = false;    // plain-HTTP account service on a loopback address
  bool loopback_only = false;  // gather ICE candidates on 127.0.0.1 only
  std::string out;
  std::string type;  // text typed on the remote desktop once the video runs
  int64_t seconds = 10, width = 1280, height = 720, fps = 30, kbps = 2500;
  ViewerWindow* window = nullptr;  // show the session here; none: record it to out
};

// Runs one session and prints the report; the exit status.
int runBrokered(const BrokeredOptions& options);

// When the program began (first called from main): the origin of the report's "firstKeyFrameMs".
base::TimePoint startedAt();
// Milliseconds from startedAt() to v's first whole key picture, or null before one has come.
nlohmann::json firstKeyFrameMs(const media::ViewerMedia& v);

// One line "tidewell-viewer: <msg>" on standard error; fail also gives the exit status 1.
int fail(const std::string& msg);
void progress(const std::string& msg);
// The agent's next message that has key; its error line ends the wait.
base::Result<nlohmann::json> awaitKey(control::MessageChannel& ch, const base::Ctx& ctx, const std::string& key);

// A session once its media flows, for either route: receives for o.seconds or until the channel ends, types
// o.type once the first video has come, pings every 10 s, and at a clean end says "close" and drains. The
// session's error, or "".
std::string runViewerSession(const base::Ctx& root, control::MessageChannel& ch, media::ViewerMedia& v,
                             const BrokeredOptions& o);
// Writes the recording and prints the report (with "route" when route is not empty); the exit status.
int reportViewerSession(const BrokeredOptions& o, media::ViewerMedia& v, const nlohmann::json& resp,
                        const std::string& sessionError, const std::string& route);

// Enrolls this computer as a viewer device of an account at the service origin: a fresh key saved to
// state first (an interrupted enrollment reuses it), the code to confirm on standard error, then polling
// until the owner approves (or 10 minutes pass). The exit status.
int enrollViewer(const std::string& origin, const std::string& state, const std::string& name, bool development);

}  // namespace tw::viewer

// The viewer's brokered mode: through the account service to a host of the same account.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/client.h"
#include "account/identity.h"
#include "base/context.h"
#include "control/control_channel.h"
#include "control/message_channel.h"
#include "media/viewer_media.h"

namespace tw::viewer {

class ViewerWindow;

// Which route a session takes: the direct one with the relay as fallback, only the direct one, or only
// the HTTPS relay.
enum class Route { kAuto, kDirect, kRelay };

struct BrokeredOptions {
  std::string account_state;  // the viewer identity file
  std::string host;           // the host's device id or its name as the account lists it
  std::string portal;         // the account service to enroll at when the identity is missing; may be empty
  std::string name;           // this viewer's device name for the enrollment
  Route route = Route::kAuto;
  bool development = false;    // plain-HTTP account service on a loopback address
  bool loopback_only = false;  // gather ICE candidates on 127.0.0.1 only
  std::string out;
  std::string type;  // text typed on the remote desktop once the video runs
  int64_t seconds = 10, width = 1280, height = 720, fps = 30, kbps = 2500;
  std::string monitor;             // the host's monitor to show; empty: the whole screen
  bool audio = false;              // ask for the computer's sound
  std::string audio_out;           // with audio: write it to this WAV file instead of playing it
  ViewerWindow* window = nullptr;  // show the session here; none: record it to out
  bool clipboard = false;          // share the clipboard with the window's session
  // Cancelled by SIGINT or SIGTERM: a session that runs ends cleanly (the host is told at once), one being
  // set up is given up. Null: never.
  base::Ctx stop;
  std::string host_name;  // the host's name as the account lists it, once known (the window's title)
};

// What one attempt at a session came to: the exit status once it ran to its report; otherwise why it
// stopped before any media flowed, and whether the route (rather than the account or the agent) failed.
struct Attempt {
  int status = 1;
  std::string error;  // empty: the attempt ran to its report
  bool route_failed = false;
};

// The whole brokered run: the identity (enrolled first when there is none), the host by id or name, then
// the session on the chosen route, falling back once from a failed direct route to the HTTPS relay when the
// host offers it. Prints the report; the exit status.
int runViewer(const BrokeredOptions& options);

// One session over the direct route (ICE and DTLS control, the agent's ICE media route) with the host of
// that device id. A route that fails before the media flows leaves the session closed at the service.
Attempt runDirect(const base::Ctx& root, const account::Client& client, const account::Identity& identity,
                  const std::string& host, const BrokeredOptions& options);

// When the program began (first called from main): the origin of the report's "firstKeyFrameMs".
base::TimePoint startedAt();
// Milliseconds from startedAt() to v's first whole key picture, or null before one has come.
nlohmann::json firstKeyFrameMs(const media::ViewerMedia& v);

// One line "tidewell-viewer: <msg>" on standard error; fail also gives the exit status 1.
int fail(const std::string& msg);
void progress(const std::string& msg);
// The agent's next message that has key; its error line ends the wait.
base::Result<nlohmann::json> awaitKey(control::MessageChannel& ch, const base::Ctx& ctx, const std::string& key);

// A session once its media flows, for either route: receives for o.seconds, until o.stop or until the
// channel ends, types o.type once the first video has come, pings every 2 s (the host's acknowledgements
// tell that it is still there, SessionWatch), and at a clean end says "close" and drains. The session's
// error, or "". control, when given, is the channel under ch (it tells why the session ended); route is
// "https" through the relay, else "".
// mediaError, when given, tells of a media path that has failed for good ("" while it works): that too
// ends the session, with its error.
std::string runViewerSession(const base::Ctx& root, control::MessageChannel& ch, const control::ControlChannel* control,
                             media::ViewerMedia& v, const BrokeredOptions& o, const std::string& route,
                             const std::function<std::string()>& mediaError = {});
// Asks the agent over ch for the stream on this media transport ("ice", "https") with o's picture settings;
// its session response.
base::Result<nlohmann::json> requestStream(control::MessageChannel& ch, const base::Ctx& ctx, const BrokeredOptions& o,
                                           const std::string& transport);
// Writes the recording to out; the report's common part (counts, size, first key frame).
nlohmann::json recordingReport(const std::string& out, media::ViewerMedia& v, const nlohmann::json& resp);
// Writes the recording, prints the report (with "route" when route is not empty) and the session's end in
// words on standard error; the exit status.
int reportViewerSession(const BrokeredOptions& o, media::ViewerMedia& v, const nlohmann::json& resp,
                        const std::string& sessionError, const std::string& route);
// A session whose media flows, on its output: o.window when set, else recorded and reported. The exit status.
int serveOutput(const base::Ctx& root, control::MessageChannel& ch, const control::ControlChannel* control,
                media::ViewerMedia& v, const nlohmann::json& resp, const BrokeredOptions& o, const std::string& route,
                const std::function<std::string()>& mediaError);
// The context for setting a session up: o.stop when given (a signal gives the set-up up), else root.
const base::Ctx& setupContext(const base::Ctx& root, const BrokeredOptions& o);

// Enrolls this computer as a viewer device of an account at the service origin: a fresh key saved to
// state first (an interrupted enrollment reuses it), the code to confirm on standard error, then polling
// until the owner approves (or 10 minutes pass, or stop is cancelled). The exit status.
int enrollViewer(const std::string& origin, const std::string& state, const std::string& name, bool development,
                 const base::Ctx& stop);

}  // namespace tw::viewer

// The viewer's window: the remote picture, decoded as it arrives and scaled to the window with its aspect
// kept, and the person's pointer, buttons, wheel, keys and typing sent back as control messages.
//
// Threads while Run runs: the caller's thread (it must be the main thread: SDL wants its video calls and
// events there) handles the window's events, turns them into control messages and presents the newest
// picture; a receive thread reads the media, cuts it into access units at the RTP marker and hands them to
// a decode thread through a queue of 16 (when the decoder falls that far behind, units are dropped up to
// the next key frame); the decode thread keeps only the newest picture in a one-slot hand-over and wakes
// the main thread; the ControlQueue's sender thread writes the control messages. All are joined before Run
// returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "control_queue.h"

namespace tw::media {
class ViewerMedia;
}
namespace tw::control {
class ControlChannel;
class MessageChannel;
}  // namespace tw::control

namespace tw::viewer {

// Where a picture of pictureW x pictureH sits in a window: as large as fits with its aspect kept, centred.
struct PictureRect {
  int x = 0, y = 0, w = 0, h = 0;
};
PictureRect FitPicture(int windowW, int windowH, int pictureW, int pictureH);
// A window point as a pixel of the picture, clamped to it (the bars around the picture map to its edges).
std::pair<int, int> ToPicture(const PictureRect& r, int pictureW, int pictureH, int x, int y);

// The hand-over of access units from the receive thread to the decoder: a bounded queue. When it is full
// the unit is dropped, and so is every later one up to the next key frame (a picture decoded from a broken
// chain of references would be garbage), so a decoder that falls behind costs pictures, never memory.
class UnitFeed {
 public:
  explicit UnitFeed(size_t capacity) : units_(capacity) {}
  // False when the unit was dropped.
  bool Offer(std::string au);
  base::Chan<std::string>& units() { return units_; }
  uint64_t dropped() const { return dropped_; }

 private:
  base::Chan<std::string> units_;
  bool needKey_ = false;
  uint64_t dropped_ = 0;  // only the offering thread writes it
};

// Whether an Annex B access unit holds an IDR slice.
bool ContainsKeyFrame(std::string_view au);

struct WindowSession {
  media::ViewerMedia* media = nullptr;  // read only by the receive thread while Run runs
  int width = 0, height = 0;            // the picture: the session response's width and height
  ControlTransport transport;           // the mode's route for control messages
  // Once the session has ended by itself: its error, "" for a clean end; nullopt while it runs.
  std::function<std::optional<std::string>()> ended;
  int64_t seconds = 0;  // > 0: the session ends after this long
  std::string type;     // typed on the remote desktop once the first picture is shown
  std::string title;    // the window's title; empty: the one it was opened with
  base::Ctx stop;       // when given, its cancellation ends the session as closing the window does
  base::Clock::duration ping_every = std::chrono::seconds(10);
  // Set when the session shares the clipboard (the agent's response said "clipboard": true): the newest
  // text the computer copied, taken by the main thread, which puts it on this computer's clipboard; copies
  // made here (SDL_CLIPBOARDUPDATE) go to the agent: up to 1 MiB of text (the agent's bound) and, when
  // clipboard_message_max is set, only when the whole message is at most that long (a host's channel).
  std::function<std::optional<std::string>()> takeRemoteClipboard;
  size_t clipboard_message_max = 0;
};

struct WindowOutcome {
  std::string error;      // the session's error; "" for a clean end
  bool closed = false;    // the person closed the window
  bool stopped = false;   // s.stop ended the session
  bool ended = false;     // the session ended by itself (error says why when it was cut short)
  uint64_t pictures = 0;  // decoded
  uint64_t shown = 0;     // presented
  uint64_t controls = 0;  // control messages sent
  uint64_t dropped = 0;   // access units the decoder had no time for
};

class ViewerWindow {
 public:
  // Connects to the display (DISPLAY); fails in plain words when there is none. Call on the main thread
  // before the session starts, so that a viewer without a display stops before it reaches the agent.
  static base::Result<std::unique_ptr<ViewerWindow>> Open(std::string title);
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // Shows the session until the person closes the window (then "close" goes to the agent and the queue is
  // drained for up to 3 s), the session ends, or its time is up. On the main thread.
  WindowOutcome Run(WindowSession& session);
  // The title of the window Run shows (a session's own title takes precedence).
  void SetTitle(std::string title) { title_ = std::move(title); }

 private:
  explicit ViewerWindow(std::string title) : title_(std::move(title)) {}
  std::string title_;
};

// The window session's report on standard output (one JSON line, extra members added) and its end in words
// on standard error; the exit status: 0 for a clean end.
int reportWindowSession(const WindowOutcome& o, const media::ViewerMedia& v, int width, int height,
                        const nlohmann::json& extra);

struct BrokeredOptions;
// A session of the brokered modes once its media flows, in o.window: control messages go over ch (held back
// while many are unacknowledged), the agent's lines are read beside it (an error line ends the session), and
// after "close" the channel is drained for up to 3 s. Prints the report (with "route" when not empty); the
// exit status.
// control, when given, is the channel under ch: the end is told by what it says. A session whose host stops
// acknowledging control messages ends as cut short (SessionWatch).
int runChannelWindow(const base::Ctx& root, control::MessageChannel& ch, const control::ControlChannel* control,
                     media::ViewerMedia& v, const nlohmann::json& resp, const BrokeredOptions& o,
                     const std::string& route);

// The window's title: the computer's name, then the program's.
std::string windowTitle(const std::string& computer);

}  // namespace tw::viewer

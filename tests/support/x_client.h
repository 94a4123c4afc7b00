// A small X application for input and window tests: one window that records what it gets. By default it
// covers the screen and takes the focus; a Spec makes it an ordinary application window instead (title,
// _NET_WM_PID, position and size, painted in two colours on every Expose) or an override-redirect window
// (like a menu or a notification, which no window manager manages).
//
//   auto client = tw::test::XClient::Open(xvfb->display());
//   ... inject input ...
//   EXPECT_TRUE((*client)->WaitForText("Hello\n")) << (*client)->Text();
//
// It runs on its own thread with its own connection, like any other client of the server. Key presses are
// turned into text the way applications do: the keysym the key produces under the current modifiers (after
// handling MappingNotify, so keys remapped on the fly are read with the new mapping), then its character
// (Latin-1 and Unicode keysyms; Return gives "\n", Tab "\t"). Presses with Control or Alt held give no text.
// The Wait* calls are bounded and return false on timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tw::desktop {
class XConnection;
}

namespace tw::test {

struct RecordedKey {
  bool press = false;
  unsigned long keysym = 0;  // with the event's modifiers applied (Shift+a gives A)
  unsigned state = 0;        // modifier and button mask at the time of the event (ShiftMask, ControlMask, ...)
  std::string text;          // UTF-8 this press types; empty for releases and shortcuts
};

struct RecordedButton {
  bool press = false;
  unsigned button = 0;  // 1 left, 2 middle, 3 right, 4/5 wheel
  int x = 0;
  int y = 0;
};

struct XPointerState {
  int x = 0;
  int y = 0;
  unsigned mask = 0;  // Button1Mask .. Button5Mask and the modifier bits (ShiftMask, ...)
};

// XQueryPointer on the root window of the display's default screen, over a connection of its own.
base::Result<XPointerState> QueryPointer(const std::string& display);

class XClient {
 public:
  static constexpr auto kWait = std::chrono::seconds(5);

  struct Spec {
    int x = 0, y = 0;
    int width = 0, height = 0;         // 0: the screen's size
    std::optional<std::string> title;  // _NET_WM_NAME and WM_NAME; none: no title at all
    bool setPid = false;               // _NET_WM_PID = pid, or this process when pid is 0
    uint32_t pid = 0;
    bool takeFocus = true;  // XSetInputFocus once mapped, and wait for it
    bool overrideRedirect = false;
    uint32_t left = 0xFFFFFF;   // 0xRRGGBB of the left half, painted on Expose
    uint32_t right = 0xFFFFFF;  // and of the right half
  };

  // Maps the window and, with takeFocus, gives it the input focus and returns once it has it; otherwise
  // returns once it has been painted.
  static base::Result<std::unique_ptr<XClient>> Open(const std::string& display);
  static base::Result<std::unique_ptr<XClient>> Open(const std::string& display, const Spec& layout);

  unsigned long window() const { return window_; }
  // The window's top-left corner in root coordinates.
  base::Result<std::pair<int, int>> Origin() const;
  // The window's current size.
  base::Result<std::pair<int, int>> Size() const;
  // Destroys the window now (the client stays connected); waits for the server to have done it.
  void Destroy();
  // Gives the window the input focus (XSetInputFocus) and waits until it has it.
  bool Focus();
  bool Focused() const;
  // Copies text as an application does: takes the CLIPBOARD selection with this window (so the owner is
  // this client's connection) and serves it as UTF8_STRING, with TARGETS, until another client takes it.
  bool Copy(const std::string& utf8);
  bool OwnsClipboard() const;
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Everything typed so far, in order.
  std::string Text() const;
  std::vector<RecordedKey> Keys() const;
  std::vector<RecordedButton> Buttons() const;
  // Pointer positions reported by MotionNotify, in order.
  std::vector<std::pair<int, int>> Motions() const;
  void Clear();

  bool WaitForText(const std::string& want, std::chrono::milliseconds within = kWait) const;
  bool WaitForKeys(size_t n, std::chrono::milliseconds within = kWait) const;
  bool WaitForButtons(size_t n, std::chrono::milliseconds within = kWait) const;

 private:
  XClient() = default;
  void Run();
  void Paint();
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within) const;

  std::unique_ptr<desktop::XConnection> conn_;
  unsigned long window_ = 0;
  Spec spec_;
  void* gc_ = nullptr;  // Xlib's GC
  bool painted_ = false;
  bool destroyed_ = false;
  base::UniqueFd wake_;  // eventfd: ends the event thread

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool focused_ = false;
  bool ownsClipboard_ = false;
  std::string copied_;
  std::string text_;
  std::vector<RecordedKey> keys_;
  std::vector<RecordedButton> buttons_;
  std::vector<std::pair<int, int>> motions_;
  std::thread thread_;
};

}  // namespace tw::test

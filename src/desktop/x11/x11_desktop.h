// The Linux desktop: the whole X screen, captured by FFmpeg's x11grab, with input injected through XTest.
//
// Keys are named by keysym and pressed on the keycode the current keymap gives them. Text is typed through
// the keymap too (Shift for second-level keysyms); characters the keymap lacks are typed by mapping them
// for a moment onto a keycode that has no keysyms (a spare). X clients resolve a keycode with the mapping
// they hold when they handle the event, which may be well after the server sent it, so a spare is never
// remapped straight after use: the spares are used in turn, each stays unchanged for a while after its
// last use, and they are emptied again at Close.
//
// One monitor instead of the screen (SelectMonitor): the monitors are those XRandR 1.5 reports (the active
// ones); capture grabs the monitor's rectangle and pointer positions are offset by its origin.
//
// One application window instead of the screen (WindowDesktop): List offers the top-level windows,
// SelectWindow binds one (x11_window.h), and from then on the frames come from a capture worker
// (capture_worker.h) and every input is checked against that window before anything is injected.
//
// Threads: the Desktop contract (one caller at a time) is all the locking this needs; the connection itself
// is made by XConnection, which sets Xlib up for use from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "desktop/desktop.h"
#include "desktop/x11/keymap.h"

namespace tw::desktop {

class XConnection;
class X11Window;

class X11Desktop final : public Desktop, public WindowDesktop {
 public:
  // How long a spare keycode keeps its keysym after it was last typed, before it may be remapped.
  static constexpr auto kSpareHold = std::chrono::milliseconds(50);
  // How long after typing on a spare the next batch of keymap changes waits (clients fetch in between).
  static constexpr auto kRemapGap = std::chrono::milliseconds(25);
  // How far ahead in the text a batch looks for characters to map.
  static constexpr size_t kLookahead = 512;

  static base::Result<std::unique_ptr<X11Desktop>> Open(const Options& options);
  ~X11Desktop() override;

  Dimensions Size() const override { return {width_, height_}; }
  std::vector<std::string> Capture(int fps) override;
  base::Error Pointer(int x, int y, int buttons) override;
  base::Error Key(uint32_t keysym, bool down) override;
  base::Error Text(const base::Context& ctx, std::string_view text, const std::function<void()>& progress) override;
  void Close() override;
  base::Error WatchLoss(const base::Context& ctx) override;
  WindowDesktop* Windows() override { return this; }
  std::vector<MonitorInfo> Monitors() override;
  base::Error SelectMonitor(const std::string& name) override;
  base::Result<std::unique_ptr<Clipboard>> OpenClipboard(Clipboard::OnChange onChange) override;

  base::Result<std::vector<WindowInfo>> List() override;
  base::Error SelectWindow(const std::string& token, int width, int height) override;
  base::Result<base::UniqueFd> Frames(const base::Ctx& ctx, int fps) override;

  // How long SelectWindow waits for a window manager to carry out the activation.
  static constexpr auto kActivationWait = std::chrono::seconds(2);

 private:
  struct Spare {
    uint8_t keycode = 0;
    unsigned long keysym = 0;  // NoSymbol while still empty
    base::TimePoint last_used{};
    bool changed = false;
  };

  X11Desktop(std::unique_ptr<XConnection> conn, int width, int height);
  void RefreshKeymap();
  std::vector<uint8_t> SpareKeycodes() const;
  bool Held(unsigned long keysym) const { return held_.count(static_cast<uint32_t>(keysym)) != 0; }
  std::optional<Keymap::Hit> FindTypeable(unsigned long keysym) const;
  uint8_t ShiftKeycode() const;
  Spare* SpareFor(unsigned long keysym);
  base::Error TypeChar(const base::Context& ctx, const std::u32string& chars, size_t at);
  base::Error MapAhead(const base::Context& ctx, const std::u32string& chars, size_t at);
  void MapSpare(Spare& s, unsigned long keysym);
  base::Error TapKey(uint32_t keysym);
  base::Error Tap(uint8_t keycode, bool shift);
  void RestoreSpares();

  std::unique_ptr<XConnection> conn_;
  std::string display_;  // exactly as opened: x11grab must reach the same server
  int screen_ = 0;
  int width_ = 0;  // of the capture source: the screen, the selected monitor or the selected window
  int height_ = 0;
  int screen_width_ = 0;
  int screen_height_ = 0;
  int origin_x_ = 0;  // of the selected monitor on the screen
  int origin_y_ = 0;
  unsigned buttons_ = 0;              // the mask last injected successfully
  std::map<uint32_t, uint8_t> held_;  // keysym pressed through Key -> the keycode pressed
  Keymap keymap_;
  uint64_t keymap_seen_ = 0;
  std::vector<Spare> spares_;
  size_t next_spare_ = 0;
  base::TimePoint last_spare_tap_{};
  bool closed_ = false;
  // Set by List: from then on the session is a window session, and input needs a valid selection.
  std::unique_ptr<X11Window> window_;
  bool selected_ = false;
};

}  // namespace tw::desktop

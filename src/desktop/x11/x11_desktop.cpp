#include "desktop/x11/x11_desktop.h"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "desktop/window_common.h"
#include "desktop/x11/capture_worker.h"
#include "desktop/x11/x11_clipboard.h"
#include "desktop/x11/x11_window.h"
#include "desktop/x11/x_connection.h"

namespace tw::desktop {

namespace {

constexpr base::Kind kErrDesktopClosed{"X desktop is closed"};
constexpr char kDisplayHint[] = "set \"display\" in the agent configuration or DISPLAY";

std::string Hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

std::string CodePoint(char32_t cp) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

base::Error UnsupportedKey(unsigned long keysym) {
  return base::Error("unsupported key " + Hex(keysym) + " for the X keyboard map");
}

// Decodes UTF-8 into code points with CR LF and lone CR turned into LF.
base::Result<std::u32string> DecodeText(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return base::Error("text is not valid UTF-8");
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return base::Error("text is not valid UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return base::Error("text is not valid UTF-8");
    }
    i += len;
    if (cp == '\r') {
      if (i < s.size() && s[i] == '\n') ++i;
      cp = '\n';
    }
    out.push_back(cp);
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<X11Desktop>> X11Desktop::Open(const Options& options) {
  std::string name = options.display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env) name = env;
  }
  if (name.empty()) return base::Error(std::string("no X display: ") + kDisplayHint);
  auto conn = XConnection::Open(name);
  if (!conn) return base::Error(conn.error().message() + " (" + kDisplayHint + ")");

  Display* dpy = (*conn)->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    return base::Error("X display \"" + name + "\" lacks the XTest extension needed for input");
  }
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen);
  const int h = DisplayHeight(dpy, screen);
  if (w <= 1 || h <= 1) {
    return base::Error("X display \"" + name + "\" has no usable screen (" + std::to_string(w) + "x" +
                       std::to_string(h) + ")");
  }
  std::unique_ptr<X11Desktop> d(new X11Desktop(std::move(*conn), w, h));
  d->screen_ = screen;
  d->RefreshKeymap();
  for (uint8_t kc : d->keymap_.EmptyKeycodes()) d->spares_.push_back(Spare{kc});
  return d;
}

X11Desktop::X11Desktop(std::unique_ptr<XConnection> conn, int width, int height)
    : conn_(std::move(conn)),
      display_(conn_->name()),
      width_(width),
      height_(height),
      screen_width_(width),
      screen_height_(height) {}

X11Desktop::~X11Desktop() { Close(); }

std::vector<std::string> X11Desktop::Capture(int fps) {
  if (window_) {
    // The capture worker's frames arrive on the encoder's standard input.
    return {"-f",         "rawvideo",          "-pixel_format",
            "bgr0",       "-video_size",       std::to_string(width_) + "x" + std::to_string(height_),
            "-framerate", std::to_string(fps), "-i",
            "pipe:0"};
  }
  return {"-f",          "x11grab",
          "-draw_mouse", "0",
          "-framerate",  std::to_string(fps),
          "-video_size", std::to_string(width_) + "x" + std::to_string(height_),
          "-i",          display_ + "+" + std::to_string(origin_x_) + "," + std::to_string(origin_y_)};
}

std::vector<MonitorInfo> X11Desktop::Monitors() {
  const MonitorInfo whole{"screen", 0, 0, screen_width_, screen_height_, true};
  if (closed_) return {whole};
  Display* dpy = conn_->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Monitors are XRandR 1.5; an older server (or none) has the one screen.
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return {whole};
  }
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy, RootWindow(dpy, screen_), True, &n);
  std::vector<MonitorInfo> out;
  for (int i = 0; list && i < n; ++i) {
    const XRRMonitorInfo& m = list[i];
    char* name = XGetAtomName(dpy, m.name);
    if (name && m.width > 0 && m.height > 0) out.push_back({name, m.x, m.y, m.width, m.height, m.primary != 0});
    if (name) XFree(name);
  }
  if (list) XRRFreeMonitors(list);
  conn_->DiscardError();  // a monitor whose name could not be read is left out, not reported later
  if (out.empty()) return {whole};
  return out;
}

base::Error X11Desktop::SelectMonitor(const std::string& name) {
  if (closed_) return base::Error(kErrDesktopClosed);
  for (const MonitorInfo& m : Monitors()) {
    if (m.name != name) continue;
    origin_x_ = m.x;
    origin_y_ = m.y;
    width_ = m.width;
    height_ = m.height;
    return {};
  }
  return base::Error(kErrUnknownMonitor);
}

base::Error X11Desktop::Pointer(int x, int y, int buttons) {
  if (closed_) return base::Error(kErrDesktopClosed);
  if (window_) {
    // Window pixels become screen pixels only where the window is in front and uncovered.
    auto at = window_->pointer(x, y);
    if (!at.ok()) return at.error();
    std::tie(x, y) = *at;
  } else {
    x += origin_x_;
    y += origin_y_;
  }
  Display* dpy = conn_->display();
  const unsigned mask = static_cast<unsigned>(buttons) & 31;
  XTestFakeMotionEvent(dpy, screen_, x, y, CurrentTime);
  static constexpr struct {
    unsigned bit;
    unsigned button;
  } kHeld[] = {{1, Button1}, {2, Button2}, {4, Button3}};
  for (const auto& b : kHeld) {
    if ((mask ^ buttons_) & b.bit) XTestFakeButtonEvent(dpy, b.button, (mask & b.bit) ? True : False, CurrentTime);
  }
  static constexpr struct {
    unsigned bit;
    unsigned button;
  } kWheel[] = {{8, Button4}, {16, Button5}};
  for (const auto& w : kWheel) {
    if ((mask & w.bit) && !(buttons_ & w.bit)) {
      XTestFakeButtonEvent(dpy, w.button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, w.button, False, CurrentTime);
    }
  }
  if (base::Error err = conn_->Sync("X pointer injection")) return err;
  buttons_ = mask;
  return {};
}

void X11Desktop::RefreshKeymap() {
  if (!keymap_.per_keycode() || conn_->KeymapChanges() != keymap_seen_) {
    keymap_seen_ = conn_->KeymapChanges();
    keymap_ = Keymap::Load(conn_->display());
    // Someone else gave a spare keysyms of its own: it is theirs now, and Close must not empty it.
    std::erase_if(spares_, [&](const Spare& s) { return keymap_.At(s.keycode, 0) != s.keysym; });
    if (next_spare_ >= spares_.size()) next_spare_ = 0;
  }
}

std::vector<uint8_t> X11Desktop::SpareKeycodes() const {
  std::vector<uint8_t> out;
  for (const Spare& s : spares_) out.push_back(s.keycode);
  return out;
}

base::Error X11Desktop::Key(uint32_t keysym, bool down) {
  if (closed_) return base::Error(kErrDesktopClosed);
  if (window_) {
    if (base::Error err = window_->focus()) return err;
  }
  uint8_t keycode = 0;
  if (auto it = held_.find(keysym); it != held_.end()) {
    keycode = it->second;  // release what was pressed, even if the keymap changed since
  } else {
    RefreshKeymap();
    // Spares are remapped while text is typed, so a key held on one could change under the user's finger.
    auto hit = keymap_.Find(keysym, keymap_.per_keycode() - 1, SpareKeycodes());
    if (!hit) return UnsupportedKey(keysym);
    keycode = hit->keycode;
  }
  XTestFakeKeyEvent(conn_->display(), keycode, down ? True : False, CurrentTime);
  if (base::Error err = conn_->Sync("X key injection")) return err;
  if (down) {
    held_[keysym] = keycode;
  } else {
    held_.erase(keysym);
  }
  return {};
}

base::Error X11Desktop::TapKey(uint32_t keysym) {
  if (base::Error err = Key(keysym, true)) return err;
  return Key(keysym, false);
}

base::Error X11Desktop::Tap(uint8_t keycode, bool shift) {
  Display* dpy = conn_->display();
  // A Shift the viewer holds already does the job, and must stay down afterwards.
  const uint8_t shift_code = shift && !Held(XK_Shift_L) && !Held(XK_Shift_R) ? ShiftKeycode() : 0;
  if (shift_code) XTestFakeKeyEvent(dpy, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
  if (shift_code) XTestFakeKeyEvent(dpy, shift_code, False, CurrentTime);
  return conn_->Sync("X key injection");
}

base::Error X11Desktop::Text(const base::Context& ctx, std::string_view text, const std::function<void()>& progress) {
  if (closed_) return base::Error(kErrDesktopClosed);
  if (window_) {
    if (base::Error err = window_->focus()) return err;
  }
  auto decoded = DecodeText(text);
  if (!decoded) return decoded.error();
  const std::u32string& chars = *decoded;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (base::Error err = ctx.Err()) return err;
    // A long text takes a while to type: the window must still have the focus for every character, or
    // the rest would land in whatever took it meanwhile.
    if (window_ && i > 0) {
      if (base::Error err = window_->focus()) return err;
    }
    if (progress) progress();
    const char32_t cp = chars[i];
    base::Error err;
    if (cp == '\n') {
      err = TapKey(XK_Return);
    } else if (cp == '\t') {
      err = TapKey(XK_Tab);
    } else if (Held(XK_Control_L) || Held(XK_Control_R)) {
      // With Control down the viewer means shortcuts: press the character's own key.
      auto keysym = KeysymForCodePoint(cp);
      err = keysym ? TapKey(static_cast<uint32_t>(*keysym)) : UnsupportedKey(cp);
    } else {
      err = TypeChar(ctx, chars, i);
    }
    if (err) return err;
  }
  return {};
}

std::optional<Keymap::Hit> X11Desktop::FindTypeable(unsigned long keysym) const {
  auto hit = keymap_.Find(keysym, 1, SpareKeycodes());
  if (hit && hit->index == 1 && !ShiftKeycode()) hit.reset();  // no Shift to reach the second level with
  return hit;
}

uint8_t X11Desktop::ShiftKeycode() const {
  auto hit = keymap_.Find(XK_Shift_L, keymap_.per_keycode() - 1);
  if (!hit) hit = keymap_.Find(XK_Shift_R, keymap_.per_keycode() - 1);
  return hit ? hit->keycode : 0;
}

X11Desktop::Spare* X11Desktop::SpareFor(unsigned long keysym) {
  auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keysym == keysym; });
  return it == spares_.end() ? nullptr : &*it;
}

base::Error X11Desktop::TypeChar(const base::Context& ctx, const std::u32string& chars, size_t at) {
  const char32_t cp = chars[at];
  // The three control characters that have keys of their own; X clients read these keys as those
  // characters. No keysym types any other control character.
  switch (cp) {
    case 0x08:
      return TapKey(XK_BackSpace);
    case 0x1B:
      return TapKey(XK_Escape);
    case 0x7F:
      return TapKey(XK_Delete);
  }
  auto keysym = KeysymForCodePoint(cp);
  if (!keysym) return base::Error("unsupported character " + CodePoint(cp) + " for X text input");
  RefreshKeymap();
  if (auto hit = FindTypeable(*keysym)) return Tap(hit->keycode, hit->index == 1);
  Spare* spare = SpareFor(*keysym);
  if (!spare) {
    if (base::Error err = MapAhead(ctx, chars, at)) return err;
    spare = SpareFor(*keysym);
    if (!spare) return base::Error("no free X keycode to type " + CodePoint(cp));
  }
  base::Error err = Tap(spare->keycode, false);
  spare->last_used = last_spare_tap_ = base::Clock::now();
  return err;
}

// Xlib clients note keymap changes as they read them and fetch the changed keys when they next look a key
// up; a change that arrives while such a fetch is in flight is forgotten, and the client keeps the old
// keysym. So keymap changes go out in batches, away from our own key presses: the missing characters of
// the text ahead are mapped together once clients have had time to fetch after the previous batch, and
// the batch is sent a second time after a pause, which a client that was fetching during the first one
// does see. A spare also keeps its keysym for a while after it was typed, for clients that lag behind.
base::Error X11Desktop::MapAhead(const base::Context& ctx, const std::u32string& chars, size_t at) {
  std::vector<unsigned long> want;  // characters of the window that need a spare
  std::vector<unsigned long> keep;  // characters of the window already on one
  const size_t end = std::min(chars.size(), at + kLookahead);
  for (size_t i = at; i < end && want.size() + keep.size() < spares_.size(); ++i) {
    auto ks = KeysymForCodePoint(chars[i]);
    if (!ks || chars[i] == '\n' || chars[i] == '\t' || FindTypeable(*ks)) continue;
    auto& list = SpareFor(*ks) ? keep : want;
    if (std::find(list.begin(), list.end(), *ks) == list.end()) list.push_back(*ks);
  }
  if (want.empty()) return {};

  const auto gap = last_spare_tap_ + kRemapGap - base::Clock::now();
  if (gap > base::Clock::duration::zero()) {
    if (base::Error err = base::SleepFor(ctx, gap)) return err;
  }
  std::vector<Spare*> batch;
  for (unsigned long ks : want) {
    Spare* s = nullptr;
    for (size_t n = 0; n < spares_.size() && !s; ++n) {
      Spare& c = spares_[next_spare_];
      next_spare_ = (next_spare_ + 1) % spares_.size();
      if (std::find(keep.begin(), keep.end(), c.keysym) == keep.end()) s = &c;
    }
    if (!s) break;  // not reached: want and keep together fit the pool
    const auto hold = s->last_used + kSpareHold - base::Clock::now();
    if (hold > base::Clock::duration::zero()) {
      if (base::Error err = base::SleepFor(ctx, hold)) return err;
    }
    MapSpare(*s, ks);
    batch.push_back(s);
    keep.push_back(ks);
  }
  if (base::Error err = conn_->Sync("X keyboard remapping")) return err;
  if (base::Error err = base::SleepFor(ctx, kRemapGap)) return err;
  for (Spare* s : batch) MapSpare(*s, s->keysym);
  return conn_->Sync("X keyboard remapping");
}

void X11Desktop::MapSpare(Spare& s, unsigned long keysym) {
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(conn_->display(), s.keycode, 2, syms, 1);
  s.changed = true;  // even if the server refuses it: Close empties it again either way
  s.keysym = keysym;
}

void X11Desktop::RestoreSpares() {
  base::TimePoint last{};
  for (const Spare& s : spares_) {
    if (s.changed) last = std::max(last, s.last_used);
  }
  const auto wait = last + kSpareHold - base::Clock::now();
  if (wait > base::Clock::duration::zero()) std::this_thread::sleep_for(wait);
  const int per = std::max(1, keymap_.per_keycode());
  std::vector<KeySym> empty(per, NoSymbol);
  for (Spare& s : spares_) {
    if (!s.changed) continue;
    XChangeKeyboardMapping(conn_->display(), s.keycode, per, empty.data(), 1);
    s.changed = false;
    s.keysym = NoSymbol;
  }
  (void)conn_->Sync("X keyboard remapping");
}

base::Error X11Desktop::WatchLoss(const base::Context& ctx) {
  // Only the socket's end is asked for: waiting never reads, so the connection's user is not disturbed.
  pollfd fds[2] = {{conn_->fd(), POLLRDHUP, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    if (ctx.Cancelled()) return base::Error();
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::ErrnoError("poll X connection", errno);
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return base::Error(kErrXConnectionLost);
    if (fds[1].revents) return base::Error();
  }
}

void X11Desktop::Close() {
  if (closed_) return;
  closed_ = true;
  // Detached first, so that releasing keys and buttons is not refused by the window checks.
  std::unique_ptr<X11Window> window = std::move(window_);
  if (!conn_->Lost()) {
    Display* dpy = conn_->display();
    std::vector<uint8_t> released;
    for (const auto& [keysym, keycode] : held_) {
      if (std::find(released.begin(), released.end(), keycode) != released.end()) continue;
      released.push_back(keycode);
      XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
    }
    static constexpr struct {
      unsigned bit;
      unsigned button;
    } kHeld[] = {{1, Button1}, {2, Button2}, {4, Button3}};
    for (const auto& b : kHeld) {
      if (buttons_ & b.bit) XTestFakeButtonEvent(dpy, b.button, False, CurrentTime);
    }
    (void)conn_->Sync("X input release");
    RestoreSpares();
  }
  held_.clear();
  buttons_ = 0;
  // Stops the capture worker and the watch, and takes our identity off the window.
  if (window) window->close();
  window.reset();
  conn_.reset();
}

base::Result<std::vector<WindowInfo>> X11Desktop::List() {
  if (closed_) return base::Error(kErrDesktopClosed);
  // A fresh listing: the tokens of any earlier one are void from here on.
  if (window_) window_->close();
  window_ = std::make_unique<X11Window>(*conn_, display_);
  selected_ = false;
  return window_->list(static_cast<uint32_t>(::getpid()));
}

base::Error X11Desktop::SelectWindow(const std::string& token, int width, int height) {
  windowTrace("select-start");
  if (!window_) return base::Error(kErrListFirst);
  auto choice = window_->choices().find(token);
  if (choice == window_->choices().end() || selected_) return base::Error(kErrSelectionExpired);
  const WinMeta listed = choice->second;
  auto now = windowMeta(*conn_, listed.handle);
  if (!now.ok()) return now.error();
  if (now->pid != listed.pid || now->thread != listed.thread) return base::Error(kErrIdentityChanged);
  window_->setMeta(*now);
  selected_ = true;

  windowTrace("identity-start");
  if (base::Error err = window_->attachIdentity(token)) return err;
  if (base::Error err = window_->watch()) return err;
  windowTrace("watch-ready");

  if (width > 0 && height > 0) {
    if (base::Error err = window_->resize(width, height)) return err;
    std::this_thread::sleep_for(kResizeSettle);  // the application and the window manager settle
  }
  // What the application accepted is what is captured, not necessarily what was asked for.
  auto settled = windowMeta(*conn_, listed.handle);
  if (!settled.ok()) return settled.error();
  WinMeta m = window_->meta();
  m.width = settled->width;
  m.height = settled->height;
  m.title = settled->title;
  window_->setMeta(m);
  width_ = m.width;
  height_ = m.height;

  if (base::Error err = window_->activate()) return err;
  windowTrace("focus-finished");
  // A window manager activates asynchronously; the agent never activates again after this.
  const auto deadline = base::Clock::now() + kActivationWait;
  for (;;) {
    base::Error err = window_->focus();
    if (!err || !base::Is(err, kErrFocus) || base::Clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Result<base::UniqueFd> X11Desktop::Frames(const base::Ctx& ctx, int fps) {
  if (!window_) return base::UniqueFd();  // the whole screen: x11grab needs no input stream
  if (auto m = window_->valid(); !m.ok()) return m.error();
  if (fps < 1 || fps > kMaxWorkerFps || window_->captureStarted()) return base::Error(kErrFrameSource);
  auto exe = ownExecutable();
  if (!exe.ok()) return exe.error();
  CaptureRun::Spec how;
  how.exe = *exe;
  how.args.handle = window_->meta().handle;
  how.args.pid = window_->meta().pid;
  how.args.width = width_;
  how.args.height = height_;
  how.args.fps = fps;
  how.args.identityName = window_->identityName();
  how.args.identityValue = window_->identityValue();
  how.display = display_;
  how.dead = &window_->dead();
  base::UniqueFd input;
  auto run = CaptureRun::Start(ctx, how, &input);
  if (!run.ok()) return run.error();
  window_->setCapture(std::move(*run));
  return input;
}

base::Result<std::unique_ptr<Clipboard>> X11Desktop::OpenClipboard(Clipboard::OnChange onChange) {
  std::optional<uint32_t> onlyClient;
  if (window_ && selected_) {
    onlyClient = ClientPart(conn_->display(), window_->meta().handle);
  }
  auto c = X11Clipboard::Open(display_, onlyClient, std::move(onChange));
  if (!c.ok()) return c.error();
  return std::unique_ptr<Clipboard>(std::move(*c));
}

base::Result<std::unique_ptr<Desktop>> NewDesktop(const Options& options) {
  auto d = X11Desktop::Open(options);
  if (!d) return d.error();
  return std::unique_ptr<Desktop>(std::move(*d));
}

std::optional<int> RunPlatformWorker(int argc, char** argv) { return platformWorker(argc, argv, captureX11Window); }

std::string_view PlatformName() { return "linux"; }

}  // namespace tw::desktop

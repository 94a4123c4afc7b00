#include "window.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent_answer.h"
#include "av_trace.h"
#include "base/chan.h"
#include "brokered.h"
#include "control/message_channel.h"
#include "control/stream_worker.h"
#include "media/decoder/h264_decoder.h"
#include "media/rtp_h264.h"
#include "media/viewer_media.h"
#include "session_end.h"

namespace tw::viewer {

using namespace std::chrono_literals;

namespace {

constexpr size_t kDecodeQueue = 16;
constexpr int kMaxNotches = 10;  // wheel notches taken from one event
constexpr uint32_t kControl = 0xFFE3, kShift = 0xFFE1, kAlt = 0xFFE9;

// The keysym a key is sent as, and whether it is a character key (a letter, digit or space), which goes as
// typed text unless Control or Alt is held. Only keys every desktop of the agent accepts are sent: a key the
// desktop refuses ends the whole session. The right Alt is AltGr on many layouts, so its characters come as
// text and it is not sent itself.
uint32_t keysymOf(SDL_Keycode k, bool* character) {
  *character = false;
  switch (k) {
    case SDLK_ESCAPE:
      return 0xFF1B;
    case SDLK_TAB:
      return 0xFF09;
    case SDLK_BACKSPACE:
      return 0xFF08;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return 0xFF0D;
    case SDLK_LCTRL:
    case SDLK_RCTRL:
      return kControl;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
      return kShift;
    case SDLK_LALT:
      return kAlt;
    case SDLK_LEFT:
      return 0xFF51;
    case SDLK_UP:
      return 0xFF52;
    case SDLK_RIGHT:
      return 0xFF53;
    case SDLK_DOWN:
      return 0xFF54;
    case SDLK_HOME:
      return 0xFF50;
    case SDLK_END:
      return 0xFF57;
    case SDLK_PAGEUP:
      return 0xFF55;
    case SDLK_PAGEDOWN:
      return 0xFF56;
    default:
      break;
  }
  if (k == SDLK_SPACE || (k >= SDLK_0 && k <= SDLK_9) || (k >= SDLK_a && k <= SDLK_z)) {
    *character = true;
    return static_cast<uint32_t>(k);  // SDL's keycodes of these are their ASCII codes, lower-case letters
  }
  return 0;
}

// The person's input as control messages: which keys this window has pressed on the remote desktop (by
// physical key, so that both Shift keys may be down at once), the button mask and the last position.
class Input {
 public:
  explicit Input(ControlQueue& q) : q_(q) {}

  void Motion(int x, int y) {
    x_ = x;
    y_ = y;
    q_.Pointer(x_, y_, buttons_);
  }
  void Button(uint8_t button, bool down, int x, int y) {
    int bit = button == SDL_BUTTON_LEFT ? 1 : button == SDL_BUTTON_MIDDLE ? 2 : button == SDL_BUTTON_RIGHT ? 4 : 0;
    if (!bit) return;
    x_ = x;
    y_ = y;
    buttons_ = down ? buttons_ | bit : buttons_ & ~bit;
    q_.Pointer(x_, y_, buttons_);
  }
  // notches > 0: away from the person (wheel up).
  void Wheel(int notches) {
    const int bit = notches > 0 ? 8 : 16;
    for (int i = 0; i < std::min(std::abs(notches), kMaxNotches); i++) {
      q_.Pointer(x_, y_, buttons_ | bit);
      q_.Pointer(x_, y_, buttons_);
    }
  }
  void Key(const SDL_KeyboardEvent& e) {
    const bool down = e.type == SDL_KEYDOWN;
    auto it = held_.find(e.keysym.scancode);
    if (!down) {
      if (it == held_.end()) return;
      const uint32_t ks = it->second;
      held_.erase(it);
      if (!holds(ks)) q_.Key(ks, false);
      return;
    }
    if (it != held_.end()) {
      // Auto-repeat of a key this window pressed: repeat the press (not for modifiers).
      if (e.repeat && it->second != kControl && it->second != kShift && it->second != kAlt) q_.Key(it->second, true);
      return;
    }
    bool character = false;
    const uint32_t ks = keysymOf(e.keysym.sym, &character);
    if (!ks || (character && !shortcuts())) return;
    const bool already = holds(ks);
    held_[e.keysym.scancode] = ks;
    if (!already) q_.Key(ks, true);
  }
  void Text(const char* utf8) {
    if (!shortcuts()) q_.Text(utf8);  // with Control or Alt held the keys themselves went
  }
  // The window lost the keyboard: nothing stays pressed on the remote desktop.
  void ReleaseAll() {
    std::vector<uint32_t> up;
    for (const auto& [sc, ks] : held_) {
      if (std::find(up.begin(), up.end(), ks) == up.end()) up.push_back(ks);
    }
    held_.clear();
    for (uint32_t ks : up) q_.Key(ks, false);
    if (buttons_) {
      buttons_ = 0;
      q_.Pointer(x_, y_, 0);
    }
  }

 private:
  bool holds(uint32_t ks) const {
    return std::any_of(held_.begin(), held_.end(), [&](const auto& kv) { return kv.second == ks; });
  }
  bool shortcuts() const { return holds(kControl) || holds(kAlt); }

  ControlQueue& q_;
  std::map<SDL_Scancode, uint32_t> held_;
  int buttons_ = 0, x_ = 0, y_ = 0;
};

// The newest decoded picture, handed from the decode thread to the main thread.
class PictureSlot {
 public:
  void Put(media::Picture p) {
    std::lock_guard lk(mu_);
    picture_ = std::make_unique<media::Picture>(std::move(p));
  }
  std::unique_ptr<media::Picture> Take() {
    std::lock_guard lk(mu_);
    return std::move(picture_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<media::Picture> picture_;
};

}  // namespace

bool ContainsKeyFrame(std::string_view au) {
  for (size_t at = au.find(std::string_view("\0\0\1", 3)); at != std::string_view::npos;
       at = au.find(std::string_view("\0\0\1", 3), at + 3)) {
    if (at + 3 < au.size() && (static_cast<unsigned char>(au[at + 3]) & 0x1F) == 5) return true;
  }
  return false;
}

bool UnitFeed::Offer(std::string au) {
  if (needKey_ && !ContainsKeyFrame(au)) {
    dropped_++;
    return false;
  }
  needKey_ = !units_.TrySend(std::move(au));
  if (needKey_) dropped_++;
  return !needKey_;
}

PictureRect FitPicture(int ww, int wh, int pw, int ph) {
  PictureRect r;
  if (ww <= 0 || wh <= 0 || pw <= 0 || ph <= 0) return r;
  // The larger picture that fits: full width when the window is relatively taller, else full height.
  if (static_cast<int64_t>(ww) * ph <= static_cast<int64_t>(wh) * pw) {
    r.w = ww;
    r.h = static_cast<int>(static_cast<int64_t>(ww) * ph / pw);
  } else {
    r.h = wh;
    r.w = static_cast<int>(static_cast<int64_t>(wh) * pw / ph);
  }
  r.w = std::max(r.w, 1);
  r.h = std::max(r.h, 1);
  r.x = (ww - r.w) / 2;
  r.y = (wh - r.h) / 2;
  return r;
}

std::pair<int, int> ToPicture(const PictureRect& r, int pw, int ph, int x, int y) {
  if (r.w <= 0 || r.h <= 0) return {0, 0};
  const int64_t px = (static_cast<int64_t>(x) - r.x) * pw / r.w, py = (static_cast<int64_t>(y) - r.y) * ph / r.h;
  return {static_cast<int>(std::clamp<int64_t>(px, 0, pw - 1)), static_cast<int>(std::clamp<int64_t>(py, 0, ph - 1))};
}

base::Result<std::unique_ptr<ViewerWindow>> ViewerWindow::Open(std::string title) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return base::Error("no display to show the window on (DISPLAY is not set); give --out FILE to record instead");
  }
  // Interrupts keep their usual effect, also while a brokered session is still connecting.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The viewer is an ordinary window: it must not turn the desktop's compositor off.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // A scaled picture is filtered, not sampled.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  // The agent's encoder writes BT.709 (limited range) at every size.
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    return base::Error("cannot open a window on display " + std::string(display) + " (" + SDL_GetError() +
                       "); give --out FILE to record instead");
  }
  return std::unique_ptr<ViewerWindow>(new ViewerWindow(std::move(title)));
}

ViewerWindow::~ViewerWindow() { SDL_Quit(); }

WindowOutcome ViewerWindow::Run(WindowSession& s) {
  WindowOutcome out;
  const int W = s.width, H = s.height;
  if (W <= 0 || H <= 0 || !s.media) {
    out.error = "the session gave no picture size";
    return out;
  }

  // Sized to the stream, smaller (aspect kept) when the screen has less room.
  int ww = W, wh = H;
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && (W > usable.w || H > usable.h)) {
    PictureRect fit = FitPicture(usable.w, usable.h, W, H);
    ww = fit.w;
    wh = fit.h;
  }
  auto dec = media::H264Decoder::New();
  if (!dec.ok()) {
    out.error = dec.error().message();
    return out;
  }
  SDL_Window* window = SDL_CreateWindow((s.title.empty() ? title_ : s.title).c_str(), SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, ww, wh, SDL_WINDOW_RESIZABLE);
  if (!window) {
    out.error = std::string("cannot create the window: ") + SDL_GetError();
    return out;
  }
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
  if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  if (!renderer) {
    out.error = std::string("cannot draw in the window: ") + SDL_GetError();
    SDL_DestroyWindow(window);
    return out;
  }
  SDL_Texture* texture = nullptr;
  int texW = 0, texH = 0;
  const Uint32 pictureEvent = SDL_RegisterEvents(1);

  auto queue = std::make_unique<ControlQueue>(s.transport);
  Input input(*queue);

  // Receive → decode → slot.
  PictureSlot slot;
  UnitFeed feed(kDecodeQueue);
  base::Chan<std::string>& units = feed.units();
  std::atomic<bool> stopReceiving{false};
  std::atomic<uint64_t> decoded{0};
  std::thread receiver([&] {
    s.media->OnPacket([&](std::string_view rtp) {
      media::RtpHeader h;
      if (!media::parseRtp(rtp, &h) || !h.marker) return;
      std::string au = s.media->TakeAnnexB();
      if (au.empty()) return;
      feed.Offer(std::move(au));
    });
    while (!stopReceiving.load()) {
      const size_t before = s.media->received();
      const auto began = base::Clock::now();
      s.media->Receive(before + 1000000, 200ms);
      // A route that fails at once (closed under us) must not spin until the session notices.
      if (s.media->received() == before && base::Clock::now() - began < 50ms) std::this_thread::sleep_for(50ms);
    }
    s.media->OnPacket(nullptr);
    units.Close();
  });
  std::thread decoder([&, dec = std::move(*dec)] {
    std::string au;
    while (units.Recv(nullptr, &au) == base::RecvStatus::kOk) {
      auto pics = dec->Decode(au);
      if (!pics.ok() || pics->empty()) continue;  // a damaged unit; the next key frame mends the picture
      decoded += pics->size();
      if (avtrace::Enabled()) avtrace::Picture(pics->back());
      slot.Put(std::move(pics->back()));
      SDL_Event e{};
      e.type = pictureEvent;
      SDL_PushEvent(&e);
    }
  });

  auto present = [&](const media::Picture* p) {
    if (p) {
      if (!texture || texW != p->width || texH != p->height) {
        if (texture) SDL_DestroyTexture(texture);
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, p->width, p->height);
        texW = p->width;
        texH = p->height;
      }
      if (texture) {
        SDL_UpdateYUVTexture(texture, nullptr, reinterpret_cast<const Uint8*>(p->y.data()), p->width,
                             reinterpret_cast<const Uint8*>(p->u.data()), p->chromaWidth(),
                             reinterpret_cast<const Uint8*>(p->v.data()), p->chromaWidth());
      }
    }
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(renderer, &ow, &oh);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    if (texture) {
      PictureRect r = FitPicture(ow, oh, W, H);
      SDL_Rect dst{r.x, r.y, r.w, r.h};
      SDL_RenderCopy(renderer, texture, nullptr, &dst);
    }
    SDL_RenderPresent(renderer);
  };
  // Window points to picture pixels, in window coordinates (mouse events come in those).
  auto toPicture = [&](int x, int y) {
    int cw = 0, ch = 0;
    SDL_GetWindowSize(window, &cw, &ch);
    return ToPicture(FitPicture(cw, ch, W, H), W, H, x, y);
  };

  const auto start = base::Clock::now();
  auto nextPing = start + s.ping_every;
  bool typed = s.type.empty();
  bool quit = false;
  bool endedItself = false;   // the session ended on its own: nothing more goes to the agent
  std::string clipboardSeen;  // the clipboard text last sent or received
  // This computer's clipboard to the agent when it changed. SDL reports a change (SDL_CLIPBOARDUPDATE) only
  // when the window loses the clipboard it owned, not when one application's copy replaces another's, so
  // it is also read as the page reads it: when the window gets the focus back and on the paste shortcut.
  // SDL gives up on a conversion the new owner answers slowly (its wait is about a second) and then reads no
  // text, so after an update the clipboard is read again for a while; an unchanged text is not sent twice.
  std::optional<base::Clock::time_point> clipboardRereadUntil;
  auto nextClipboardReread = base::Clock::now();
  auto offerClipboard = [&] {
    if (!s.takeRemoteClipboard || !SDL_HasClipboardText()) return;
    char* text = SDL_GetClipboardText();
    std::string t = text ? text : "";
    SDL_free(text);
    // Our own copy of the computer's text is not sent back; what the route cannot carry stays here.
    const bool fits =
        t.size() <= (size_t{1} << 20) &&
        (s.clipboard_message_max == 0 || ControlQueue::ClipboardMessage(t).size() <= s.clipboard_message_max);
    if (t != clipboardSeen && fits) {
      clipboardSeen = t;
      queue->Clipboard(t);
    }
  };
  present(nullptr);
  auto handle = [&](const SDL_Event& e) {
    switch (e.type) {
      case SDL_QUIT:
        quit = true;
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) quit = true;
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) input.ReleaseAll();
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) offerClipboard();
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
          present(nullptr);
        break;
      case SDL_MOUSEMOTION: {
        auto [x, y] = toPicture(e.motion.x, e.motion.y);
        input.Motion(x, y);
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        auto [x, y] = toPicture(e.button.x, e.button.y);
        input.Button(e.button.button, e.type == SDL_MOUSEBUTTONDOWN, x, y);
        break;
      }
      case SDL_MOUSEWHEEL:
        input.Wheel(e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y);
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        // Before the keys, so that the computer pastes the text copied here.
        if (e.type == SDL_KEYDOWN && ((e.key.keysym.sym == SDLK_v && (e.key.keysym.mod & KMOD_CTRL)) ||
                                      (e.key.keysym.sym == SDLK_INSERT && (e.key.keysym.mod & KMOD_SHIFT)))) {
          offerClipboard();
        }
        input.Key(e.key);
        break;
      case SDL_TEXTINPUT:
        input.Text(e.text.text);
        break;
      case SDL_CLIPBOARDUPDATE:
        offerClipboard();
        clipboardRereadUntil = base::Clock::now() + 3s;
        nextClipboardReread = base::Clock::now() + 250ms;
        break;
      default:
        if (e.type == pictureEvent) {
          if (auto p = slot.Take()) {
            present(p.get());
            out.shown++;
          }
        }
        break;
    }
  };

  SDL_StartTextInput();
  for (;;) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, 100)) {
      handle(e);
      while (!quit && SDL_PollEvent(&e)) handle(e);
    }
    if (quit) {
      out.closed = true;
      break;
    }
    if (s.stop && s.stop->Cancelled()) {
      out.stopped = true;
      break;
    }
    if (clipboardRereadUntil) {
      const auto now = base::Clock::now();
      if (now >= *clipboardRereadUntil) {
        clipboardRereadUntil.reset();
      } else if (now >= nextClipboardReread) {
        nextClipboardReread = now + 250ms;
        offerClipboard();
      }
    }
    if (s.takeRemoteClipboard) {
      if (auto remote = s.takeRemoteClipboard(); remote && *remote != clipboardSeen) {
        clipboardSeen = *remote;
        SDL_SetClipboardText(remote->c_str());
      }
    }
    if (!typed && out.shown > 0) {
      queue->Text(s.type);
      typed = true;
    }
    const auto now = base::Clock::now();
    if (now >= nextPing) {
      queue->Ping();  // the agent wants to hear from the viewer at least once a minute
      nextPing = now + s.ping_every;
    }
    if (auto ended = s.ended ? s.ended() : std::nullopt) {
      out.error = *ended;
      out.ended = endedItself = true;
      break;
    }
    if (base::Error err = queue->Err()) {
      out.error = "cannot send control messages: " + err.message();
      break;
    }
    if (s.seconds > 0 && now - start >= std::chrono::seconds(s.seconds)) break;
  }
  SDL_StopTextInput();

  if (out.error.empty() && !endedItself) {
    input.ReleaseAll();
    queue->Close();
    if (!queue->Drain(base::Clock::now() + 3s) && queue->Err()) out.error = queue->Err().message();
  }
  out.controls = queue->sent();
  queue.reset();
  stopReceiving = true;
  receiver.join();
  decoder.join();
  out.pictures = decoded.load();
  out.dropped = feed.dropped();

  if (texture) SDL_DestroyTexture(texture);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  return out;
}

int reportWindowSession(const WindowOutcome& o, const media::ViewerMedia& v, int width, int height,
                        const nlohmann::json& extra) {
  nlohmann::json report = {
      {"datagrams", v.received()}, {"gapless", v.sequenceGapless()}, {"pictures", o.pictures}, {"shown", o.shown},
      {"controls", o.controls},    {"dropped", o.dropped},           {"closed", o.closed},     {"width", width},
      {"height", height}};
  for (auto it = extra.begin(); it != extra.end(); ++it) report[it.key()] = it.value();
  if (!o.error.empty()) report["sessionError"] = o.error;
  std::cout << report.dump() << "\n";
  std::cout.flush();
  printEnd(!o.error.empty() ? std::string_view(o.error)
           : o.closed       ? ended::kWindowClosed
           : o.stopped      ? ended::kSignalled
           : o.ended        ? ended::kAgentClosed
                            : ended::kTimeUp);
  return o.error.empty() ? 0 : 1;
}

std::string windowTitle(const std::string& computer) {
  return computer.empty() ? "Tidewell viewer" : computer + " - Tidewell viewer";
}

int runChannelWindow(const base::Ctx& root, control::MessageChannel& ch, const control::ControlChannel* control,
                     media::ViewerMedia& v, const nlohmann::json& resp, const BrokeredOptions& o,
                     const std::string& route) {
  // Well below the channel's own limit of unacknowledged messages, past which it fails for good.
  constexpr size_t kInFlight = control::kMaxControlMessages * 3 / 4;
  SessionWatch watch(ch, route == "https");
  AgentLineReader lines(ch, root);
  WindowSession s{
      &v,
      resp["width"].get<int>(),
      resp["height"].get<int>(),
      {[&ch](const std::string& m) { return ch.Send(m); }, [&ch] { return ch.Unacknowledged() < kInFlight; }},
      [&]() -> std::optional<std::string> {
        if (auto err = lines.Error()) return err;
        if (ch.Done().Fired()) return lines.EndReason(control);
        return watch.Check(base::Clock::now());
      },
      o.seconds,
      o.type,
      windowTitle(o.host_name),
      o.stop,
      SessionWatch::kPingEvery};
  if (auto c = resp.find("clipboard"); o.clipboard && c != resp.end() && *c == true) {
    s.takeRemoteClipboard = [&lines] { return lines.TakeClipboard(); };
    // The host passes on a viewer's message up to this long; a longer one would end the session there.
    s.clipboard_message_max = control::kMaxViewerMessage;
  }
  WindowOutcome outcome = o.window->Run(s);
  if (outcome.error.empty()) {
    auto drain = base::WithTimeout(root, 3s);
    (void)ch.Drain(drain);
  }
  nlohmann::json extra = nlohmann::json::object();
  if (!route.empty()) extra["route"] = route;
  return reportWindowSession(outcome, v, s.width, s.height, extra);
}

}  // namespace tw::viewer

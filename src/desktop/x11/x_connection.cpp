#include "desktop/x11/x_connection.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "desktop/x11/xlib_lock.h"

namespace tw::desktop {

struct XConnection::State {
  std::atomic<bool> lost{false};
  std::mutex mu;
  bool has_error = false;
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};

namespace {

// Which Display belongs to which connection. Never destroyed: handlers may run during static destruction.
struct Registry {
  std::mutex mu;
  std::unordered_map<Display*, XConnection::State*> states;
  XErrorHandler prev_error = nullptr;
  // Displays of lost connections, whose records stay with the process (see ~XConnection).
  std::vector<Display*> abandoned;
  XIOErrorHandler prev_io_error = nullptr;

  XConnection::State* Find(Display* dpy) {
    std::lock_guard lk(mu);
    auto it = states.find(dpy);
    return it == states.end() ? nullptr : it->second;
  }
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

int OnXError(Display* dpy, XErrorEvent* ev) {
  Registry& r = registry();
  if (XConnection::State* s = r.Find(dpy)) {
    std::lock_guard lk(s->mu);
    if (!s->has_error) {  // the first error is the cause; later ones usually follow from it
      s->has_error = true;
      s->error_code = ev->error_code;
      s->request_code = ev->request_code;
      s->minor_code = ev->minor_code;
    }
    return 0;
  }
  return r.prev_error ? r.prev_error(dpy, ev) : 0;
}

// Xlib calls the per-display exit handler after this returns; ours returns instead of exiting.
int OnXIOError(Display* dpy) {
  Registry& r = registry();
  if (XConnection::State* s = r.Find(dpy)) {
    s->lost = true;
    return 0;
  }
  return r.prev_io_error ? r.prev_io_error(dpy) : 0;
}

void OnXIOErrorExit(Display* dpy, void* data) {
  static_cast<XConnection::State*>(data)->lost = true;
  RetakeDisplayLock(dpy);
}

void InitXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.prev_error = XSetErrorHandler(OnXError);
    r.prev_io_error = XSetIOErrorHandler(OnXIOError);
  });
}

}  // namespace

base::Result<std::unique_ptr<XConnection>> XConnection::Open(const std::string& name) {
  InitXlib();
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return base::Error("cannot open X display \"" + name + "\"");
  auto state = std::make_unique<State>();
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.states[dpy] = state.get();
  }
  XSetIOErrorExitHandler(dpy, OnXIOErrorExit, state.get());
  return std::unique_ptr<XConnection>(new XConnection(dpy, name, std::move(state)));
}

XConnection::XConnection(Display* dpy, std::string name, std::unique_ptr<State> state)
    : dpy_(dpy), name_(std::move(name)), state_(std::move(state)) {}

XConnection::~XConnection() {
  if (state_->lost) {
    // XCloseDisplay can wait forever on the lock state libX11 leaves behind when another thread met the
    // loss (the control task, before the session task closes the desktop). Nothing can be sent any more:
    // closing the socket is all that is left to do, and the Display record stays with the process.
    ::close(ConnectionNumber(dpy_));
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.abandoned.push_back(dpy_);
  } else {
    XCloseDisplay(dpy_);
  }
  // Only after closing, so that errors of the closing round trip still land here. Xlib may already have
  // handed the same address to a new connection, which has then replaced our entry.
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.states.find(dpy_);
  if (it != r.states.end() && it->second == state_.get()) r.states.erase(it);
}

bool XConnection::Lost() const { return state_->lost; }

int XConnection::fd() const { return ConnectionNumber(dpy_); }

bool XConnection::DiscardError() {
  std::lock_guard lk(state_->mu);
  const bool had = state_->has_error;
  state_->has_error = false;
  return had;
}

base::Error XConnection::Sync(std::string_view what) {
  if (!Lost()) {
    XSync(dpy_, False);
    DrainEvents();
  }
  if (Lost()) return kErrXConnectionLost;
  int code = 0, request = 0, minor = 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->has_error) return {};
    state_->has_error = false;
    code = state_->error_code;
    request = state_->request_code;
    minor = state_->minor_code;
  }
  char text[256] = {};
  XGetErrorText(dpy_, code, text, sizeof text);
  char where[64];
  std::snprintf(where, sizeof where, " (request %d.%d)", request, minor);
  return base::Error(std::string(what) + ": " + text + where);
}

void XConnection::DrainEvents() {
  // Nothing selects events on this connection, but every client gets MappingNotify; reading them keeps the
  // queue from growing over a long session and tells users of a cached keymap to reload it.
  while (!Lost() && XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingKeyboard) ++keymap_changes_;
    }
  }
}

}  // namespace tw::desktop

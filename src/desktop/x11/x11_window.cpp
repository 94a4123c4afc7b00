#include "desktop/x11/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "desktop/x11/capture_worker.h"
#include "desktop/x11/x_connection.h"

namespace tw::desktop {

namespace {

Atom A(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

// One property's items: bytes for format 8, longs for format 32 (Xlib's client form of 32-bit items).
struct Prop {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> longs;
};

std::optional<Prop> GetProp(Display* dpy, Window w, Atom name, long maxUnits) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, name, 0, maxUnits, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
          Success ||
      type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Prop p;
  p.type = type;
  p.format = format;
  if (format == 8) {
    p.bytes.assign(data, data + n);
  } else if (format == 32) {
    auto* l = reinterpret_cast<unsigned long*>(data);
    p.longs.assign(l, l + n);
  }
  XFree(data);
  return p;
}

std::vector<unsigned long> GetLongs(Display* dpy, Window w, Atom name, Atom type, long max = 1024) {
  auto p = GetProp(dpy, w, name, max);
  if (!p || p->format != 32 || p->type != type) return {};
  return p->longs;
}

bool HasAtom(Display* dpy, Window w, const char* list, const char* item) {
  const auto atoms = GetLongs(dpy, w, A(dpy, list), XA_ATOM);
  const Atom want = A(dpy, item);
  return std::find(atoms.begin(), atoms.end(), want) != atoms.end();
}

std::string Latin1ToUtf8(const unsigned char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) base::AppendRune(out, s[i]);
  return out;
}

std::string Title(Display* dpy, Window w) {
  const long units = static_cast<long>(kMaxTitleUnits);
  if (auto p = GetProp(dpy, w, A(dpy, "_NET_WM_NAME"), units);
      p && p->format == 8 && p->type == A(dpy, "UTF8_STRING") && !p->bytes.empty()) {
    return std::string(p->bytes.begin(), p->bytes.end());
  }
  auto p = GetProp(dpy, w, XA_WM_NAME, units);
  if (!p || p->format != 8 || p->bytes.empty()) return "";
  if (p->type == XA_STRING) return Latin1ToUtf8(p->bytes.data(), p->bytes.size());
  if (p->type == A(dpy, "UTF8_STRING")) return std::string(p->bytes.begin(), p->bytes.end());
  // COMPOUND_TEXT and the like: Xlib converts.
  XTextProperty tp{p->bytes.data(), p->type, 8, p->bytes.size()};
  char** list = nullptr;
  int count = 0;
  std::string out;
  if (Xutf8TextPropertyToTextList(dpy, &tp, &list, &count) >= Success && list) {
    if (count > 0 && list[0]) out = list[0];
    XFreeStringList(list);
  }
  return out;
}

}  // namespace

uint32_t ClientPart(Display* dpy, uint64_t handle) {
  const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(dpy));
  const uint32_t mask = setup ? setup->resource_id_mask : 0x1FFFFF;
  return static_cast<uint32_t>(handle & ~static_cast<uint64_t>(mask));
}

namespace {

std::optional<Window> Parent(Display* dpy, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
  if (children) XFree(children);
  return parent;
}

// The window's ancestor that is a child of the root: itself without a window manager, its frame with one.
std::optional<Window> TopLevel(Display* dpy, Window w) {
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; depth < 64; ++depth) {
    auto p = Parent(dpy, w);
    if (!p || *p == None) return std::nullopt;
    if (*p == root) return w;
    w = *p;
  }
  return std::nullopt;
}

bool InSubtree(Display* dpy, Window w, Window top) {
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; depth < 64 && w != None && w != PointerRoot && w != root; ++depth) {
    if (w == top) return true;
    auto p = Parent(dpy, w);
    if (!p) return false;
    w = *p;
  }
  return false;
}

// The windows a listing looks at, front to back.
std::vector<Window> Candidates(XConnection& conn) {
  Display* dpy = conn.display();
  const Window root = DefaultRootWindow(dpy);
  std::vector<Window> out;
  if (windowManagerRuns(conn)) {
    auto stacking = GetLongs(dpy, root, A(dpy, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 4096);
    if (!stacking.empty()) {
      out.assign(stacking.rbegin(), stacking.rend());  // the property lists bottom to top
    } else {
      auto clients = GetLongs(dpy, root, A(dpy, "_NET_CLIENT_LIST"), XA_WINDOW, 4096);
      out.assign(clients.begin(), clients.end());
    }
    return out;
  }
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, root, &r, &parent, &children, &n) && children) {
    for (unsigned i = n; i > 0; --i) out.push_back(children[i - 1]);
  }
  if (children) XFree(children);
  return out;
}

// Windows that are no application's own window: menus and tooltips, desktops and panels.
bool NotAnApplication(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return true;
  if (a.override_redirect || a.c_class == InputOnly) return true;
  return HasAtom(dpy, w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP") ||
         HasAtom(dpy, w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
}

}  // namespace

bool windowManagerRuns(XConnection& conn) {
  Display* dpy = conn.display();
  const Atom check = A(dpy, "_NET_SUPPORTING_WM_CHECK");
  auto onRoot = GetLongs(dpy, DefaultRootWindow(dpy), check, XA_WINDOW);
  bool runs = false;
  if (!onRoot.empty() && onRoot[0] != None) {
    // A window manager that died leaves the root's property behind, pointing at a window that is gone.
    auto onChild = GetLongs(dpy, onRoot[0], check, XA_WINDOW);
    runs = !onChild.empty() && onChild[0] == onRoot[0];
  }
  conn.DiscardError();
  return runs;
}

base::Result<WinMeta> windowMeta(XConnection& conn, uint64_t handle) {
  Display* dpy = conn.display();
  const Window w = static_cast<Window>(handle);
  XWindowAttributes a;
  base::Result<WinMeta> result = base::Error(kErrWindowGone);
  if (XGetWindowAttributes(dpy, w, &a) && a.c_class != InputOnly && a.map_state == IsViewable &&
      !HasAtom(dpy, w, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN")) {
    auto pid = GetLongs(dpy, w, A(dpy, "_NET_WM_PID"), XA_CARDINAL, 1);
    if (!pid.empty() && pid[0] != 0 && pid[0] <= UINT32_MAX) {
      if (!WindowSizeAllowed(a.width, a.height)) {
        result = base::Error(kErrWindowPixels);
      } else {
        WinMeta m;
        m.handle = handle;
        m.pid = static_cast<uint32_t>(pid[0]);
        m.thread = ClientPart(dpy, handle);
        m.width = a.width;
        m.height = a.height;
        m.title = Title(dpy, w);
        result = std::move(m);
      }
    }
  }
  // The window may vanish between two requests; what it answered until then decides.
  conn.DiscardError();
  if (conn.Lost()) return base::Error(kErrXConnectionLost);
  return result;
}

base::Result<std::vector<WindowInfo>> X11Window::list(uint32_t self) {
  choices_.clear();
  std::vector<WindowInfo> out;
  Display* dpy = conn_.display();
  for (Window w : Candidates(conn_)) {
    if (out.size() >= kMaxListedWindows) break;
    const bool skip = NotAnApplication(dpy, w);
    conn_.DiscardError();
    if (skip) continue;
    auto m = windowMeta(conn_, w);
    if (!m.ok() || m->title.empty() || m->pid == self) continue;
    auto token = NewWindowToken();
    if (!token.ok()) return token.error();
    out.push_back({*token, m->title, m->width, m->height});
    choices_[*token] = std::move(*m);
  }
  if (conn_.Lost()) return base::Error(kErrXConnectionLost);
  return out;
}

base::Error X11Window::attachIdentity(const std::string& token) {
  auto value = NewIdentityValue();
  if (!value.ok()) return value.error();
  Display* dpy = conn_.display();
  const std::string name = IdentityName(token);
  const Atom atom = XInternAtom(dpy, name.c_str(), False);
  long data[2] = {static_cast<long>(*value & 0xFFFFFFFFu), static_cast<long>(*value >> 32)};
  XChangeProperty(dpy, static_cast<Window>(meta_.handle), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(data), 2);
  if (conn_.Sync("window identity") || atom == None) return base::Error(kErrAttachIdentity);
  identityName_ = name;
  identityValue_ = *value;
  identityAtom_ = atom;
  ownsIdentity_ = true;
  return {};
}

void X11Window::adoptIdentity(const std::string& name, uint64_t value) {
  identityName_ = name;
  identityValue_ = value;
  // A name nobody has interned cannot be on any window.
  identityAtom_ = XInternAtom(conn_.display(), name.c_str(), True);
  ownsIdentity_ = false;
}

bool X11Window::identityMatches() {
  if (identityName_.empty() || identityAtom_ == None || identityValue_ == 0) return false;
  auto p = GetProp(conn_.display(), static_cast<Window>(meta_.handle), identityAtom_, 2);
  conn_.DiscardError();
  if (!p || p->type != XA_CARDINAL || p->format != 32 || p->longs.size() != 2) return false;
  const uint64_t v = (p->longs[0] & 0xFFFFFFFFu) | (static_cast<uint64_t>(p->longs[1] & 0xFFFFFFFFu) << 32);
  return v == identityValue_;
}

base::Result<WinMeta> X11Window::valid() {
  if (dead_ || !identityMatches()) return base::Error(kErrDestroyed);
  if (unmapped_) return base::Error(kErrWindowGone);
  auto m = windowMeta(conn_, meta_.handle);
  if (!m.ok()) return m.error();
  if (m->pid != meta_.pid || m->thread != meta_.thread || m->width != meta_.width || m->height != meta_.height) {
    return base::Error(kErrChanged);
  }
  return m;
}

base::Error X11Window::watch() {
  auto wc = XConnection::Open(display_);
  if (!wc.ok()) return base::Error(kErrWatch);
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return base::Error(kErrWatch);
  Display* dpy = (*wc)->display();
  const Window w = static_cast<Window>(meta_.handle);
  XSelectInput(dpy, w, StructureNotifyMask);
  // A window destroyed before the selection took effect makes it fail; one destroyed later sends its
  // DestroyNotify to this connection.
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || (*wc)->Sync("window lifetime watch")) return base::Error(kErrWatch);
  if (a.map_state != IsViewable) unmapped_ = true;
  watchStop_ = std::move(stop);
  // The thread gets the handle by value: meta_ is the owner's, updated after the selection's resize.
  watch_ = std::thread([this, c = std::shared_ptr<XConnection>(std::move(*wc)), h = meta_.handle,
                        fd = watchStop_.get()] { runWatch(c.get(), h, fd); });
  return {};
}

void X11Window::runWatch(XConnection* wc, uint64_t handle, int stopFd) {
  Display* dpy = wc->display();
  const Window w = static_cast<Window>(handle);
  for (;;) {
    while (!wc->Lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == DestroyNotify && ev.xdestroywindow.window == w) dead_ = true;
      if (ev.type == UnmapNotify && ev.xunmap.window == w) unmapped_ = true;
    }
    if (wc->Lost()) {
      dead_ = true;  // the server is gone, and every window with it
      return;
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Xlib can hold back events it has already read, so the socket alone is no reliable wake-up.
    if (::poll(fds, 2, 10) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) XPending(dpy);
  }
}

X11Window::X11Window(XConnection& conn, std::string display) : conn_(conn), display_(std::move(display)) {}

X11Window::~X11Window() { close(); }

void X11Window::setCapture(std::unique_ptr<CaptureRun> run) {
  capture_ = std::move(run);
  captureStarted_ = true;
}

void X11Window::close() {
  if (closed_) return;
  closed_ = true;
  if (capture_) {
    capture_->Cancel();
    capture_->Wait();
    capture_.reset();
  }
  if (watch_.joinable()) {
    uint64_t one = 1;
    (void)!::write(watchStop_.get(), &one, sizeof one);
    watch_.join();
  }
  if (ownsIdentity_ && !conn_.Lost() && identityMatches()) {
    XDeleteProperty(conn_.display(), static_cast<Window>(meta_.handle), identityAtom_);
    (void)conn_.Sync("window identity removal");
  }
  ownsIdentity_ = false;
}

base::Error X11Window::focus() {
  if (auto m = valid(); !m.ok()) return m.error();
  Display* dpy = conn_.display();
  Window f = None;
  int revert = 0;
  XGetInputFocus(dpy, &f, &revert);
  const bool inside = InSubtree(dpy, f, static_cast<Window>(meta_.handle));
  conn_.DiscardError();
  if (conn_.Lost()) return kErrXConnectionLost;
  return inside ? base::Error() : base::Error(kErrFocus);
}

base::Result<std::pair<int, int>> X11Window::pointer(int x, int y) {
  if (base::Error err = focus()) return err;
  Display* dpy = conn_.display();
  const Window root = DefaultRootWindow(dpy);
  const Window w = static_cast<Window>(meta_.handle);
  int rx = 0, ry = 0;
  Window child = None;
  if (!XTranslateCoordinates(dpy, w, root, x, y, &rx, &ry, &child)) {
    conn_.DiscardError();
    return base::Error(kErrCoordinates);
  }
  const int sw = DisplayWidth(dpy, DefaultScreen(dpy));
  const int sh = DisplayHeight(dpy, DefaultScreen(dpy));
  // Off the screen the server would clamp the pointer onto whatever lies at the edge.
  bool covered = rx < 0 || ry < 0 || rx >= sw || ry >= sh;
  if (!covered) {
    auto top = TopLevel(dpy, w);
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    covered = !top || !XQueryTree(dpy, root, &r, &parent, &children, &n);
    if (!covered) {
      unsigned i = 0;
      while (i < n && children[i] != *top) ++i;
      covered = i == n;
      // Children are listed bottom to top: everything after the window's own top-level is above it.
      for (++i; !covered && i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
        const int bw = a.border_width;
        covered = rx >= a.x && ry >= a.y && rx < a.x + a.width + 2 * bw && ry < a.y + a.height + 2 * bw;
      }
    }
    if (children) XFree(children);
  }
  conn_.DiscardError();
  if (conn_.Lost()) return base::Error(kErrXConnectionLost);
  if (covered) return base::Error(kErrCovered);
  if (sw <= 1 || sh <= 1) return base::Error(kErrVirtualDesk);
  return std::pair<int, int>{rx, ry};
}

base::Error X11Window::activate() {
  Display* dpy = conn_.display();
  const Window root = DefaultRootWindow(dpy);
  const Window w = static_cast<Window>(meta_.handle);
  if (windowManagerRuns(conn_)) {
    // The window manager raises and focuses; source 2 says a user asked for it (no focus-stealing check).
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = A(dpy, "_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  }
  (void)conn_.Sync("window activation");  // refusals show in the focus check that follows
  return conn_.Lost() ? base::Error(kErrXConnectionLost) : base::Error();
}

base::Error X11Window::resize(int width, int height) {
  Display* dpy = conn_.display();
  const Window w = static_cast<Window>(meta_.handle);
  XSizeHints hints{};
  long supplied = 0;
  const long style = XGetWMNormalHints(dpy, w, &hints, &supplied) ? hints.flags : 0;
  long extended = 0;
  static constexpr const char* kStates[] = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
                                            "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN"};
  for (size_t i = 0; i < std::size(kStates); ++i) {
    if (HasAtom(dpy, w, "_NET_WM_STATE", kStates[i])) extended |= 1L << i;
  }
  conn_.DiscardError();
  char line[96];
  std::snprintf(line, sizeof line, "window-style=%lx extended-style=%lx", static_cast<unsigned long>(style),
                static_cast<unsigned long>(extended));
  windowTrace(line);
  windowTrace("resize-start");
  XResizeWindow(dpy, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (base::Error err = conn_.Sync("XResizeWindow")) return ResizeFailed(err.message());
  windowTrace("resize-finished");
  return {};
}

}  // namespace tw::desktop

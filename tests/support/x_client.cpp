/*
 * Implements an X11 test window that paints two colours, records the input it receives and can own
 * the clipboard. Open creates the window and starts an event thread; Run handles the events on
 * that thread, stores the results under mu_ and signals cv_. Callers read copies of that state or
 * sleep in WaitFor until a condition on it holds. Both threads use the same X connection, and mu_
 * covers the recorded state, not the Xlib calls. The destructor wakes the thread through an
 * eventfd and joins it before releasing what it uses.
 */
#include "support/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "desktop/x11/x_connection.h"

namespace tw::test {

namespace {

// Picks the sequence length from the size of the code point. For example, U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text a key with this keysym types in an application.
std::string KeysymText(KeySym ks) {
  std::string out;
  if (ks == XK_Return || ks == XK_KP_Enter) {
    out = "\n";
  } else if (ks == XK_Tab) {
    out = "\t";
  } else if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) {
    // Keysyms in these two ranges equal their Latin-1 code points, so they need no table.
    AppendUtf8(out, static_cast<uint32_t>(ks));
  } else if ((ks & 0xFF000000UL) == 0x01000000UL) {
    // Unicode keysyms are the code point plus 0x01000000: 0x010020AC types U+20AC. Any keysym
    // outside these branches, such as Shift or an arrow key, gives empty text.
    AppendUtf8(out, static_cast<uint32_t>(ks & 0x00FFFFFFUL));
  }
  return out;
}

}  // namespace

// Uses a connection of its own for the one query, so no XClient is needed. The position is
// relative to the root window, and the mask holds the modifiers and buttons that are down.
base::Result<XPointerState> QueryPointer(const std::string& display) {
  auto conn = desktop::XConnection::Open(display);
  if (!conn) return conn.error();
  Display* dpy = (*conn)->display();
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
    return base::Error("pointer is on another screen");
  }
  return XPointerState{rx, ry, mask};
}

base::Result<std::unique_ptr<XClient>> XClient::Open(const std::string& display) { return Open(display, Spec{}); }

// Returns only after the window has been focused or painted, so a test can send input at once. On
// a failure after the thread has started, the unique_ptr destroys the client, which stops and
// joins the thread.
base::Result<std::unique_ptr<XClient>> XClient::Open(const std::string& display, const Spec& layout) {
  auto conn = desktop::XConnection::Open(display);
  if (!conn) return conn.error();
  std::unique_ptr<XClient> c(new XClient());
  c->conn_ = std::move(*conn);
  c->spec_ = layout;
  // Lets the destructor interrupt the poll in Run, which otherwise watches only the X socket.
  c->wake_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake_.valid()) return base::ErrnoError("eventfd", errno);

  Display* dpy = c->conn_->display();
  const int screen = DefaultScreen(dpy);
  const int w = layout.width > 0 ? layout.width : DisplayWidth(dpy, screen);
  const int h = layout.height > 0 ? layout.height : DisplayHeight(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = BlackPixel(dpy, screen);  // what shows where the client has not painted
  // An override-redirect window bypasses the window manager, so it is neither framed nor moved by
  // one.
  attrs.override_redirect = layout.overrideRedirect ? True : False;
  const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), layout.x, layout.y, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWOverrideRedirect, &attrs);
  // Selected before the window is mapped; otherwise the first MapNotify and Expose could be
  // missed, and the waits at the end depend on them.
  XSelectInput(dpy, win,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   StructureNotifyMask | FocusChangeMask | ExposureMask);
  if (layout.title) {
    XStoreName(dpy, win, layout.title->c_str());
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(layout.title->data()),
                    static_cast<int>(layout.title->size()));
  }
  if (layout.setPid) {
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
    // PID must be widened.
    long pid = layout.pid != 0 ? static_cast<long>(layout.pid) : static_cast<long>(getpid());
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XSizeHints hints{};
  hints.flags = USPosition | USSize;  // a window manager keeps the position and size asked for
  hints.x = layout.x;
  hints.y = layout.y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(dpy, win, &hints);
  XGCValues gcv{};
  c->gc_ = XCreateGC(dpy, win, 0, &gcv);
  XMapRaised(dpy, win);
  XFlush(dpy);  // not conn_->Sync: that would swallow the MapNotify the event thread waits for
  c->window_ = win;
  // Started only now because Run and Paint read window_, gc_ and spec_ without a lock.
  c->thread_ = std::thread([p = c.get()] { p->Run(); });
  // With takeFocus, Run asks for the focus on MapNotify and the FocusIn that follows ends this
  // wait. Without it, the first finished Paint does.
  if (layout.takeFocus) {
    if (!c->WaitFor([&] { return c->focused_; }, kWait)) return base::Error("test window never got the focus");
  } else if (!c->WaitFor([&] { return c->painted_; }, kWait)) {
    return base::Error("test window was never exposed");
  }
  return c;
}

base::Result<std::pair<int, int>> XClient::Origin() const {
  Display* dpy = conn_->display();
  int x = 0, y = 0;
  Window child = 0;
  // Translates the window's own corner to root coordinates. This also holds inside a window
  // manager's frame, where the window's x and y attributes would be relative to the frame.
  if (!XTranslateCoordinates(dpy, window_, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) {
    return base::Error("window is gone");
  }
  return std::pair<int, int>{x, y};
}

base::Result<std::pair<int, int>> XClient::Size() const {
  XWindowAttributes a;
  if (!XGetWindowAttributes(conn_->display(), window_, &a)) return base::Error("window is gone");
  return std::pair<int, int>{a.width, a.height};
}

void XClient::Destroy() {
  {
    std::lock_guard lk(mu_);
    if (destroyed_) return;
    // Set under the lock before the window goes, so a second call returns early instead of
    // destroying the same window twice.
    destroyed_ = true;
  }
  XDestroyWindow(conn_->display(), window_);
  XSync(conn_->display(), False);
}

bool XClient::Focus() {
  {
    std::lock_guard lk(mu_);
    // Cleared before the request: in the other order, the event thread could record the new
    // FocusIn first and this line would erase it.
    focused_ = false;
  }
  XSetInputFocus(conn_->display(), window_, RevertToParent, CurrentTime);
  XSync(conn_->display(), False);
  return WaitFor([&] { return focused_; }, kWait);
}

bool XClient::Focused() const {
  std::lock_guard lk(mu_);
  return focused_;
}

bool XClient::Copy(const std::string& utf8) {
  Display* dpy = conn_->display();
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  {
    std::lock_guard lk(mu_);
    // Stored before ownership is requested, since another client may ask for the text as soon as
    // the server names this window as owner.
    copied_ = utf8;
    ownsClipboard_ = true;
  }
  XSetSelectionOwner(dpy, clipboard, window_, CurrentTime);
  // Asking the server for the owner confirms the change, because XSetSelectionOwner itself reports
  // no refusal.
  const bool owns = XGetSelectionOwner(dpy, clipboard) == window_;
  if (!owns) {
    std::lock_guard lk(mu_);
    ownsClipboard_ = false;
  }
  return owns;
}

bool XClient::OwnsClipboard() const {
  std::lock_guard lk(mu_);
  return ownsClipboard_;
}

void XClient::Paint() {
  Display* dpy = conn_->display();
  auto gc = static_cast<GC>(gc_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, window_, &a)) return;
  // An odd width gives the extra column to the right half: 101 pixels split into 50 and 51.
  const int half = a.width / 2;
  XSetForeground(dpy, gc, spec_.left);  // TrueColor: the pixel value is 0xRRGGBB
  XFillRectangle(dpy, window_, gc, 0, 0, static_cast<unsigned>(half), static_cast<unsigned>(a.height));
  XSetForeground(dpy, gc, spec_.right);
  XFillRectangle(dpy, window_, gc, half, 0, static_cast<unsigned>(a.width - half), static_cast<unsigned>(a.height));
  XFlush(dpy);
  std::lock_guard lk(mu_);
  // Set once both halves have been sent. Run signals cv_ after the event, which releases an Open
  // waiting for the first paint.
  painted_ = true;
}

// The thread must be gone before the GC is freed, because Paint may still be drawing with it. If
// Open failed before starting the thread, there is nothing to join.
XClient::~XClient() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  if (gc_) XFreeGC(conn_->display(), static_cast<GC>(gc_));
}

namespace {

// Serves the copied text (owns: this client still holds the clipboard) to a requestor.
void AnswerSelection(desktop::XConnection& conn, const XSelectionRequestEvent& rq, bool owns, const std::string& text) {
  Display* dpy = conn.display();
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False), targets = XInternAtom(dpy, "TARGETS", False);
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = rq.requestor;
  reply.selection = rq.selection;
  reply.target = rq.target;
  reply.time = rq.time;
  // A reply with property None tells the requestor that the conversion was refused. It stays so
  // when the clipboard is no longer held or the target is neither TARGETS nor UTF8_STRING.
  reply.property = None;
  // Old clients may send no property; by convention the target atom then names the one to write.
  const Atom prop = rq.property != None ? rq.property : rq.target;
  if (owns && rq.target == targets) {
    Atom list[] = {targets, utf8};
    XChangeProperty(dpy, rq.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 2);
    reply.property = prop;
  } else if (owns && rq.target == utf8) {
    XChangeProperty(dpy, rq.requestor, prop, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    reply.property = prop;
  }
  // Sent after the property is written, as the requestor reads the property when this event
  // arrives.
  XSendEvent(dpy, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  conn.DiscardError();  // a requestor gone meanwhile
}

}  // namespace

// Drains the waiting events, then sleeps in poll until the socket, the eventfd or the short
// timeout wakes it. It returns when the connection is lost, the destructor signals or poll fails
// for a reason other than EINTR.
void XClient::Run() {
  Display* dpy = conn_->display();
  for (;;) {
    while (!conn_->Lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      switch (ev.type) {
        case MapNotify:
          if (spec_.takeFocus) {
            // Done here rather than in Open because the server rejects a focus request for a
            // window that is not yet viewable.
            XSetInputFocus(dpy, window_, RevertToParent, CurrentTime);
            XSync(dpy, False);  // see the poll below
          }
          break;
        case Expose:
          // count is the number of Expose events still to follow in the series, so the window is
          // painted once, at the last.
          if (ev.xexpose.count == 0) Paint();
          break;
        case FocusOut: {
          std::lock_guard lk(mu_);
          // A keyboard grab sends FocusOut with mode NotifyGrab; that is only a temporary loss and
          // leaves focused_ as it was.
          if (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed) focused_ = false;
          break;
        }
        case FocusIn: {
          std::lock_guard lk(mu_);
          focused_ = true;
          break;
        }
        case MappingNotify:
          // Refreshes Xlib's cached keymap, without which XLookupString would translate later keys
          // by the old layout.
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case KeyPress:
        case KeyRelease: {
          char buf[64];
          KeySym ks = NoSymbol;
          XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
          RecordedKey k{ev.type == KeyPress, ks, ev.xkey.state, {}};
          // Only presses without Control or Alt (Mod1) type text. Ctrl+C is recorded in keys_ with
          // an empty text, while Shift+a arrives as the keysym for A and adds "A".
          if (k.press && !(k.state & (ControlMask | Mod1Mask))) k.text = KeysymText(ks);
          std::lock_guard lk(mu_);
          text_ += k.text;
          keys_.push_back(std::move(k));
          break;
        }
        case ButtonPress:
        case ButtonRelease: {
          std::lock_guard lk(mu_);
          // Root coordinates, so they compare directly with positions on the screen wherever the
          // window is.
          buttons_.push_back({ev.type == ButtonPress, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root});
          break;
        }
        case MotionNotify: {
          std::lock_guard lk(mu_);
          motions_.emplace_back(ev.xmotion.x_root, ev.xmotion.y_root);
          break;
        }
        case SelectionClear: {
          std::lock_guard lk(mu_);
          // Another client has taken the clipboard; requests that still reach this one are refused
          // from now on.
          ownsClipboard_ = false;
          break;
        }
        case SelectionRequest: {
          std::unique_lock lk(mu_);
          const bool owns = ownsClipboard_;
          // Copied so that the lock can be released before the X calls, which wait on the server;
          // a Copy in the meantime cannot change the text being sent.
          const std::string text = copied_;
          lk.unlock();
          AnswerSelection(*conn_, ev.xselectionrequest, owns, text);
          break;
        }
        default:
          break;
      }
      // Runs after every event, once the case has released its lock, so that waiting callers check
      // their conditions again.
      cv_.notify_all();
    }
    if (conn_->Lost()) return;
    XFlush(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Xlib may keep an event it has already read back until it sees an earlier request complete, so the
    // socket alone is not a reliable wake-up: look again every few milliseconds.
    if (poll(fds, 2, 20) < 0 && errno != EINTR) return;
    // The eventfd is never read, so once written it stays readable and the signal cannot be lost
    // between two polls.
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      XPending(dpy);  // lets Xlib notice the broken connection
      if (conn_->Lost()) return;
    }
  }
}

bool XClient::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within) const {
  std::unique_lock lk(mu_);
  // The condition runs with mu_ held, so it must read the fields directly; calling Text() or
  // another locking accessor would lock mu_ twice. It is checked before sleeping, so a condition
  // already met returns at once, and a timeout returns its last value.
  return cv_.wait_for(lk, within, done);
}

std::string XClient::Text() const {
  // The event thread may be appending, so the copy is made under the lock; the same goes for the
  // other accessors.
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<RecordedKey> XClient::Keys() const {
  std::lock_guard lk(mu_);
  return keys_;
}

std::vector<RecordedButton> XClient::Buttons() const {
  std::lock_guard lk(mu_);
  return buttons_;
}

std::vector<std::pair<int, int>> XClient::Motions() const {
  std::lock_guard lk(mu_);
  return motions_;
}

// Forgets only the recorded input; focus, clipboard and paint state stay. The waits below count
// from the last call of this.
void XClient::Clear() {
  std::lock_guard lk(mu_);
  text_.clear();
  keys_.clear();
  buttons_.clear();
  motions_.clear();
}

bool XClient::WaitForText(const std::string& want, std::chrono::milliseconds within) const {
  // Needs the whole text to be equal: if "ab" has been typed by the time it looks, a wait for "a"
  // does not succeed.
  return WaitFor([&] { return text_ == want; }, within);
}

bool XClient::WaitForKeys(size_t n, std::chrono::milliseconds within) const {
  // Presses and releases count separately, so one full keystroke adds two entries.
  return WaitFor([&] { return keys_.size() >= n; }, within);
}

bool XClient::WaitForButtons(size_t n, std::chrono::milliseconds within) const {
  // A full click likewise counts as two, a press and a release.
  return WaitFor([&] { return buttons_.size() >= n; }, within);
}

}  // namespace tw::test

#include "desktop/x11/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "base/utf8.h"
#include "desktop/x11/x11_window.h"
#include "desktop/x11/x_connection.h"

namespace tw::desktop {

namespace {

// A conversion that never answers (a hung owner) must not hold back the next one for ever.
constexpr int kConvertTimeoutMs = 5000;

struct Atoms {
  Atom clipboard, utf8, text, targets, incr, property, stamp;
};

Atoms InternAtoms(Display* dpy) {
  return {XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, "UTF8_STRING", False),
          XInternAtom(dpy, "TEXT", False),      XInternAtom(dpy, "TARGETS", False),
          XInternAtom(dpy, "INCR", False),      XInternAtom(dpy, "TIDEWELL_CLIPBOARD", False),
          XInternAtom(dpy, "TIDEWELL_CLIPBOARD_TIME", False)};
}

struct Property {
  Atom type = None;
  std::string bytes;  // format 8 only
  bool fits = false;  // 8-bit and at most kMaxText bytes (INCR's announcement is 32-bit: it never fits)
};

// Reads the property and deletes it (which, during an INCR transfer, asks the owner for the next chunk).
Property TakeProperty(Display* dpy, Window w, Atom prop) {
  Property p;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units; this covers kMaxText and one unit more, so a longer text shows in `after`.
  const long units = static_cast<long>(Clipboard::kMaxText / 4 + 1);
  if (XGetWindowProperty(dpy, w, prop, 0, units, True, AnyPropertyType, &p.type, &format, &items, &after, &data) !=
      Success) {
    return p;
  }
  if (format == 8 && data) p.bytes.assign(reinterpret_cast<char*>(data), items);
  p.fits = format == 8 && after == 0 && p.bytes.size() <= Clipboard::kMaxText;
  if (data) XFree(data);
  return p;
}

}  // namespace

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) base::AppendRune(out, c);
  return out;
}

std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = base::DecodeRune(s, i, &cp);
    if (n == 0) cp = '?', n = 1;
    out.push_back(cp < 256 ? static_cast<char>(cp) : '?');
    i += n;
  }
  return out;
}

base::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::Open(const std::string& display,
                                                                std::optional<uint32_t> onlyClient,
                                                                OnChange onChange) {
  auto conn = XConnection::Open(display);
  if (!conn.ok()) return conn.error();
  int ev = 0, err = 0;
  if (!XFixesQueryExtension((*conn)->display(), &ev, &err)) return base::Error("the X server lacks XFixes");
  std::unique_ptr<X11Clipboard> c(new X11Clipboard(std::move(*conn), onlyClient, std::move(onChange)));
  if (!c->wake_.valid()) return base::Error("cannot create the clipboard's wake-up eventfd");
  c->thread_ = std::thread([p = c.get()] { p->Run(); });
  return c;
}

X11Clipboard::X11Clipboard(std::unique_ptr<XConnection> conn, std::optional<uint32_t> onlyClient,
                           OnChange onChange)
    : conn_(std::move(conn)),
      onlyClient_(onlyClient),
      onChange_(std::move(onChange)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

X11Clipboard::~X11Clipboard() { Close(); }

void X11Clipboard::Set(std::string text) {
  {
    std::lock_guard lk(mu_);
    pending_ = std::move(text);
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void X11Clipboard::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void X11Clipboard::Run() {
  Display* dpy = conn_->display();
  const Atoms a = InternAtoms(dpy);
  const Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  const Window win = XCreateWindow(dpy, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                   CWEventMask, &attrs);
  int fixesEvent = 0, fixesError = 0;
  XFixesQueryExtension(dpy, &fixesEvent, &fixesError);
  XFixesSelectSelectionInput(dpy, win, a.clipboard, XFixesSetSelectionOwnerNotifyMask);

  std::string owned;            // the text we serve while we own the selection
  std::string toOwn;            // waiting for the timestamp of the property change
  bool awaitingStamp = false;
  bool converting = false;      // a conversion is asked for and not answered (or its INCR chunks go on)
  bool triedString = false;     // the conversion asked for STRING after UTF8_STRING failed
  Time convertTime = CurrentTime;
  int convertWaitedMs = 0;
  bool incr = false;         // the answer comes in chunks (INCR)
  bool incrTooLong = false;  // ... and has passed kMaxText: read to its end, then dropped
  Atom incrType = None;
  std::string incrText;

  auto deliver = [&](Atom type, std::string bytes) {
    std::string text = type == XA_STRING ? latin1ToUtf8(bytes) : std::move(bytes);
    if (text.size() <= kMaxText && base::ValidUTF8(text)) onChange_(std::move(text));
  };
  auto convert = [&](Atom target, Time t) {
    incr = false;
    XConvertSelection(dpy, a.clipboard, target, a.property, win, t);
    converting = true;
    convertWaitedMs = 0;
    convertTime = t;
  };
  auto readable = [&](Window owner) {
    return owner != None && owner != win && (!onlyClient_ || ClientPart(dpy, owner) == *onlyClient_);
  };
  // What another client holds at the start counts as a change too.
  if (readable(XGetSelectionOwner(dpy, a.clipboard))) convert(a.utf8, CurrentTime);
  XFlush(dpy);

  for (;;) {
    while (!conn_->Lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == fixesEvent + XFixesSelectionNotify) {
        auto* sn = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
        if (sn->selection == a.clipboard && readable(sn->owner)) {
          triedString = false;
          convert(a.utf8, sn->selection_timestamp);
        }
      } else if (ev.type == PropertyNotify && ev.xproperty.window == win && ev.xproperty.atom == a.property &&
                 ev.xproperty.state == PropertyNewValue && incr) {
        Property chunk = TakeProperty(dpy, win, a.property);
        convertWaitedMs = 0;
        if (chunk.bytes.empty()) {
          // A zero-length chunk ends the transfer.
          incr = converting = false;
          if (!incrTooLong) deliver(incrType, std::move(incrText));
          incrText.clear();
        } else if (!incrTooLong) {
          incrText += chunk.bytes;
          incrTooLong = !chunk.fits || incrText.size() > kMaxText;
          if (incrTooLong) incrText.clear();
        }
      } else if (ev.type == PropertyNotify && ev.xproperty.window == win && ev.xproperty.atom == a.stamp &&
                 awaitingStamp) {
        awaitingStamp = false;
        XSetSelectionOwner(dpy, a.clipboard, win, ev.xproperty.time);
        if (XGetSelectionOwner(dpy, a.clipboard) == win) owned = std::move(toOwn);
        toOwn.clear();
      } else if (ev.type == SelectionClear && ev.xselectionclear.selection == a.clipboard) {
        owned.clear();
        owned.shrink_to_fit();
      } else if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& rq = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = dpy;
        reply.requestor = rq.requestor;
        reply.selection = rq.selection;
        reply.target = rq.target;
        reply.time = rq.time;
        // Obsolete clients name no property: ICCCM has them use the target's name.
        Atom prop = rq.property != None ? rq.property : rq.target;
        reply.property = None;
        const bool ours = rq.selection == a.clipboard && rq.owner == win && XGetSelectionOwner(dpy, a.clipboard) == win;
        if (ours && rq.target == a.targets) {
          Atom list[] = {a.targets, a.utf8, a.text, XA_STRING};
          XChangeProperty(dpy, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 4);
          reply.property = prop;
        } else if (ours && (rq.target == a.utf8 || rq.target == a.text || rq.target == XA_STRING)) {
          std::string bytes = rq.target == XA_STRING ? utf8ToLatin1(owned) : owned;
          // One ChangeProperty request must hold it all (no INCR); its header takes 24 bytes.
          const long maxBytes = XExtendedMaxRequestSize(dpy) > 0 ? XExtendedMaxRequestSize(dpy) * 4 - 64
                                                                  : XMaxRequestSize(dpy) * 4 - 64;
          if (static_cast<long>(bytes.size()) <= maxBytes) {
            XChangeProperty(dpy, rq.requestor, prop, rq.target == XA_STRING ? XA_STRING : a.utf8, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
            reply.property = prop;
          }
        }
        XSendEvent(dpy, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        // A requestor that went away meanwhile leaves a BadWindow that concerns nobody.
        conn_->DiscardError();
      } else if (ev.type == SelectionNotify && ev.xselection.requestor == win && converting &&
                 ev.xselection.time == convertTime) {
        // Only the answer to the latest request: an owner that was replaced meanwhile answers an older one.
        converting = false;
        const bool asUtf8 = ev.xselection.target == a.utf8;
        if (ev.xselection.property == None) {
          if (asUtf8 && !triedString) {
            triedString = true;
            convert(XA_STRING, convertTime);
          }
          continue;
        }
        Property p = TakeProperty(dpy, win, a.property);
        if (p.type == a.incr) {
          // Deleting the announcement (done above) starts the chunks; each arrives as a new property value.
          converting = incr = true;
          incrTooLong = false;
          incrType = ev.xselection.target;
          incrText.clear();
        } else if (p.fits) {
          deliver(p.type, std::move(p.bytes));
        }
      }
    }
    XFlush(dpy);
    if (conn_->Lost()) break;

    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {conn_->fd(), POLLIN, 0}};
    const int waitMs = converting ? 100 : -1;
    int n = ::poll(fds, 2, waitMs);
    if (n == 0 && converting && (convertWaitedMs += waitMs) >= kConvertTimeoutMs) converting = false;
    if (fds[0].revents & POLLIN) {
      uint64_t v = 0;
      (void)!::read(wake_.get(), &v, sizeof v);
      std::optional<std::string> next;
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        next.swap(pending_);
      }
      if (next) {
        // The ownership time comes from the server: a zero-length append makes a PropertyNotify carry it.
        toOwn = std::move(*next);
        awaitingStamp = true;
        XChangeProperty(dpy, win, a.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(dpy);
      }
    }
  }
  if (!conn_->Lost()) {
    if (XGetSelectionOwner(dpy, a.clipboard) == win) XSetSelectionOwner(dpy, a.clipboard, None, CurrentTime);
    XDestroyWindow(dpy, win);
    XFlush(dpy);
  }
}

}  // namespace tw::desktop

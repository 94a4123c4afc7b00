// One Xlib display connection, with the process's strategy for X errors and threads.
//
// Errors. Xlib's error handlers are process-wide and its defaults end the process, which must never happen
// to the agent because of one bad request or a dying X server. The first Open installs handlers that route
// each error to the connection it belongs to:
//  - a protocol error (BadValue, BadWindow, ...) is kept until the next Sync, which reports it;
//  - a broken connection (the server died or was killed) marks the connection lost instead of exiting.
//    Xlib then turns every later request on that Display into a no-op, so the owner may keep calling it;
//    Sync reports kErrXConnectionLost and the session ends with that error. Destruction then only closes the
//    socket (XCloseDisplay may hang after a loss met on another thread); the Display record is not freed.
// Displays that were opened elsewhere, without XConnection, keep the handlers that were installed before
// (Xlib's defaults unless someone replaced them).
//
// Threads. Open calls XInitThreads once before its first XOpenDisplay, so connections may be used from
// different threads and a connection may pass from one task to the next. XInitThreads must precede every
// other Xlib call of the process: open X connections through this class. One connection still has one user
// at a time; nothing here locks it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct _XDisplay Display;

namespace tw::desktop {

// The X server went away; nothing sent on the connection since then took effect.
inline constexpr base::Kind kErrXConnectionLost{"X display connection lost"};

class XConnection {
 public:
  // Opens the named display ("" lets Xlib use $DISPLAY); fails with `cannot open X display "<name>"`.
  static base::Result<std::unique_ptr<XConnection>> Open(const std::string& name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return dpy_; }
  // The name as given to Open.
  const std::string& name() const { return name_; }

  // Sends everything queued, waits until the server has processed it and reads the events that arrived
  // (keyboard mapping changes are counted). Returns kErrXConnectionLost once the server is gone, else the
  // first X error since the previous Sync as "<what>: <X error text>", else none.
  base::Error Sync(std::string_view what);
  bool Lost() const;
  // The connection's socket, for waiting on its end beside the connection's user (never read from it).
  int fd() const;
  // Forgets an X error that arrived without a Sync (a round-trip request that failed, such as reading a
  // window that has just gone away), so that the next Sync does not report it. True if there was one.
  bool DiscardError();
  // How many keyboard mapping changes this connection has seen; a change means cached keymaps are stale.
  uint64_t KeymapChanges() const { return keymap_changes_; }

  struct State;

 private:
  XConnection(Display* dpy, std::string name, std::unique_ptr<State> state);
  void DrainEvents();

  Display* dpy_;
  std::string name_;
  std::unique_ptr<State> state_;
  uint64_t keymap_changes_ = 0;
};

}  // namespace tw::desktop

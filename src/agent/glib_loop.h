// Running work on a GLib main context owned by another thread (libnice's loop).
#pragma once

#include <glib.h>

#include <functional>

namespace tw::agent {

// Runs fn on the thread iterating ctx and returns once it has run. The caller must know that the loop is
// still running; otherwise this waits forever.
void invokeAndWait(GMainContext* ctx, const std::function<void()>& fn);

}  // namespace tw::agent

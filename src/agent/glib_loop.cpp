#include "agent/glib_loop.h"

#include <memory>

#include "base/sync.h"
#include "base/tsan.h"

namespace tw::agent {

void invokeAndWait(GMainContext* ctx, const std::function<void()>& fn) {
  // Shared with the callback, which may still be inside Fire when the waiter wakes.
  struct Task {
    const std::function<void()>* fn;
    base::Signal done;
  };
  auto task = std::make_shared<Task>();
  task->fn = &fn;
  auto* handle = new std::shared_ptr<Task>(task);
  base::TsanRelease(handle);  // GLib's hand-over to its loop thread is invisible to thread checkers
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        base::TsanAcquire(p);
        auto& t = *static_cast<std::shared_ptr<Task>*>(p);
        (*t->fn)();
        t->done.Fire();
        return G_SOURCE_REMOVE;
      },
      handle,
      [](gpointer p) {
        base::TsanAcquire(p);
        delete static_cast<std::shared_ptr<Task>*>(p);
      });
  task->done.Wait();
}

}  // namespace tw::agent

#include "agent/glib_loop.h"

#include <memory>

#include "base/sync.h"

namespace tw::agent {

void invokeAndWait(GMainContext* ctx, const std::function<void()>& fn) {
  // Shared with the callback, which may still be inside Fire when the waiter wakes.
  struct Task {
    const std::function<void()>* fn;
    base::Signal done;
  };
  auto task = std::make_shared<Task>();
  task->fn = &fn;
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& t = *static_cast<std::shared_ptr<Task>*>(p);
        (*t->fn)();
        t->done.Fire();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Task>(task), [](gpointer p) { delete static_cast<std::shared_ptr<Task>*>(p); });
  task->done.Wait();
}

}  // namespace tw::agent

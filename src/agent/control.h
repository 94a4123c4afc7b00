// Control messages from the viewer: the reader that queues them, and the task that applies them in order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/output.h"
#include "agent/request.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "desktop/desktop.h"

namespace tw::agent {

struct Control {
  std::string type;  // "pointer", "key", "text", "ping", "close", "ice"
  int64_t x = 0;
  int64_t y = 0;
  int64_t buttons = 0;
  uint32_t key = 0;
  bool down = false;
  std::string text;
  std::string sdp;
};

// Filled by the control reader (which blocks while it is full) and closed when the reader ends.
using ControlQueue = base::Chan<Control>;
inline constexpr size_t kControlQueueCapacity = 64;

inline constexpr base::Kind kErrBadControlLine{"invalid SSH control message"};
inline constexpr base::Kind kErrPointerButtons{"invalid pointer buttons"};
inline constexpr base::Kind kErrTextMessage{"invalid text message"};
inline constexpr base::Kind kErrUnsupportedControl{"unsupported control message"};
inline constexpr size_t kMaxTextCodePoints = 16384;

// When the viewer was last heard from; read by the send loop's idle rule.
class Activity {
 public:
  void touch() {
    std::lock_guard lk(mu_);
    last_ = base::Clock::now();
  }
  base::Clock::duration idle() const {
    std::lock_guard lk(mu_);
    return base::Clock::now() - last_;
  }

 private:
  mutable std::mutex mu_;
  base::TimePoint last_ = base::Clock::now();
};

// Reads control lines until end of input (cancels the session), a bad line ("invalid SSH control message"
// on readerErr, then cancels), or cancellation while the queue is full. Closes the queue when it ends.
void runControlReader(const base::Ctx& session, base::LineReader& lines, ControlQueue& q,
                      base::Chan<base::Error>& readerErr);

// The coalescing state of the control task.
struct ControlCursor {
  std::optional<Control> pending;
  int64_t lastButtons = 0;
};

// The next message to apply: runs of pointer motion with unchanged buttons (0..7) collapse to the last one
// already queued. Returns nullopt on cancellation or when the queue is closed and empty.
std::optional<Control> nextControl(const base::Context& session, ControlQueue& q, ControlCursor& cur);

// Applies one message to the desktop; the pointer is scaled from the picture (req) to the source size.
base::Error applyControl(const base::Context& session, desktop::Desktop& d, const Request& req, const Control& c,
                         const std::function<void()>& progress);

// The control task: applies messages in order, acknowledges input in diagnostic sessions, ends the
// session on "close" or an error (put on controlErr). Fires done when it ends.
void runControlTask(const base::Ctx& session, ControlQueue& q, desktop::Desktop& d, const Request& req,
                    Activity& activity, Output& out, base::Chan<base::Error>& controlErr, base::Signal& done);

}  // namespace tw::agent

// Control messages from the viewer: the reader that queues them, and the task that applies them in order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/control_type.h"
#include "agent/output.h"
#include "agent/request.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/sync.h"
#include "desktop/desktop.h"

namespace tw::agent {

struct Control {
  ControlType type = ControlType::kUnknown;  // pointer, key, text, ping, close, ice, clipboard (when asked for)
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
inline constexpr base::Kind kErrClipboardMessage{"invalid clipboard message"};
inline constexpr size_t kMaxTextCodePoints = 16384;

// What a "clipboard" message of a session that asked for the clipboard does: its text becomes the desktop's
// clipboard, or (larger than the limit) it is dropped and the session goes on; text that is not valid
// UTF-8 or holds NUL is kErrClipboardMessage.
enum class ClipboardVerdict { kSet, kDrop };
base::Result<ClipboardVerdict> judgeClipboard(const Control& c);

// When the viewer was last heard from; read by the send loop's idle rule.
class Activity {
 public:
  void touch() {
    base::MutexLock lk(mu_);
    last_ = base::Clock::now();
  }
  base::Clock::duration idle() const {
    base::MutexLock lk(mu_);
    return base::Clock::now() - last_;
  }

 private:
  mutable base::Mutex mu_;
  base::TimePoint last_ GUARDED_BY(mu_) = base::Clock::now();
};

// Reads control lines until end of input (cancels the session), a bad line ("invalid SSH control message"
// on readerErr, then cancels), or cancellation while the queue is full. Closes the queue when it ends.
// maxLine: the longest line accepted (kMaxClipboardLine in a clipboard session).
void runControlReader(const base::Ctx& session, base::LineReader& lines, ControlQueue& q,
                      base::Chan<base::Error>& readerErr, size_t maxLine = 65536);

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
// session on "close" or an error (put on controlErr). Fires done when it ends. Clipboard messages go to
// clip in a session that asked for the clipboard (dropped when clip is null: the platform has none).
void runControlTask(const base::Ctx& session, ControlQueue& q, desktop::Desktop& d, const Request& req,
                    Activity& activity, Output& out, base::Chan<base::Error>& controlErr, base::Signal& done,
                    desktop::Clipboard* clip = nullptr);

}  // namespace tw::agent

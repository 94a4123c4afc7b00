/*
 * Puts input events into a bounded deque that one thread empties in order, turning each into JSON
 * just before it is sent. Callers either alter the item waiting at the tail, without waiting for
 * space, or go through push, which does wait. One mutex guards the deque and its flags, and one
 * condition variable wakes the sender for work and blocked callers as items leave. The mutex is
 * released while the transport runs, so input can queue during a slow send. Call Close, then
 * Drain, before destruction, which drops what still waits.
 */
#include "control_queue.h"

#include <nlohmann/json.hpp>

namespace tw::viewer {

using namespace std::chrono_literals;
using nlohmann::json;

ControlQueue::ControlQueue(ControlTransport transport) : transport_(std::move(transport)) {
  // thread_ is declared last, so the members that run() uses exist before it starts.
  thread_ = std::thread([this] { run(); });
}

ControlQueue::~ControlQueue() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string ControlQueue::line(const Item& m) {
  json msg = agent::controlMessage(m.kind);
  switch (m.kind) {
    case agent::ControlType::kPointer:
      msg["x"] = m.x;
      msg["y"] = m.y;
      msg["buttons"] = m.buttons;
      break;
    case agent::ControlType::kKey:
      msg["key"] = m.keysym;
      msg["down"] = m.down;
      break;
    case agent::ControlType::kText:
    case agent::ControlType::kClipboard:
      msg["text"] = m.text;
      break;
    case agent::ControlType::kPing:
    case agent::ControlType::kClose:
    case agent::ControlType::kIce:
    case agent::ControlType::kStream:
    case agent::ControlType::kUnknown:
      break;
  }
  return msg.dump();
}

void ControlQueue::Pointer(int x, int y, int buttons) {
  bool move = false;
  {
    std::lock_guard lk(mu_);
    // A move keeps the buttons of the message before it; only a move waiting at the tail is replaced, so
    // a press keeps its position and a wheel notch (8, 16) is never merged.
    move = buttons == lastButtons_ && buttons <= 7;
    lastButtons_ = buttons;
    // Two moves with the same buttons, (10, 10) then (12, 11), leave one item at (12, 11). The
    // first move of a drag finds the press at the tail, whose move is false, and is queued behind
    // it.
    if (move && !closed_ && !items_.empty() && items_.back().kind == agent::ControlType::kPointer &&
        items_.back().move) {
      items_.back().x = x;
      items_.back().y = y;
      return;
    }
  }
  Item m{agent::ControlType::kPointer};
  m.x = x;
  m.y = y;
  m.buttons = buttons;
  m.move = move;
  push(std::move(m));
}

std::string ControlQueue::ClipboardMessage(const std::string& utf8) {
  json msg = agent::controlMessage(agent::ControlType::kClipboard);
  msg["text"] = utf8;
  return msg.dump();
}

void ControlQueue::Clipboard(const std::string& utf8) {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !items_.empty() && items_.back().kind == agent::ControlType::kClipboard) {
      items_.back().text = utf8;
      return;
    }
  }
  Item m{agent::ControlType::kClipboard};
  m.text = utf8;
  push(std::move(m));
}

void ControlQueue::Key(uint32_t keysym, bool down) {
  Item m{agent::ControlType::kKey};
  m.keysym = keysym;
  m.down = down;
  push(std::move(m));
}

void ControlQueue::Text(const std::string& utf8) {
  if (utf8.empty()) return;
  {
    std::lock_guard lk(mu_);
    // Sizes are in bytes: with 1,020 waiting, 4 more are joined and 5 more start a new item. A
    // single longer text is still queued whole.
    if (!closed_ && !items_.empty() && items_.back().kind == agent::ControlType::kText &&
        items_.back().text.size() + utf8.size() <= kTextJoin) {
      items_.back().text += utf8;
      return;
    }
  }
  Item m{agent::ControlType::kText};
  m.text = utf8;
  push(std::move(m));
}

void ControlQueue::Ping() { push(Item{agent::ControlType::kPing}); }

void ControlQueue::Close() {
  push(Item{agent::ControlType::kClose});
  // closed_ is set after the push, which would otherwise refuse "close" itself.
  std::lock_guard lk(mu_);
  closed_ = true;
}

void ControlQueue::push(Item item) {
  std::unique_lock lk(mu_);
  // Never dropped: a full queue holds the caller back (the route is that far behind).
  cv_.wait(lk, [&] { return stop_ || failure_ || closed_ || items_.size() < kCapacity; });
  if (stop_ || failure_ || closed_) return;
  items_.push_back(std::move(item));
  cv_.notify_all();
}

bool ControlQueue::Drain(base::TimePoint deadline) {
  std::unique_lock lk(mu_);
  // sending_ covers the message already taken off the queue but not yet handed over.
  cv_.wait_until(lk, deadline, [&] { return stop_ || failure_ || (items_.empty() && !sending_); });
  return !failure_ && items_.empty() && !sending_;
}

base::Error ControlQueue::Err() const {
  std::lock_guard lk(mu_);
  return failure_;
}

uint64_t ControlQueue::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

void ControlQueue::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !items_.empty(); });
    if (stop_) return;
    if (transport_.room) {
      lk.unlock();
      const bool room = transport_.room();
      lk.lock();
      if (!room) {
        // The route has no room yet: look again shortly (its acknowledgements come on a 50 ms tick).
        cv_.wait_for(lk, 5ms, [&] { return stop_; });
        continue;
      }
      // stop_ may have changed while the lock was open; items_ cannot have emptied, as this thread
      // alone removes items.
      if (stop_) return;
    }
    Item m = std::move(items_.front());
    items_.pop_front();
    sending_ = true;
    cv_.notify_all();
    lk.unlock();
    base::Error err = transport_.send(line(m));
    lk.lock();
    sending_ = false;
    if (err) {
      failure_ = err;
      items_.clear();
      cv_.notify_all();
      return;
    }
    sent_++;
    cv_.notify_all();
  }
}

}  // namespace tw::viewer

// The viewer's control messages on their way to the agent: one ordered queue and one sender thread, the
// only writer of control messages for the session. Pointer moves whose buttons do not change replace a
// move still waiting at the tail, and typed text joins text still waiting, so a slow route costs positions,
// never presses, releases, wheel notches or characters.
//
// Each mode supplies its route as a ControlTransport: local mode writes lines to the agent's standard input;
// the brokered modes hand messages to their MessageChannel and hold back while it has many unacknowledged
// (it fails for good past its limit instead of waiting).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent/control_type.h"
#include "base/error.h"
#include "base/sync.h"

namespace tw::viewer {

struct ControlTransport {
  // Sends one control message (a JSON object, no line end); may block. Called only by the sender thread.
  std::function<base::Error(const std::string&)> send;
  // Whether another message may go now; empty: always.
  std::function<bool()> room;
};

class ControlQueue {
 public:
  static constexpr size_t kCapacity = 4096;
  // The longest text one message carries when keystrokes are joined (the agent takes 16,384 characters).
  static constexpr size_t kTextJoin = 1024;

  explicit ControlQueue(ControlTransport transport);
  // Stops the sender; whatever is still queued is dropped.
  ~ControlQueue();
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  // x, y in picture pixels; buttons the mask (1 left, 2 middle, 4 right, 8 wheel up, 16 wheel down).
  void Pointer(int x, int y, int buttons);
  void Key(uint32_t keysym, bool down);
  void Text(const std::string& utf8);
  void Ping();
  // The viewer's clipboard text for a session that asked for the clipboard; a newer one replaces one waiting.
  void Clipboard(const std::string& utf8);
  // The message Clipboard sends for this text.
  static std::string ClipboardMessage(const std::string& utf8);
  // Queues "close"; nothing queued after it is sent.
  void Close();
  // Waits until everything queued has gone, the sender has failed or the deadline passes; true when all went.
  bool Drain(base::TimePoint deadline);
  // The first send error, if any (the sender stops at it).
  base::Error Err() const;
  uint64_t sent() const;

 private:
  struct Item {
    agent::ControlType kind;
    int x = 0, y = 0, buttons = 0;
    bool move = false;  // a pointer move that may be replaced by a later one
    uint32_t keysym = 0;
    bool down = false;
    std::string text;
  };
  static std::string line(const Item& item);
  void push(Item item);
  void run();

  ControlTransport transport_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  int lastButtons_ = 0;  // of the last pointer message queued
  bool sending_ = false;
  bool closed_ = false;
  bool stop_ = false;
  base::Error failure_;
  uint64_t sent_ = 0;
  std::thread thread_;
};

}  // namespace tw::viewer

// A recording desktop for unit tests: remembers every call, optionally fails, optionally offers windows.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace tw::test {

class FakeDesktop : public desktop::Desktop, public desktop::WindowDesktop {
 public:
  FakeDesktop(int w, int h) : w_(w), h_(h) {}

  struct Call {
    std::string op;  // "pointer", "key", "text"
    int x = 0, y = 0, buttons = 0;
    uint32_t key = 0;
    bool down = false;
    std::string text;
  };

  Dimensions Size() const override { return {w_, h_}; }
  std::vector<std::string> Capture(int fps) override {
    return {"-f", "lavfi", "-i",
            "testsrc=size=" + std::to_string(w_) + "x" + std::to_string(h_) + ":rate=" + std::to_string(fps)};
  }
  base::Error Pointer(int x, int y, int buttons) override { return record({"pointer", x, y, buttons}); }
  base::Error Key(uint32_t keysym, bool down) override { return record({"key", 0, 0, 0, keysym, down}); }
  base::Error Text(const base::Context& ctx, std::string_view text, const std::function<void()>& progress) override {
    if (ctx.Cancelled()) return ctx.Err();
    progress();
    return record({"text", 0, 0, 0, 0, false, std::string(text)});
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_++;
  }
  desktop::WindowDesktop* Windows() override { return offer_windows_ ? this : nullptr; }

  std::vector<desktop::MonitorInfo> Monitors() override {
    return monitors_.empty() ? desktop::Desktop::Monitors() : monitors_;
  }
  base::Error SelectMonitor(const std::string& name) override {
    if (monitors_.empty()) return desktop::Desktop::SelectMonitor(name);
    for (const auto& m : monitors_) {
      if (m.name == name) {
        selected_monitor_ = name;
        w_ = m.width;
        h_ = m.height;
        return base::Error();
      }
    }
    return base::Error(desktop::kErrUnknownMonitor);
  }

  base::Result<std::vector<desktop::WindowInfo>> List() override { return windows_; }
  base::Error SelectWindow(const std::string& token, int width, int height) override {
    for (auto& w : windows_) {
      if (w.token == token) {
        selected_ = token;
        w_ = width > 0 && height > 0 ? width : w.width;
        h_ = width > 0 && height > 0 ? height : w.height;
        return base::Error();
      }
    }
    return base::Error("window is gone");
  }
  base::Result<base::UniqueFd> Frames(const base::Ctx&, int) override { return base::UniqueFd(); }

  // Test controls.
  void OfferWindows(std::vector<desktop::WindowInfo> w) {
    offer_windows_ = true;
    windows_ = std::move(w);
  }
  void OfferMonitors(std::vector<desktop::MonitorInfo> m) { monitors_ = std::move(m); }
  const std::string& SelectedMonitor() const { return selected_monitor_; }
  void FailWith(std::string msg) { fail_ = std::move(msg); }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  const std::string& Selected() const { return selected_; }

 private:
  base::Error record(Call c) {
    std::lock_guard lk(mu_);
    if (!fail_.empty()) return base::Error(fail_);
    calls_.push_back(std::move(c));
    return base::Error();
  }

  int w_, h_;
  bool offer_windows_ = false;
  std::vector<desktop::WindowInfo> windows_;
  std::string selected_;
  std::vector<desktop::MonitorInfo> monitors_;
  std::string selected_monitor_;
  std::string fail_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  int closed_ = 0;
};

}  // namespace tw::test

// The setup page served by ServeSetupAndOpen on a task of its own for a test, with its URL taken from what it
// prints; cancelled and waited for when the object goes.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/context.h"
#include "base/io.h"
#include "base/sync.h"
#include "setup/web.h"
#include "support/httplib_statics.h"

namespace tw::setup {

class Capture : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return base::Error();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// ServeSetupAndOpen on a task of its own, with the URL taken from what it prints.
class RunningPage {
 public:
  explicit RunningPage(const Plan& plan, std::chrono::nanoseconds lifetime = std::chrono::minutes(2),
                       Opener opener = {})
      : ctx_(base::WithCancel(base::Context::Background())) {
    test::InitHttplibStatics();
    task_ = std::thread([this, plan, lifetime, opener] {
      err_ = ServeSetupAndOpen(ctx_, plan, out_, lifetime, opener);
      done_.Fire();
    });
    std::smatch m;
    static const std::regex re("http://(127\\.0\\.0\\.1:([0-9]+))/([0-9a-f]{64})/\n");
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < deadline;) {
      std::string text = out_.Text();
      if (std::regex_search(text, m, re)) {
        host = m[1];
        port = std::stoi(m[2]);
        token = m[3];
        base = "/" + token + "/";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no URL printed: " << out_.Text();
  }
  ~RunningPage() {
    ctx_->Cancel();
    task_.join();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    return c;
  }
  // The result of the server task, waiting for it to end.
  std::optional<base::Error> Result(std::chrono::milliseconds limit) {
    if (!done_.WaitFor(limit)) return std::nullopt;
    return err_;
  }
  std::string Output() { return out_.Text(); }

  std::string host, token, base;
  int port = 0;

 private:
  base::Ctx ctx_;
  Capture out_;
  base::Error err_;
  base::Signal done_;
  std::thread task_;
};

}  // namespace tw::setup

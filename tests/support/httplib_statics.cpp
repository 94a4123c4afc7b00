#include "support/httplib_statics.h"

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace tw::test {
namespace {

// One request in memory, and the answer written back.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string in) : in_(std::move(in)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2;
  }
  socket_t socket() const override { return -1; }

 private:
  std::string in_, out_;
  size_t pos_ = 0;
};

class Serving : public httplib::Server {
 public:
  void Once(const std::string& request) {
    MemoryStream s(request);
    bool closed = false;
    process_request(s, true, closed, nullptr);
  }
};

}  // namespace

void InitHttplibStatics() {
  static std::once_flag once;
  std::call_once(once, [] {
    Serving server;
    server.Post("/",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // The server's request path, on this thread.
    server.Once("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    // The client's (its answer-line pattern), against the same server over loopback.
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread serving([&] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    client.Post("/", "{}", "application/json");
    // stop() only ends a loop that has started; the answer above or these retries make sure it has.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    serving.join();
  });
}

}  // namespace tw::test

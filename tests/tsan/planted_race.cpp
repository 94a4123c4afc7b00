// A race planted in a cpp-httplib handler: two requests served at once increment a counter without a lock.
// Run under ThreadSanitizer with tsan.supp, the report must come through (ctest expects its SUMMARY line):
// the suppressions may hide the library's own hand-overs, never a handler of ours.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

int counter = 0;              // the planted race: written by both handlers, unlocked
std::atomic<int> entered{0};  // relaxed throughout, so it orders nothing the sanitizer could see

void bump() { ++counter; }

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/bump", [](const httplib::Request&, httplib::Response& res) {
    int order = entered.fetch_add(1, std::memory_order_relaxed);
    bump();
    // The first handler stays until the second has come in, so both run on different worker threads at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (order == 0 && entered.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    res.set_content("ok", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  // The socket listens from the bind on: the requests wait in its backlog until the accept loop runs.
  std::thread serving([&] { server.listen_after_bind(); });
  auto get = [port] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto r = client.Get("/bump");
    return r && r->status == 200;
  };
  bool ok1 = false, ok2 = false;
  std::thread first([&] { ok1 = get(); });
  std::thread second([&] { ok2 = get(); });
  first.join();
  second.join();
  server.stop();
  serving.join();
  std::printf("requests %s, counter %d\n", ok1 && ok2 ? "answered" : "failed", counter);
  return ok1 && ok2 ? 0 : 1;
}

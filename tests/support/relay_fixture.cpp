/*
 * An in-process HTTPS relay on loopback that carries datagrams between the two ends of a lane and
 * lets a test interfere. Handle turns each routed request into a RelayRequest, records it, and
 * answers with an injected status, else an override's answer, else that of Serve, which keeps the
 * real lane state. A sender numbers its datagrams from 1, and the receiver's next request
 * acknowledges what it got. One mutex guards lanes, injections, overrides and the record; the
 * condition variable wakes waiting receives when a lane changes or the service stops.
 */
#include "support/relay_fixture.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "support/account_fixture.h"
#include "support/httplib_statics.h"

namespace tw::relaytest {

std::string RandomToken() {
  std::string b(32, '\0');
  // RandomBytes reports failure by a true result; throwing then keeps the zero-filled buffer from
  // becoming a token.
  if (base::RandomBytes(b.data(), b.size())) throw std::runtime_error("random");
  return base::Base64RawURLEncode(b);
}

namespace {

using Clock = std::chrono::steady_clock;

// The relay's own reading of a batch body, written apart from the client's so one cannot hide the
// other's mistakes.
std::optional<std::vector<std::string>> parseBatch(const std::string& body) {
  std::vector<std::string> out;
  size_t i = 0;
  // The largest legal body: 32 datagrams of 1200 bytes with 2 length bytes each, 38464 in all.
  if (body.size() > 32 * 1202) return std::nullopt;
  while (i < body.size()) {
    // Refuses a lone trailing byte, and anything that follows the 32nd datagram.
    if (body.size() - i < 2 || out.size() == 32) return std::nullopt;
    // The casts keep bytes from 0x80 up from turning negative where char is signed: 04 B0 gives 4
    // * 256 + 176 = 1200.
    size_t len = (static_cast<unsigned char>(body[i]) << 8) | static_cast<unsigned char>(body[i + 1]);
    i += 2;
    if (len == 0 || len > 1200 || len > body.size() - i) return std::nullopt;
    out.push_back(body.substr(i, len));
    i += len;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Takes plain decimal digits in one spelling: "0" and "17" pass, while "", "+1" and "01" do not.
std::optional<uint64_t> parseNumber(const std::string& s) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Cannot overflow: at most 19 digits get here, and 19 nines still fit in 64 unsigned bits. The
  // next line then narrows the range to that of a signed 64-bit number.
  uint64_t v = std::stoull(s);
  if (v > 9223372036854775807ULL) return std::nullopt;
  return v;
}

// Wall-clock time for the lease header, which another process can interpret; the lease itself is
// checked on the steady clock.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct RelayService::Impl {
  Options opts;
  accounttest::TempDir dir;
  accounttest::TestPki pki;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // One direction of a lane.
  struct Stream {
    // Invariant: waiting.size() == last - dropped, so the front is datagram dropped + 1. Code that
    // changes one of the three must keep this true.
    std::deque<std::string> waiting;  // datagrams after `dropped`, in order
    uint64_t dropped = 0;             // the receiver acknowledged up to here
    uint64_t last = 0;                // the last datagram taken from the sender
    // Everything accepted for this direction, kept after acknowledgement so that Taken can show
    // it.
    std::vector<std::string> taken;
  };
  struct Lane {
    std::string tokens[2];  // [0] host, [1] viewer; device i sends on streams[i]
    Stream streams[2];
    bool closed = false;
    Clock::time_point lease_until;
  };

  mutable std::mutex mu;
  std::condition_variable cv;  // lane state changed, or stopping
  bool stopping = false;
  std::map<std::string, Lane> lanes;
  // Statuses still to be given out per operation, one for each request.
  std::map<std::string, std::deque<int>> injected;
  std::map<std::string, Handler> overrides;
  std::vector<RelayRequest> requests;

  // Call with mu held. Expiry is worked out from the clock when asked; no event marks the moment a
  // lease runs out.
  bool open(const Lane& l) const { return !l.closed && Clock::now() < l.lease_until; }

  RelayAnswer status(int code) { return RelayAnswer{code}; }

  // The relay itself. Called with the lock held; may wait on cv (receive).
  RelayAnswer Serve(std::unique_lock<std::mutex>& lock, const RelayRequest& r) {
    auto it = lanes.find(r.lane);
    // The checks go from lane to token to lease: 404 for an unknown lane or path, 401 for a token
    // of neither side, 410 for a lane closed or expired.
    if (it == lanes.end() || r.op.empty()) return status(404);
    int me = -1;
    for (int i = 0; i < 2; ++i) {
      if (r.authorization == "Bearer " + it->second.tokens[i]) me = i;
    }
    if (me < 0) return status(401);
    if (!open(it->second)) return status(410);
    // This reference stays valid while receive waits with the lock released: map nodes do not
    // move, and no code erases a lane.
    Lane& lane = it->second;

    if (r.op == "send") {
      if (r.method != "POST") return status(405);
      if (r.content_type != "application/octet-stream") return status(415);
      uint64_t first = 0;
      // first stays 0 when the header is missing or malformed, and 0 is refused below because
      // numbering starts at 1.
      if (auto seq = parseNumber(r.sequence.value_or(""))) first = *seq;
      auto batch = parseBatch(r.body);
      if (first == 0 || !batch) return status(400);
      Stream& s = lane.streams[me];
      // Repeats are welcome but gaps are not: with last = 5, a batch may start at 6 or earlier,
      // and 7 gets 409.
      if (first > s.last + 1) return status(409);
      uint64_t end = first + batch->size() - 1;
      // The part of a batch not seen before. With last = 5, a batch of 4 starting at 4 ends at 7,
      // so fresh is 2 and the loop below takes indexes 2 and 3, datagrams 6 and 7. A pure repeat
      // gives 0.
      size_t fresh = end > s.last ? end - s.last : 0;
      // Checked before anything is stored, so a refused batch leaves the stream unchanged and can
      // be sent again whole.
      if (s.waiting.size() + fresh > opts.queue_limit) return status(429);
      for (size_t i = batch->size() - fresh; i < batch->size(); ++i) {
        s.waiting.push_back((*batch)[i]);
        s.taken.push_back((*batch)[i]);
      }
      // max, because a repeat of old datagrams may end below last, which must not move back.
      s.last = std::max(s.last, end);
      cv.notify_all();
      return RelayAnswer{204, {{"X-TW-Ack", std::to_string(end)}}};
    }
    if (r.op == "receive") {
      if (r.method != "GET") return status(405);
      auto after = parseNumber(r.after.value_or(""));
      if (!after) return status(400);
      // A device reads what the other side sent, hence the opposite index.
      Stream& s = lane.streams[1 - me];
      // Refuses an acknowledgement of datagrams not yet sent, and a position whose following
      // datagrams have already been discarded.
      if (*after > s.last || *after < s.dropped) return status(409);
      // after acknowledges everything up to that number. With dropped = 3 and after = 5, datagrams
      // 4 and 5 go and the front is then 6.
      while (s.dropped < *after) {
        s.waiting.pop_front();
        ++s.dropped;
      }
      auto until = Clock::now() + opts.receive_wait;
      // Releases the lock while waiting, so sends can come in. The reasons to wake are told apart
      // below, in an order that puts stopping and a lost lane ahead of data.
      cv.wait_until(lock, until, [&] { return stopping || !open(lane) || s.last > *after; });
      if (stopping) return status(503);
      if (!open(lane)) return status(410);
      if (s.last <= *after) return status(204);
      // The datagrams are copied and stay in waiting until a later receive acknowledges them, so
      // an answer lost on the way can be fetched again.
      size_t n = std::min<size_t>(32, s.waiting.size());
      // With after = 5 and two datagrams waiting, the answer says sequence 6 and ack 7.
      RelayAnswer a{200, {{"X-TW-Sequence", std::to_string(*after + 1)}, {"X-TW-Ack", std::to_string(*after + n)}}};
      for (size_t i = 0; i < n; ++i) {
        const std::string& d = s.waiting[i];
        // The same framing that parseBatch reads: a size of 300 is written as 01 2C.
        a.body.push_back(static_cast<char>(d.size() >> 8));
        a.body.push_back(static_cast<char>(d.size() & 0xff));
        a.body += d;
      }
      a.content_type = "application/octet-stream";
      return a;
    }
    if (r.op == "renew") {
      if (r.method != "POST") return status(405);
      // Counts from now, not from the old end. An expired lane got 410 above, so renewing cannot
      // bring it back.
      lane.lease_until = Clock::now() + opts.lease;
      return RelayAnswer{204, {{"X-TW-Lease-Until", std::to_string(unixMillis() + opts.lease.count())}}};
    }
    if (r.op == "close") {
      if (r.method != "POST") return status(405);
      lane.closed = true;
      // Wakes receives waiting on this lane in either direction, which then answer 410.
      cv.notify_all();
      return status(204);
    }
    return status(404);
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RelayRequest r;
    // /v1/packet-relay/{lane}/{send|receive|renew|close}
    const std::string prefix = "/v1/packet-relay/";
    if (req.path.compare(0, prefix.size(), prefix) == 0) {
      std::string rest = req.path.substr(prefix.size());
      size_t slash = rest.find('/');
      std::string op = slash == std::string::npos ? "" : rest.substr(slash + 1);
      // For "abc/send" the slash is at 3, giving lane "abc" and op "send". An empty lane, a
      // missing slash or a longer tail such as "send/x" leaves lane and op empty, which Serve
      // answers with 404.
      if (slash > 0 && slash != std::string::npos &&
          (op == "send" || op == "receive" || op == "renew" || op == "close")) {
        r.lane = rest.substr(0, slash);
        r.op = op;
      }
    }
    r.method = req.method;
    r.authorization = req.get_header_value("Authorization");
    r.content_type = req.get_header_value("Content-Type");
    // Left unset when the header is absent, so a recorded request tells a missing header from an
    // empty one.
    if (req.has_header("X-TW-Sequence")) r.sequence = req.get_header_value("X-TW-Sequence");
    if (req.has_param("after")) r.after = req.get_param_value("after");
    r.body = req.body;
    r.at = Clock::now();
    r.remote_port = req.remote_port;

    RelayAnswer a;
    {
      std::unique_lock lock(mu);
      // Recorded before it is answered, so a test can see a receive that is still waiting.
      requests.push_back(r);
      Handler handler;
      // Copied, because the call below runs without the lock and ClearOverride may erase the map's
      // entry meanwhile.
      if (auto it = overrides.find(r.op); it != overrides.end()) handler = it->second;
      std::optional<RelayAnswer> chosen;
      if (auto it = injected.find(r.op); it != injected.end() && !it->second.empty()) {
        // An injected status skips both the override and Serve, so the lane's state does not
        // change.
        chosen = RelayAnswer{it->second.front()};
        it->second.pop_front();
      } else if (handler) {
        // The handler runs unlocked so that it may block or call this service's own methods, which
        // lock mu and would otherwise deadlock.
        lock.unlock();
        chosen = handler(r);
        lock.lock();
      }
      a = chosen ? *chosen : Serve(lock, r);
      // The delay comes after Serve has changed the state, so the effect is in place before the
      // client hears of it. Stopping cuts it short.
      if (a.delay.count() > 0) cv.wait_for(lock, a.delay, [&] { return stopping; });
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.content_type.empty() || !a.body.empty()) res.set_content(a.body, a.content_type);
  }
};

// Sets up certificates, server and port before the listening thread starts, and throws when the
// server or the bind fails.
RelayService::RelayService(Options options) : impl_(std::make_unique<Impl>()) {
  test::InitHttplibStatics();
  Impl& m = *impl_;
  m.opts = std::move(options);
  m.pki = accounttest::MakeTestPki(m.dir.path(), m.opts.cert_ip);
  m.server = std::make_unique<httplib::SSLServer>(m.pki.cert_file.c_str(), m.pki.key_file.c_str());
  if (!m.server->is_valid()) throw std::runtime_error("relay: server setup failed");
  // Pooled client connections each hold a worker while open, and receives wait: plenty of workers.
  m.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  m.server->set_keep_alive_max_count(100000);
  m.server->set_keep_alive_timeout(30);
  m.server->set_read_timeout(30, 0);
  // 65536 bytes, above the 38464 that parseBatch allows, so a slightly oversized batch still
  // reaches the relay's own check and gets its 400.
  m.server->set_payload_max_length(64 * 1024);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  // The pattern matches unknown paths too, so that they are recorded and answered by Handle.
  m.server->Post(R"(/.*)", handler);
  m.server->Get(R"(/.*)", handler);
  // Binding here, before the thread runs, means the port is known and Origin is usable once the
  // constructor returns.
  m.port = m.server->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) throw std::runtime_error("relay: bind failed");
  m.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // Gives the listening loop about 5 s at most to come up, looking every millisecond.
  for (int i = 0; i < 5000 && !m.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Order matters: stopping is set under the lock so that no waiter misses it, the notify ends waits
// and delays, and then the server is stopped and joined. Without the wake-up the join would have
// to sit out pending receives.
RelayService::~RelayService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string RelayService::Origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
int RelayService::Port() const { return impl_->port; }
const std::string& RelayService::CAFile() const { return impl_->pki.ca_file; }

void RelayService::AddLane(const std::string& lane, const std::string& host, const std::string& viewer) {
  std::lock_guard lock(impl_->mu);
  Impl::Lane l;
  l.tokens[0] = host;
  l.tokens[1] = viewer;
  l.lease_until = Clock::now() + impl_->opts.lease;
  // Adding a name again replaces the lane, with empty streams and a new lease.
  impl_->lanes[lane] = std::move(l);
}

// Adds to what is still queued: {503, 429} decides the next two requests of op. An op of ""
// applies to requests whose path names no operation.
void RelayService::Inject(const std::string& op, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->injected[op];
  q.insert(q.end(), statuses.begin(), statuses.end());
}

void RelayService::Override(const std::string& op, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[op] = std::move(handler);
}

void RelayService::ClearOverride(const std::string& op) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides.erase(op);
}

// Puts datagrams in as if from had sent them, past the queue limit and the lease check. Any token
// but the host's counts as the viewer, and an unknown lane throws.
void RelayService::Push(const std::string& lane, const std::string& from, const std::vector<std::string>& datagrams) {
  std::lock_guard lock(impl_->mu);
  auto& l = impl_->lanes.at(lane);
  int me = l.tokens[0] == from ? 0 : 1;
  auto& s = l.streams[me];
  for (const auto& d : datagrams) {
    s.waiting.push_back(d);
    s.taken.push_back(d);
    ++s.last;
  }
  impl_->cv.notify_all();
}

std::vector<std::string> RelayService::Taken(const std::string& lane, const std::string& from) const {
  std::lock_guard lock(impl_->mu);
  const auto& l = impl_->lanes.at(lane);
  return l.streams[l.tokens[0] == from ? 0 : 1].taken;
}

bool RelayService::LaneOpen(const std::string& lane) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->lanes.find(lane);
  return it != impl_->lanes.end() && impl_->open(it->second);
}

void RelayService::ExpireLane(const std::string& lane) {
  std::lock_guard lock(impl_->mu);
  // open needs a time strictly before lease_until, so setting it to now expires the lane at once;
  // the notify lets waiting receives notice.
  impl_->lanes.at(lane).lease_until = Clock::now();
  impl_->cv.notify_all();
}

// Copies in order of arrival; an empty op selects every request, also those with unknown paths.
std::vector<RelayRequest> RelayService::Requests(const std::string& op) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RelayRequest> out;
  for (const auto& r : impl_->requests) {
    if (op.empty() || r.op == op) out.push_back(r);
  }
  return out;
}

}  // namespace tw::relaytest

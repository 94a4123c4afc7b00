#include "portal/relay.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/sync.h"

namespace tw::portal {

namespace relaywire {

std::optional<std::vector<std::string>> ParseBatch(std::string_view body) {
  if (body.size() > kMaxBody) return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < body.size()) {
    if (body.size() - i < 2 || out.size() == kMaxBatch) return std::nullopt;
    size_t len =
        (static_cast<size_t>(static_cast<unsigned char>(body[i])) << 8) | static_cast<unsigned char>(body[i + 1]);
    i += 2;
    if (len == 0 || len > kMaxDatagram || len > body.size() - i) return std::nullopt;
    out.emplace_back(body.substr(i, len));
    i += len;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string EncodeBatch(const std::deque<std::string>& datagrams, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < datagrams.size(); ++i) {
    const std::string& d = datagrams[i];
    out.push_back(static_cast<char>(d.size() >> 8));
    out.push_back(static_cast<char>(d.size() & 0xff));
    out += d;
  }
  return out;
}

std::optional<uint64_t> ParseSequence(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 bits
  }
  if (v > kMaxSequence) return std::nullopt;
  return v;
}

bool ParsePath(std::string_view path, std::string* lane, std::string* op) {
  constexpr std::string_view kPrefix = "/v1/packet-relay/";
  if (path.rfind(kPrefix, 0) != 0) return false;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view id = rest.substr(0, slash), verb = rest.substr(slash + 1);
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  if (verb != "send" && verb != "receive" && verb != "renew" && verb != "close") return false;
  *lane = std::string(id);
  *op = std::string(verb);
  return true;
}

}  // namespace relaywire

namespace {

constexpr std::string_view kMediaSuffix = "-media";
// Ended lanes are remembered so that a closed or expired lane is never opened again for its session.
constexpr size_t kMaxEnded = 100000;

RelayReply refuse(int status, std::string_view code) {
  RelayReply r{status};
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::string(code);
  r.body = base::EncodeCompact(body);
  r.content_type = "application/json";
  return r;
}

RelayReply fromReply(const Reply& reply) {
  RelayReply r{reply.status};
  r.body = base::EncodeCompact(reply.body);
  r.content_type = "application/json";
  return r;
}

}  // namespace

PacketRelay::PacketRelay(Store& store, Clock clock, Limits limits)
    : store_(store), clock_(std::move(clock)), limits_(limits), budget_(limits.rate, limits.burst) {}

void PacketRelay::end(const std::string& id, Lane& lane, int64_t now_ms) {
  if (lane.ended) return;
  lane.ended = true;
  lane.ended_at_ms = now_ms;
  // The datagrams are of no use to anybody now.
  for (Stream& s : lane.streams) s.waiting.clear();
  --live_;
  if (auto a = account_live_.find(lane.account); a != account_live_.end() && --a->second == 0) {
    account_live_.erase(a);
  }
  waits_.Notify(id);
}

void PacketRelay::prune(int64_t now_ms) {
  // Lanes whose lease ran out without anyone asking again still count as live until seen here.
  for (auto& [id, l] : lanes_) {
    if (!l.ended && l.lease_until_ms <= now_ms) end(id, l, now_ms);
  }
  if (lanes_.size() - live_ <= kMaxEnded) return;
  // A receive parked on an erased lane reads it as gone when it wakes.
  std::vector<std::pair<int64_t, std::string>> ended;
  for (const auto& [id, l] : lanes_) {
    if (l.ended) ended.emplace_back(l.ended_at_ms, id);
  }
  std::sort(ended.begin(), ended.end());
  for (size_t i = 0; i < ended.size() / 2; ++i) lanes_.erase(ended[i].second);
}

PacketRelay::Lane* PacketRelay::lane(const std::string& id, const std::string& account, int64_t now_ms,
                                     RelayReply* reply) {
  auto it = lanes_.find(id);
  if (it != lanes_.end()) {
    Lane& l = it->second;
    if (!l.ended && l.lease_until_ms <= now_ms) end(id, l, now_ms);
    if (l.ended) {
      *reply = refuse(410, "lane_gone");
      return nullptr;
    }
    return &l;
  }
  auto mine = [&]() REQUIRES(mu_) {
    auto a = account_live_.find(account);
    return a == account_live_.end() ? size_t{0} : a->second;
  };
  if (live_ >= limits_.lanes || mine() >= limits_.account_lanes) prune(now_ms);
  if (mine() >= limits_.account_lanes) {
    *reply = refuse(503, "account_lanes_full");
    return nullptr;
  }
  if (live_ >= limits_.lanes) {
    *reply = refuse(503, "relay_busy");
    return nullptr;
  }
  Lane& l = lanes_[id];
  l.lease_until_ms = now_ms + limits_.lease_ms;
  l.account = account;
  ++live_;
  ++account_live_[account];
  return &l;
}

RelayReply PacketRelay::Start(const RelayCall& call) {
  std::string id, op;
  if (!relaywire::ParsePath(call.path, &id, &op)) return refuse(404, "not_found");
  if (call.method != (op == "receive" ? "GET" : "POST")) return refuse(405, "method_not_allowed");
  Caller caller = Authenticate(store_, call.authorization);
  if (!caller.device) return fromReply(caller.refusal);
  const Device& d = *caller.device;
  if (!budget_.Allow(d.device_id, clock_())) return refuse(429, "rate_limited");

  std::string session = id;
  if (session.size() > kMediaSuffix.size() &&
      session.compare(session.size() - kMediaSuffix.size(), kMediaSuffix.size(), kMediaSuffix) == 0) {
    session.resize(session.size() - kMediaSuffix.size());
  }
  auto s = store_.SessionAt(session, clock_() / 1000);
  if (!s.ok()) return fromReply(StoreFailure(s.error()));
  // Lanes of other devices' sessions, or of sessions that do not relay, read like lanes that do not exist.
  if (!*s || (*s)->transport != "https" || (d.device_id != (*s)->host_id && d.device_id != (*s)->viewer_id)) {
    return refuse(404, "not_found");
  }
  int me = d.device_id == (*s)->host_id ? 0 : 1;

  base::MutexLock lock(mu_);
  int64_t now = clock_();
  if ((*s)->state == "closed") {
    if (auto it = lanes_.find(id); it != lanes_.end()) end(id, it->second, now);
    return refuse(410, "session_closed");
  }
  if ((*s)->state != "approved") return refuse(409, "session_not_approved");
  RelayReply refused;
  Lane* l = lane(id, d.email, now, &refused);
  if (!l) return refused;

  if (op == "send") return send(id, *l, me, call);
  if (op == "receive") return receive(id, me, call);
  if (op == "renew") {
    l->lease_until_ms = now + limits_.lease_ms;
    return RelayReply{204, {{"X-TW-Lease-Until", std::to_string(l->lease_until_ms)}}};
  }
  end(id, *l, now);
  return RelayReply{204};
}

RelayReply PacketRelay::send(const std::string& id, Lane& lane, int me, const RelayCall& call) {
  if (call.content_type != "application/octet-stream") return refuse(415, "octet_stream_required");
  if (call.body.size() > relaywire::kMaxBody) return refuse(413, "batch_too_large");
  auto first = relaywire::ParseSequence(call.sequence.value_or(""));
  if (!first || *first == 0) return refuse(400, "invalid_sequence");
  auto batch = relaywire::ParseBatch(call.body);
  if (!batch) return refuse(400, "invalid_batch");
  if (*first > relaywire::kMaxSequence - (batch->size() - 1)) return refuse(400, "invalid_sequence");
  Stream& s = lane.streams[me];
  if (*first > s.last + 1) return refuse(409, "sequence_gap");
  uint64_t last = *first + batch->size() - 1;
  // A batch sent again after a lost answer repeats what was taken; only what follows is new.
  size_t fresh = last > s.last ? static_cast<size_t>(last - s.last) : 0;
  if (s.waiting.size() + fresh > limits_.queue) return refuse(429, "lane_full");
  for (size_t i = batch->size() - fresh; i < batch->size(); ++i) s.waiting.push_back(std::move((*batch)[i]));
  s.last = std::max(s.last, last);
  if (fresh > 0) waits_.Notify(id);
  return RelayReply{204, {{"X-TW-Ack", std::to_string(last)}}};
}

RelayReply PacketRelay::receive(const std::string& id, int me, const RelayCall& call) {
  auto after = relaywire::ParseSequence(call.after.value_or(""));
  if (!after) return refuse(400, "invalid_sequence");
  Stream* s = &lanes_[id].streams[1 - me];
  // Behind what was acknowledged before, or ahead of anything ever sent: not this stream's position.
  if (*after < s->dropped || *after > s->last) return refuse(409, "sequence_mismatch");
  while (s->dropped < *after) {
    s->waiting.pop_front();
    ++s->dropped;
  }
  // The wait is measured on the monotonic clock; leases are on the service clock (Unix milliseconds).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.receive_wait_ms);
  return receiveStep(id, me, *after, deadline);
}

RelayReply PacketRelay::receiveStep(const std::string& id, int me, uint64_t after,
                                    std::chrono::steady_clock::time_point deadline) {
  // The generation is read under mu_, which every Notify of this lane also holds: nothing slips between.
  uint64_t seen = waits_.Generation(id);
  auto it = lanes_.find(id);
  if (it == lanes_.end()) return refuse(410, "lane_gone");
  Lane& l = it->second;
  Stream& s = l.streams[1 - me];
  int64_t now = clock_();
  if (!l.ended && l.lease_until_ms <= now) end(id, l, now);
  if (l.ended) return refuse(410, "lane_gone");
  if (s.last > after && !s.waiting.empty()) {
    size_t n = std::min(relaywire::kMaxBatch, s.waiting.size());
    return RelayReply{200,
                      {{"X-TW-Sequence", std::to_string(after + 1)}, {"X-TW-Ack", std::to_string(after + n)}},
                      relaywire::EncodeBatch(s.waiting, n),
                      "application/octet-stream"};
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (waits_.Stopping() || left.count() <= 0) return RelayReply{204};
  // At most a second at a time, so that a lease running out ends the wait promptly.
  int64_t wait = std::min<int64_t>({left.count(), std::max<int64_t>(l.lease_until_ms - now, 1), 1000});
  RelayReply parked;
  parked.wait = Wait{&waits_, id, seen, wait};
  parked.resume = std::make_shared<std::function<RelayReply()>>([this, id, me, after, deadline] {
    base::MutexLock lock(mu_);
    return receiveStep(id, me, after, deadline);
  });
  return parked;
}

}  // namespace tw::portal

#include "portal/broker.h"


#include "base/base64.h"
#include "rendezvous/signal.h"

namespace tw::portal {

using base::Error;
using base::Result;

namespace {

Reply notFound() { return Reply::Error(404, "not_found"); }
Reply badRequest() { return Reply::Error(400, "invalid_request"); }

// The name the session was opened with, so that a rename does not change the record the peers check.
rendezvous::AccountPeer peerOf(const Device& d, const std::string& name) {
  return {d.device_id, name.empty() ? d.name : name, d.public_key, d.key_id};
}

}  // namespace

Reply Broker::record(const BrokerSession& s) {
  auto host = store_.DeviceByID(s.host_id);
  if (!host.ok()) return StoreFailure(host.error());
  auto viewer = store_.DeviceByID(s.viewer_id);
  if (!viewer.ok()) return StoreFailure(viewer.error());
  if (!*host || !*viewer) return Reply::Error(500, "internal_error");
  if (auto ended = endIfRevoked(s, **host, **viewer)) return *ended;
  rendezvous::AccountSession a{s.viewer_kind,
                               s.transport,
                               s.id,
                               peerOf(**host, s.host_name),
                               peerOf(**viewer, s.viewer_name),
                               s.state,
                               s.expires};
  return Reply{200, rendezvous::AccountSessionJSON(a)};
}

std::optional<Reply> Broker::endIfRevoked(const BrokerSession& s, const Device& host, const Device& viewer) {
  if (host.access && viewer.access) return std::nullopt;
  // Removal closes the device's sessions at once; this catches one opened in the same moment.
  if (s.state != "closed") {
    auto moved = store_.Transition(s.id, s.state, "closed", s.expires, clock_() / 1000);
    if (!moved.ok()) return StoreFailure(moved.error());
    waits_.Notify(s.id);
  }
  return Reply::Error(409, "session_closed");
}

Result<bool> Broker::InUse(const Device& d) {
  auto live = store_.LiveSessionsOf(d.device_id, clock_() / 1000);
  if (!live.ok()) return live.error();
  for (const BrokerSession& s : *live) {
    if (s.state == "approved") return true;
  }
  return false;
}

Error Broker::EndSessionsOf(const std::string& device_id) {
  auto live = store_.LiveSessionsOf(device_id, clock_() / 1000);
  if (!live.ok()) return live.error();
  for (const BrokerSession& s : *live) {
    auto moved = store_.Transition(s.id, s.state, "closed", s.expires, clock_() / 1000);
    if (!moved.ok()) return moved.error();
    waits_.Notify(s.id);
  }
  return Error();
}

Reply Broker::Open(const Device& viewer, std::string_view body) {
  auto req = ParseOpenRequest(body);
  if (!req.ok()) return badRequest();
  if (!viewer.viewer) return Reply::Error(403, "viewer_role_required");
  auto host = store_.DeviceByID(req->host);
  if (!host.ok()) return StoreFailure(host.error());
  // Another account's host reads exactly like a host that does not exist.
  if (!*host || (*host)->email != viewer.email || !(*host)->host || !(*host)->access) return notFound();
  if ((*host)->device_id == viewer.device_id) return badRequest();
  int64_t now = clock_() / 1000;
  const Device& h = **host;
  int64_t seen = presence_.LastSeen(h);
  if (now - seen > Presence::kOfflineSeconds) {
    Reply r = Reply::Error(409, "host_offline");
    r.body["name"] = h.name;
    r.body["last_seen"] = seen;
    return r;
  }
  auto live = store_.LiveSessionsOf(h.device_id, now);
  if (!live.ok()) return StoreFailure(live.error());
  for (const BrokerSession& s : *live) {
    if (s.host_id != h.device_id) continue;
    if (s.viewer_id == viewer.device_id) {
      // The same viewer again (a reloaded page, a restarted viewer): it has left the old session, so the
      // host is let go of it rather than the viewer told that it is in its own way.
      auto moved = store_.Transition(s.id, s.state, "closed", s.expires, now);
      if (!moved.ok()) return StoreFailure(moved.error());
      waits_.Notify(s.id);
    } else if (s.state == "approved") {
      Reply r = Reply::Error(409, "host_busy");
      r.body["name"] = h.name;
      return r;
    }
  }
  if (req->transport == "https") {
    auto route = store_.HTTPSRoute((*host)->device_id, now);
    if (!route.ok()) return StoreFailure(route.error());
    if (!*route) return Reply::Error(409, "route_unavailable");
  }
  auto id = NewToken();
  if (!id.ok()) return Reply::Error(500, "internal_error");
  BrokerSession s{*id,       h.device_id,          viewer.device_id, req->transport, req->viewer_kind,
                  "pending", now + kLeaseSeconds, h.name,           viewer.name};
  if (Error e = store_.CreateSession(s)) return StoreFailure(e);
  return record(s);
}

Reply Broker::Inbox(const Device& host, std::string_view body) {
  auto transport = ParseInboxRequest(body);
  if (!transport.ok()) return badRequest();
  if (!host.host) return Reply::Error(403, "host_role_required");
  auto sessions = store_.Inbox(host.device_id, *transport, clock_() / 1000, kMaxInbox);
  if (!sessions.ok()) return StoreFailure(sessions.error());
  Reply r;
  r.body["sessions"] = nlohmann::ordered_json::array();
  for (const BrokerSession& s : *sessions) {
    Reply one = record(s);
    if (one.status != 200) return one;
    r.body["sessions"].push_back(std::move(one.body));
  }
  return r;
}

Reply Broker::StartSession(const Device& caller, const SessionPath& path, std::string_view body) {
  auto s = store_.SessionAt(path.id, clock_() / 1000);
  if (!s.ok()) return StoreFailure(s.error());
  // A session of other devices reads like one that does not exist.
  if (!*s || (caller.device_id != (*s)->host_id && caller.device_id != (*s)->viewer_id)) return notFound();
  if (path.op == "accept") return accept(caller, **s, body);
  if (path.op == "signal") return signal(caller, **s, body);
  if (path.op == "poll") return poll(caller, **s, body);
  return lease(caller, **s, body);
}

Reply Broker::accept(const Device& caller, const BrokerSession& s, std::string_view body) {
  if (ParseEmptyBody(body)) return badRequest();
  if (caller.device_id != s.host_id) return Reply::Error(403, "host_approval_required");
  int64_t now = clock_() / 1000;
  // The approved record keeps the lease the session was opened with: the host checks that acceptance changed
  // nothing but the state, and renews the lease itself.
  auto moved = store_.Transition(s.id, "pending", "approved", s.expires, now);
  if (!moved.ok()) return StoreFailure(moved.error());
  if (!*moved) return Reply::Error(409, "session_not_pending");
  BrokerSession approved = s;
  approved.state = "approved";
  waits_.Notify(s.id);
  return record(approved);
}

Reply Broker::lease(const Device& caller, const BrokerSession& s, std::string_view body) {
  if (ParseEmptyBody(body)) return badRequest();
  if (s.state == "closed") return Reply::Error(409, "session_closed");
  int64_t now = clock_() / 1000;
  // Each peer renews its own half: a viewer that went away (a killed browser) stops the lease although the
  // host goes on renewing, and the host then sees the lease run out.
  auto expires = store_.RenewLease(s.id, caller.device_id == s.host_id, now + kLeaseSeconds, now);
  if (!expires.ok()) return StoreFailure(expires.error());
  if (!*expires) return Reply::Error(409, "session_closed");
  BrokerSession renewed = s;
  renewed.expires = **expires;
  return record(renewed);
}

Reply Broker::signal(const Device& caller, const BrokerSession& s, std::string_view body) {
  auto jws = ParseSignalRequest(body);
  if (!jws.ok()) return badRequest();
  if (s.state == "closed") return Reply::Error(409, "session_closed");
  bool fromHost = caller.device_id == s.host_id;
  auto other = store_.DeviceByID(fromHost ? s.viewer_id : s.host_id);
  if (!other.ok()) return StoreFailure(other.error());
  if (!*other) return Reply::Error(500, "internal_error");
  auto pub = base::Base64RawURLDecode(caller.public_key);
  if (!pub.ok()) return Reply::Error(500, "internal_error");
  auto sig = rendezvous::Verify(*pub, *jws);
  if (!sig.ok()) return Reply::Error(400, "invalid_signal");
  if (sig->session != s.id || sig->from != caller.key_id || sig->to != (*other)->key_id) {
    return Reply::Error(400, "invalid_signal");
  }
  int64_t now = clock_() / 1000;
  auto stored = store_.AppendSignal(s.id, caller.device_id, sig->sequence, *jws, sig->kind == "close", now);
  if (!stored.ok()) return StoreFailure(stored.error());
  if (!*stored) {
    auto again = store_.SessionAt(s.id, now);
    if (again.ok() && *again && (*again)->state == "closed") return Reply::Error(409, "session_closed");
    return Reply::Error(409, "out_of_sequence");
  }
  waits_.Notify(s.id);
  Reply r;
  r.body["accepted"] = true;
  return r;
}

Reply Broker::poll(const Device& caller, const BrokerSession& s, std::string_view body) {
  auto after = ParsePollRequest(body);
  if (!after.ok()) return badRequest();
  const std::string& sender = caller.device_id == s.host_id ? s.viewer_id : s.host_id;
  return pollStep(s, sender, *after, clock_() + poll_wait_ms_);
}

Reply Broker::pollStep(const BrokerSession& s, const std::string& sender, uint64_t after, int64_t deadline) {
  // The generation is read before the store, so that a signal stored after the read still wakes the wait.
  uint64_t seen = waits_.Generation(s.id);
  auto state = store_.SessionAt(s.id, clock_() / 1000);
  if (!state.ok()) return StoreFailure(state.error());
  if (!*state) return notFound();
  auto messages = store_.Signals(s.id, sender, after, kMaxMessages);
  if (!messages.ok()) return StoreFailure(messages.error());
  bool closed = (*state)->state == "closed";
  int64_t now = clock_();
  if (!messages->empty() || closed || waits_.Stopping() || now >= deadline) {
    Reply r;
    r.body["messages"] = *messages;
    r.body["cursor"] = after + messages->size();
    r.body["closed"] = closed;
    return r;
  }
  // Wake at the lease's end too, so that a session whose peer went away reads as closed promptly.
  int64_t until = std::min(deadline, (*state)->expires * 1000 + 1);
  Reply parked;
  parked.wait = Wait{&waits_, s.id, seen, std::max<int64_t>(until - now, 1)};
  parked.resume = std::make_shared<std::function<Reply()>>(
      [this, s, sender, after, deadline] { return pollStep(s, sender, after, deadline); });
  return parked;
}

Reply Broker::Config(const Device&, std::string_view body) {
  if (ParseEmptyBody(body)) return badRequest();
  Reply r;
  r.body["version"] = 1;
  if (settings_.stun) r.body["stun"] = {{"host", settings_.stun->host}, {"port", settings_.stun->port}};
  r.body["relay"] = false;  // sessions are direct-only; clients refuse a policy that relays
  return r;
}

Reply Broker::Advertise(const Device& host, std::string_view body) {
  auto https = ParseAdvertiseRequest(body);
  if (!https.ok()) return badRequest();
  if (!host.host) return Reply::Error(403, "host_role_required");
  int64_t now = clock_() / 1000;
  // Only a portal that relays can carry an HTTPS route; otherwise the route is withheld, not refused.
  bool confirmed = *https && settings_.relay;
  int64_t expires = now + kRouteSeconds;
  if (Error e = store_.SetRoute(host.device_id, confirmed, expires)) return StoreFailure(e);
  Reply r;
  r.body["version"] = 1;
  r.body["https"] = confirmed;
  r.body["expires"] = expires;
  return r;
}

}  // namespace tw::portal

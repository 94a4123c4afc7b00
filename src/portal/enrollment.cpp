/*
 * Takes a device from its first signed request to a stored credential. Start creates a flow in the
 * store, pending or approved at once by the settings; the owner's side looks it up by typed code
 * and settles it through Decide. StartPoll checks key, state, expiry and sequence, records the
 * poll, then answers through answerPoll or parks through holdStep, which Decide's notification
 * wakes. Flows live in the store; the state kept here is waiting_, under mu_, and a slot claimed
 * there must be given back through release when the hold ends.
 */
#include "portal/enrollment.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sync.h"
#include "portal/input.h"

namespace tw::portal {

using base::Error;
using base::Result;

namespace {

// Clients sleep the interval after our answer, so a poll arrives no earlier than that; the slack only
// absorbs timer granularity.
constexpr int64_t kPollSlackMs = 250;

Reply proofFailure(const Error& err) {
  if (base::Is(err, kErrBadProof)) return Reply::Error(401, "invalid_proof");
  return Reply::Error(400, "invalid_request");
}

// Bytes from 240 up are dropped and the rest reduced modulo the alphabet: 47 picks letter 7, 250
// is skipped. The outer loop draws another batch if fewer than eight letters came out.
Result<std::string> newUserCode() {
  std::string code;
  while (code.size() < 8) {
    auto bytes = base::RandomString(16);
    if (!bytes.ok()) return bytes.error();
    for (unsigned char b : *bytes) {
      // 240 is a multiple of the alphabet's 20 letters: no letter is likelier than another.
      if (b < 240 && code.size() < 8) code += kUserCodeAlphabet[b % kUserCodeAlphabet.size()];
    }
  }
  return code;
}

}  // namespace

Reply Enrollment::Start(std::string_view body) {
  auto proof = VerifyProof(body, kStartType);
  if (!proof.ok()) return proofFailure(proof.error());
  auto payload = ParseStartPayload(proof->payload);
  if (!payload.ok())
    return Reply::Error(400, base::Is(payload.error(), kErrBadName) ? "invalid_name" : "invalid_request");
  int64_t nowMs = clock_();
  int64_t now = nowMs / 1000;
  // The nonce is spent only after proof and payload have passed, so a malformed request does not
  // use it up. Nothing below gives it back: a retry after a later failure needs a new one.
  if (Error e = store_.UseNonce(payload->nonce, now)) {
    if (base::Is(e, kErrExists)) return Reply::Error(409, "replayed_nonce");
    return StoreFailure(e);
  }
  Flow f;
  f.public_key = proof->public_key;
  f.name = payload->name;
  f.host = payload->host;
  f.viewer = payload->viewer;
  f.expires = now + kFlowSeconds;
  f.interval = kInterval;
  // Counting from the start makes the first poll wait too: a flow made at 100000 ms with a 5 s
  // interval answers slow_down to a non-waiting poll before 104750.
  f.last_poll_ms = nowMs;
  f.state = settings_.auto_approve.empty() ? "pending" : "approved";
  f.email = settings_.auto_approve;
  // An id or code already in use is replaced by a fresh pair, for nine tries in all (attempt 0 to
  // 8); other store errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    auto id = NewToken();
    auto code = newUserCode();
    if (!id.ok() || !code.ok()) return Reply::Error(500, "internal_error");
    f.flow_id = *id;
    f.user_code = *code;
    Error e = store_.CreateFlow(f, now);
    if (!e) break;
    if (!base::Is(e, kErrExists) || attempt >= 8) return StoreFailure(e);
  }
  Reply r;
  r.body["flow_id"] = f.flow_id;
  r.body["user_code"] = FormatUserCode(f.user_code);
  r.body["verification_uri"] = settings_.origin + "/verify";
  r.body["expires_in"] = kFlowSeconds;
  r.body["interval"] = kInterval;
  return r;
}

Reply Enrollment::StartPoll(std::string_view body) {
  auto proof = VerifyProof(body, kPollType);
  if (!proof.ok()) return proofFailure(proof.error());
  auto payload = ParsePollPayload(proof->payload);
  if (!payload.ok()) return Reply::Error(400, "invalid_request");
  auto flow = store_.FlowByID(payload->flow_id);
  if (!flow.ok()) return StoreFailure(flow.error());
  if (!*flow) return Reply::Error(404, "unknown_flow");
  const Flow& f = **flow;
  // Only the key that started the flow may poll it; anyone else learns nothing and changes nothing.
  if (!base::ConstantTimeEqual(proof->public_key, f.public_key)) return Reply::Error(401, "invalid_proof");
  int64_t nowMs = clock_();
  int64_t now = nowMs / 1000;
  // Tested before expiry, so a settled flow keeps answering access_denied after its time has
  // passed.
  if (f.state == "denied" || f.state == "done") return Reply::Error(403, "access_denied");
  if (now >= f.expires) return Reply::Error(403, "expired_token");
  // This compares with a copy that may be out of date by now. RecordPoll decides in the end, and
  // its false gives the same 409.
  if (payload->sequence <= f.last_sequence) return Reply::Error(409, "stale_sequence");

  if (payload->wait) {
    bool hold;
    {
      base::MutexLock lock(mu_);
      // A second waiting poll is turned away with the interval unchanged and its sequence
      // unrecorded. Looking up and inserting under one lock keeps two polls from both claiming the
      // flow.
      if (waiting_.count(f.flow_id)) {
        Reply r = Reply::Error(429, "slow_down");
        r.body["interval"] = f.interval;
        return r;
      }
      // Held polls are parked (no thread waits), but each keeps a connection and a wake-up: beyond the cap
      // they are answered at once (the page then pauses a moment before it asks again).
      hold = waiting_.size() < kMaxHeldPolls;
      if (hold) waiting_.insert(f.flow_id);
    }
    // The store is called without mu_, so other flows are not held up. On failure the slot must be
    // released here, or later waiting polls of this flow would get 429.
    auto took = store_.RecordPoll(f.flow_id, payload->sequence, nowMs, f.interval);
    if (!took.ok() || !*took || !hold) {
      if (hold) release(f.flow_id);
      if (!took.ok()) return StoreFailure(took.error());
      if (!*took) return Reply::Error(409, "stale_sequence");
      return answerPoll(f, proof->key_id);
    }
    // The deadline is fixed once; later steps reuse it, so being woken does not lengthen the hold.
    return holdStep(f.flow_id, proof->key_id, nowMs + poll_wait_ms_);
  }
  if (nowMs + kPollSlackMs < f.last_poll_ms + f.interval * 1000) {
    // An early poll is recorded too, with the interval raised by 5 s up to 60: one that comes 3 s
    // into a 5 s interval is told 10.
    int64_t slower = std::min(f.interval + kInterval, kMaxInterval);
    auto took = store_.RecordPoll(f.flow_id, payload->sequence, nowMs, slower);
    if (!took.ok()) return StoreFailure(took.error());
    if (!*took) return Reply::Error(409, "stale_sequence");
    Reply r = Reply::Error(429, "slow_down");
    r.body["interval"] = slower;
    return r;
  }
  auto took = store_.RecordPoll(f.flow_id, payload->sequence, nowMs, f.interval);
  if (!took.ok()) return StoreFailure(took.error());
  if (!*took) return Reply::Error(409, "stale_sequence");
  return answerPoll(f, proof->key_id);
}

Reply Enrollment::holdStep(const std::string& flow_id, const std::string& key_id, int64_t deadline) {
  // The generation is read before the store, so that a decision stored after the read still wakes the wait.
  uint64_t seen = waits_.Generation(waitKey(flow_id));
  auto flow = store_.FlowByID(flow_id);
  int64_t now = clock_();
  if (!flow.ok() || !*flow || (*flow)->state != "pending" || waits_.Stopping() || now >= deadline ||
      now / 1000 >= (*flow)->expires) {
    release(flow_id);
    if (!flow.ok()) return StoreFailure(flow.error());
    if (!*flow) return Reply::Error(404, "unknown_flow");
    return answerPoll(**flow, key_id);
  }
  // The park ends at the deadline or the flow's expiry, whichever is first: with 3 s of life left
  // and 10 s to the deadline, it lasts 3 s.
  int64_t until = std::min(deadline, (*flow)->expires * 1000);
  Reply parked;
  parked.wait = Wait{&waits_, waitKey(flow_id), seen, std::max<int64_t>(until - now, 1)};
  // The ids are captured by value because the step runs after this call has returned; this object
  // must outlive its parked polls.
  parked.resume = std::make_shared<std::function<Reply()>>(
      [this, flow_id, key_id, deadline] { return holdStep(flow_id, key_id, deadline); });
  return parked;
}

void Enrollment::release(const std::string& flow_id) {
  base::MutexLock lock(mu_);
  waiting_.erase(flow_id);
}

// The caller must have recorded the poll first. State and expiry are checked here again because a
// held poll arrives with a flow read later than StartPoll's checks.
Reply Enrollment::answerPoll(const Flow& f, const std::string& key_id) {
  int64_t now = clock_() / 1000;
  if (f.state == "denied" || f.state == "done") return Reply::Error(403, "access_denied");
  if (now >= f.expires) return Reply::Error(403, "expired_token");
  if (f.state == "pending") {
    Reply r = Reply::Error(202, "authorization_pending");
    r.body["interval"] = f.interval;
    return r;
  }
  auto deviceID = NewToken();
  auto credential = NewToken();
  if (!deviceID.ok() || !credential.ok()) return Reply::Error(500, "internal_error");
  Device d;
  d.device_id = *deviceID;
  d.email = f.email;
  d.name = f.name;
  d.host = f.host;
  d.viewer = f.viewer;
  d.public_key = f.public_key;
  d.key_id = key_id;
  // The store gets the hash alone; the plain credential leaves in this reply. If CompleteFlow
  // returns false, the new one is dropped and the device gets 403.
  d.credential_hash = TokenHash(*credential);
  d.last_seen = now;
  d.access = true;
  auto done = store_.CompleteFlow(f.flow_id, d);
  if (!done.ok()) return StoreFailure(done.error());
  if (!*done) return Reply::Error(403, "access_denied");
  Reply r;
  r.body["device_id"] = d.device_id;
  r.body["credential"] = *credential;
  r.body["email"] = d.email;
  r.body["name"] = d.name;
  return r;
}

Reply Enrollment::Status(const Device& caller, std::string_view body) {
  if (ParseEmptyBody(body)) return Reply::Error(400, "invalid_request");
  int64_t now = clock_() / 1000;
  presence_.Seen(caller.device_id);
  auto hosts = store_.HostsOf(caller.email, kMaxStatusHosts);
  if (!hosts.ok()) return StoreFailure(hosts.error());
  Reply r;
  r.body["hosts"] = nlohmann::ordered_json::array();
  // Clients read at most 64 KiB of an answer: an account with very many hosts gets the most recently seen
  // ones that fit, rather than an answer its own computers cannot read.
  size_t size = 0;
  for (const Device& h : *hosts) {
    int64_t seen = presence_.LastSeen(h);
    nlohmann::ordered_json entry = {
        {"id", h.device_id}, {"name", h.name}, {"last_seen", seen}, {"recent", now - seen <= kRecentSeconds}};
    // The extra byte is the comma between entries. Entries of 399 bytes count as 400, so 150 fit
    // and the next ends the list.
    size += base::EncodeCompact(entry).size() + 1;
    if (size > kMaxHostsBytes) break;
    r.body["hosts"].push_back(std::move(entry));
  }
  r.body["device_id"] = caller.device_id;
  r.body["email"] = caller.email;
  r.body["access"] = caller.access;
  return r;
}

Reply Enrollment::Logout(const Device& caller, std::string_view body) {
  if (ParseEmptyBody(body)) return Reply::Error(400, "invalid_request");
  if (Error e = store_.Revoke(caller.device_id)) return StoreFailure(e);
  return Reply{};
}

// An unreadable code, an unknown one and a flow already decided all give an empty result; an error
// means the store failed.
Result<std::optional<Flow>> Enrollment::PendingFlow(std::string_view typed_code) {
  auto code = NormalizeUserCode(typed_code);
  if (!code) return std::optional<Flow>();
  int64_t now = clock_() / 1000;
  auto flow = store_.FlowByCode(*code, now);
  if (!flow.ok()) return flow.error();
  if (*flow && (*flow)->state != "pending") return std::optional<Flow>();
  return flow;
}

Result<std::optional<Flow>> Enrollment::ApprovedFlow(const std::string& flow_id, std::string_view typed_code,
                                                     const std::string& email) {
  auto code = NormalizeUserCode(typed_code);
  if (!code) return std::optional<Flow>();
  auto flow = store_.FlowByID(flow_id);
  if (!flow.ok()) return flow.error();
  if (!*flow) return flow;
  const Flow& f = **flow;
  const bool approved = f.state == "approved" || f.state == "done";
  // A wrong code, another email, an undecided flow and an expired one look alike to the caller. A
  // flow whose expiry equals the current second has expired.
  if (!base::ConstantTimeEqual(f.user_code, *code) || f.expires <= clock_() / 1000 || !approved || f.email != email) {
    return std::optional<Flow>();
  }
  return flow;
}

Result<bool> Enrollment::Decide(const std::string& flow_id, bool approve, const std::string& email) {
  auto decided = store_.DecideFlow(flow_id, approve, email, clock_() / 1000);
  // Notify must follow the store write, since the woken step reads the store again; notified
  // earlier, it could find the flow still pending and park once more.
  if (decided.ok() && *decided) waits_.Notify(waitKey(flow_id));
  return decided;
}

}  // namespace tw::portal

/*
 * Talks to the account service over HTTP with JSON bodies: it enrolls a device, reads its status
 * and revokes it. A request runs through call into exchange, which sends it, sorts out transport
 * and JSON failures and hands back the status unjudged; the calling method then decides what that
 * status means. Begin and Poll sign their requests with the identity's key through proof, while
 * Status and Logout send the credential that enrollment produced. So Begin comes first, then
 * polling with its Pending record, and only then the calls that need a credential.
 */
#include "account/client.h"
#include "account/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace tw::account {

using base::Error;
using base::Result;

namespace {

// Used when a poll ends without an interval from the service to go by.
constexpr int64_t kPollRetrySeconds = 10;

bool loopbackLiteral(const std::string& host) {
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(a, a + 16, kLoop)) return true;
    return std::equal(a, a + 12, kMapped) && a[12] == 127;
  }
  return false;
}

// The number goes into both text and payload, so callers need not parse the message: "account
// login denied" with 403 reads "account login denied (HTTP403)".
Error statusError(const char* what, int status) {
  return Error::WithPayload(std::string(what) + " (HTTP" + std::to_string(status) + ")", HTTPStatusError{status});
}

// Decoders of the service's answers into our records; the lenient record rules apply.
Error decodeHost(const nlohmann::json& v, Host* h) {
  // The decoder reads text, so the already parsed value is written out again to put it under the
  // same record rules as a whole answer.
  base::RecordDecoder d;
  d.String("id", &h->id).String("name", &h->name).Int("last_seen", &h->last_seen).Bool("recent", &h->recent);
  return d.Decode(v.dump());
}

Error decodeObject(std::string_view body) {
  // A free-form object: any JSON object (or null) is accepted, anything else is not.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  // With exceptions turned off, parse marks bad input as discarded instead of throwing. An array
  // or a bare number is refused here too.
  if (v.is_discarded() || !(v.is_object() || v.is_null())) return Error(base::kErrJSONSyntax);
  return Error();
}

}  // namespace

Error decodeStartAnswer(std::string_view body, Pending* p) {
  base::RecordDecoder d;
  d.String("flow_id", &p->flow)
      .String("user_code", &p->user_code)
      .String("verification_uri", &p->url)
      .Int("expires_in", &p->expires)
      .Int("interval", &p->interval);
  return d.Decode(body);
}

// One record serves every outcome of a poll; members the answer lacks keep their defaults, and
// Poll picks the ones to read by status.
Error decodeLoginPollAnswer(std::string_view body, LoginPollAnswer* a) {
  base::RecordDecoder d;
  d.String("device_id", &a->session.device_id)
      .String("credential", &a->session.credential)
      .String("email", &a->session.email)
      .String("name", &a->session.name)
      .String("error", &a->error)
      .Int("interval", &a->interval);
  return d.Decode(body);
}

// May leave s partly filled on failure, so a caller must drop it on error, as Status does.
Error decodeStatusAnswer(std::string_view body, Status* s) {
  std::optional<nlohmann::json> hosts;
  base::RecordDecoder d;
  d.Raw("hosts", &hosts).String("device_id", &s->device_id).String("email", &s->email).Bool("access", &s->access);
  if (Error e = d.Decode(body)) return e;
  if (!hosts) return Error();
  if (!hosts->is_array()) return Error(base::kErrJSONType, "json: cannot unmarshal into field hosts");
  for (const auto& item : *hosts) {
    Host h;
    // A null entry still adds a Host with default fields, so the list keeps its length.
    if (!item.is_null()) {
      if (Error e = decodeHost(item, &h)) return e;
    }
    s->hosts.push_back(std::move(h));
  }
  return Error();
}

// Walks from err down its causes and stops at the first match or at an empty error. The result
// points into the error's payload, so don't use it after err is gone.
const PortalUnreachable* portalUnreachable(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (const auto* p = e->payload(); p && std::any_cast<PortalUnreachable>(p)) {
      return std::any_cast<PortalUnreachable>(p);
    }
  }
  return nullptr;
}

Result<Client> Client::New(std::string_view origin, bool development, base::Clock::duration exchange_timeout) {
  std::string text(origin);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto u = ParseURL(text);
  if (!u || !u->authority || u->hostname.empty() || u->userinfo || u->query || u->fragment ||
      !(u->path.empty() || u->path == "/")) {
    return Error(kErrOriginRequired);
  }
  bool ok = u->scheme == "https" || (u->scheme == "http" && development && loopbackLiteral(u->hostname));
  if (!ok) return Error(kErrHTTPSRequired);
  return Client(std::move(text), development, exchange_timeout);
}

int64_t Client::UnixNow() const {
  if (unix_now_) return unix_now_();
  return static_cast<int64_t>(std::time(nullptr));
}

Client Client::WithUnixClock(std::function<int64_t()> now) const {
  Client c = *this;
  c.unix_now_ = std::move(now);
  return c;
}

CallResult Client::call(const base::Ctx& ctx, std::string_view path, const nlohmann::json& request,
                        std::string_view credential, const AnswerDecoder& decode) const {
  return exchange(ctx, path, base::EncodeCompact(request), credential, decode);
}

CallResult Client::exchange(const base::Ctx& ctx, std::string_view path, const std::string& payload,
                            std::string_view credential, const AnswerDecoder& decode) const {
  HTTPRequest req;
  req.method = "POST";
  req.url = origin_ + std::string(path);
  req.body = payload;
  req.headers.push_back("Content-Type: application/json");
  if (!credential.empty()) req.headers.push_back("Authorization: Bearer " + std::string(credential));
  req.max_body = kMaxAnswer;
  auto r = http_.Do(ctx, req);
  // Checked before the result, so a cancelled call reports kErrUnavailable even if an answer came
  // in. This error carries no PortalUnreachable details.
  if (ctx && ctx->Cancelled()) return {0, Error(kErrUnavailable)};
  if (!r.ok()) {
    // Same kind and text; the transport's words ride along for the person who has to fix it.
    std::string detail = r.error().message();
    if (detail.starts_with("http: ")) detail.erase(0, 6);
    bool certificate = Is(r.error(), kErrUntrustedCertificate) || Is(r.error(), kErrCertificateName);
    // Passing kErrUnavailable along keeps the error recognizable to base::Is, which Poll relies on
    // to retry.
    return {0, Error::WithPayload(std::string(kErrUnavailable.text), PortalUnreachable{detail, certificate},
                                  &kErrUnavailable)};
  }
  int status = r->status;
  if (r->truncated || r->body_error) return {status, Error(kErrInvalidResponse)};
  // An empty body is an error whatever the status, so even a 200 to Logout must carry JSON.
  if (r->body.empty()) return {status, Error(kErrInvalidJSON)};
  // Decoding comes before any look at the status: a 502 with an HTML page yields kErrInvalidJSON
  // beside 502, not a status error.
  Error err = decode ? decode(r->body) : decodeObject(r->body);
  if (err) {
    // Only "is this JSON at all" decides between a shape error and a syntax error; both read the same.
    return {status, Error(kErrInvalidJSON)};
  }
  return {status, Error()};
}

// Builds a compact JWS: header and payload are each base64url-encoded and joined by a dot, that
// exact text is signed, and the signature follows a second dot. The header's kid is the SHA-256
// hex of the raw public key, not of its encoded form.
Result<nlohmann::json> Client::proof(const Identity& id, std::string_view jws_type, const nlohmann::json& payload) {
  auto seed = identitySeed(id);
  if (!seed.ok()) return seed.error();
  auto pub = base::ed25519::PublicKey(*seed);
  if (!pub.ok()) return Error(kErrInvalidIdentity);
  nlohmann::json header = {{"alg", "EdDSA"}, {"kid", base::Sha256Hex(*pub)}, {"typ", std::string(jws_type)}};
  std::string input = base::Base64RawURLEncode(base::EncodeCompact(header)) + "." +
                      base::Base64RawURLEncode(base::EncodeCompact(payload));
  auto sig = base::ed25519::Sign(*seed, input);
  if (!sig.ok()) return sig.error();
  return nlohmann::json{{"jws", input + "." + base::Base64RawURLEncode(*sig)},
                        {"public_key", base::Base64RawURLEncode(*pub)}};
}

Result<Pending> Client::Begin(const base::Ctx& ctx, const Identity& id, std::string_view name, bool viewer,
                              bool host) const {
  if (id.origin != origin_) return Error(kErrOriginMismatch);
  // 32 random bytes become 43 characters of unpadded base64url, making each start request's signed
  // payload different.
  std::string nonce(32, '\0');
  if (Error e = base::RandomBytes(nonce.data(), nonce.size())) return e;
  nlohmann::json payload = {
      {"host", host}, {"name", std::string(name)}, {"nonce", base::Base64RawURLEncode(nonce)}, {"viewer", viewer}};
  auto body = proof(id, "tidewell-account-start+jws", payload);
  if (!body.ok()) return body.error();

  Pending p;
  CallResult r =
      call(ctx, "/api/account/start", *body, {}, [&p](std::string_view text) { return decodeStartAnswer(text, &p); });
  if (r.error) return r.error;
  if (r.status != 200) return statusError("account login unavailable", r.status);

  auto page = ParseURL(p.url);
  // The limits are inclusive: an interval of 5 with an expiry of 600 passes, an interval of 4 or
  // an expiry of 0 doesn't.
  if (!page || page->userinfo || page->fragment || p.interval < 5 || p.interval > 60 || p.expires < 1 ||
      p.expires > 600 || p.flow.size() != 43 || p.user_code.empty()) {
    return Error(kErrInvalidLogin);
  }
  // The page may live on another origin than the service, but it must meet the same origin rules.
  auto pageClient = New(page->scheme + "://" + page->host, development_);
  if (!pageClient.ok()) return pageClient.error();
  return p;
}

// ctx must not be null here, as it is dereferenced for the wait. The identity is changed only once
// a session arrives, so any error leaves it as it was.
Error Client::AwaitEnrollment(const base::Ctx& ctx, Identity& id, const Pending& pending,
                              std::chrono::milliseconds second) const {
  int64_t delay = pending.interval;
  for (uint64_t sequence = 1;; ++sequence) {
    // An interval of 5 waits 5000 ms by default, or 5 ms when second is one millisecond.
    if (base::SleepFor(*ctx, delay * second)) return Error(kErrEnrollmentWait);
    auto poll = Poll(ctx, id, pending, sequence);
    if (!poll.ok()) return poll.error();
    if (poll->session) {
      id.device_id = poll->session->device_id;
      id.credential = poll->session->credential;
      id.email = poll->session->email;
      return Error();
    }
    // The sequence grows even after a poll that got no answer: if number 3 is lost, the next one
    // sent is 4.
    delay = poll->interval;
  }
}

Result<PollResult> Client::Poll(const base::Ctx& ctx, const Identity& id, const Pending& pending,
                                uint64_t sequence) const {
  if (id.origin != origin_) return Error(kErrOriginMismatch);
  nlohmann::json payload = {{"flow_id", pending.flow}, {"sequence", sequence}};
  auto body = proof(id, "tidewell-account-poll+jws", payload);
  if (!body.ok()) return body.error();

  LoginPollAnswer a;
  CallResult r = call(ctx, "/api/account/poll", *body, {},
                      [&a](std::string_view text) { return decodeLoginPollAnswer(text, &a); });
  Session& s = a.session;
  const std::string& error = a.error;
  const int64_t interval = a.interval;
  // An unreachable service or a 503 with this error code is treated as temporary, so enrollment
  // goes on. Cancellation also lands here, and AwaitEnrollment then ends in its next wait.
  if (base::Is(r.error, kErrUnavailable) || (!r.error && r.status == 503 && error == "identity_unavailable")) {
    return PollResult{std::nullopt, kPollRetrySeconds};
  }
  if (r.error) return r.error;
  if (r.status == 200) {
    if (s.device_id.size() != 43 || s.credential.size() != 43 || s.email.empty()) return Error(kErrInvalidSession);
    return PollResult{std::move(s), 0};
  }
  if (r.status == 202 || r.status == 429) {
    // Without an interval member the value stays 0 and is refused, which keeps the polling loop
    // from running without a pause.
    if (interval < 5 || interval > 120) return Error(kErrInvalidInterval);
    return PollResult{std::nullopt, interval};
  }
  return statusError("account login denied", r.status);
}

Result<account::Status> Client::Status(const base::Ctx& ctx, const Identity& id) const {
  // Qualified because inside Client the plain name Status means this method.
  account::Status s;
  // The null request is sent as the JSON text null; the credential alone tells the service which
  // device is asking.
  CallResult r = call(ctx, "/api/account/status", nullptr, id.credential,
                      [&s](std::string_view text) { return decodeStatusAnswer(text, &s); });
  if (r.error) return r.error;
  if (r.status != 200) return statusError("account access denied", r.status);
  return s;
}

Error Client::Logout(const base::Ctx& ctx, const Identity& id) const {
  // With no decoder, exchange only checks that the answer is a JSON object or null. The identity
  // is const here, so clearing its credential is left to the caller.
  CallResult r = call(ctx, "/api/account/logout", nullptr, id.credential, nullptr);
  if (r.error) return r.error;
  if (r.status != 200) return statusError("device revocation denied", r.status);
  return Error();
}

}  // namespace tw::account

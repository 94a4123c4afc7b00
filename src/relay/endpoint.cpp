/*
 * Turns batches of datagrams into HTTPS requests to one relay lane and accepts an answer once its
 * status, headers and body agree with the local counters. New checks the address and credentials
 * and builds the base URL; the exchanges then go through request, which adds the bearer token.
 * SendBatch and ReceiveBatch hold their own mutex across the whole round trip, since the next
 * sequence number depends on the previous acknowledgement. Renew and Close touch neither counter.
 */
#include "relay/endpoint.h"

#include "account/url.h"
#include "base/base64.h"
#include "base/sync.h"
#include "relay/errors.h"
#include "relay/framing.h"

namespace tw::relay {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kBatchType = "application/octet-stream";

}  // namespace

Error MakeStatusError(int code) {
  return Error::WithPayload("packet relay HTTP status " + std::to_string(code), StatusError{code});
}

// A failed request carries no StatusError and so gives 0. Busy is then false, and a retry loop
// built on it stops at network failures.
int StatusCode(const Error& err) {
  const StatusError* s = base::As<StatusError>(err);
  return s ? s->code : 0;
}

bool Busy(const Error& err) {
  int code = StatusCode(err);
  return code == 429 || code == 503;
}

bool ValidIdentifier(std::string_view s) {
  if (s.size() < 16 || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// 43 characters hold 258 bits but 32 bytes need 256, so several texts could decode to the same
// bytes. Encoding again and comparing leaves one spelling per session. The result has 49
// characters, within ValidIdentifier's range.
Result<std::string> MediaLane(std::string_view session) {
  if (session.size() != 43) return kErrMediaLane;
  auto raw = base::Base64RawURLDecode(session);
  if (!raw.ok() || raw->size() != 32 || base::Base64RawURLEncode(*raw) != session) return kErrMediaLane;
  return std::string(session) + "-media";
}

Result<std::shared_ptr<Endpoint>> Endpoint::New(std::string_view origin, std::string_view id, std::string_view token,
                                                const account::HTTPClient* client) {
  auto u = account::ParseURL(origin);
  if (!u || u->scheme != "https" || !u->authority || u->hostname.empty() || u->userinfo || u->query || u->fragment ||
      !(u->path.empty() || u->path == "/")) {
    return kErrInvalidEndpoint;
  }
  // The character check matters beyond the length: the id goes into the URL path unescaped and the
  // token into a header line, so neither may hold a slash, a space or a line break.
  if (!ValidIdentifier(id) || token.size() != 43 || !ValidIdentifier(token)) return kErrInvalidEndpoint;

  // The client's settings are a starting point only: the relay's own limits always apply, and the
  // HTTPClient type itself has no way to follow redirects, keep cookies or skip certificate checks.
  account::HTTPSettings settings = client ? client->Settings() : account::HTTPSettings{};
  settings.timeout = kRequestTimeout;
  settings.allow_http = false;
  // Fills in the minimum when the client left it open; a version it chose itself is kept.
  if (settings.min_tls == account::TLSVersion::kDefault) settings.min_tls = account::TLSVersion::k1_2;

  std::string base = "https://" + u->host + "/v1/packet-relay/" + std::string(id);
  return std::make_shared<Endpoint>(Private{}, account::HTTPClient(settings), std::move(base), std::string(token));
}

uint64_t Endpoint::Sent() const { return sent_.load(); }
uint64_t Endpoint::Received() const { return received_.load(); }
void Endpoint::SetSentForTesting(uint64_t sent) {
  base::MutexLock lock(sendMu_);
  sent_ = sent;
}

// sequence is set for /send alone and adds the batch content type and the first datagram's number.
// A max_body of 0 means that no answer body is read, whatever the status.
Result<account::HTTPResponse> Endpoint::request(const base::Ctx& ctx, const char* method, const std::string& path,
                                                std::string body, const uint64_t* sequence, size_t max_body) const {
  account::HTTPRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = std::move(body);
  req.headers.push_back("Authorization: Bearer " + token_);
  if (sequence) {
    req.headers.push_back("Content-Type: " + std::string(kBatchType));
    req.headers.push_back("X-TW-Sequence: " + std::to_string(*sequence));
  }
  req.max_body = max_body;
  // Only a batch answer has a body worth reading; any other is dropped unread.
  req.read_body = [max_body](int status) { return max_body > 0 && status == 200; };
  auto r = http_.Do(ctx, req);
  if (!r.ok()) return kErrRequestFailed;  // the cause (network, TLS, limit, cancellation) stays inside
  return r;
}

Error Endpoint::SendBatch(const base::Ctx& ctx, const std::vector<std::string>& packets) {
  auto body = EncodeBatch(packets);
  if (!body.ok()) return body.error();
  const uint64_t count = packets.size();

  // Held until the acknowledgement is stored. A second sender let in earlier would compute the
  // same first number for different datagrams.
  base::MutexLock lock(sendMu_);
  const uint64_t sent = sent_.load();
  // The batch's last number may be at most kMaxSequence - 1; a batch that would go past it is
  // refused whole, before any request.
  if (sent == UINT64_MAX || sent + count > kMaxSequence - 1) return kErrSequenceExhausted;
  const uint64_t first = sent + 1;
  auto r = request(ctx, "POST", "/send", std::move(*body), &first, 0);
  if (!r.ok()) return r.error();
  if (r->status != 204) return MakeStatusError(r->status);
  auto ack_text = r->Header("X-TW-Ack");
  if (!ack_text) return kErrAcknowledgement;
  auto ack = ParseSequence(*ack_text);
  // The whole batch must be acknowledged. With sent at 10 and 3 packets, the request names 11 and
  // the answer must say 13; 12 is an error and sent stays at 10, so the same batch can go again
  // from 11.
  if (!ack.ok() || *ack != sent + count) return kErrAcknowledgement;
  sent_ = *ack;
  return Error();
}

Result<std::vector<std::string>> Endpoint::ReceiveBatch(const base::Ctx& ctx) {
  base::MutexLock lock(receiveMu_);
  const uint64_t received = received_.load();
  // Asks for what follows the last accepted datagram. As the counter moves at the very end, a
  // batch refused below is asked for again from the same place.
  auto r = request(ctx, "GET", "/receive?after=" + std::to_string(received), {}, nullptr, kMaxBatchBody + 1);
  if (!r.ok()) return r.error();
  if (r->status == 204) return std::vector<std::string>{};
  if (r->status != 200) return MakeStatusError(r->status);

  auto type = r->Header("Content-Type");
  if (!type || *type != kBatchType) return kErrContentType;
  auto seq_text = r->Header("X-TW-Sequence");
  auto seq = seq_text ? ParseSequence(*seq_text) : Result<uint64_t>(kErrNoncanonicalSequence);
  // The batch must start right after the last accepted datagram, so a gap or a repeat is refused
  // before the body is decoded.
  if (!seq.ok() || *seq != received + 1) return kErrReceiveSequence;
  if (r->body_error) return r->body_error;
  auto packets = DecodeBatch(r->body);
  if (!packets.ok()) return packets.error();
  auto ack_text = r->Header("X-TW-Ack");
  auto ack = ack_text ? ParseSequence(*ack_text) : Result<uint64_t>(kErrNoncanonicalSequence);
  // Ties the header to the decoded count: with received at 7, the sequence must be 8, and 4
  // packets need an acknowledgement of 11.
  if (!ack.ok() || *ack != received + packets->size()) return kErrBatchAcknowledgement;
  received_ = *ack;
  return packets;
}

Result<std::chrono::system_clock::time_point> Endpoint::Renew(const base::Ctx& ctx) {
  auto r = request(ctx, "POST", "/renew", {}, nullptr, 0);
  if (!r.ok()) return r.error();
  if (r->status != 204) return MakeStatusError(r->status);
  auto text = r->Header("X-TW-Lease-Until");
  auto ms = text ? ParseSequence(*text) : Result<uint64_t>(kErrNoncanonicalSequence);
  if (!ms.ok()) return kErrLeaseAcknowledgement;
  // Compared in milliseconds: a far-off value would overflow the clock's own resolution.
  using namespace std::chrono;
  auto now = system_clock::now();
  const uint64_t now_ms = static_cast<uint64_t>(duration_cast<milliseconds>(now.time_since_epoch()).count());
  const uint64_t limit_ms = now_ms + static_cast<uint64_t>(duration_cast<milliseconds>(kMaxLeaseAhead).count());
  // This coarse bound must come before the conversion below. The later check repeats it at the
  // clock's own resolution and also refuses a lease that has already ended.
  if (*ms > limit_ms) return kErrBoundedLease;
  auto until = system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(*ms)));
  if (until <= now || until > now + kMaxLeaseAhead) return kErrBoundedLease;
  return until;
}

Error Endpoint::Close(const base::Ctx& ctx) {
  auto r = request(ctx, "POST", "/close", {}, nullptr, 0);
  if (!r.ok()) return r.error();
  // 410 counts as success, so closing a lane that has already gone is not an error.
  if (r->status == 204 || r->status == 410) return Error();
  return MakeStatusError(r->status);
}

}  // namespace tw::relay

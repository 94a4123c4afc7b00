/*
 * Carries out the account service's connection calls for an enrolled device and decides whether
 * each answer may be believed. The client methods send a small JSON request through connectCall,
 * which hands the reply to a decoder, and then compare the decoded record with what was asked.
 * Session records go through sessionPeers, which works out which peer is this device and ties it
 * to the device's own key. A session is opened by the viewer, found in the host's inbox and
 * accepted there; both sides then publish and fetch signed signals and renew the lease. Refusals
 * become errors that keep their HTTP status for callers to classify.
 */
#include "account/broker.h"

#include <array>
#include <limits>
#include <optional>

#include "account/client.h"
#include "base/base64.h"
#include "base/json.h"
#include "rendezvous/strict_json.h"

namespace tw::account {

using base::Error;
using base::Result;
using rendezvous::AccountPeer;
using rendezvous::AccountSession;

namespace {

constexpr std::string_view kConnectPrefix = "/api/connect/";
constexpr size_t kEnrolledField = 43;  // device id and credential
constexpr size_t kSessionID = 43;
constexpr size_t kMaxInbox = 64;
constexpr size_t kMaxPollMessages = 4;
constexpr size_t kMaxConnectivityAnswer = 16384;
constexpr int64_t kMaxAdvertisement = 60;  // seconds an advertisement may last

// An empty transport is a legal value of its own: the request then leaves the member out, and the
// session that comes back must have an empty transport too.
bool knownTransport(std::string_view t) { return t.empty() || t == "webrtc" || t == "https"; }

void peerFields(base::RecordDecoder& d, AccountPeer* p) {
  d.String("id", &p->id).String("name", &p->name).String("public_key", &p->public_key).String("key_id", &p->key_id);
}

// A list member of an answer: absent or null is empty; anything but an array is a type error.
Error listItems(const std::optional<nlohmann::json>& raw, const char* name, std::vector<nlohmann::json>* items) {
  if (!raw) return Error();
  if (!raw->is_array()) return Error(base::kErrJSONType, std::string("json: cannot unmarshal into field ") + name);
  for (const auto& item : *raw) items->push_back(item);
  return Error();
}

// Leaves out state and expires on purpose, because accepting changes the first and renewing may
// change the second. Callers check those two themselves.
bool sameBinding(const AccountSession& a, const AccountSession& b) {
  return a.viewer_kind == b.viewer_kind && a.transport == b.transport && a.id == b.id && a.host == b.host &&
         a.viewer == b.viewer;
}

nlohmann::ordered_json emptyObject() { return nlohmann::ordered_json::object(); }

}  // namespace

// Reduces a path to a fixed word, so the session id in it never reaches the error text. The name
// must be the whole path or its last segment: "abc/accept" gives "accept", while "reopen" gives
// "request" because the character before "open" is not a slash.
std::string connectionOperation(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kOperations = {"open", "inbox", "accept", "signal",
                                                                  "poll", "lease", "config"};
  for (std::string_view op : kOperations) {
    if (path == op) return std::string(op);
    // The size test comes first because it keeps the index of the preceding character from
    // wrapping below zero.
    if (path.size() > op.size() && path.ends_with(op) && path[path.size() - op.size() - 1] == '/') {
      return std::string(op);
    }
  }
  return "request";
}

// Zero stands for an error that carries no HTTP status, as HTTPStatusOf returns it. Codes without
// a case of their own, such as 302 or 429, fall to kOther; 500 to 599 are server errors.
StatusCategory StatusCategoryOf(int status) {
  switch (status) {
    case 0:
      return StatusCategory::kNone;
    case 400:
      return StatusCategory::kBadRequest;
    case 401:
    case 402:
    case 403:
      return StatusCategory::kDenied;
    case 404:
      return StatusCategory::kGone;
    case 409:
      return StatusCategory::kConflict;
    default:
      return status >= 500 && status <= 599 ? StatusCategory::kServerError : StatusCategory::kOther;
  }
}

// Walks from the outermost error down its causes and returns the first status found, so a wrapped
// refusal is still recognised. Zero means that no error in the chain carries a status payload.
int HTTPStatusOf(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    const std::any* p = e->payload();
    if (!p) continue;
    if (const auto* c = std::any_cast<ConnectionHTTPError>(p)) return c->status;
    if (const auto* s = std::any_cast<HTTPStatusError>(p)) return s->status;
  }
  return 0;
}

// True for the categories that 401, 402, 403, 404 and 409 map to. Server errors, a bad request and
// a missing status return false, so they do not count as a refusal of the lease.
bool LeaseRefused(const Error& err) {
  StatusCategory c = StatusCategoryOf(err);
  return c == StatusCategory::kDenied || c == StatusCategory::kGone || c == StatusCategory::kConflict;
}

// Builds a text such as "account connection HTTP409 (accept)" and puts the server's own words only
// in the payload.
Error connectionHTTPError(std::string_view path, int status, std::string_view body) {
  std::string op = connectionOperation(path);
  std::string text = "account connection HTTP" + std::to_string(status) + " (" + op + ")";
  ConnectionHTTPError payload{op, status};
  // Each member is taken only with its own type; a body of another shape leaves them empty. The text stays
  // the fixed one that callers look into.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  // Parsing was asked not to throw, so an empty or malformed body arrives here as a discarded
  // value and fails this test.
  if (v.is_object()) {
    if (auto it = v.find("error"); it != v.end() && it->is_string()) payload.code = it->get<std::string>();
    if (auto it = v.find("name"); it != v.end() && it->is_string()) payload.name = it->get<std::string>();
    // An unsigned value above the int64 range turns negative in the conversion, so the test
    // against zero drops it as well.
    if (auto it = v.find("last_seen"); it != v.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
      payload.last_seen = it->get<int64_t>();
    }
  }
  return Error::WithPayload(std::move(text), std::move(payload));
}

// Keeps a session id within one path segment: "a/b" becomes "a%2Fb". The loop variable is unsigned
// so that bytes from 0x80 up give table indexes from 0 to 15 instead of negative ones.
std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The host and viewer presence flags are not reported, so this checks shape only; whether the
// record is complete and consistent is left to sessionPeers.
Error decodeAccountSession(const nlohmann::json& value, AccountSession* s) {
  // A null succeeds and leaves the session as it was. For a fresh one the id stays empty, which
  // sessionPeers later refuses for its length.
  if (value.is_null()) return Error();
  if (!value.is_object()) return Error(base::kErrJSONType, "json: cannot unmarshal into AccountSession");
  bool host = false, viewer = false;
  base::RecordDecoder d;
  d.String("viewer_kind", &s->viewer_kind)
      .String("transport", &s->transport)
      .String("id", &s->id)
      .Object("host", &host, [s](base::RecordDecoder& n) { peerFields(n, &s->host); })
      .Object("viewer", &viewer, [s](base::RecordDecoder& n) { peerFields(n, &s->viewer); })
      .String("state", &s->state)
      .Int("expires", &s->expires);
  // The record decoder reads text, so the value is written out again. The replace handler
  // substitutes invalid UTF-8 where the default would throw.
  return d.Decode(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Sessions are appended as they decode, so after an error the vector may hold the earlier ones;
// use it only on success.
Error decodeInboxAnswer(std::string_view body, std::vector<AccountSession>* sessions) {
  std::optional<nlohmann::json> raw;
  base::RecordDecoder d;
  d.Raw("sessions", &raw);
  if (Error e = d.Decode(body)) return e;
  std::vector<nlohmann::json> items;
  if (Error e = listItems(raw, "sessions", &items)) return e;
  for (const auto& item : items) {
    AccountSession s;
    if (Error e = decodeAccountSession(item, &s)) return e;
    sessions->push_back(std::move(s));
  }
  return Error();
}

Error decodePollAnswer(std::string_view body, PollAnswer* answer) {
  std::optional<nlohmann::json> raw;
  base::RecordDecoder d;
  d.Raw("messages", &raw).Uint64("cursor", &answer->cursor).Bool("closed", &answer->closed);
  if (Error e = d.Decode(body)) return e;
  std::vector<nlohmann::json> items;
  if (Error e = listItems(raw, "messages", &items)) return e;
  for (const auto& item : items) {
    if (item.is_null()) {
      // A null message keeps its place as an empty string, because FetchConnection compares the
      // message count with the cursor and derives each expected sequence from the position.
      answer->messages.emplace_back();
    } else if (item.is_string()) {
      answer->messages.push_back(item.get<std::string>());
    } else {
      return Error(base::kErrJSONType, "json: cannot unmarshal into field messages of type string");
    }
  }
  return Error();
}

// The relay member is required while stun may be absent, which is why relay is decoded into an
// optional: a missing answer must not pass for false.
Result<rendezvous::Connectivity> decodeConnectivity(std::string_view raw, bool development) {
  rendezvous::Connectivity policy;
  bool stunPresent = false;
  rendezvous::STUNEndpoint stun;
  std::optional<bool> relay;
  rendezvous::StrictRecord record;
  record.Int("version", &policy.version)
      .Object("stun", &stunPresent,
              [&stun](rendezvous::StrictRecord& r) { r.String("host", &stun.host).Int("port", &stun.port); })
      .Bool("relay", &relay);
  // The size limit is tested first, so an oversized answer is refused before it is parsed.
  if (raw.size() > kMaxConnectivityAnswer || rendezvous::DecodeStrictJSON(raw, record) || !relay) {
    return kErrConnectivityResponse;
  }
  if (stunPresent) policy.stun = stun;
  policy.relay = *relay;
  if (Error e = policy.Validate(development)) return e;
  return policy;
}

// Checks a session record and returns its peers as local and remote. The other methods rely on
// this before they use a session's key ids or public keys.
Result<SessionPeers> sessionPeers(const Identity& id, const AccountSession& s) {
  // An empty viewer kind goes with each known transport, but a browser viewer needs webrtc.
  if (!(s.viewer_kind.empty() || s.viewer_kind == "browser") ||
      (s.viewer_kind == "browser" && s.transport != "webrtc")) {
    return kErrAccountSession;
  }
  if (!knownTransport(s.transport) || s.id.size() != kSessionID || s.expires <= 0 ||
      !(s.state == "pending" || s.state == "approved" || s.state == "closed") || s.host.id == s.viewer.id) {
    return kErrAccountSession;
  }
  if (rendezvous::ValidateAccountPeer(s.host) || rendezvous::ValidateAccountPeer(s.viewer)) return kErrPeerBinding;
  // If this device is neither peer, the viewer is taken as local here and the id comparison below
  // refuses the session.
  bool hostLocal = id.device_id == s.host.id;
  SessionPeers peers{hostLocal ? s.host : s.viewer, hostLocal ? s.viewer : s.host};
  auto key = identityKey(id);
  // The signing key is the 32-byte seed followed by the public key, so the part from byte 32 on
  // yields the key id. Matching it as well as the device id refuses a record that names this
  // device with another key.
  if (!key.ok() || peers.local.id != id.device_id || peers.local.key_id != rendezvous::DeviceID(key->substr(32))) {
    return kErrForeignSession;
  }
  return peers;
}

// Common path of the calls here: a failure of the exchange is reported first, then a status
// outside 200 to 299, and only then success. Callers must not use what their decoder filled in
// until this returns no error.
Error Client::connectCall(const base::Ctx& ctx, const Identity& id, std::string_view path,
                          const nlohmann::ordered_json& request, const AnswerDecoder& decode) const {
  // Checked before anything is sent, so that a credential enrolled at one origin is not presented
  // to another.
  if (id.origin != origin_ || id.credential.size() != kEnrolledField || id.device_id.size() != kEnrolledField) {
    return kErrEnrolledIdentity;
  }
  std::string full = std::string(kConnectPrefix) + std::string(path);
  std::string body;  // kept for a refusal's own words
  CallResult r = exchange(ctx, full, base::EncodeCompact(request), id.credential, [&](std::string_view b) {
    body = std::string(b);
    return decode(b);
  });
  if (r.error) return r.error;
  if (r.status < 200 || r.status > 299) return connectionHTTPError(path, r.status, body);
  return Error();
}

// One session that fails a check fails the whole inbox; no partial list is returned.
Result<std::vector<AccountSession>> Client::ConnectionInboxForTransport(const base::Ctx& ctx, const Identity& id,
                                                                        std::string_view transport) const {
  if (!knownTransport(transport)) return kErrTransport;
  nlohmann::ordered_json request = emptyObject();
  if (!transport.empty()) request["transport"] = std::string(transport);
  std::vector<AccountSession> sessions;
  Error err = connectCall(ctx, id, "inbox", request,
                          [&sessions](std::string_view body) { return decodeInboxAnswer(body, &sessions); });
  if (err) return err;
  // Exactly 64 sessions still pass.
  if (sessions.size() > kMaxInbox) return kErrOversizedInbox;
  for (const auto& s : sessions) {
    auto peers = sessionPeers(id, s);
    if (!peers.ok()) return peers.error();
    // The inbox is the host's view, so a session in which this device is the viewer, or one
    // already approved or closed, does not belong in it.
    if (s.transport != transport || s.host.id != id.device_id || s.state != "pending") return kErrIncomingSession;
  }
  return sessions;
}

// Opens a session as the viewer. The answer must repeat the host, transport and viewer kind that
// were asked for, so the server cannot substitute another host or route unnoticed.
Result<AccountSession> Client::OpenConnection(const base::Ctx& ctx, const Identity& id, std::string_view host,
                                              std::string_view transport, std::string_view viewer_kind) const {
  if (!knownTransport(transport)) return kErrTransport;
  nlohmann::ordered_json request;
  request["host"] = std::string(host);
  if (!transport.empty()) request["transport"] = std::string(transport);
  if (!viewer_kind.empty()) request["viewer_kind"] = std::string(viewer_kind);
  AccountSession answer;
  Error err = connectCall(ctx, id, "open", request, [&answer](std::string_view body) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_discarded()) return Error(base::kErrJSONSyntax);
    return decodeAccountSession(v, &answer);
  });
  if (err) return err;
  auto peers = sessionPeers(id, answer);
  if (!peers.ok()) return peers.error();
  if (answer.viewer.id != id.device_id || answer.host.id != host || answer.transport != transport ||
      answer.viewer_kind != viewer_kind || answer.state != "pending") {
    return kErrIncomingSession;
  }
  return answer;
}

// Only the host may approve, and that is settled locally before the call.
Result<AccountSession> Client::AcceptConnection(const base::Ctx& ctx, const Identity& id,
                                                const AccountSession& session) const {
  auto peers = sessionPeers(id, session);
  if (!peers.ok()) return peers.error();
  if (session.host.id != id.device_id) return kErrHostApproval;
  AccountSession answer;
  Error err =
      connectCall(ctx, id, escapePathSegment(session.id) + "/accept", emptyObject(), [&answer](std::string_view body) {
        auto v = nlohmann::json::parse(body, nullptr, false);
        if (v.is_discarded()) return Error(base::kErrJSONSyntax);
        return decodeAccountSession(v, &answer);
      });
  if (err) return err;
  // Approval must leave the expiry as it was; only RenewConnection accepts a changed one.
  if (!sameBinding(answer, session) || answer.expires != session.expires || answer.state != "approved") {
    return kErrApprovalBinding;
  }
  return answer;
}

// Signs the description with the device key, bound to the session and to both key ids. The caller
// picks the sequence, and FetchConnection on the other side wants consecutive numbers: a reader
// starting after 0 expects the first signal to carry 1.
Error Client::PublishConnection(const base::Ctx& ctx, const Identity& id, const AccountSession& session,
                                uint64_t sequence, std::string_view kind, std::string_view description) const {
  auto peers = sessionPeers(id, session);
  if (!peers.ok()) return peers.error();
  auto key = identityKey(id);
  if (!key.ok()) return key.error();
  rendezvous::Signal signal{1,        session.id,        peers->local.key_id,     peers->remote.key_id,
                            sequence, std::string(kind), std::string(description)};
  auto compact = rendezvous::Sign(*key, signal);
  if (!compact.ok()) return compact.error();
  nlohmann::ordered_json request;
  request["jws"] = *compact;
  bool accepted = false;
  Error err =
      connectCall(ctx, id, escapePathSegment(session.id) + "/signal", request, [&accepted](std::string_view body) {
        base::RecordDecoder d;
        d.Bool("accepted", &accepted);
        return d.Decode(body);
      });
  if (err) return err;
  // A successful status alone is not enough. The flag starts as false, so an answer that does not
  // set it counts as a refusal.
  if (!accepted) return kErrSignalRefused;
  return Error();
}

// Returns the signals that follow the given position, each verified with the remote peer's public
// key. Pass the returned cursor as the next position to continue without gaps.
Result<Client::Fetched> Client::FetchConnection(const base::Ctx& ctx, const Identity& id, const AccountSession& session,
                                                uint64_t after) const {
  auto peers = sessionPeers(id, session);
  if (!peers.ok()) return peers.error();
  nlohmann::ordered_json request;
  request["after"] = after;
  PollAnswer answer;
  Error err = connectCall(ctx, id, escapePathSegment(session.id) + "/poll", request,
                          [&answer](std::string_view body) { return decodePollAnswer(body, &answer); });
  if (err) return err;
  const auto& messages = answer.messages;
  // The cursor must advance by exactly the number of messages: after 5, two messages require
  // cursor 7 and carry sequences 6 and 7. Testing for a smaller cursor first keeps the unsigned
  // subtraction from wrapping.
  if (messages.size() > kMaxPollMessages || answer.cursor < after || answer.cursor - after != messages.size()) {
    return kErrSignalCursor;
  }
  auto remoteKey = base::Base64RawURLDecode(peers->remote.public_key);
  if (!remoteKey.ok()) return remoteKey.error();
  Fetched out;
  for (size_t n = 0; n < messages.size(); ++n) {
    auto signal = rendezvous::Verify(*remoteKey, messages[n]);
    // The sequence cannot wrap: cursor = after + count did not overflow above.
    if (!signal.ok() || signal->session != session.id || signal->from != peers->remote.key_id ||
        signal->to != peers->local.key_id || signal->sequence != after + n + 1) {
      return kErrPeerSignal;
    }
    out.signals.push_back(std::move(*signal));
  }
  out.cursor = answer.cursor;
  out.closed = answer.closed;
  return out;
}

// The new expiry is in the returned session, so callers should carry that one forward in place of
// the one they passed.
Result<AccountSession> Client::RenewConnection(const base::Ctx& ctx, const Identity& id,
                                               const AccountSession& session) const {
  auto peers = sessionPeers(id, session);
  if (!peers.ok()) return peers.error();
  AccountSession answer;
  Error err =
      connectCall(ctx, id, escapePathSegment(session.id) + "/lease", emptyObject(), [&answer](std::string_view body) {
        auto v = nlohmann::json::parse(body, nullptr, false);
        if (v.is_discarded()) return Error(base::kErrJSONSyntax);
        return decodeAccountSession(v, &answer);
      });
  if (err) return err;
  if (!sameBinding(answer, session) || answer.state != "approved" || answer.expires <= 0) return kErrLeaseIdentity;
  return answer;
}

Result<rendezvous::Connectivity> Client::Connectivity(const base::Ctx& ctx, const Identity& id) const {
  std::string raw;
  Error err = connectCall(ctx, id, "config", emptyObject(), [&raw](std::string_view body) {
    // Only the syntax is checked inside the call. The strict decoding waits until the status is
    // known to be a success.
    if (!nlohmann::json::accept(body)) return Error(base::kErrJSONSyntax);
    raw = std::string(body);
    return Error();
  });
  if (err) {
    const auto* http = base::As<ConnectionHTTPError>(err);
    // A 404 is read as a service without this endpoint and yields a plain policy with no STUN
    // server and no relay, not an error.
    if (http && http->status == 404) return rendezvous::Connectivity{1, std::nullopt, false};
    return err;
  }
  return decodeConnectivity(raw, development_);
}

// Returns what the server confirmed, which may be false although HTTPS was offered. The reverse, a
// confirmation of a route that was not offered, is an error.
Result<bool> Client::AdvertiseNativeRoutes(const base::Ctx& ctx, const Identity& id, bool https) const {
  nlohmann::ordered_json request;
  request["version"] = 1;
  request["https"] = https;
  int version = 0;
  bool confirmed = false;
  int64_t expires = 0;
  Error err = connectCall(ctx, id, "advertise-native-routes", request, [&](std::string_view body) {
    base::RecordDecoder d;
    d.Int("version", &version).Bool("https", &confirmed).Int("expires", &expires);
    return d.Decode(body);
  });
  if (err) return err;
  int64_t now = UnixNow();
  // With the clock at 1000, an expiry from 1001 to 1060 passes. The comparison with now comes
  // before the subtraction, so a very negative expiry cannot overflow it.
  if (version != 1 || expires <= now || expires - now > kMaxAdvertisement || (confirmed && !https)) {
    return kErrRouteAdvertisement;
  }
  return confirmed;
}

}  // namespace tw::account

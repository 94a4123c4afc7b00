/*
 * Rebuilds each agent line as a smaller JSON object from slices of its raw text, and runs the
 * local media pump beside the supervisor. A line must pass the JSON check before it is split into
 * members; one that has a videoKey member is also decoded into the identity that starts the pump
 * thread. ServeWorker gives the supervisor and the pump one cancellable token, so the end of
 * either one cancels the other. The pump leaves its error in pumpDone_, and WaitPump collects it.
 */
#include "browser/worker_adapter.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/sync.h"
#include "browser/local_media.h"
#include "browser/peer.h"
#include "control/stream_worker.h"

namespace tw::browser {

using base::Error;
using base::Result;

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string token starting at text[i] (a quote), just past its closing quote.
size_t skipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    // The character after a backslash is stepped over, so the quote in \" does not end the string.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value starting at text[i].
size_t skipValue(std::string_view text, size_t i) {
  if (text[i] == '"') return skipString(text, i);
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // The loop's ++i lands just past the string, so brackets and commas inside strings are not
      // counted.
      i = skipString(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closer at depth 0 belongs to the enclosing object: in 5} the value ends before the
      // brace, while in [1,[2]],"a" it ends just past the second closing bracket.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || space(c))) {
      return i;
    }
  }
  return i;
}

// The members of a JSON object text (already known to be valid JSON) with their raw values; a later
// duplicate name replaces an earlier one. False when the text is not an object.
bool rawMembers(std::string_view text, std::map<std::string, std::string_view>* out) {
  // The scanner does not check syntax, so the text must have passed the JSON check. The values are
  // views into text, which has to outlive the map.
  size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && space(text[i])) ++i;
  };
  ws();
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  ws();
  if (i < text.size() && text[i] == '}') return true;
  while (i < text.size()) {
    size_t keyEnd = skipString(text, i);
    auto key = nlohmann::json::parse(text.substr(i, keyEnd - i), nullptr, false);
    i = keyEnd;
    ws();
    ++i;  // ':'
    ws();
    size_t valueEnd = skipValue(text, i);
    // A name nlohmann cannot decode (an escaped lone surrogate) is no allowed key and not "videoKey".
    if (key.is_string()) (*out)[key.get<std::string>()] = text.substr(i, valueEnd - i);
    i = valueEnd;
    ws();
    if (i >= text.size() || text[i] != ',') break;
    ++i;
    ws();
  }
  return true;
}

Result<std::string> decodeExact(const std::string& b64, size_t size) {
  auto raw = base::Base64StdDecode(b64);
  if (!raw.ok() || raw->size() != size) return Error("wrong size");
  return std::move(*raw);
}

// Version, port and transport are checked before the base64 fields, and each of those has its own
// error for a wrong decoded size.
Result<workerReady> mediaIdentity(std::string_view raw) {
  int64_t version = 0, udpPort = 0;
  std::string session, videoKey, helloKey, transport;
  base::RecordDecoder d;
  d.Int("version", &version)
      .Int("udpPort", &udpPort)
      .String("session", &session)
      .String("videoKey", &videoKey)
      .String("helloKey", &helloKey)
      .String("transport", &transport);
  if (d.Decode(raw) || version != 1 || udpPort < 1 || udpPort > 65535 || transport != "udp") {
    return kErrWorkerMedia;
  }
  workerReady ready;
  ready.Port = static_cast<int>(udpPort);
  auto s = decodeExact(session, 8);
  if (!s.ok()) return kErrWorkerSession;
  auto v = decodeExact(videoKey, 32);
  if (!v.ok()) return kErrWorkerVideoKey;
  auto h = decodeExact(helloKey, 32);
  if (!h.ok()) return kErrWorkerHelloKey;
  ready.Session = std::move(*s);
  ready.Video = std::move(*v);
  ready.Hello = std::move(*h);
  return ready;
}

}  // namespace

Result<SanitizedWorkerLine> sanitizeWorkerResponse(std::string_view raw) {
  std::map<std::string, std::string_view> members;
  // The order matters: rawMembers relies on the syntax that validMessage has accepted.
  if (!validMessage(raw) || !rawMembers(raw, &members)) return kErrWorkerJSON;

  SanitizedWorkerLine out;
  // The mere presence of videoKey makes this the session response; if its identity is malformed,
  // the whole line is refused instead of being forwarded without it.
  if (members.count("videoKey")) {
    auto ready = mediaIdentity(raw);
    if (!ready.ok()) return ready.error();
    out.ready = std::move(*ready);
    auto audio = members.find("audio");
    // This compares raw text, so the string "true" in quotes or the number 1 leaves sound off.
    out.ready->Audio = audio != members.end() && audio->second == "true";
  }

  std::map<std::string, std::string> kept;  // ascending byte order
  for (std::string_view key : kAllowedWorkerKeys) {
    auto it = members.find(std::string(key));
    if (it != members.end()) kept[it->first] = std::string(it->second);
  }
  // The agent's own transport is not an allowed key, so this value stands alone. For example, fps
  // 60 and version 1 in a session response become
  // {"fps":60,"ready":true,"transport":"webrtc","version":1}.
  if (out.ready) {
    kept["transport"] = "\"webrtc\"";
    kept["ready"] = "true";
  }
  out.line = "{";
  for (const auto& [key, value] : kept) {
    if (out.line.size() > 1) out.line += ',';
    out.line += '"' + key + "\":" + value;
  }
  out.line += '}';
  return out;
}

// ---------------------------------------------------------------------------------------------------------

workerAdapter::workerAdapter(MediaPeer& peer, base::Ctx ctx) : peer_(peer), ctx_(std::move(ctx)) {}

workerAdapter::~workerAdapter() {
  // Cancelling must come first, or the wait would last until the pump ended by itself.
  ctx_->Cancel();
  (void)WaitPump();
}

bool workerAdapter::started() const {
  base::MutexLock lk(mu_);
  return started_;
}

Error workerAdapter::Send(std::string raw) {
  auto clean = sanitizeWorkerResponse(raw);
  if (!clean.ok()) return clean.error();
  if (clean->ready) {
    // The lock covers both the flag and the thread's creation, so WaitPump cannot see started_ set
    // while pump_ is still empty.
    base::MutexLock lk(mu_);
    if (started_) return kErrDuplicateWorkerMedia;
    started_ = true;
    // The thread gets its own copy of the identity but uses the adapter through this; the
    // destructor's wait keeps the adapter alive long enough.
    pump_ = std::thread([this, ready = *clean->ready] {
      IPEndpoint agent = IPEndpoint::FromLiteral("127.0.0.1", ready.Port);
      Error err = PumpLocalMedia(ctx_, peer_, &agent, ready.Session, ready.Video, ready.Hello, ready.Audio);
      // The pump ending on its own ends the session.
      ctx_->Cancel();
      // There is one pump per adapter and the channel holds one error, so the result has room even
      // if nobody is waiting yet.
      pumpDone_.TrySend(err);
    });
  }
  return peer_.Send(std::move(clean->line));
}

Error workerAdapter::WaitPump() {
  std::thread pump;
  {
    base::MutexLock lk(mu_);
    if (!started_) return Error();
    // Taking the thread out under the lock leaves the join to one caller, and the waiting below
    // happens without the lock.
    pump.swap(pump_);
  }
  if (!pump.joinable()) return Error();  // collected already
  Error err;
  pumpDone_.Recv(nullptr, &err);
  pump.join();
  return err;
}

Error ServeWorker(const base::Ctx& ctx, Peer& peer, const std::string& executable, const std::string& config) {
  MediaPeerOf<Peer> media(peer);
  return ServeWorker(ctx, media, executable, config);
}

Error ServeWorker(const base::Ctx& ctx, MediaPeer& peer, const std::string& executable, const std::string& config) {
  base::Ctx token = base::WithCancel(ctx);
  workerAdapter adapter(peer, token);
  Error result = control::ServeLocalStreamWorker(token, adapter, executable, config);
  // The supervisor may return while the pump is still running; without this cancel the wait below
  // could block.
  token->Cancel();
  (void)adapter.WaitPump();  // its error is not the session's
  return result;
}

}  // namespace tw::browser

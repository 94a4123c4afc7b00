// Parsers of the bytes that reach the portal from outside: enrollment proofs (compact JWS beside a public
// key), the strict JSON bodies of every API call, broker paths, bearer headers and user codes.
//
// All of them are pure, bounded by the request size cap, and refuse rather than repair: anything that
// passes is exactly what the clients send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::portal {

inline constexpr base::Kind kErrBadRequest{"invalid_request"};
inline constexpr base::Kind kErrBadProof{"invalid_proof"};
// A device name that is no valid display name, or holds a character that shows as nothing or reorders the
// text (see ValidDeviceName).
inline constexpr base::Kind kErrBadName{"invalid_name"};

inline constexpr std::string_view kStartType = "tidewell-account-start+jws";
inline constexpr std::string_view kPollType = "tidewell-account-poll+jws";

// A verified enrollment proof.
struct Proof {
  std::string public_key;  // as sent: unpadded base64url of 32 bytes
  std::string key_id;      // hex SHA-256 of the key
  std::string payload;     // the signed payload's JSON text, exactly as signed
};

// Body {"jws", "public_key"} (strict JSON); the JWS header exactly {"alg":"EdDSA","kid":<key id>,"typ":typ},
// the signature valid for public_key over the first two parts. kErrBadRequest for the body's shape,
// kErrBadProof for everything about the JWS.
base::Result<Proof> VerifyProof(std::string_view body, std::string_view typ);

struct StartPayload {
  bool host = false;
  std::string name;
  std::string nonce;  // 43 characters: unpadded base64url of 32 bytes
  bool viewer = false;
};
// Strict; every member present; a valid device name (kErrBadName otherwise); a nonce of 32 random bytes; at
// least one role.
base::Result<StartPayload> ParseStartPayload(std::string_view payload);

// A name the owner can tell apart from every other on the verification page: a valid display name (UTF-8,
// 1 to 80 bytes, no controls) without invisible, format or bidi characters, so that no device can show
// itself under another's name.
bool ValidDeviceName(std::string_view name);

struct PollPayload {
  std::string flow_id;
  uint64_t sequence = 0;  // at least 1
  bool wait = false;      // optional: the portal holds the poll while the flow is undecided (the web page)
};
base::Result<PollPayload> ParsePollPayload(std::string_view payload);

// A body that must be null or an object without members (status, logout, accept, lease, config).
base::Error ParseEmptyBody(std::string_view body);

struct OpenRequest {
  std::string host;
  std::string transport;
  std::string viewer_kind;
};
// host a device id; transport "", "webrtc" or "https"; viewer_kind "" or "browser" (only with "webrtc").
base::Result<OpenRequest> ParseOpenRequest(std::string_view body);
// {"transport"} optional; "", "webrtc" or "https".
base::Result<std::string> ParseInboxRequest(std::string_view body);
// {"jws"}: a compact signal of at most 8192 bytes.
base::Result<std::string> ParseSignalRequest(std::string_view body);
// {"after"}: the cursor.
base::Result<uint64_t> ParsePollRequest(std::string_view body);
// {"version": 1, "https": bool}; answers https.
base::Result<bool> ParseAdvertiseRequest(std::string_view body);

// "/api/connect/<id>/<op>" with op accept, signal, poll or lease and id 43 characters of base64url.
struct SessionPath {
  std::string id;
  std::string op;
};
std::optional<SessionPath> ParseSessionPath(std::string_view path);

// The credential of "Bearer <43 characters>", else nothing.
std::optional<std::string> ParseBearer(std::string_view header);

// A user code as a person types it: letters of the code alphabet in any case, with dashes and spaces
// anywhere; answers the 8 upper-case letters.
std::optional<std::string> NormalizeUserCode(std::string_view typed);
// "BCDF-GHJK" for "BCDFGHJK".
std::string FormatUserCode(std::string_view code);
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

// An id of 32 bytes in unpadded base64url (43 characters), as flow, device and session ids are.
bool ValidID(std::string_view id);

}  // namespace tw::portal

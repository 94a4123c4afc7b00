// Signed signals: the connection descriptions that a host and a viewer exchange through the account service,
// each a compact JWS signed with the sender's Ed25519 identity key, and the records of a brokered session.
//
// The service stores and forwards signals but cannot forge or alter one: Verify checks the signature over
// the exact received text before decoding anything of the payload, and never re-encodes what it verified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tw::rendezvous {

inline constexpr base::Kind kErrSignerIdentity{"signer identity mismatch"};
inline constexpr base::Kind kErrSignedMessage{"invalid signed message"};
inline constexpr base::Kind kErrJWSShape{"invalid JWS shape"};
inline constexpr base::Kind kErrJWSHeader{"JWS algorithm or identity rejected"};
inline constexpr base::Kind kErrSignature{"invalid signature"};
inline constexpr base::Kind kErrSignedIdentity{"signed identity mismatch"};
inline constexpr base::Kind kErrSignalFields{"invalid signal fields"};
inline constexpr base::Kind kErrSignalKind{"only ICE signaling is permitted"};
inline constexpr base::Kind kErrMissingICE{"missing ICE description"};
inline constexpr base::Kind kErrHTTPSRoute{"invalid HTTPS route description"};
inline constexpr base::Kind kErrCandidate{"invalid candidate"};
inline constexpr base::Kind kErrCloseDescription{"close must have no description"};
inline constexpr base::Kind kErrRelayCandidate{"direct-only policy rejects relay candidates"};
inline constexpr base::Kind kErrAccountPeer{"invalid account peer"};

inline constexpr size_t kMaxCompactSignal = 8192;  // bytes of one compact JWS
inline constexpr size_t kMaxDescription = 4095;    // bytes of a signal's sdp
inline constexpr size_t kMinSessionID = 16, kMaxSessionID = 64;
inline constexpr size_t kKeyIDSize = 64;  // hex SHA-256 of a public key
inline constexpr size_t kMaxPeerName = 80;

inline constexpr std::string_view kJWSAlgorithm = "Ed25519";
inline constexpr std::string_view kJWSType = "tidewell-ice+jws";

// One signalling message. JSON members in this order: version, session, from, to, sequence, kind, sdp.
struct Signal {
  int version = 0;        // 1
  std::string session;    // session id, 16..64 bytes
  std::string from;       // key id of the sender
  std::string to;         // key id of the receiver
  uint64_t sequence = 0;  // 1, 2, 3, ... per sender and session
  std::string kind;       // "offer", "answer", "candidate" or "close"
  std::string sdp;        // the description; at most 4095 bytes, no NUL

  bool operator==(const Signal&) const = default;
};

// One side of a session as the service describes it.
struct AccountPeer {
  std::string id;          // device id: unpadded base64url of 32 bytes
  std::string name;        // display name
  std::string public_key;  // Ed25519 public key: unpadded base64url of 32 bytes
  std::string key_id;      // DeviceID of the public key

  bool operator==(const AccountPeer&) const = default;
};

// A viewer's request to reach a host, as the service describes it. Which checks it must pass before use,
// and which peer is the local one, is the broker client's business.
struct AccountSession {
  std::string viewer_kind;  // "" or "browser"
  std::string transport;    // "", "webrtc" or "https"
  std::string id;           // session id (43 characters)
  AccountPeer host;
  AccountPeer viewer;
  std::string state;    // "pending", "approved" or "closed"
  int64_t expires = 0;  // end of the lease, Unix seconds

  bool operator==(const AccountSession&) const = default;
};

// The JSON forms of the records as the service writes them (members in the order above; viewer_kind and
// transport left out when empty).
nlohmann::ordered_json AccountPeerJSON(const AccountPeer& peer);
nlohmann::ordered_json AccountSessionJSON(const AccountSession& session);

// The key id of a public key: lower-case hex SHA-256 of its 32 bytes (64 characters). Not the device id.
std::string DeviceID(std::string_view publicKey);

// Signs signal with a 64-byte Ed25519 private key (seed followed by public key) whose public half has the key
// id signal.from; otherwise kErrSignerIdentity. The signal must pass validateSignal (its error is returned),
// and its texts must be valid UTF-8 (else kErrSignalFields: they would not arrive as given). Returns
// base64url(header) "." base64url(payload) "." base64url(signature).
base::Result<std::string> Sign(std::string_view privateKey, const Signal& signal);

// Checks a compact signal against the sender's 32-byte public key and returns it. Errors, in the order the
// checks run: kErrSignedMessage (key size, over 8192 bytes), kErrJWSShape, the header's base64 or strict JSON
// error, kErrJWSHeader, kErrSignature, the payload's base64 or strict JSON error, kErrSignedIdentity, then
// validateSignal's.
base::Result<Signal> Verify(std::string_view publicKey, std::string_view compact);

// The field rules of a signal, by kind; see the errors above. Relayed candidates are refused in every kind.
base::Error validateSignal(const Signal& signal);

// The rules of a peer record, else kErrAccountPeer.
base::Error ValidateAccountPeer(const AccountPeer& peer);

// A display name: valid UTF-8, 1..80 bytes, no control character (U+0000..U+001F, U+007F..U+009F).
bool validName(std::string_view name);

}  // namespace tw::rendezvous

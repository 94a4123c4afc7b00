// The portal's state behind one small interface: accounts, devices, enrollment flows, web sign-in, brokered
// sessions with their signals, and route advertisements.
//
// Every operation is atomic on its own (the conditional ones report whether they applied), takes the time
// as an argument, and may be called from any thread. Secrets (credentials, sign-in and web-session tokens)
// reach the store only as their SHA-256. kErrStoreUnavailable means "try again later" (the database is busy,
// locked or out of reach); any other error is a fault of the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::portal {

inline constexpr base::Kind kErrStoreUnavailable{"identity_unavailable"};
inline constexpr base::Kind kErrStore{"store failure"};
// An insert whose key already exists (a nonce seen before, a user code in use).
inline constexpr base::Kind kErrExists{"already exists"};

struct Device {
  std::string device_id;
  std::string email;
  std::string name;
  bool host = false;
  bool viewer = false;
  std::string public_key;  // unpadded base64url of the Ed25519 key
  std::string key_id;      // lower-case hex SHA-256 of the key
  std::string credential_hash;
  int64_t last_seen = 0;
  bool access = false;
};

struct Flow {
  std::string flow_id;
  std::string user_code;   // 8 letters, without the dash
  std::string public_key;  // the key that started the flow; every poll must prove this key
  std::string name;
  bool host = false;
  bool viewer = false;
  int64_t expires = 0;
  int64_t interval = 0;      // seconds the client was last told to wait
  int64_t last_poll_ms = 0;  // when that was (start or last poll), Unix milliseconds
  uint64_t last_sequence = 0;
  std::string state;  // "pending", "approved", "denied", "done"
  std::string email;  // the deciding account once approved
  std::string device_id;
};

struct BrokerSession {
  std::string id;
  std::string host_id;
  std::string viewer_id;
  std::string transport;
  std::string viewer_kind;
  std::string state;  // "pending", "approved", "closed"
  int64_t expires = 0;
  // The peers' names when the session was opened: the record the peers check stays the same for the
  // session's life even when a device is renamed meanwhile ("" in rows written before names were kept).
  std::string host_name;
  std::string viewer_name;
};

// How long a start proof's nonce is remembered. The proof carries no time, so its nonce is what refuses a
// replayed start; it is kept well past the life of the flow it started (600 s). A start replayed later can
// only open a new pending flow, which, like any flow, nobody but the holder of the key can poll.
inline constexpr int64_t kNonceWindowSeconds = 3600;
// Expired flows, and closed or expired sessions with their signals, are kept this long after their expiry,
// so that a late poll still gets its definite answer ("expired", "closed") rather than "unknown".
inline constexpr int64_t kRetentionSeconds = 3600;

struct RowCounts {
  int64_t flows = 0, nonces = 0, sessions = 0, signals = 0, web_sessions = 0, sign_in_tokens = 0, routes = 0;
  bool operator==(const RowCounts&) const = default;
};
using PruneCounts = RowCounts;  // rows deleted per table

// The key a stored change is announced under, as the portal's waiters know it: a session's id, or this for
// a flow.
inline std::string FlowKey(const std::string& flow_id) { return "flow:" + flow_id; }

class Store {
 public:
  virtual ~Store() = default;

  // Changes stored by any portal instance on the same database (a signal or state change of a session, an
  // enrollment decision), announced by key to fn on the store's own thread; fn must return quickly. A
  // lost announcement is made up by a periodic check, so it comes late, never not at all. Watch(nullptr)
  // ends the calls before it returns. The SQLite store serves one instance, whose handlers wake their
  // waiters themselves, and never calls fn.
  virtual void Watch(std::function<void(const std::string& key)> fn) { (void)fn; }

  virtual base::Error AddAccount(const std::string& email, int64_t now) = 0;
  virtual base::Result<bool> AccountExists(const std::string& email) = 0;

  // Records a proof nonce; kErrExists when it was ever seen before.
  virtual base::Error UseNonce(const std::string& nonce, int64_t now) = 0;

  // kErrExists when the flow id or user code is taken by a flow that has not expired.
  virtual base::Error CreateFlow(const Flow& flow, int64_t now) = 0;
  virtual base::Result<std::optional<Flow>> FlowByID(const std::string& flow_id) = 0;
  virtual base::Result<std::optional<Flow>> FlowByCode(const std::string& user_code, int64_t now) = 0;
  // Takes a poll's sequence when it is larger than the last one; false otherwise (and nothing changes).
  virtual base::Result<bool> RecordPoll(const std::string& flow_id, uint64_t sequence, int64_t now_ms,
                                        int64_t interval) = 0;
  // pending -> approved (for email) or denied, unless the flow expired; false when it did not apply.
  virtual base::Result<bool> DecideFlow(const std::string& flow_id, bool approve, const std::string& email,
                                        int64_t now) = 0;
  // approved -> done, creating device (whose earlier devices with the same key in the account lose access).
  // False when the flow was not approved (the credential is handed out once).
  virtual base::Result<bool> CompleteFlow(const std::string& flow_id, const Device& device) = 0;

  virtual base::Result<std::optional<Device>> DeviceByCredential(const std::string& credential_hash) = 0;
  virtual base::Result<std::optional<Device>> DeviceByID(const std::string& device_id) = 0;
  // Devices with the host role and access, most recently seen first, at most limit.
  virtual base::Result<std::vector<Device>> HostsOf(const std::string& email, int limit = 1000) = 0;
  virtual base::Error Touch(const std::string& device_id, int64_t now) = 0;
  virtual base::Error Revoke(const std::string& device_id) = 0;

  virtual base::Error PutSignInToken(const std::string& token_hash, const std::string& email, int64_t expires) = 0;
  // Deletes the token and answers its account when it had not expired.
  virtual base::Result<std::optional<std::string>> TakeSignInToken(const std::string& token_hash, int64_t now) = 0;
  virtual base::Error PutWebSession(const std::string& token_hash, const std::string& email, int64_t expires) = 0;
  virtual base::Result<std::optional<std::string>> WebSessionEmail(const std::string& token_hash, int64_t now) = 0;
  virtual base::Error DeleteWebSession(const std::string& token_hash) = 0;

  virtual base::Error CreateSession(const BrokerSession& s) = 0;
  // The session as it stands at now: a lease that ran out reads (and is stored) as closed.
  virtual base::Result<std::optional<BrokerSession>> SessionAt(const std::string& id, int64_t now) = 0;
  // Pending, unexpired sessions for a host and exactly that transport, oldest first.
  virtual base::Result<std::vector<BrokerSession>> Inbox(const std::string& host_id, const std::string& transport,
                                                         int64_t now, int limit) = 0;
  // Moves the session from state `from` (and unexpired) to `to` with a new expiry; false when it did not apply.
  virtual base::Result<bool> Transition(const std::string& id, const std::string& from, const std::string& to,
                                        int64_t expires, int64_t now) = 0;
  // Stores a sender's signal when sequence is the sender's next number (one more than its last) and the
  // session is open; false otherwise. A "close" signal closes the session in the same step.
  virtual base::Result<bool> AppendSignal(const std::string& id, const std::string& sender_id, uint64_t sequence,
                                          const std::string& jws, bool closes, int64_t now) = 0;
  // A sender's signals numbered after `after`, in order, at most limit.
  virtual base::Result<std::vector<std::string>> Signals(const std::string& id, const std::string& sender_id,
                                                         uint64_t after, int limit) = 0;

  virtual base::Error SetRoute(const std::string& device_id, bool https, int64_t expires) = 0;
  // Whether the device's HTTPS route is confirmed and unexpired.
  virtual base::Result<bool> HTTPSRoute(const std::string& device_id, int64_t now) = 0;

  // Sign-in by button, and the removal of rows nothing needs any more.
  //
  // The account of an unexpired sign-in token, leaving the token in place: the sign-in page names the account
  // before the person's click, and only TakeSignInToken (on that click) uses the token up.
  virtual base::Result<std::optional<std::string>> PeekSignInToken(const std::string& token_hash, int64_t now) = 0;
  // Deletes, as of now: flows expired more than kRetentionSeconds ago, nonces older than
  // the proof window, sessions closed or expired more than kRetentionSeconds ago with their signals, expired
  // web sessions and sign-in tokens, expired route advertisements. Rows still in use are never touched.
  virtual base::Result<PruneCounts> Prune(int64_t now) = 0;
  // Rows per table (for tests and the pruning's report).
  virtual base::Result<RowCounts> CountRows() = 0;

  // ---- Device management, live sessions and per-peer leases ----
  // Devices of the account with access (hosts and viewers), most recently seen first, at most limit.
  virtual base::Result<std::vector<Device>> DevicesOf(const std::string& email, int limit = 1000) = 0;
  // Renames the account's device; false when it is not a device of that account with access.
  virtual base::Result<bool> RenameDevice(const std::string& device_id, const std::string& email,
                                          const std::string& name) = 0;
  // Pending and approved sessions of the device (as host or viewer) whose lease runs past now, oldest first.
  virtual base::Result<std::vector<BrokerSession>> LiveSessionsOf(const std::string& device_id, int64_t now) = 0;
  // Renews one peer's lease (the host's or the viewer's) until `until`. A session's lease is the earlier of
  // its two peers' leases, so it ends when either stops renewing. Answers the session's new expiry, or none
  // when the session is closed or its lease ran out.
  virtual base::Result<std::optional<int64_t>> RenewLease(const std::string& id, bool host, int64_t until,
                                                          int64_t now) = 0;
};

// The schema version this portal writes. Each store creates or upgrades its schema at open, in one
// transaction, and refuses a database whose schema is newer (SQLite keeps the number in PRAGMA user_version,
// PostgreSQL in the table schema_version; 0 is the unversioned schema of earlier portals).
inline constexpr int64_t kSchemaVersion = 2;
// "database schema N is newer than this portal (M)"
base::Error SchemaNewer(int64_t have);

// Watches a store for the scope: fn from construction until destruction.
class StoreWatch {
 public:
  StoreWatch(Store& store, std::function<void(const std::string& key)> fn) : store_(store) {
    store_.Watch(std::move(fn));
  }
  ~StoreWatch() { store_.Watch(nullptr); }
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

 private:
  Store& store_;
};

// SQLite in WAL mode: path "" or ":memory:" is a private in-memory database. Creates or upgrades the schema.
base::Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& path, int busy_timeout_ms = 2000);

// The store --db names: a postgresql:// URL (see pg_store.h; the password, if any, from password_file,
// PGPASSWORD or PGPASSFILE), otherwise an SQLite file ("" for memory).
base::Result<std::unique_ptr<Store>> OpenStore(const std::string& db, const std::string& password_file = "");

}  // namespace tw::portal

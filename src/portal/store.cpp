/*
 * Keeps the portal's accounts, devices, enrollment flows, tokens and broker sessions in one SQLite
 * database behind the Store interface. OpenSQLiteStore prepares the file, sets up the connection
 * and has Init bring the schema up to date before it hands the store out. From then on a call
 * takes the one mutex, binds its values to a cached prepared statement and reads rows or the
 * number of changed rows. The mutex orders the threads of this process only. Other processes may
 * share the file, so checks that matter sit inside the writing statement or in a transaction that
 * takes the write lock at its start.
 */
#include "portal/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <variant>

#include "base/paths.h"
#include "base/sync.h"
#include "portal/store_rows.h"

namespace tw::portal {

using base::Error;
using base::Result;

namespace {

// Runs only on a database below version 1, so a change made here does not reach databases already
// upgraded; those need a new version step in upgrade(). flows.user_code has a plain index, not a
// unique one, because an expired flow may still hold a code that a new flow uses again.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts (email TEXT PRIMARY KEY, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY, email TEXT NOT NULL, name TEXT NOT NULL, is_host INTEGER NOT NULL,
  is_viewer INTEGER NOT NULL, public_key TEXT NOT NULL, key_id TEXT NOT NULL, credential_hash BLOB NOT NULL UNIQUE,
  last_seen INTEGER NOT NULL, access INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_email ON devices (email);
CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, seen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS flows (
  flow_id TEXT PRIMARY KEY, user_code TEXT NOT NULL, public_key TEXT NOT NULL, name TEXT NOT NULL,
  is_host INTEGER NOT NULL, is_viewer INTEGER NOT NULL, expires INTEGER NOT NULL, interval INTEGER NOT NULL,
  last_poll_ms INTEGER NOT NULL, last_sequence INTEGER NOT NULL, state TEXT NOT NULL, email TEXT NOT NULL,
  device_id TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS flows_code ON flows (user_code);
CREATE TABLE IF NOT EXISTS sign_in_tokens (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS web_sessions (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, host_id TEXT NOT NULL, viewer_id TEXT NOT NULL, transport TEXT NOT NULL,
  viewer_kind TEXT NOT NULL, state TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_viewer ON sessions (viewer_id, state);
CREATE INDEX IF NOT EXISTS sessions_host ON sessions (host_id, state);
CREATE TABLE IF NOT EXISTS signals (
  session_id TEXT NOT NULL, sender_id TEXT NOT NULL, sequence INTEGER NOT NULL, jws TEXT NOT NULL,
  PRIMARY KEY (session_id, sender_id, sequence));
CREATE TABLE IF NOT EXISTS routes (device_id TEXT PRIMARY KEY, https INTEGER NOT NULL, expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS nonces_seen ON nonces (seen);
CREATE INDEX IF NOT EXISTS flows_expires ON flows (expires);
CREATE INDEX IF NOT EXISTS sessions_expires ON sessions (expires);
CREATE INDEX IF NOT EXISTS sign_in_tokens_expires ON sign_in_tokens (expires);
CREATE INDEX IF NOT EXISTS web_sessions_expires ON web_sessions (expires);
)";

// Version 2: the account's device lists (the heartbeat's host list above all) are read in their order from an
// index, so an account with very many hosts costs the few rows answered, not a sort of all of them.
constexpr const char* kSchemaV2 = R"(
CREATE INDEX IF NOT EXISTS devices_hosts ON devices (email, is_host, access, last_seen DESC, name, device_id);
CREATE INDEX IF NOT EXISTS devices_listed ON devices (email, access, last_seen DESC, name, device_id);
DROP INDEX IF EXISTS devices_email;
)";

// Columns added to tables by earlier portals before the schema had a version (added when missing, in the
// upgrade from version 0).
constexpr const char* kAddedColumns[][2] = {
    {"sessions", "host_name TEXT NOT NULL DEFAULT ''"},
    {"sessions", "viewer_name TEXT NOT NULL DEFAULT ''"},
    {"sessions", "host_until INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "viewer_until INTEGER NOT NULL DEFAULT 0"},
};

using Value = std::variant<int64_t, std::string_view>;

// A blob bound as such, so that hashes never pass through text collation.
struct Blob {
  // A view only, so the bytes must live until BindBlob has copied them. SQLite never finds a blob
  // equal to a text, so a hash has to be bound as a blob both when it is stored and when it is
  // looked up.
  std::string_view bytes;
};

// Owns the connection and the cached statements. Public methods take mu_ and private ones require
// it, so a public method builds on the private helpers and not on another public method.
class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(sqlite3* db) : db_(db) {}
  ~SQLiteStore() override {
    // sqlite3_close refuses to close a connection that still has prepared statements, so the cache
    // is finalized first.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  // Creates or upgrades the schema in one transaction; PRAGMA user_version holds its version.
  Error Init() {
    base::MutexLock lock(mu_);
    if (Error e = begin()) return e;
    // The version is read inside the write transaction. If two processes open one new file
    // together, the second waits in begin() and then finds the schema already made.
    Error e = upgrade();
    if (e) {
      rollback();
      return e;
    }
    return commit();
  }

  Error AddAccount(const std::string& email, int64_t now) override {
    base::MutexLock lock(mu_);
    // An account that exists keeps its first creation time, and adding it again is no error.
    return run("INSERT OR IGNORE INTO accounts (email, created) VALUES (?, ?)", {email, now}).error();
  }

  Result<bool> AccountExists(const std::string& email) override {
    base::MutexLock lock(mu_);
    Query q(this, "SELECT 1 FROM accounts WHERE email = ?", {email});
    if (!q.ok()) return q.err;
    auto row = q.Step();
    if (!row.ok()) return row.error();
    return *row;
  }

  Error UseNonce(const std::string& nonce, int64_t now) override {
    base::MutexLock lock(mu_);
    // The insert is also the check: a nonce already stored changes 0 rows and gives kErrExists. A
    // nonce counts as used until Prune removes its row.
    auto n = run("INSERT OR IGNORE INTO nonces (nonce, seen) VALUES (?, ?)", {nonce, now});
    if (!n.ok()) return n.error();
    return *n == 1 ? Error() : Error(kErrExists);
  }

  Error CreateFlow(const Flow& f, int64_t now) override {
    base::MutexLock lock(mu_);
    // One statement, so that another process on the same file cannot slip a flow with this code in between
    // the check and the insert.
    auto n =
        run("INSERT OR REPLACE INTO flows (flow_id, user_code, public_key, name, is_host, is_viewer, expires, "
            "interval, last_poll_ms, last_sequence, state, email, device_id) "
            "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS "
            "(SELECT 1 FROM flows WHERE (flow_id = ? OR user_code = ?) AND expires > ?)",
            {f.flow_id, f.user_code, f.public_key, f.name, int64_t{f.host}, int64_t{f.viewer}, f.expires, f.interval,
             f.last_poll_ms, static_cast<int64_t>(f.last_sequence), f.state, f.email, f.device_id, f.flow_id,
             f.user_code, now});
    if (!n.ok()) return n.error();
    // Replacing an expired flow with the same flow_id still counts as 1, since SQLite leaves the
    // rows removed by REPLACE out of the count. 0 means that a live flow holds the id or the code.
    return *n == 1 ? Error() : Error(kErrExists);
  }

  Result<std::optional<Flow>> FlowByID(const std::string& flow_id) override {
    base::MutexLock lock(mu_);
    return flowWhere("flow_id = ?", {flow_id});
  }

  Result<std::optional<Flow>> FlowByCode(const std::string& user_code, int64_t now) override {
    base::MutexLock lock(mu_);
    // An expired flow with the same code may still be stored, so the expiry condition is what
    // picks the live one.
    return flowWhere("user_code = ? AND expires > ?", {user_code, now});
  }

  Result<bool> RecordPoll(const std::string& flow_id, uint64_t sequence, int64_t now_ms, int64_t interval) override {
    base::MutexLock lock(mu_);
    // Sequences are compared as stored integers; a number beyond int64 cannot be stored and never grows.
    if (sequence > static_cast<uint64_t>(INT64_MAX)) return false;
    // Only a growing sequence is recorded. With last_sequence 5, a poll numbered 5 changes no row
    // and answers false, while 6 is stored together with its time and interval. An unknown flow
    // answers false too.
    auto n =
        run("UPDATE flows SET last_sequence = ?, last_poll_ms = ?, interval = ? WHERE flow_id = ? AND "
            "last_sequence < ?",
            {static_cast<int64_t>(sequence), now_ms, interval, flow_id, static_cast<int64_t>(sequence)});
    if (!n.ok()) return n.error();
    return *n == 1;
  }

  Result<bool> DecideFlow(const std::string& flow_id, bool approve, const std::string& email, int64_t now) override {
    base::MutexLock lock(mu_);
    // The condition on 'pending' lets only the first decision count; a second one, or one on an
    // expired flow, changes no row and answers false. A denied flow is stored with an empty email.
    auto n = run("UPDATE flows SET state = ?, email = ? WHERE flow_id = ? AND state = 'pending' AND expires > ?",
                 {std::string_view(approve ? "approved" : "denied"), approve ? email : std::string(), flow_id, now});
    if (!n.ok()) return n.error();
    return *n == 1;
  }

  Result<bool> CompleteFlow(const std::string& flow_id, const Device& d) override {
    base::MutexLock lock(mu_);
    if (Error e = begin()) return e;
    // Moving 'approved' to 'done' is the claim on the flow. Of two calls for one flow only the
    // first changes a row, so one approval yields one device.
    auto n = run("UPDATE flows SET state = 'done', device_id = ? WHERE flow_id = ? AND state = 'approved'",
                 {d.device_id, flow_id});
    if (!n.ok() || *n != 1) {
      rollback();
      if (!n.ok()) return n.error();
      return false;
    }
    // Enrolling the same key again in the same account ends the access of the older devices. This
    // has to come before the insert, since the new device has the same email and key and would
    // lose its access as well.
    auto revoke = run("UPDATE devices SET access = 0 WHERE email = ? AND public_key = ?", {d.email, d.public_key});
    if (!revoke.ok()) {
      rollback();
      return revoke.error();
    }
    auto ins = insertDevice(d);
    if (!ins.ok()) {
      rollback();
      return ins.error();
    }
    // Flow, revocation and new device become visible together. A failed commit has already been
    // rolled back in commit(), so the flow is still 'approved' and can be completed later.
    if (Error e = commit()) return e;
    return true;
  }

  Result<std::optional<Device>> DeviceByCredential(const std::string& hash) override {
    base::MutexLock lock(mu_);
    // Revoked devices are found as well; it is for the caller to look at access, as Authenticate
    // does.
    return deviceWhere("credential_hash = ?", Blob{hash});
  }

  Result<std::optional<Device>> DeviceByID(const std::string& id) override {
    base::MutexLock lock(mu_);
    return deviceWhere("device_id = ?", std::string_view(id));
  }

  Result<std::vector<Device>> HostsOf(const std::string& email, int limit) override {
    base::MutexLock lock(mu_);
    return devicesOf("AND is_host = 1 ", email, limit);
  }

  Error Touch(const std::string& device_id, int64_t now) override {
    base::MutexLock lock(mu_);
    return run("UPDATE devices SET last_seen = ? WHERE device_id = ?", {now, device_id}).error();
  }

  Error Revoke(const std::string& device_id) override {
    base::MutexLock lock(mu_);
    // The row stays with access 0, so the device's id and credential hash remain taken. An unknown
    // device is no error.
    return run("UPDATE devices SET access = 0 WHERE device_id = ?", {device_id}).error();
  }

  Error PutSignInToken(const std::string& hash, const std::string& email, int64_t expires) override {
    base::MutexLock lock(mu_);
    // A plain insert: a hash that is already stored breaks the primary key and comes back as a
    // store error.
    return runBlob("INSERT INTO sign_in_tokens (token_hash, email, expires) VALUES (?, ?, ?)", hash, email, expires);
  }

  Result<std::optional<std::string>> TakeSignInToken(const std::string& hash, int64_t now) override {
    base::MutexLock lock(mu_);
    return takeToken("sign_in_tokens", hash, now, true);
  }

  Error PutWebSession(const std::string& hash, const std::string& email, int64_t expires) override {
    base::MutexLock lock(mu_);
    return runBlob("INSERT INTO web_sessions (token_hash, email, expires) VALUES (?, ?, ?)", hash, email, expires);
  }

  Result<std::optional<std::string>> WebSessionEmail(const std::string& hash, int64_t now) override {
    base::MutexLock lock(mu_);
    return takeToken("web_sessions", hash, now, false);
  }

  Error DeleteWebSession(const std::string& hash) override {
    base::MutexLock lock(mu_);
    Query q(this, "DELETE FROM web_sessions WHERE token_hash = ?", {});
    if (!q.ok()) return q.err;
    if (Error e = q.BindBlob(1, hash)) return e;
    // Deleting a session that is not there is no error, so signing out twice works.
    return q.Step().error();
  }

  Error CreateSession(const BrokerSession& s) override {
    base::MutexLock lock(mu_);
    // Both sides' leases start at the session's own expiry. With expires 100, a host that renews
    // to 130 leaves the session at 100 until the viewer renews too (see RenewLease).
    return run("INSERT INTO sessions (id, host_id, viewer_id, transport, viewer_kind, state, expires, host_name, "
               "viewer_name, host_until, viewer_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {s.id, s.host_id, s.viewer_id, s.transport, s.viewer_kind, s.state, s.expires, s.host_name,
                s.viewer_name, s.expires, s.expires})
        .error();
  }

  Result<std::optional<BrokerSession>> SessionAt(const std::string& id, int64_t now) override {
    base::MutexLock lock(mu_);
    Query q(this, std::string(kSessionSelect) + "WHERE id = ?", {id});
    if (!q.ok()) return q.err;
    auto row = q.Step();
    if (!row.ok()) return row.error();
    if (!*row) return std::optional<BrokerSession>();
    BrokerSession s = q.session();
    // Ends the read before the update below. With the statement still open, the update would have
    // to turn its read transaction into a write, which fails as busy when another process has
    // written in the meantime.
    q.Reset();
    // Only a lease that ran out is written, so that reading a session takes no write lock.
    if (s.state != "closed" && s.expires <= now) {
      auto n =
          run("UPDATE sessions SET state = 'closed' WHERE id = ? AND state != 'closed' AND expires <= ?", {id, now});
      if (!n.ok()) return n.error();
      s.state = "closed";
    }
    return std::optional<BrokerSession>(s);
  }

  Result<std::vector<BrokerSession>> Inbox(const std::string& host_id, const std::string& transport, int64_t now,
                                           int limit) override {
    base::MutexLock lock(mu_);
    // The rowid order gives the oldest pending session first. A session whose lease ran out is
    // only left out here, not marked closed.
    Query q(this,
            std::string(kSessionSelect) +
                "WHERE host_id = ? AND state = 'pending' AND transport = ? AND expires > ? ORDER BY rowid LIMIT ?",
            {host_id, transport, now, int64_t{limit}});
    return q.Rows(&Query::session);
  }

  Result<bool> Transition(const std::string& id, const std::string& from, const std::string& to, int64_t expires,
                          int64_t now) override {
    base::MutexLock lock(mu_);
    // A compare and set: the state changes only if it is still `from` and the lease runs. Of two
    // callers that move one session out of 'pending', one gets true and the other false.
    auto n = run("UPDATE sessions SET state = ?, expires = ? WHERE id = ? AND state = ? AND expires > ?",
                 {to, expires, id, from, now});
    if (!n.ok()) return n.error();
    return *n == 1;
  }

  Result<bool> AppendSignal(const std::string& id, const std::string& sender_id, uint64_t sequence,
                            const std::string& jws, bool closes, int64_t now) override {
    base::MutexLock lock(mu_);
    // Checked before begin(), so this way out has no transaction to end.
    if (sequence > static_cast<uint64_t>(INT64_MAX)) return false;
    if (Error e = begin()) return e;
    // Every return after begin() goes through here, so the transaction is closed exactly once:
    // errors and refusals roll back, and only true commits.
    auto done = [&](Result<bool> r) REQUIRES(mu_) -> Result<bool> {
      if (!r.ok() || !*r) {
        rollback();
        return r;
      }
      if (Error e = commit()) return e;
      return true;
    };
    Query open(this, "SELECT 1 FROM sessions WHERE id = ? AND state != 'closed' AND expires > ?", {id, now});
    if (!open.ok()) return done(open.err);
    auto row = open.Step();
    if (!row.ok()) return done(row.error());
    if (!*row) return done(false);
    // The row has served its purpose; a statement left open would hold its read past the end of
    // the transaction.
    open.Reset();
    // MAX gives one row even when nothing matches, and COALESCE turns its NULL into 0, so a
    // sender's first signal has to be number 1. Each sender of a session counts separately.
    Query last(this, "SELECT COALESCE(MAX(sequence), 0) FROM signals WHERE session_id = ? AND sender_id = ?",
               {id, sender_id});
    if (!last.ok()) return done(last.err);
    row = last.Step();
    if (!row.ok()) return done(row.error());
    int64_t have = last.Int(0);
    last.Reset();
    // Numbers have no gaps or repeats: after 3, only 4 is taken, and 3 or 5 answer false. The sum
    // is unsigned, so it cannot overflow even at INT64_MAX.
    if (static_cast<uint64_t>(have) + 1 != sequence) return done(false);
    auto ins = run("INSERT INTO signals (session_id, sender_id, sequence, jws) VALUES (?, ?, ?, ?)",
                   {id, sender_id, static_cast<int64_t>(sequence), jws});
    if (!ins.ok()) return done(ins.error());
    // Closing in the same transaction means that no reader sees the last signal without the closed
    // state, or the other way round. The expiry stays as it is, and Prune counts from that.
    if (closes) {
      auto c = run("UPDATE sessions SET state = 'closed' WHERE id = ?", {id});
      if (!c.ok()) return done(c.error());
    }
    return done(true);
  }

  Result<std::vector<std::string>> Signals(const std::string& id, const std::string& sender_id, uint64_t after,
                                           int limit) override {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    // No stored sequence can be larger than this, so the answer is empty and not an error.
    if (after > static_cast<uint64_t>(INT64_MAX)) return out;
    // As AppendSignal leaves no gaps, the texts can be numbered from `after`: with after 3, two
    // texts are signals 4 and 5. A caller that got `limit` texts goes on from the last number.
    Query q(this,
            "SELECT jws FROM signals WHERE session_id = ? AND sender_id = ? AND sequence > ? ORDER BY sequence LIMIT ?",
            {id, sender_id, static_cast<int64_t>(after), int64_t{limit}});
    if (!q.ok()) return q.err;
    for (;;) {
      auto row = q.Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      out.push_back(q.Text(0));
    }
    return out;
  }

  Error SetRoute(const std::string& device_id, bool https, int64_t expires) override {
    base::MutexLock lock(mu_);
    // One row per device, so a new report replaces the old one whole. A report with https false is
    // stored too, and HTTPSRoute then answers false just as it does for a missing or expired row.
    return run("INSERT OR REPLACE INTO routes (device_id, https, expires) VALUES (?, ?, ?)",
               {device_id, int64_t{https}, expires})
        .error();
  }

  Result<bool> HTTPSRoute(const std::string& device_id, int64_t now) override {
    base::MutexLock lock(mu_);
    Query q(this, "SELECT 1 FROM routes WHERE device_id = ? AND https = 1 AND expires > ?", {device_id, now});
    if (!q.ok()) return q.err;
    return q.Step();
  }

  Result<std::optional<std::string>> PeekSignInToken(const std::string& hash, int64_t now) override {
    base::MutexLock lock(mu_);
    // Reads the token without using it up, so that a later TakeSignInToken can still succeed.
    return takeToken("sign_in_tokens", hash, now, false);
  }

  Result<PruneCounts> Prune(int64_t now) override {
    PruneCounts n;
    // Each table's condition, with its cut-off: what nobody can use any more.
    const int64_t retired = now - kRetentionSeconds;
    // Signals go before their sessions, and a session is kept while it still has signals, because
    // signals are found only through their session's row; without it they would stay for good.
    // Flows, signals and sessions are kept for the retention period, while tokens, web sessions
    // and routes go as soon as they expire, since their lookups already ask for expires > now.
    // Each statement takes the cut-off and the batch size, in that order.
    const rows::PruneStep steps[] = {
        {"DELETE FROM flows WHERE rowid IN (SELECT rowid FROM flows WHERE expires <= ? LIMIT ?)", retired, &n.flows},
        {"DELETE FROM nonces WHERE rowid IN (SELECT rowid FROM nonces WHERE seen <= ? LIMIT ?)",
         now - kNonceWindowSeconds, &n.nonces},
        // A session's expiry is at most one lease after it closed, so this keeps every closed session for
        // at least the retention period, and never touches one whose lease still runs.
        {"DELETE FROM signals WHERE rowid IN (SELECT signals.rowid FROM sessions JOIN signals ON "
         "signals.session_id = sessions.id WHERE sessions.expires <= ? LIMIT ?)",
         retired, &n.signals},
        {"DELETE FROM sessions WHERE rowid IN (SELECT rowid FROM sessions WHERE expires <= ? AND NOT EXISTS "
         "(SELECT 1 FROM signals WHERE signals.session_id = sessions.id) LIMIT ?)",
         retired, &n.sessions},
        {"DELETE FROM web_sessions WHERE rowid IN (SELECT rowid FROM web_sessions WHERE expires <= ? LIMIT ?)", now,
         &n.web_sessions},
        {"DELETE FROM sign_in_tokens WHERE rowid IN (SELECT rowid FROM sign_in_tokens WHERE expires <= ? LIMIT ?)", now,
         &n.sign_in_tokens},
        {"DELETE FROM routes WHERE rowid IN (SELECT rowid FROM routes WHERE expires <= ? LIMIT ?)", now, &n.routes},
    };
    // The lock is taken per batch, so that requests are served in between.
    if (Error e = rows::PruneInBatches(steps, [&](const char* sql, int64_t before, int64_t batch) {
          // A batch is a transaction of its own, so after an error the batches before it stay
          // deleted.
          base::MutexLock lock(mu_);
          return run(sql, {before, batch});
        }))
      return e;
    return n;
  }

  Result<RowCounts> CountRows() override {
    base::MutexLock lock(mu_);
    RowCounts n;
    // Each count walks a whole table or index under the lock, so other calls wait for a time that
    // grows with the tables.
    const std::pair<const char*, int64_t*> tables[] = {
        {"SELECT COUNT(*) FROM flows", &n.flows},
        {"SELECT COUNT(*) FROM nonces", &n.nonces},
        {"SELECT COUNT(*) FROM sessions", &n.sessions},
        {"SELECT COUNT(*) FROM signals", &n.signals},
        {"SELECT COUNT(*) FROM web_sessions", &n.web_sessions},
        {"SELECT COUNT(*) FROM sign_in_tokens", &n.sign_in_tokens},
        {"SELECT COUNT(*) FROM routes", &n.routes},
    };
    for (const auto& [sql, count] : tables) {
      Query q(this, sql, {});
      if (!q.ok()) return q.err;
      auto row = q.Step();
      if (!row.ok()) return row.error();
      *count = q.Int(0);
    }
    return n;
  }

  Result<std::vector<Device>> DevicesOf(const std::string& email, int limit) override {
    base::MutexLock lock(mu_);
    return devicesOf("", email, limit);
  }

  Result<bool> RenameDevice(const std::string& device_id, const std::string& email, const std::string& name) override {
    base::MutexLock lock(mu_);
    // The email keeps the change within the caller's account. A device of another account, a
    // revoked one and an unknown one all answer false. Giving the name it already has answers
    // true, since SQLite counts the rows matched.
    auto n =
        run("UPDATE devices SET name = ? WHERE device_id = ? AND email = ? AND access = 1", {name, device_id, email});
    if (!n.ok()) return n.error();
    return *n == 1;
  }

  Result<std::vector<BrokerSession>> LiveSessionsOf(const std::string& device_id, int64_t now) override {
    base::MutexLock lock(mu_);
    // Covers sessions in which the device is on either side. There is no limit on the rows, unlike
    // in Inbox.
    Query q(this,
            std::string(kSessionSelect) +
                "WHERE (host_id = ? OR viewer_id = ?) AND state != 'closed' AND expires > ? ORDER BY rowid",
            {device_id, device_id, now});
    return q.Rows(&Query::session);
  }

  Result<std::optional<int64_t>> RenewLease(const std::string& id, bool host, int64_t until, int64_t now) override {
    base::MutexLock lock(mu_);
    // The session lives only as long as both sides renew, so expires is the earlier of the two
    // leases. With viewer_until 130, a host renewing to 160 gets 130; once the viewer renews to
    // 160 as well, it becomes 160. `until` is bound twice because the right-hand sides of an
    // UPDATE see the old column values. A closed or expired session cannot be revived.
    auto n = run(host ? "UPDATE sessions SET host_until = ?, expires = MIN(?, viewer_until) WHERE id = ? AND state != "
                        "'closed' AND expires > ?"
                      : "UPDATE sessions SET viewer_until = ?, expires = MIN(?, host_until) WHERE id = ? AND state != "
                        "'closed' AND expires > ?",
                 {until, until, id, now});
    if (!n.ok()) return n.error();
    if (*n != 1) return std::optional<int64_t>();
    // The new expiry depends on the other side's lease, which only the database knows, so it is
    // read back. The row may be gone by then if another process pruned it.
    Query q(this, "SELECT expires FROM sessions WHERE id = ?", {id});
    if (!q.ok()) return q.err;
    auto row = q.Step();
    if (!row.ok()) return row.error();
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(q.Int(0));
  }

 private:
  static constexpr const char* kDeviceSelect = rows::kDeviceSelect;
  static constexpr const char* kSessionSelect = rows::kSessionSelect;
  // Ends in a space because flowWhere appends "WHERE" directly.
  static constexpr const char* kFlowSelect =
      "SELECT flow_id, user_code, public_key, name, is_host, is_viewer, expires, interval, last_poll_ms, "
      "last_sequence, state, email, device_id FROM flows ";

  // Must be called right after the failing call, as sqlite3_errmsg tells of the connection's
  // latest one. Success codes give no error, so the result of a bind can be passed straight in.
  Error fail(int rc) const REQUIRES(mu_) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return Error();
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY. Without the mask it would count as a lasting failure.
    int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error(kErrStoreUnavailable);
    return Error(kErrStore, std::string("store failure: ") + sqlite3_errmsg(db_));
  }

  // One prepared statement from the cache, bound and stepped; reset when the query goes out of scope. Made
  // under the store's lock, which the maker holds for the query's life (the analysis cannot follow s_).
  class Query {
   public:
    Query(SQLiteStore* s, const std::string& sql, std::initializer_list<Value> args) REQUIRES(s->mu_) : s_(s) {
      // The SQL text is the cache key, so values have to be bound and not written into the text,
      // or the cache would grow with each call. Two live queries with one text would share a
      // statement and reset each other, so they must not overlap.
      auto it = s->cache_.find(sql);
      if (it == s->cache_.end()) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(s->db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
        // A statement that fails to prepare is not cached; st_ stays null and ok() is false, so
        // callers check ok() before they bind or step.
        if (rc != SQLITE_OK) {
          err = s->fail(rc);
          return;
        }
        it = s->cache_.emplace(sql, st).first;
      }
      st_ = it->second;
      int i = 1;
      for (const Value& v : args) {
        // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text, so the views, some
        // of them onto temporaries, need to live only until the constructor ends.
        int rc = std::holds_alternative<int64_t>(v)
                     ? sqlite3_bind_int64(st_, i, std::get<int64_t>(v))
                     : sqlite3_bind_text(st_, i, std::get<std::string_view>(v).data(),
                                         static_cast<int>(std::get<std::string_view>(v).size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) {
          err = s->fail(rc);
          return;
        }
        ++i;
      }
    }
    ~Query() { Reset(); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    bool ok() const { return !err && st_; }
    Error BindBlob(int i, std::string_view b) NO_THREAD_SAFETY_ANALYSIS {
      return s_->fail(sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT));
    }
    Error BindText(int i, std::string_view t) NO_THREAD_SAFETY_ANALYSIS {
      return s_->fail(sqlite3_bind_text(st_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT));
    }
    Error BindInt(int i, int64_t v) NO_THREAD_SAFETY_ANALYSIS { return s_->fail(sqlite3_bind_int64(st_, i, v)); }
    // True for a row, false at the end.
    Result<bool> Step() NO_THREAD_SAFETY_ANALYSIS {
      int rc = sqlite3_step(st_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      return s_->fail(rc);
    }
    void Reset() {
      if (st_) {
        // The result is ignored because it only repeats the error of the last step, which Step has
        // already given. Until the reset, an unfinished SELECT keeps its read transaction open.
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
      }
    }
    // Columns can be read only after Step gave true and before the next Step or Reset, so callers
    // copy what they need first.
    int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
    std::string Text(int col) const {
      // Read as bytes with their length, so a hash with zero bytes in it comes back whole. SQLite
      // gives a null pointer for NULL and for an empty blob, and both become an empty string.
      const void* p = sqlite3_column_blob(st_, col);
      int n = sqlite3_column_bytes(st_, col);
      return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    Device device() const { return rows::ToDevice(*this); }
    BrokerSession session() const { return rows::ToSession(*this); }
    // Every remaining row, each read by one of the readers above.
    template <typename T>
    Result<std::vector<T>> Rows(T (Query::*read)() const) {
      // Checked here, so callers can pass on a query that failed to prepare or bind without a test
      // of their own. An error midway drops the rows read so far.
      if (!ok()) return err;
      std::vector<T> out;
      for (;;) {
        auto row = Step();
        if (!row.ok()) return row.error();
        if (!*row) return out;
        out.push_back((this->*read)());
      }
    }
    Flow flow() const { return rows::ToFlow(*this); }

    Error err;

   private:
    SQLiteStore* s_;
    sqlite3_stmt* st_ = nullptr;
  };

  // Runs a statement without rows; answers the number of changed rows.
  Result<int> run(const std::string& sql, std::initializer_list<Value> args) REQUIRES(mu_) {
    Query q(this, sql, args);
    if (!q.ok()) return q.err;
    auto r = q.Step();
    if (!r.ok()) return r.error();
    // Meaningful only after an INSERT, UPDATE or DELETE. After BEGIN, COMMIT or ROLLBACK it is
    // still the count of an earlier statement, so begin() and commit() look only at the error.
    return sqlite3_changes(db_);
  }

  Error runBlob(const std::string& sql, const std::string& hash, const std::string& email, int64_t expires)
      REQUIRES(mu_) {
    // Value has no blob alternative, so the arguments are bound one by one; the statement must
    // take the hash, the email and the expiry in this order.
    Query q(this, sql, {});
    if (!q.ok()) return q.err;
    if (Error e = q.BindBlob(1, hash)) return e;
    if (Error e = q.BindText(2, email)) return e;
    if (Error e = q.BindInt(3, expires)) return e;
    return q.Step().error();
  }

  Result<std::optional<std::string>> takeToken(const char* table, const std::string& hash, int64_t now, bool once)
      REQUIRES(mu_) {
    // A table name cannot be a bound parameter. The callers pass literals of this class, so no
    // outside text gets into the SQL.
    std::string t(table);
    Query q(this, "SELECT email FROM " + t + " WHERE token_hash = ? AND expires > ?", {});
    if (!q.ok()) return q.err;
    if (Error e = q.BindBlob(1, hash)) return e;
    if (Error e = q.BindInt(2, now)) return e;
    auto row = q.Step();
    if (!row.ok()) return row.error();
    std::optional<std::string> email;
    if (*row) email = q.Text(0);
    // Ends the read before the delete, so that the delete starts a write transaction of its own.
    q.Reset();
    if (once) {
      // The delete does not ask for the expiry, so taking an expired token answers nothing but
      // still removes its row.
      Query del(this, "DELETE FROM " + t + " WHERE token_hash = ?", {});
      if (!del.ok()) return del.err;
      if (Error e = del.BindBlob(1, hash)) return e;
      auto d = del.Step();
      if (!d.ok()) return d.error();
      // Two sign-ins racing for one token: only the one whose delete removed it wins.
      if (sqlite3_changes(db_) != 1) email.reset();
    }
    return email;
  }

  Result<std::optional<Device>> deviceWhere(const char* where, std::variant<Blob, std::string_view> key) REQUIRES(mu_) {
    Query q(this, std::string(kDeviceSelect) + "WHERE " + where, {});
    if (!q.ok()) return q.err;
    // `where` must hold exactly one parameter, and the alternative in `key` must suit its column:
    // Blob for credential_hash, text for device_id.
    Error e = std::holds_alternative<Blob>(key) ? q.BindBlob(1, std::get<Blob>(key).bytes)
                                                : q.BindText(1, std::get<std::string_view>(key));
    if (e) return e;
    auto row = q.Step();
    if (!row.ok()) return row.error();
    if (!*row) return std::optional<Device>();
    return std::optional<Device>(q.device());
  }

  // The account's devices with access, most recently seen first; `also` narrows the rows further.
  Result<std::vector<Device>> devicesOf(const char* also, const std::string& email, int limit) REQUIRES(mu_) {
    // The parts are joined as they are, so `also` must be empty or end in a space. The order
    // matches the indexes devices_hosts and devices_listed; if one is changed without the other,
    // SQLite has to sort all of the account's devices before the limit applies.
    Query q(this,
            std::string(kDeviceSelect) + "WHERE email = ? AND access = 1 " + also +
                "ORDER BY last_seen DESC, name, device_id LIMIT ?",
            {email, int64_t{limit}});
    return q.Rows(&Query::device);
  }

  Result<std::optional<Flow>> flowWhere(const char* where, std::initializer_list<Value> args) REQUIRES(mu_) {
    Query q(this, std::string(kFlowSelect) + "WHERE " + where, args);
    if (!q.ok()) return q.err;
    auto row = q.Step();
    if (!row.ok()) return row.error();
    if (!*row) return std::optional<Flow>();
    return std::optional<Flow>(q.flow());
  }

  Result<int> insertDevice(const Device& d) REQUIRES(mu_) {
    // The list binds parameters 1 to 7 and the calls below 8 to 10, because the hash in the middle
    // has to be a blob. A repeated device_id or credential hash is an error, on which CompleteFlow
    // rolls back.
    Query q(this,
            "INSERT INTO devices (device_id, email, name, is_host, is_viewer, public_key, key_id, credential_hash, "
            "last_seen, access) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {d.device_id, d.email, d.name, int64_t{d.host}, int64_t{d.viewer}, d.public_key, d.key_id});
    if (!q.ok()) return q.err;
    if (Error e = q.BindBlob(8, d.credential_hash)) return e;
    if (Error e = q.BindInt(9, d.last_seen)) return e;
    if (Error e = q.BindInt(10, d.access ? 1 : 0)) return e;
    auto r = q.Step();
    if (!r.ok()) return r.error();
    return 1;
  }

  Error upgrade() REQUIRES(mu_) {
    int64_t have = 0;
    {
      // The block ends the query before the schema changes. A new database answers 0.
      Query v(this, "PRAGMA user_version", {});
      if (!v.ok()) return v.err;
      auto row = v.Step();
      if (!row.ok()) return row.error();
      have = v.Int(0);
    }
    // Tables written by a newer program may have a shape this one does not know, so the store
    // refuses to open and leaves them untouched.
    if (have > kSchemaVersion) return SchemaNewer(have);
    if (have == kSchemaVersion) return Error();
    char* msg = nullptr;
    int rc = SQLITE_OK;
    // The steps build on each other: from version 0 both run, from version 1 only the second.
    if (have < 1) {
      if (Error e = upgradeToV1()) return e;
    }
    // The schema texts are fixed, so exec (which prepares internally) is safe here.
    rc = sqlite3_exec(db_, kSchemaV2, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return fail(rc);
    // A pragma takes no parameters; the number is this program's constant.
    const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    // The version is part of the same transaction as the tables, so a failure on the way leaves
    // the old number and the next start repeats the upgrade from there.
    rc = sqlite3_exec(db_, set.c_str(), nullptr, nullptr, &msg);
    sqlite3_free(msg);
    return fail(rc);
  }

  // 0 -> 1: a new database, or one of an earlier portal (unversioned): the tables it lacks, and the columns
  // added to its tables since.
  Error upgradeToV1() REQUIRES(mu_) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return fail(rc);
    for (const auto& [table, column] : kAddedColumns) {
      // The column's name is the text up to the first space: "host_name TEXT NOT NULL DEFAULT ''"
      // gives host_name.
      std::string name(column, std::string_view(column).find(' '));
      sqlite3_stmt* probe = nullptr;
      std::string select = "SELECT " + name + " FROM " + table + " LIMIT 0";
      // Preparing fails if the column does not exist, so nothing needs to be run. On failure probe
      // stays null, which sqlite3_finalize accepts.
      bool present = sqlite3_prepare_v2(db_, select.c_str(), -1, &probe, nullptr) == SQLITE_OK;
      sqlite3_finalize(probe);
      if (present) continue;
      // Fixed text from the table above, not outside input.
      std::string alter = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column;
      rc = sqlite3_exec(db_, alter.c_str(), nullptr, nullptr, &msg);
      sqlite3_free(msg);
      if (rc != SQLITE_OK) return fail(rc);
    }
    return Error();
  }

  // IMMEDIATE takes the write lock at once. A busy database therefore shows here, before any work,
  // and what the transaction reads cannot be changed by another process before it writes.
  Error begin() REQUIRES(mu_) { return run("BEGIN IMMEDIATE", {}).error(); }
  Error commit() REQUIRES(mu_) {
    Error e = run("COMMIT", {}).error();
    // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN on this
    // connection would then fail.
    if (e) rollback();
    return e;
  }
  // The result is ignored because some errors make SQLite roll back by itself, and a ROLLBACK
  // after that only reports that no transaction is open.
  void rollback() REQUIRES(mu_) { (void)run("ROLLBACK", {}); }

  base::Mutex mu_;  // one connection, one statement at a time
  sqlite3* db_ GUARDED_BY(mu_);
  std::map<std::string, sqlite3_stmt*> cache_ GUARDED_BY(mu_);
};

}  // namespace

Error SchemaNewer(int64_t have) {
  return Error(kErrStore, "database schema " + std::to_string(have) + " is newer than this portal (" +
                              std::to_string(kSchemaVersion) + ")");
}

Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& path, int busy_timeout_ms) {
  // SQLite takes an empty name for a temporary database on disk, so both spellings are opened as
  // ":memory:" below. Such a database ends with its connection.
  bool memory = path.empty() || path == ":memory:";
  if (!memory) {
    // A first start on a fresh machine: the database's directory is made, for the owner only.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) {
      if (Error e = base::MakePrivateDirs(dir))
        return Error(kErrStore, "cannot open database " + path + ": " + e.message());
    }
    // Owner-only from the start: SQLite gives its -wal and -shm files the database file's mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes this fail for a file that is already there, whose mode stays as it is. Other
    // failures are passed over too, since sqlite3_open_v2 then meets and reports them.
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection; mu_ in SQLiteStore takes its place,
  // so nothing may use the connection without it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which carries the message and has to be closed.
    // It is null only when there was no memory for it.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Error(kErrStore, "cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  sqlite3_extended_result_codes(db, 1);
  // From here the store owns the connection, so the early returns below close it through the
  // destructor.
  auto store = std::make_unique<SQLiteStore>(db);
  char* msg = nullptr;
  // With WAL, readers go on while another connection writes. With synchronous NORMAL a power loss
  // can undo the latest commits but does not damage the file. A database in memory cannot use WAL.
  std::string pragmas = memory ? "PRAGMA foreign_keys = ON;"
                               : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;";
  rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return Error(kErrStore, std::string("cannot set up database: ") + sqlite3_errmsg(db));
  if (Error e = store->Init()) return e;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tw::portal

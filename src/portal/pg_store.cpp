#include "portal/pg_store.h"

#include <endian.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/sync.h"
#include "portal/store_rows.h"

namespace tw::portal {

using base::Error;
using base::Result;

namespace {

// Version 1: the tables as the SQLite store has them, with a serial column giving sessions their order and,
// for the announcements of changes, when a session or flow last changed (changed_ms, the server's clock).
// Fixed text without values, so it runs as a simple query.
constexpr const char* kSchemaV1 = R"(
CREATE TABLE accounts (email TEXT PRIMARY KEY, created BIGINT NOT NULL);
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY, email TEXT NOT NULL, name TEXT NOT NULL, is_host BIGINT NOT NULL,
  is_viewer BIGINT NOT NULL, public_key TEXT NOT NULL, key_id TEXT NOT NULL, credential_hash BYTEA NOT NULL UNIQUE,
  last_seen BIGINT NOT NULL, access BIGINT NOT NULL);
CREATE INDEX devices_email ON devices (email);
CREATE TABLE nonces (nonce TEXT PRIMARY KEY, seen BIGINT NOT NULL);
CREATE INDEX nonces_seen ON nonces (seen);
CREATE TABLE flows (
  flow_id TEXT PRIMARY KEY, user_code TEXT NOT NULL, public_key TEXT NOT NULL, name TEXT NOT NULL,
  is_host BIGINT NOT NULL, is_viewer BIGINT NOT NULL, expires BIGINT NOT NULL, poll_interval BIGINT NOT NULL,
  last_poll_ms BIGINT NOT NULL, last_sequence BIGINT NOT NULL, state TEXT NOT NULL, email TEXT NOT NULL,
  device_id TEXT NOT NULL, changed_ms BIGINT NOT NULL DEFAULT 0);
CREATE INDEX flows_code ON flows (user_code);
CREATE INDEX flows_changed ON flows (changed_ms);
CREATE INDEX flows_expires ON flows (expires);
CREATE TABLE sign_in_tokens (token_hash BYTEA PRIMARY KEY, email TEXT NOT NULL, expires BIGINT NOT NULL);
CREATE INDEX sign_in_tokens_expires ON sign_in_tokens (expires);
CREATE TABLE web_sessions (token_hash BYTEA PRIMARY KEY, email TEXT NOT NULL, expires BIGINT NOT NULL);
CREATE INDEX web_sessions_expires ON web_sessions (expires);
CREATE TABLE sessions (
  seq BIGSERIAL UNIQUE, id TEXT PRIMARY KEY, host_id TEXT NOT NULL, viewer_id TEXT NOT NULL,
  transport TEXT NOT NULL, viewer_kind TEXT NOT NULL, state TEXT NOT NULL, expires BIGINT NOT NULL,
  host_name TEXT NOT NULL DEFAULT '', viewer_name TEXT NOT NULL DEFAULT '', host_until BIGINT NOT NULL DEFAULT 0,
  viewer_until BIGINT NOT NULL DEFAULT 0, changed_ms BIGINT NOT NULL DEFAULT 0);
CREATE INDEX sessions_changed ON sessions (changed_ms);
CREATE INDEX sessions_viewer ON sessions (viewer_id, state);
CREATE INDEX sessions_host ON sessions (host_id, state);
CREATE INDEX sessions_expires ON sessions (expires);
CREATE TABLE signals (
  session_id TEXT NOT NULL, sender_id TEXT NOT NULL, sequence BIGINT NOT NULL, jws TEXT NOT NULL,
  PRIMARY KEY (session_id, sender_id, sequence));
CREATE TABLE routes (device_id TEXT PRIMARY KEY, https BIGINT NOT NULL, expires BIGINT NOT NULL);
)";

// Version 2: the account's device lists are read in their order from an index (see the SQLite store).
constexpr const char* kSchemaV2 = R"(
CREATE INDEX devices_hosts ON devices (email, is_host, access, last_seen DESC, name, device_id);
CREATE INDEX devices_listed ON devices (email, access, last_seen DESC, name, device_id);
DROP INDEX devices_email;
)";

// Schema upgrades, in order: kUpgrades[i] turns version i into version i + 1.
constexpr const char* kUpgrades[] = {kSchemaV1, kSchemaV2};
static_assert(static_cast<int64_t>(std::size(kUpgrades)) == kSchemaVersion);

// Every instance starting at once upgrades the schema one at a time under this advisory lock.
constexpr int64_t kSchemaLock = 0x7477'706f'7274'616c;  // "twportal"
// How long a caller waits for a free connection before it is told to try again.
constexpr auto kPoolWait = std::chrono::seconds(10);

// Changes are announced on this channel (NOTIFY, delivered when the change commits) with the changed row's
// key as payload; the listener also rereads what changed in the last moments, every kRecheck.
#define TW_CHANNEL "tw_portal_changes"
#define TW_NOW_MS "(extract(epoch FROM clock_timestamp()) * 1000)::bigint"
constexpr auto kRecheck = std::chrono::seconds(2);
// How far back a recheck looks beyond the previous one: changes commit a little after they are stamped.
constexpr int64_t kRecheckOverlapMs = 3000;
// The listener's connection is named, so that it can be told apart on the server.
constexpr const char* kListenerName = "tidewell-portal-listener";

constexpr Oid kInt8 = 20, kText = 25, kBytea = 17;

// A blob travels as bytea, so that hashes compare byte for byte, NUL included.
struct Blob {
  std::string_view bytes;
};
using Value = std::variant<int64_t, std::string_view, Blob>;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// One statement's rows (binary format).
class Rows {
 public:
  explicit Rows(ResultPtr r) : r_(std::move(r)) {}
  int size() const { return PQntuples(r_.get()); }
  // Rows a statement changed.
  int changed() const { return std::atoi(PQcmdTuples(r_.get())); }
  int64_t Int(int row, int col) const {
    const char* p = PQgetvalue(r_.get(), row, col);
    switch (PQgetlength(r_.get(), row, col)) {
      case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return static_cast<int64_t>(be64toh(v));
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<int32_t>(be32toh(v));
      }
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<int16_t>(be16toh(v));
      }
      default:
        return 0;  // NULL
    }
  }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col)));
  }
  // One row, read as the stores' shared readers expect.
  struct Row {
    const Rows* of;
    int i;
    int64_t Int(int col) const { return of->Int(i, col); }
    std::string Text(int col) const { return of->Text(i, col); }
  };
  Device device(int i) const { return rows::ToDevice(Row{this, i}); }
  BrokerSession session(int i) const { return rows::ToSession(Row{this, i}); }
  Flow flow(int i) const { return rows::ToFlow(Row{this, i}); }
  template <typename T>
  std::vector<T> All(T (Rows::*read)(int) const) const {
    std::vector<T> out;
    for (int i = 0; i < size(); ++i) out.push_back((this->*read)(i));
    return out;
  }

 private:
  ResultPtr r_;
};

// A server error's class decides between "try again" and a fault: connection trouble (08), a server
// shutting down or starting (57P), resources running out (53), and lost serialization or deadlock races.
bool Retryable(std::string_view state) {
  return state.starts_with("08") || state.starts_with("57P") || state.starts_with("53") || state == "40001" ||
         state == "40P01" || state == "55P03";
}

struct Conn {
  PGconn* pg = nullptr;
  std::map<std::string, std::string> prepared;  // sql -> statement name on this connection
  bool broken = false;
  ~Conn() { PQfinish(pg); }

  // The failure of a statement or of the connection as the store's error; marks the connection broken
  // when it can no longer be trusted, so that it is replaced.
  Error fail(const PGresult* r) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (PQstatus(pg) != CONNECTION_OK || !state || std::string_view(state).starts_with("08") ||
        std::string_view(state).starts_with("57P")) {
      broken = true;
      return Error(kErrStoreUnavailable);
    }
    if (Retryable(state)) return Error(kErrStoreUnavailable);
    if (std::string_view(state) == "23505") return Error(kErrExists);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    return Error(kErrStore, std::string("store failure: ") + (msg ? msg : state));
  }

  Result<Rows> exec(const std::string& sql, std::initializer_list<Value> args) {
    std::vector<Oid> types;
    std::vector<std::string> ints;  // the big-endian int8 values, kept alive until the call returns
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    ints.reserve(args.size());
    for (const Value& v : args) {
      if (const int64_t* i = std::get_if<int64_t>(&v)) {
        uint64_t be = htobe64(static_cast<uint64_t>(*i));
        ints.emplace_back(reinterpret_cast<const char*>(&be), 8);
        types.push_back(kInt8);
        values.push_back(ints.back().data());
        lengths.push_back(8);
      } else {
        std::string_view s = std::holds_alternative<Blob>(v) ? std::get<Blob>(v).bytes : std::get<std::string_view>(v);
        types.push_back(std::holds_alternative<Blob>(v) ? kBytea : kText);
        values.push_back(s.data());
        lengths.push_back(static_cast<int>(s.size()));
      }
      formats.push_back(1);
    }
    auto it = prepared.find(sql);
    if (it == prepared.end()) {
      std::string name = "s" + std::to_string(prepared.size());
      ResultPtr r(PQprepare(pg, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(r.get());
      it = prepared.emplace(sql, name).first;
    }
    ResultPtr r(PQexecPrepared(pg, it->second.c_str(), static_cast<int>(values.size()), values.data(), lengths.data(),
                               formats.data(), 1));
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail(r.get());
    return Rows(std::move(r));
  }

  // Fixed text only (transaction control, the schema): no values, several statements allowed.
  Error simple(const char* sql) {
    ResultPtr r(PQexec(pg, sql));
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail(r.get());
    return Error();
  }
};

// A few connections, each lent to one caller at a time; a broken one is closed on return and its place
// reconnects on the next loan.
class Pool {
 public:
  Pool(std::vector<const char*> keys, std::vector<std::string> values, int size)
      : keys_(std::move(keys)), values_(std::move(values)), size_(size) {}

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Conn> c) : p_(p), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (p_ && c_) p_->giveBack(std::move(c_));
    }
    Conn* operator->() const { return c_.get(); }
    Conn& operator*() const { return *c_; }

   private:
    Pool* p_;
    std::unique_ptr<Conn> c_;
  };

  Result<Lease> Take() {
    base::MutexLock lock(mu_);
    auto deadline = base::Clock::now() + kPoolWait;
    while (idle_.empty() && open_ >= size_) {
      if (!cv_.WaitUntil(mu_, deadline) && idle_.empty() && open_ >= size_) return Error(kErrStoreUnavailable);
    }
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    ++open_;
    lock.Unlock();
    auto c = connect();
    if (!c.ok()) {
      lock.Lock();
      --open_;
      cv_.NotifyOne();
      return c.error();
    }
    return Lease(this, std::move(*c));
  }

  // A connection of its own (the pool's, or the listener's with application_name `name`).
  Result<std::unique_ptr<Conn>> connect(const char* name = nullptr) {
    std::vector<const char*> keys(keys_.begin(), keys_.end() - 1);  // without the terminating null
    std::vector<const char*> values;
    for (const std::string& v : values_) values.push_back(v.c_str());
    if (name) {
      keys.push_back("application_name");
      values.push_back(name);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    auto c = std::make_unique<Conn>();
    // expand_dbname: the URL's keys override those before it, and those after it override the URL's.
    c->pg = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!c->pg) return Error(kErrStoreUnavailable, "database unavailable: out of memory");
    if (PQstatus(c->pg) != CONNECTION_OK) {
      // libpq's message names the server and the failure, never the password.
      std::string msg = PQerrorMessage(c->pg);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      return Error(kErrStoreUnavailable, "database unavailable: " + msg);
    }
    // Server notices (an IF NOT EXISTS that found its table) are not errors and go nowhere.
    PQsetNoticeProcessor(
        c->pg, [](void*, const char*) {}, nullptr);
    return c;
  }

 private:
  void giveBack(std::unique_ptr<Conn> c) {
    // A connection left inside a transaction (or broken) is never lent again.
    bool keep = !c->broken && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE;
    std::vector<std::unique_ptr<Conn>> stale;
    base::MutexLock lock(mu_);
    if (keep) {
      idle_.push_back(std::move(c));
    } else {
      // What broke one connection (a restart, a failover) has most likely broken the idle ones too: they
      // are closed now rather than failing one caller each.
      --open_;
      open_ -= static_cast<int>(idle_.size());
      stale.swap(idle_);
    }
    cv_.NotifyAll();
  }

  std::vector<const char*> keys_;  // null-terminated, for PQconnectdbParams
  std::vector<std::string> values_;
  const int size_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // connections lent or idle
};

class PostgresStore final : public Store {
 public:
  PostgresStore(std::vector<const char*> keys, std::vector<std::string> values, int size)
      : pool_(std::move(keys), std::move(values), size) {}
  ~PostgresStore() override {
    if (listener_.joinable()) {
      stopping_ = true;
      char b = 0;
      (void)!::write(stop_[1], &b, 1);
      listener_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Watch(std::function<void(const std::string& key)> fn) override {
    base::MutexLock lock(watch_mu_);
    watch_ = std::move(fn);
    if (watch_ && !listener_.joinable() && ::pipe2(stop_, O_CLOEXEC) == 0)
      listener_ = std::thread([this] { listen(); });
  }

  Result<Pool::Lease> Take() { return pool_.Take(); }

  // Creates or upgrades the schema in one transaction, one instance at a time.
  Error Migrate() {
    auto c = pool_.Take();
    if (!c.ok()) return c.error();
    return tx<bool>(**c,
                    [&](Conn& conn) -> Result<bool> {
                      if (auto r = conn.exec("SELECT pg_advisory_xact_lock($1)", {kSchemaLock}); !r.ok())
                        return r.error();
                      if (Error e = conn.simple("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"))
                        return e;
                      auto v = conn.exec("SELECT version FROM schema_version", {});
                      if (!v.ok()) return v.error();
                      int64_t have = v->size() ? v->Int(0, 0) : 0;
                      if (have > kSchemaVersion) return SchemaNewer(have);
                      for (int64_t i = have; i < kSchemaVersion; ++i) {
                        if (Error e = conn.simple(kUpgrades[i])) return e;
                      }
                      if (have == kSchemaVersion) return true;
                      auto set = have == 0
                                     ? conn.exec("INSERT INTO schema_version (version) VALUES ($1)", {kSchemaVersion})
                                     : conn.exec("UPDATE schema_version SET version = $1", {kSchemaVersion});
                      if (!set.ok()) return set.error();
                      return true;
                    })
        .error();
  }

  Error AddAccount(const std::string& email, int64_t now) override {
    return run("INSERT INTO accounts (email, created) VALUES ($1, $2) ON CONFLICT DO NOTHING", {email, now}).error();
  }

  Result<bool> AccountExists(const std::string& email) override {
    auto r = query("SELECT 1 FROM accounts WHERE email = $1", {email});
    if (!r.ok()) return r.error();
    return r->size() > 0;
  }

  Error UseNonce(const std::string& nonce, int64_t now) override {
    auto n = run("INSERT INTO nonces (nonce, seen) VALUES ($1, $2) ON CONFLICT DO NOTHING", {nonce, now});
    if (!n.ok()) return n.error();
    return *n == 1 ? Error() : Error(kErrExists);
  }

  Error CreateFlow(const Flow& f, int64_t now) override {
    auto c = pool_.Take();
    if (!c.ok()) return c.error();
    return tx<bool>(**c,
                    [&](Conn& conn) -> Result<bool> {
                      // Two instances creating flows with one code take turns, so that only one of them sees it free.
                      auto lock = conn.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {f.user_code});
                      if (!lock.ok()) return lock.error();
                      auto taken =
                          conn.exec("SELECT 1 FROM flows WHERE (flow_id = $1 OR user_code = $2) AND expires > $3",
                                    {f.flow_id, f.user_code, now});
                      if (!taken.ok()) return taken.error();
                      if (taken->size()) return Error(kErrExists);
                      auto ins = conn.exec(
                          "INSERT INTO flows (flow_id, user_code, public_key, name, is_host, is_viewer, expires, "
                          "poll_interval, "
                          "last_poll_ms, last_sequence, state, email, device_id) "
                          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT (flow_id) DO "
                          "UPDATE SET "
                          "user_code = EXCLUDED.user_code, public_key = EXCLUDED.public_key, name = EXCLUDED.name, "
                          "is_host = EXCLUDED.is_host, is_viewer = EXCLUDED.is_viewer, expires = EXCLUDED.expires, "
                          "poll_interval = EXCLUDED.poll_interval, last_poll_ms = EXCLUDED.last_poll_ms, "
                          "last_sequence = EXCLUDED.last_sequence, state = EXCLUDED.state, email = EXCLUDED.email, "
                          "device_id = EXCLUDED.device_id",
                          {f.flow_id, f.user_code, f.public_key, f.name, int64_t{f.host}, int64_t{f.viewer}, f.expires,
                           f.interval, f.last_poll_ms, static_cast<int64_t>(f.last_sequence), f.state, f.email,
                           f.device_id});
                      if (!ins.ok()) return ins.error();
                      return true;
                    })
        .error();
  }

  Result<std::optional<Flow>> FlowByID(const std::string& flow_id) override {
    return flowWhere("flow_id = $1", {flow_id});
  }

  Result<std::optional<Flow>> FlowByCode(const std::string& user_code, int64_t now) override {
    return flowWhere("user_code = $1 AND expires > $2", {user_code, now});
  }

  Result<bool> RecordPoll(const std::string& flow_id, uint64_t sequence, int64_t now_ms, int64_t interval) override {
    if (sequence > static_cast<uint64_t>(INT64_MAX)) return false;
    auto n =
        run("UPDATE flows SET last_sequence = $1, last_poll_ms = $2, poll_interval = $3 WHERE flow_id = $4 AND "
            "last_sequence < $1",
            {static_cast<int64_t>(sequence), now_ms, interval, flow_id});
    if (!n.ok()) return n.error();
    return *n == 1;
  }

  Result<bool> DecideFlow(const std::string& flow_id, bool approve, const std::string& email, int64_t now) override {
    auto r = query(
        "WITH u AS (UPDATE flows SET state = $1, email = $2, changed_ms = " TW_NOW_MS
        " WHERE flow_id = $3 AND state = 'pending' AND expires > $4 RETURNING flow_id) SELECT pg_notify('" TW_CHANNEL
        "', $5) FROM u",
        {std::string_view(approve ? "approved" : "denied"), approve ? email : std::string(), flow_id, now,
         FlowKey(flow_id)});
    if (!r.ok()) return r.error();
    return r->size() == 1;
  }

  Result<bool> CompleteFlow(const std::string& flow_id, const Device& d) override {
    auto c = pool_.Take();
    if (!c.ok()) return c.error();
    return tx<bool>(**c, [&](Conn& conn) -> Result<bool> {
      auto n = conn.exec("UPDATE flows SET state = 'done', device_id = $1 WHERE flow_id = $2 AND state = 'approved'",
                         {d.device_id, flow_id});
      if (!n.ok()) return n.error();
      if (n->changed() != 1) return false;
      auto revoke =
          conn.exec("UPDATE devices SET access = 0 WHERE email = $1 AND public_key = $2", {d.email, d.public_key});
      if (!revoke.ok()) return revoke.error();
      auto ins = conn.exec(
          "INSERT INTO devices (device_id, email, name, is_host, is_viewer, public_key, key_id, credential_hash, "
          "last_seen, access) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
          {d.device_id, d.email, d.name, int64_t{d.host}, int64_t{d.viewer}, d.public_key, d.key_id,
           Blob{d.credential_hash}, d.last_seen, int64_t{d.access}});
      if (!ins.ok()) return ins.error();
      return true;
    });
  }

  Result<std::optional<Device>> DeviceByCredential(const std::string& hash) override {
    return deviceWhere("credential_hash = $1", Blob{hash});
  }

  Result<std::optional<Device>> DeviceByID(const std::string& id) override {
    return deviceWhere("device_id = $1", std::string_view(id));
  }

  Result<std::vector<Device>> HostsOf(const std::string& email, int limit) override {
    return devicesOf("AND is_host = 1 ", email, limit);
  }

  Error Touch(const std::string& device_id, int64_t now) override {
    return run("UPDATE devices SET last_seen = $1 WHERE device_id = $2", {now, device_id}).error();
  }

  Error Revoke(const std::string& device_id) override {
    return run("UPDATE devices SET access = 0 WHERE device_id = $1", {device_id}).error();
  }

  Error PutSignInToken(const std::string& hash, const std::string& email, int64_t expires) override {
    return run("INSERT INTO sign_in_tokens (token_hash, email, expires) VALUES ($1, $2, $3)",
               {Blob{hash}, email, expires})
        .error();
  }

  Result<std::optional<std::string>> TakeSignInToken(const std::string& hash, int64_t now) override {
    // One statement deletes and answers: of two sign-ins racing for one token only one gets a row.
    auto r = query("DELETE FROM sign_in_tokens WHERE token_hash = $1 RETURNING email, expires", {Blob{hash}});
    if (!r.ok()) return r.error();
    if (!r->size() || r->Int(0, 1) <= now) return std::optional<std::string>();
    return std::optional<std::string>(r->Text(0, 0));
  }

  Error PutWebSession(const std::string& hash, const std::string& email, int64_t expires) override {
    return run("INSERT INTO web_sessions (token_hash, email, expires) VALUES ($1, $2, $3)",
               {Blob{hash}, email, expires})
        .error();
  }

  Result<std::optional<std::string>> WebSessionEmail(const std::string& hash, int64_t now) override {
    return tokenEmail("SELECT email FROM web_sessions WHERE token_hash = $1 AND expires > $2", hash, now);
  }

  Error DeleteWebSession(const std::string& hash) override {
    return run("DELETE FROM web_sessions WHERE token_hash = $1", {Blob{hash}}).error();
  }

  Error CreateSession(const BrokerSession& s) override {
    return query(
               "WITH i AS (INSERT INTO sessions (id, host_id, viewer_id, transport, viewer_kind, state, expires, "
               "host_name, viewer_name, host_until, viewer_until, changed_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
               "$9, $7, $7, " TW_NOW_MS ") RETURNING id) SELECT pg_notify('" TW_CHANNEL "', id) FROM i",
               {s.id, s.host_id, s.viewer_id, s.transport, s.viewer_kind, s.state, s.expires, s.host_name,
                s.viewer_name})
        .error();
  }

  Result<std::optional<BrokerSession>> SessionAt(const std::string& id, int64_t now) override {
    auto c = pool_.Take();
    if (!c.ok()) return c.error();
    auto r = (*c)->exec(std::string(kSessionSelect) + "WHERE id = $1", {id});
    if (!r.ok()) return r.error();
    if (!r->size()) return std::optional<BrokerSession>();
    BrokerSession s = r->session(0);
    // Only a lease that ran out is written, so that reading a session takes no row lock.
    if (s.state != "closed" && s.expires <= now) {
      auto n = (*c)->exec(
          "WITH u AS (UPDATE sessions SET state = 'closed', changed_ms = " TW_NOW_MS
          " WHERE id = $1 AND state != 'closed' AND expires <= $2 RETURNING id) SELECT pg_notify('" TW_CHANNEL
          "', id) FROM u",
          {id, now});
      if (!n.ok()) return n.error();
      s.state = "closed";
    }
    return std::optional<BrokerSession>(s);
  }

  Result<std::vector<BrokerSession>> Inbox(const std::string& host_id, const std::string& transport, int64_t now,
                                           int limit) override {
    auto r = query(std::string(kSessionSelect) +
                       "WHERE host_id = $1 AND state = 'pending' AND transport = $2 AND expires > $3 ORDER BY seq "
                       "LIMIT $4",
                   {host_id, transport, now, int64_t{limit}});
    if (!r.ok()) return r.error();
    return r->All(&Rows::session);
  }

  Result<bool> Transition(const std::string& id, const std::string& from, const std::string& to, int64_t expires,
                          int64_t now) override {
    auto r = query("WITH u AS (UPDATE sessions SET state = $1, expires = $2, changed_ms = " TW_NOW_MS
                   " WHERE id = $3 AND state = $4 AND expires > $5 RETURNING id) SELECT pg_notify('" TW_CHANNEL
                   "', id) FROM u",
                   {to, expires, id, from, now});
    if (!r.ok()) return r.error();
    return r->size() == 1;
  }

  Result<bool> AppendSignal(const std::string& id, const std::string& sender_id, uint64_t sequence,
                            const std::string& jws, bool closes, int64_t now) override {
    if (sequence > static_cast<uint64_t>(INT64_MAX)) return false;
    auto c = pool_.Take();
    if (!c.ok()) return c.error();
    return tx<bool>(**c, [&](Conn& conn) -> Result<bool> {
      // The session's row lock makes the check of the sequence and the insert one step for each session,
      // and orders them with a concurrent close.
      auto open = conn.exec("SELECT 1 FROM sessions WHERE id = $1 AND state != 'closed' AND expires > $2 FOR UPDATE",
                            {id, now});
      if (!open.ok()) return open.error();
      if (!open->size()) return false;
      auto last = conn.exec("SELECT COALESCE(MAX(sequence), 0) FROM signals WHERE session_id = $1 AND sender_id = $2",
                            {id, sender_id});
      if (!last.ok()) return last.error();
      if (static_cast<uint64_t>(last->Int(0, 0)) + 1 != sequence) return false;
      auto ins = conn.exec("INSERT INTO signals (session_id, sender_id, sequence, jws) VALUES ($1, $2, $3, $4)",
                           {id, sender_id, static_cast<int64_t>(sequence), jws});
      if (!ins.ok()) return ins.error();
      auto changed = conn.exec(closes ? "UPDATE sessions SET state = 'closed', changed_ms = " TW_NOW_MS " WHERE id = $1"
                                      : "UPDATE sessions SET changed_ms = " TW_NOW_MS " WHERE id = $1",
                               {id});
      if (!changed.ok()) return changed.error();
      auto notify = conn.exec("SELECT pg_notify('" TW_CHANNEL "', $1)", {id});
      if (!notify.ok()) return notify.error();
      return true;
    });
  }

  Result<std::vector<std::string>> Signals(const std::string& id, const std::string& sender_id, uint64_t after,
                                           int limit) override {
    std::vector<std::string> out;
    if (after > static_cast<uint64_t>(INT64_MAX)) return out;
    auto r = query(
        "SELECT jws FROM signals WHERE session_id = $1 AND sender_id = $2 AND sequence > $3 ORDER BY sequence "
        "LIMIT $4",
        {id, sender_id, static_cast<int64_t>(after), int64_t{limit}});
    if (!r.ok()) return r.error();
    for (int i = 0; i < r->size(); ++i) out.push_back(r->Text(i, 0));
    return out;
  }

  Error SetRoute(const std::string& device_id, bool https, int64_t expires) override {
    return run("INSERT INTO routes (device_id, https, expires) VALUES ($1, $2, $3) ON CONFLICT (device_id) DO UPDATE "
               "SET https = EXCLUDED.https, expires = EXCLUDED.expires",
               {device_id, int64_t{https}, expires})
        .error();
  }

  Result<bool> HTTPSRoute(const std::string& device_id, int64_t now) override {
    auto r = query("SELECT 1 FROM routes WHERE device_id = $1 AND https = 1 AND expires > $2", {device_id, now});
    if (!r.ok()) return r.error();
    return r->size() > 0;
  }

  Result<std::optional<std::string>> PeekSignInToken(const std::string& hash, int64_t now) override {
    return tokenEmail("SELECT email FROM sign_in_tokens WHERE token_hash = $1 AND expires > $2", hash, now);
  }

  Result<PruneCounts> Prune(int64_t now) override {
    PruneCounts n;
    const int64_t retired = now - kRetentionSeconds;
    // The same conditions as the SQLite store's, in batches so that no statement holds many row locks.
    const rows::PruneStep steps[] = {
        {"DELETE FROM flows WHERE ctid = ANY (ARRAY(SELECT ctid FROM flows WHERE expires <= $1 LIMIT $2))", retired,
         &n.flows},
        {"DELETE FROM nonces WHERE ctid = ANY (ARRAY(SELECT ctid FROM nonces WHERE seen <= $1 LIMIT $2))",
         now - kNonceWindowSeconds, &n.nonces},
        {"DELETE FROM signals WHERE ctid = ANY (ARRAY(SELECT signals.ctid FROM sessions JOIN signals ON "
         "signals.session_id = sessions.id WHERE sessions.expires <= $1 LIMIT $2))",
         retired, &n.signals},
        {"DELETE FROM sessions WHERE ctid = ANY (ARRAY(SELECT ctid FROM sessions WHERE expires <= $1 AND NOT EXISTS "
         "(SELECT 1 FROM signals WHERE signals.session_id = sessions.id) LIMIT $2))",
         retired, &n.sessions},
        {"DELETE FROM web_sessions WHERE ctid = ANY (ARRAY(SELECT ctid FROM web_sessions WHERE expires <= $1 LIMIT "
         "$2))",
         now, &n.web_sessions},
        {"DELETE FROM sign_in_tokens WHERE ctid = ANY (ARRAY(SELECT ctid FROM sign_in_tokens WHERE expires <= $1 "
         "LIMIT $2))",
         now, &n.sign_in_tokens},
        {"DELETE FROM routes WHERE ctid = ANY (ARRAY(SELECT ctid FROM routes WHERE expires <= $1 LIMIT $2))", now,
         &n.routes},
    };
    if (Error e = rows::PruneInBatches(steps, [&](const char* sql, int64_t before, int64_t batch) {
          return run(sql, {before, batch});
        }))
      return e;
    return n;
  }

  Result<RowCounts> CountRows() override {
    auto r = query(
        "SELECT (SELECT COUNT(*) FROM flows), (SELECT COUNT(*) FROM nonces), (SELECT COUNT(*) FROM sessions), "
        "(SELECT COUNT(*) FROM signals), (SELECT COUNT(*) FROM web_sessions), (SELECT COUNT(*) FROM sign_in_tokens), "
        "(SELECT COUNT(*) FROM routes)",
        {});
    if (!r.ok()) return r.error();
    return RowCounts{r->Int(0, 0), r->Int(0, 1), r->Int(0, 2), r->Int(0, 3), r->Int(0, 4), r->Int(0, 5), r->Int(0, 6)};
  }

  Result<std::vector<Device>> DevicesOf(const std::string& email, int limit) override {
    return devicesOf("", email, limit);
  }

  Result<bool> RenameDevice(const std::string& device_id, const std::string& email, const std::string& name) override {
    auto n = run("UPDATE devices SET name = $1 WHERE device_id = $2 AND email = $3 AND access = 1",
                 {name, device_id, email});
    if (!n.ok()) return n.error();
    return *n == 1;
  }

  Result<std::vector<BrokerSession>> LiveSessionsOf(const std::string& device_id, int64_t now) override {
    auto r = query(std::string(kSessionSelect) +
                       "WHERE (host_id = $1 OR viewer_id = $1) AND state != 'closed' AND expires > $2 ORDER BY seq",
                   {device_id, now});
    if (!r.ok()) return r.error();
    return r->All(&Rows::session);
  }

  Result<std::optional<int64_t>> RenewLease(const std::string& id, bool host, int64_t until, int64_t now) override {
    auto r = query(host ? "UPDATE sessions SET host_until = $1, expires = LEAST($1, viewer_until) WHERE id = $2 AND "
                          "state != 'closed' AND expires > $3 RETURNING expires"
                        : "UPDATE sessions SET viewer_until = $1, expires = LEAST($1, host_until) WHERE id = $2 AND "
                          "state != 'closed' AND expires > $3 RETURNING expires",
                   {until, id, now});
    if (!r.ok()) return r.error();
    if (!r->size()) return std::optional<int64_t>();
    return std::optional<int64_t>(r->Int(0, 0));
  }

 private:
  static constexpr const char* kDeviceSelect = rows::kDeviceSelect;
  static constexpr const char* kSessionSelect = rows::kSessionSelect;
  static constexpr const char* kFlowSelect =
      "SELECT flow_id, user_code, public_key, name, is_host, is_viewer, expires, poll_interval, last_poll_ms, "
      "last_sequence, state, email, device_id FROM flows ";

  // One statement on a connection of its own.
  Result<Rows> query(const std::string& sql, std::initializer_list<Value> args) {
    auto c = pool_.Take();
    if (!c.ok()) return c.error();
    return (*c)->exec(sql, args);
  }
  // One statement without rows; answers the number of rows it changed.
  Result<int> run(const std::string& sql, std::initializer_list<Value> args) {
    auto r = query(sql, args);
    if (!r.ok()) return r.error();
    return r->changed();
  }

  // fn inside one transaction: committed when it answers a value, rolled back when it fails.
  template <typename T, typename F>
  static Result<T> tx(Conn& conn, F fn) {
    if (Error e = conn.simple("BEGIN")) return e;
    Result<T> r = fn(conn);
    if (!r.ok()) {
      // A failed rollback leaves the connection inside the transaction; the pool then drops it.
      (void)conn.simple("ROLLBACK");
      return r;
    }
    // A commit whose answer is lost may or may not have applied: "try again" is the only true answer, and
    // every conditional operation answers a retry after a commit that did apply with "did not apply".
    if (Error e = conn.simple("COMMIT")) return e;
    return r;
  }

  Result<std::optional<std::string>> tokenEmail(const char* sql, const std::string& hash, int64_t now) {
    auto r = query(sql, {Blob{hash}, now});
    if (!r.ok()) return r.error();
    if (!r->size()) return std::optional<std::string>();
    return std::optional<std::string>(r->Text(0, 0));
  }

  Result<std::optional<Device>> deviceWhere(const char* where, Value key) {
    auto c = pool_.Take();
    if (!c.ok()) return c.error();
    auto r = std::holds_alternative<Blob>(key)
                 ? (*c)->exec(std::string(kDeviceSelect) + "WHERE " + where, {std::get<Blob>(key)})
                 : (*c)->exec(std::string(kDeviceSelect) + "WHERE " + where, {std::get<std::string_view>(key)});
    if (!r.ok()) return r.error();
    if (!r->size()) return std::optional<Device>();
    return std::optional<Device>(r->device(0));
  }

  Result<std::vector<Device>> devicesOf(const char* also, const std::string& email, int limit) {
    auto r = query(std::string(kDeviceSelect) + "WHERE email = $1 AND access = 1 " + also +
                       "ORDER BY last_seen DESC, name, device_id LIMIT $2",
                   {email, int64_t{limit}});
    if (!r.ok()) return r.error();
    return r->All(&Rows::device);
  }

  Result<std::optional<Flow>> flowWhere(const char* where, std::initializer_list<Value> args) {
    auto r = query(std::string(kFlowSelect) + "WHERE " + where, args);
    if (!r.ok()) return r.error();
    if (!r->size()) return std::optional<Flow>();
    return std::optional<Flow>(r->flow(0));
  }

  // The listener: LISTEN on a connection of its own, every announcement passed to the watcher, and every
  // kRecheck the keys of what changed since the last recheck (with some overlap), so that announcements
  // lost while the connection was down still arrive. Reconnects after a loss, once a second at most.
  void listen() {
    std::unique_ptr<Conn> conn;
    int64_t since = -1;  // server milliseconds the next recheck looks back to; -1 before the first
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
      if (!conn) {
        auto c = pool_.connect(kListenerName);
        if (c.ok() && !(*c)->simple("LISTEN " TW_CHANNEL)) {
          conn = std::move(*c);
          next = std::chrono::steady_clock::now();  // catch up at once
        } else {
          pollfd stop = {stop_[0], POLLIN, 0};
          ::poll(&stop, 1, 1000);
          continue;
        }
      }
      if (std::chrono::steady_clock::now() >= next) {
        if (!recheck(*conn, &since)) {
          conn.reset();
          continue;
        }
        next = std::chrono::steady_clock::now() + kRecheck;
      }
      // Announcements that came in with a query's answer wait in libpq already.
      while (PGnotify* n = PQnotifies(conn->pg)) {
        deliver(n->extra);
        PQfreemem(n);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      pollfd fds[2] = {{PQsocket(conn->pg), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (fds[0].revents && !PQconsumeInput(conn->pg)) conn.reset();
    }
  }

  bool recheck(Conn& conn, int64_t* since) {
    auto now = conn.exec("SELECT " TW_NOW_MS, {});
    if (!now.ok()) return false;
    if (*since >= 0) {
      auto sessions = conn.exec("SELECT id FROM sessions WHERE changed_ms > $1", {*since});
      if (!sessions.ok()) return false;
      auto flows = conn.exec("SELECT flow_id FROM flows WHERE changed_ms > $1", {*since});
      if (!flows.ok()) return false;
      for (int i = 0; i < sessions->size(); ++i) deliver(sessions->Text(i, 0));
      for (int i = 0; i < flows->size(); ++i) deliver(FlowKey(flows->Text(i, 0)));
    }
    *since = now->Int(0, 0) - kRecheckOverlapMs;
    return true;
  }

  void deliver(const std::string& key) {
    base::MutexLock lock(watch_mu_);
    if (watch_) watch_(key);
  }

  Pool pool_;
  base::Mutex watch_mu_;
  std::function<void(const std::string& key)> watch_ GUARDED_BY(watch_mu_);
  std::thread listener_;
  std::atomic<bool> stopping_{false};
  int stop_[2] = {-1, -1};  // a pipe whose reading end wakes the listener to stop
};

}  // namespace

bool IsPostgresURL(const std::string& db) { return db.starts_with("postgresql://") || db.starts_with("postgres://"); }

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& url, const std::string& password, int connections) {
  // The URL is checked before any connection: its text is never echoed, since it could carry a secret.
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError);
  PQfreemem(parseError);
  if (!options) return Error(kErrStore, "invalid PostgreSQL URL (see libpq's connection URIs)");
  bool carriesPassword = false;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) carriesPassword = true;
  }
  PQconninfoFree(options);
  if (carriesPassword) {
    return Error(kErrStore,
                 "the database URL carries a password: give it in PGPASSWORD, PGPASSFILE or --db-password-file");
  }
  // Later keys override earlier ones: the URL may set its own timeout and name, and a password from a
  // file wins over libpq's other sources.
  std::vector<const char*> keys = {"connect_timeout", "application_name", "dbname"};
  std::vector<std::string> values = {"5", "tidewell-portal", url};
  if (!password.empty()) {
    keys.push_back("password");
    values.push_back(password);
  }
  keys.push_back(nullptr);
  auto store = std::make_unique<PostgresStore>(std::move(keys), std::move(values), connections);
  if (Error e = store->Migrate()) return e;
  return std::unique_ptr<Store>(std::move(store));
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& db, const std::string& password_file) {
  if (!IsPostgresURL(db)) {
    if (!password_file.empty()) return Error(kErrStore, "--db-password-file goes with a postgresql:// URL");
    return OpenSQLiteStore(db);
  }
  std::string password;
  if (!password_file.empty()) {
    std::ifstream in(password_file);
    if (!in || !std::getline(in, password)) {
      return Error(kErrStore, "cannot read the database password file " + password_file);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  return OpenPostgresStore(db, password);
}

}  // namespace tw::portal

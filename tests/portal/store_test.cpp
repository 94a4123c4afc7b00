// Both stores, SQLite and PostgreSQL (a private server started by the test), through one table of cases:
// what persists across a reopen, which conditional operations apply once (also when two instances race),
// expiry by the time given, schema versions, a busy or lost database reported as "try again", and hostile
// text stored as plain data.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "portal/pg_store.h"
#include "portal/store.h"
#include "portal/store_backends.h"
#include "portal/waits.h"
#include "support/account_fixture.h"
#include "support/postgres_server.h"

namespace tw::portal {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using pgtest::PostgresServer;

using StoreTest = BackendTest;
TW_STORE_BACKENDS(StoreTest);

Device device(const std::string& id, const std::string& email, const std::string& key, bool host = true) {
  return Device{id, email, "name " + id, host, !host, key, "kid-" + key, "hash-" + id, 100, true};
}

Flow flow(const std::string& id, const std::string& code, int64_t expires, const std::string& state = "pending") {
  Flow f;
  f.flow_id = id;
  f.user_code = code;
  f.public_key = "key-" + id;
  f.name = "Desk";
  f.host = true;
  f.expires = expires;
  f.interval = 5;
  f.state = state;
  return f;
}

TEST_P(StoreTest, ReopenKeepsAccountsDevicesAndCredentials) {
  {
    auto s = TryOpen();
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->AddAccount("me@example.org", 1));
    ASSERT_FALSE((*s)->CreateFlow(flow("f1", "BCDFGHJK", 1000, "approved"), 1));
    ASSERT_TRUE((*s)->DecideFlow("f1", true, "me@example.org", 1).ok());
    Device d = device("d1", "me@example.org", "k1");
    ASSERT_TRUE(*(*s)->CompleteFlow("f1", d));
    ASSERT_FALSE((*s)->PutWebSession("web-hash", "me@example.org", 5000));
  }
  if (!postgres()) {
    struct stat st;
    ASSERT_EQ(::stat(db_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the database is the owner's alone";
  }
  auto s = TryOpen();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(*(*s)->AccountExists("me@example.org"));
  auto d = (*s)->DeviceByCredential("hash-d1");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->device_id, "d1");
  EXPECT_EQ((*d)->key_id, "kid-k1");
  EXPECT_TRUE((*d)->access);
  EXPECT_EQ(**(*s)->WebSessionEmail("web-hash", 10), "me@example.org");
  EXPECT_FALSE((*s)->WebSessionEmail("web-hash", 5000)->has_value()) << "expired";
}

TEST_P(StoreTest, ConditionalOperationsApplyOnce) {
  auto store = Open();
  ASSERT_TRUE(store);
  Store& s = *store;

  EXPECT_FALSE(s.UseNonce("n1", 1));
  EXPECT_TRUE(base::Is(s.UseNonce("n1", 2), kErrExists));

  ASSERT_FALSE(s.CreateFlow(flow("f1", "BCDFGHJK", 100), 1));
  EXPECT_TRUE(base::Is(s.CreateFlow(flow("f2", "BCDFGHJK", 100), 1), kErrExists)) << "code in use";
  EXPECT_FALSE(s.CreateFlow(flow("f3", "BCDFGHJK", 200), 100)) << "an expired flow's code is free again";
  EXPECT_EQ((*s.FlowByCode("BCDFGHJK", 150))->flow_id, "f3");

  EXPECT_TRUE(*s.RecordPoll("f3", 1, 10, 5));
  EXPECT_FALSE(*s.RecordPoll("f3", 1, 11, 5));
  EXPECT_FALSE(*s.RecordPoll("f3", UINT64_MAX, 11, 5));
  EXPECT_TRUE(*s.RecordPoll("f3", 7, 12, 10));
  EXPECT_EQ((*s.FlowByID("f3"))->last_sequence, 7u);
  EXPECT_EQ((*s.FlowByID("f3"))->interval, 10);

  EXPECT_FALSE(*s.DecideFlow("f3", true, "me@example.org", 300)) << "expired";
  EXPECT_TRUE(*s.DecideFlow("f3", true, "me@example.org", 150));
  EXPECT_FALSE(*s.DecideFlow("f3", false, "", 150)) << "decided once";

  Device first = device("d1", "me@example.org", "k1");
  ASSERT_FALSE(s.CreateFlow(flow("f4", "CDFGHJKL", 500, "approved"), 150));
  ASSERT_TRUE(*s.CompleteFlow("f4", first));
  Device second = device("d2", "me@example.org", "k1");
  EXPECT_TRUE(*s.CompleteFlow("f3", second));
  EXPECT_FALSE(*s.CompleteFlow("f3", device("d3", "me@example.org", "k9"))) << "the credential is made once";
  EXPECT_FALSE((*s.DeviceByID("d3")).has_value());
  EXPECT_FALSE((*s.DeviceByID("d1"))->access) << "the key's earlier device lost access";
  EXPECT_TRUE((*s.DeviceByID("d2"))->access);
  ASSERT_EQ(s.HostsOf("me@example.org")->size(), 1u);

  ASSERT_FALSE(s.PutSignInToken("t", "me@example.org", 100));
  EXPECT_FALSE(s.TakeSignInToken("t", 100)->has_value()) << "expired";
  ASSERT_FALSE(s.PutSignInToken("t2", "me@example.org", 100));
  EXPECT_EQ(**s.TakeSignInToken("t2", 50), "me@example.org");
  EXPECT_FALSE(s.TakeSignInToken("t2", 50)->has_value()) << "once";
}

TEST_P(StoreTest, SessionsLeasesAndSignals) {
  auto store = Open();
  ASSERT_TRUE(store);
  Store& s = *store;
  ASSERT_FALSE(s.CreateSession({"s1", "h", "v", "webrtc", "browser", "pending", 130}));
  ASSERT_FALSE(s.CreateSession({"s2", "h", "v", "", "", "pending", 130}));
  ASSERT_FALSE(s.CreateSession({"s3", "h", "v", "webrtc", "", "pending", 110}));
  auto inbox = s.Inbox("h", "webrtc", 100, 64);
  ASSERT_EQ(inbox->size(), 2u);
  EXPECT_EQ((*inbox)[0].id, "s1");
  EXPECT_EQ(s.Inbox("h", "webrtc", 120, 64)->size(), 1u) << "an expired request leaves the inbox";
  EXPECT_EQ(s.Inbox("h", "", 100, 64)->size(), 1u);
  EXPECT_EQ(s.Inbox("h", "webrtc", 100, 1)->size(), 1u);

  EXPECT_TRUE(*s.Transition("s1", "pending", "approved", 160, 100));
  EXPECT_FALSE(*s.Transition("s1", "pending", "approved", 160, 100));
  EXPECT_FALSE(*s.Transition("s3", "pending", "approved", 160, 110)) << "the lease ran out";
  EXPECT_EQ((*s.SessionAt("s3", 110))->state, "closed");

  EXPECT_TRUE(*s.AppendSignal("s1", "v", 1, "jws-v1", false, 100));
  EXPECT_FALSE(*s.AppendSignal("s1", "v", 1, "jws-v1-again", false, 100));
  EXPECT_FALSE(*s.AppendSignal("s1", "v", 3, "jws-v3", false, 100));
  EXPECT_TRUE(*s.AppendSignal("s1", "h", 1, "jws-h1", false, 100)) << "sequences are per sender";
  EXPECT_TRUE(*s.AppendSignal("s1", "v", 2, "jws-v2", false, 100));
  EXPECT_EQ(*s.Signals("s1", "v", 0, 4), (std::vector<std::string>{"jws-v1", "jws-v2"}));
  EXPECT_EQ(*s.Signals("s1", "v", 1, 4), (std::vector<std::string>{"jws-v2"}));
  EXPECT_EQ(*s.Signals("s1", "v", 0, 1), (std::vector<std::string>{"jws-v1"}));
  EXPECT_TRUE(s.Signals("s1", "v", UINT64_MAX, 4)->empty());

  EXPECT_TRUE(*s.AppendSignal("s1", "h", 2, "close", true, 100));
  EXPECT_EQ((*s.SessionAt("s1", 100))->state, "closed");
  EXPECT_FALSE(*s.AppendSignal("s1", "v", 3, "late", false, 100));
  EXPECT_FALSE(*s.Transition("s1", "approved", "approved", 200, 100)) << "no lease for a closed session";

  ASSERT_FALSE(s.SetRoute("h", true, 160));
  EXPECT_TRUE(*s.HTTPSRoute("h", 159));
  EXPECT_FALSE(*s.HTTPSRoute("h", 160));
}

// A database written before sessions kept their peers' names and halves of the lease gains those columns
// when opened, keeps its rows, and serves new sessions with them.
TEST(Store, AnOlderDatabaseGainsTheNewSessionColumns) {
  TempDir tmp;
  std::string path = tmp / "portal.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE sessions (id TEXT PRIMARY KEY, host_id TEXT NOT NULL, viewer_id TEXT NOT NULL, "
                     "transport TEXT NOT NULL, viewer_kind TEXT NOT NULL, state TEXT NOT NULL, expires INTEGER "
                     "NOT NULL); INSERT INTO sessions VALUES ('old', 'h', 'v', '', '', 'closed', 5);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  for (int reopen = 0; reopen < 2; ++reopen) {
    auto store = OpenSQLiteStore(path);
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ((*(*store)->SessionAt("old", 1000))->state, "closed");
    std::string id = "new" + std::to_string(reopen);
    ASSERT_FALSE((*store)->CreateSession({id, "h", "v", "webrtc", "browser", "approved", 130, "Desk", "Phone"}));
    auto s = (*store)->SessionAt(id, 100);
    EXPECT_EQ((*s)->host_name, "Desk");
    EXPECT_EQ((*s)->viewer_name, "Phone");
    EXPECT_EQ(**(*store)->RenewLease(id, true, 150, 110), 130) << "the viewer's half still ends at 130";
    EXPECT_EQ(**(*store)->RenewLease(id, false, 160, 120), 150);
    EXPECT_FALSE(*(*store)->RenewLease(id, true, 200, 150)) << "ran out at 150";
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), kSchemaVersion) << "the upgrade is recorded";
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_P(StoreTest, HostileTextIsData) {
  auto store = Open();
  ASSERT_TRUE(store);
  Store& s = *store;
  std::string evil = "x'); DROP TABLE devices; --";
  ASSERT_FALSE(s.AddAccount(evil, 1));
  EXPECT_TRUE(*s.AccountExists(evil));
  EXPECT_FALSE(*s.AccountExists("x"));
  ASSERT_FALSE(s.CreateFlow(flow("f' OR '1'='1", "BCDFGHJK", 100, "approved"), 1));
  ASSERT_TRUE(*s.CompleteFlow("f' OR '1'='1", device("d1", evil, "k")));
  EXPECT_FALSE(s.FlowByID("' OR 1=1 --")->has_value());
  EXPECT_EQ(s.HostsOf(evil)->size(), 1u);
  EXPECT_TRUE(s.HostsOf("' OR 1=1 --")->empty());
  std::string withNul("hash\0tail", 9);
  ASSERT_FALSE(s.PutWebSession(withNul, "me", 100));
  EXPECT_FALSE(s.WebSessionEmail("hash", 1)->has_value()) << "a blob is compared whole";
  EXPECT_TRUE(s.WebSessionEmail(withNul, 1)->has_value());
}

// An account's device lists, the heartbeat's host list above all: the most recently seen first (ties by name,
// then id), only the account's devices with access, at most the limit; read from the account's index, also
// in a database that had only the older index on the account (schema version 1).
TEST_P(StoreTest, AnAccountsListsComeMostRecentFirstFromAnIndex) {
  auto store = Open();
  ASSERT_TRUE(store);
  Store& s = *store;
  struct Added {
    std::string id;
    bool host;
    int64_t seen;
    bool revoked;
  };
  std::vector<Added> added;
  auto code = [](int i) {
    std::string c = "BCDFGHJK";
    for (int k = 0; k < 4; ++k, i /= 8) c[static_cast<size_t>(k)] = "BCDFGHJK"[i % 8];
    return c;
  };
  // 60 hosts and 10 viewers with repeated last_seen values, some revoked; a host of another account seen last.
  for (int i = 0; i < 70; ++i) {
    Added a{"d" + std::to_string(100 + i), i < 60, 1000 + (i * 7) % 13, i % 11 == 3};
    std::string f = "f" + std::to_string(i);
    ASSERT_FALSE(s.CreateFlow(flow(f, code(i), 5000, "approved"), 1));
    ASSERT_TRUE(*s.CompleteFlow(f, device(a.id, "me@example.org", "k" + std::to_string(i), a.host)));
    ASSERT_FALSE(s.Touch(a.id, a.seen));
    if (a.revoked) {
      ASSERT_FALSE(s.Revoke(a.id));
    }
    added.push_back(a);
  }
  ASSERT_FALSE(s.CreateFlow(flow("other", code(99), 5000, "approved"), 1));
  ASSERT_TRUE(*s.CompleteFlow("other", device("z-other", "you@example.org", "k-other")));
  ASSERT_FALSE(s.Touch("z-other", 9999));

  auto expected = [&](bool hosts, size_t limit) {
    std::vector<Added> v;
    for (const Added& a : added) {
      if (!a.revoked && (a.host || !hosts)) v.push_back(a);
    }
    // The names are "name " + id, so name order is id order.
    std::sort(v.begin(), v.end(),
              [](const Added& x, const Added& y) { return x.seen != y.seen ? x.seen > y.seen : x.id < y.id; });
    std::vector<std::string> ids;
    for (size_t i = 0; i < std::min(limit, v.size()); ++i) ids.push_back(v[i].id);
    return ids;
  };
  auto listed = [](const base::Result<std::vector<Device>>& r) {
    std::vector<std::string> ids;
    for (const Device& d : *r) ids.push_back(d.device_id);
    return ids;
  };
  struct Case {
    bool hosts;
    int limit;
  };
  const Case cases[] = {{true, 1}, {true, 7}, {true, 256}, {false, 1}, {false, 12}, {false, 1000}};
  auto check = [&](Store& st, const char* when) {
    for (const Case& c : cases) {
      auto r = c.hosts ? st.HostsOf("me@example.org", c.limit) : st.DevicesOf("me@example.org", c.limit);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(listed(r), expected(c.hosts, static_cast<size_t>(c.limit)))
          << when << (c.hosts ? ": hosts" : ": devices") << ", limit " << c.limit;
    }
  };
  check(s, "new database");
  store.reset();

  // Version 1 had only an index on the account's email.
  Exec("DROP INDEX devices_hosts; DROP INDEX devices_listed; CREATE INDEX devices_email ON devices (email);");
  Exec(postgres() ? "UPDATE schema_version SET version = 1" : "PRAGMA user_version = 1");
  auto upgraded = Open();
  ASSERT_TRUE(upgraded);
  check(*upgraded, "upgraded from version 1");
  upgraded.reset();
  if (!postgres()) {
    // SQLite's plan for the heartbeat's query: a walk of the index in its order, no sort of the account.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "EXPLAIN QUERY PLAN SELECT device_id FROM devices WHERE email = 'me@example.org' AND "
                                 "access = 1 AND is_host = 1 ORDER BY last_seen DESC, name, device_id LIMIT 256",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_NE(plan.find("devices_hosts"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "no sort of the account's rows:\n" << plan;
  }
  // The upgrade made both indexes (dropping one that is not there fails) and dropped the old one (making one
  // that is there fails).
  Exec("DROP INDEX devices_hosts; DROP INDEX devices_listed; CREATE INDEX devices_email ON devices (email);");
}

// A database as the portal before schema versions wrote it (version 0, every table, the session columns
// added since), with an enrolled device and a live session: upgraded to the current version once, in place.
TEST(Store, ADatabaseOfThePortalBeforeSchemaVersionsIsUpgraded) {
  TempDir tmp;
  const std::string path = tmp / "portal.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* old = R"(
CREATE TABLE accounts (email TEXT PRIMARY KEY, created INTEGER NOT NULL);
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY, email TEXT NOT NULL, name TEXT NOT NULL, is_host INTEGER NOT NULL,
  is_viewer INTEGER NOT NULL, public_key TEXT NOT NULL, key_id TEXT NOT NULL, credential_hash BLOB NOT NULL UNIQUE,
  last_seen INTEGER NOT NULL, access INTEGER NOT NULL);
CREATE TABLE nonces (nonce TEXT PRIMARY KEY, seen INTEGER NOT NULL);
CREATE TABLE flows (
  flow_id TEXT PRIMARY KEY, user_code TEXT NOT NULL, public_key TEXT NOT NULL, name TEXT NOT NULL,
  is_host INTEGER NOT NULL, is_viewer INTEGER NOT NULL, expires INTEGER NOT NULL, interval INTEGER NOT NULL,
  last_poll_ms INTEGER NOT NULL, last_sequence INTEGER NOT NULL, state TEXT NOT NULL, email TEXT NOT NULL,
  device_id TEXT NOT NULL);
CREATE TABLE sign_in_tokens (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE web_sessions (token_hash BLOB PRIMARY KEY, email TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, host_id TEXT NOT NULL, viewer_id TEXT NOT NULL, transport TEXT NOT NULL,
  viewer_kind TEXT NOT NULL, state TEXT NOT NULL, expires INTEGER NOT NULL, host_name TEXT NOT NULL DEFAULT '',
  viewer_name TEXT NOT NULL DEFAULT '', host_until INTEGER NOT NULL DEFAULT 0, viewer_until INTEGER NOT NULL DEFAULT 0);
CREATE TABLE signals (
  session_id TEXT NOT NULL, sender_id TEXT NOT NULL, sequence INTEGER NOT NULL, jws TEXT NOT NULL,
  PRIMARY KEY (session_id, sender_id, sequence));
CREATE TABLE routes (device_id TEXT PRIMARY KEY, https INTEGER NOT NULL, expires INTEGER NOT NULL);
INSERT INTO accounts VALUES ('me@example.org', 1);
INSERT INTO devices VALUES ('d1', 'me@example.org', 'Desk', 1, 0, 'k1', 'kid-k1', X'68617368', 5, 1);
INSERT INTO sessions VALUES ('s1', 'd1', 'v', 'webrtc', 'browser', 'approved', 500, 'Desk', 'Phone', 500, 500);
INSERT INTO signals VALUES ('s1', 'v', 1, 'offer');
)";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  for (int reopen = 0; reopen < 2; ++reopen) {
    auto store = OpenSQLiteStore(path);
    ASSERT_TRUE(store.ok()) << store.error().message();
    Store& s = **store;
    EXPECT_TRUE(*s.AccountExists("me@example.org"));
    auto d = s.DeviceByCredential("hash");
    ASSERT_TRUE(d.ok() && d->has_value());
    EXPECT_EQ((*d)->name, "Desk");
    EXPECT_EQ((*s.SessionAt("s1", 100))->viewer_name, "Phone");
    EXPECT_EQ(*s.Signals("s1", "v", 0, 1), (std::vector<std::string>{"offer"}));
    EXPECT_TRUE(*s.AppendSignal("s1", "v", 2 + reopen, "more", false, 100));
    ASSERT_TRUE(s.Prune(100).ok()) << "the indexes the upgrade made serve the pruning";
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), kSchemaVersion);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(Store, BusyDatabaseIsUnavailableNotBroken) {
  TempDir tmp;
  std::string path = tmp / "portal.db";
  auto store = OpenSQLiteStore(path, 50);
  ASSERT_TRUE(store.ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  base::Error e = (*store)->UseNonce("n", 1);
  EXPECT_TRUE(base::Is(e, kErrStoreUnavailable)) << e.message();
  EXPECT_EQ(e.message(), "identity_unavailable");
  EXPECT_TRUE((*store)->AccountExists("me").ok()) << "readers go on in WAL mode";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE((*store)->UseNonce("n", 1)) << "the refused insert left nothing behind";
}

// Two instances on one database, several callers each, racing for what may happen only once.
TEST_P(StoreTest, RacingInstancesApplyOnce) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->CreateSession({"s", "h", "v", "webrtc", "browser", "approved", 1000}));
  ASSERT_FALSE(a->PutSignInToken("t", "me@example.org", 1000));
  ASSERT_FALSE(a->CreateFlow(flow("f", "BCDFGHJK", 1000), 1));
  constexpr int kCallers = 8;
  std::atomic<int> signals{0}, tokens{0}, decisions{0}, completions{0}, flows{0}, failures{0};
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      Store& s = i % 2 ? *b : *a;
      const std::string n = std::to_string(i);
      start.arrive_and_wait();
      auto count = [&](const auto& r, std::atomic<int>& won) {
        if (!r.ok()) {
          ++failures;
        } else if (*r) {
          ++won;
        }
      };
      count(s.AppendSignal("s", "v", 1, "jws-" + n, false, 10), signals);
      auto token = s.TakeSignInToken("t", 10);
      count(token.ok() ? base::Result<bool>(token->has_value()) : token.error(), tokens);
      count(s.DecideFlow("f", true, "me@example.org", 10), decisions);
      count(s.CompleteFlow("f", device("d" + n, "me@example.org", "k" + n)), completions);
      base::Error created = s.CreateFlow(flow("g" + n, "CDFGHJKL", 1000), 10);
      if (!created) {
        ++flows;
      } else if (!base::Is(created, kErrExists)) {
        ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(signals, 1) << "one signal per sequence number";
  EXPECT_EQ(tokens, 1) << "a sign-in token is taken once";
  EXPECT_EQ(decisions, 1) << "a flow is decided once";
  EXPECT_EQ(completions, 1) << "the credential is handed out once";
  EXPECT_EQ(flows, 1) << "a user code belongs to one live flow";
  EXPECT_EQ(b->Signals("s", "v", 0, 16)->size(), 1u);
  EXPECT_EQ(b->DevicesOf("me@example.org")->size(), 1u);
}

TEST_P(StoreTest, ANewerSchemaIsRefused) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Open()) << "an up-to-date schema opens as it is";
  Exec(postgres() ? "UPDATE schema_version SET version = 99" : "PRAGMA user_version = 99");
  auto s = TryOpen();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "database schema 99 is newer than this portal (" + std::to_string(kSchemaVersion) + ")");
}

PostgresServer* serverOrSkip() {
  PostgresServer& pg = PostgresServer::Shared();
  return pg.error().empty() ? &pg : nullptr;
}

// A server that goes away answers "try again", never a wrong answer, and the store reconnects by itself
// once it is back; what was stored before is still there.
TEST(PostgresStore, ALostServerIsTryAgainUntilItIsBack) {
  PostgresServer* pg = serverOrSkip();
  if (!pg) GTEST_SKIP() << "PostgreSQL cannot be started here: " << PostgresServer::Shared().error();
  const std::string url = pg->NewDatabase();
  auto store = OpenStore(url, pg->passwordFile());
  ASSERT_TRUE(store.ok()) << store.error().message();
  Store& s = **store;
  ASSERT_FALSE(s.UseNonce("n1", 1));
  ASSERT_FALSE(s.CreateSession({"s", "h", "v", "webrtc", "browser", "approved", 1000}));
  pg->Stop();
  for (int i = 0; i < 3; ++i) {
    base::Error e = s.UseNonce("n2", 2);
    EXPECT_TRUE(base::Is(e, kErrStoreUnavailable)) << e.message();
    auto appended = s.AppendSignal("s", "v", 1, "jws", false, 2);
    EXPECT_TRUE(!appended.ok() && base::Is(appended.error(), kErrStoreUnavailable));
    auto session = s.SessionAt("s", 2);
    EXPECT_TRUE(!session.ok() && base::Is(session.error(), kErrStoreUnavailable));
  }
  ASSERT_TRUE(pg->Start()) << pg->error();
  EXPECT_FALSE(s.UseNonce("n2", 3)) << "the first call after the restart reconnects";
  EXPECT_TRUE(base::Is(s.UseNonce("n1", 3), kErrExists));
  EXPECT_TRUE(*s.AppendSignal("s", "v", 1, "jws", false, 3));
  EXPECT_EQ(*s.Signals("s", "v", 0, 4), (std::vector<std::string>{"jws"}));
}

// Two instances on one database: what is stored through one wakes the waiters of the other, also when the
// other's announcements were lost with its listening connection.
TEST(PostgresStore, ChangesThroughOneInstanceWakeTheOthersWaiters) {
  PostgresServer* pg = serverOrSkip();
  if (!pg) GTEST_SKIP() << "PostgreSQL cannot be started here: " << PostgresServer::Shared().error();
  const std::string url = pg->NewDatabase();
  auto a = OpenStore(url, pg->passwordFile());
  auto b = OpenStore(url, pg->passwordFile());
  ASSERT_TRUE(a.ok() && b.ok());
  Store& other = **b;
  Waits waiters;
  StoreWatch watch(**a, [&](const std::string& key) { waiters.Notify(key); });
  ASSERT_FALSE(other.CreateSession({"s", "h", "v", "webrtc", "browser", "pending", 1000}));
  ASSERT_FALSE(other.CreateFlow(flow("f", "BCDFGHJK", 1000), 1));
  ASSERT_FALSE(other.CreateFlow(flow("g", "CDFGHJKL", 1000), 1));
  auto dropListener = [&] {
    ASSERT_EQ(pg->Exec(url,
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                       "'tidewell-portal-listener'"),
              "");
  };
  struct Case {
    const char* what;
    std::string key;
    std::function<void()> before;  // what happens to the watching instance first
    std::function<bool()> change;  // through the other instance; true when it applied
  };
  const Case cases[] = {
      {"a session's state", "s", [] {}, [&] { return *other.Transition("s", "pending", "approved", 1000, 10); }},
      {"a signal", "s", [] {}, [&] { return *other.AppendSignal("s", "v", 1, "offer", false, 10); }},
      {"an enrollment decision", FlowKey("f"), [] {}, [&] { return *other.DecideFlow("f", true, "me@x.org", 10); }},
      {"a signal while the listener is gone", "s", dropListener,
       [&] { return *other.AppendSignal("s", "h", 1, "answer", false, 10); }},
      {"a decision while the listener is gone", FlowKey("g"), dropListener,
       [&] { return *other.DecideFlow("g", false, "", 10); }},
      {"a closing signal", "s", [] {}, [&] { return *other.AppendSignal("s", "v", 2, "close", true, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const uint64_t seen = waiters.Generation(c.key);
    ASSERT_TRUE(c.change());
    // Generous: a lost announcement waits for the next recheck, every two seconds.
    waiters.Block(c.key, seen, 60'000);
    EXPECT_NE(waiters.Generation(c.key), seen) << "woken by the change, not by the deadline";
  }
}

TEST(PostgresStore, ThePasswordComesFromAFileOrTheEnvironmentNeverFromTheURL) {
  for (const char* url : {"postgresql://portal:s3cret-word@localhost/db",
                          "postgresql:///db?host=/tmp&user=portal&password=s3cret-word"}) {
    auto s = OpenStore(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_NE(s.error().message().find("carries a password"), std::string::npos) << s.error().message();
    EXPECT_EQ(s.error().message().find("s3cret"), std::string::npos) << "the secret is never repeated";
  }
  PostgresServer* pg = serverOrSkip();
  if (!pg) GTEST_SKIP() << "PostgreSQL cannot be started here: " << PostgresServer::Shared().error();
  const std::string url = pg->NewDatabase();
  TempDir tmp;
  ScopedEnv noPassword("PGPASSWORD", std::nullopt);
  ScopedEnv noFile("PGPASSFILE", tmp / "none");
  auto without = OpenStore(url);
  ASSERT_FALSE(without.ok()) << "the server asks for a password";
  {
    std::ofstream(tmp / "wrong") << "not-the-password\n";
    auto wrong = OpenStore(url, tmp / "wrong");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message().find("not-the-password"), std::string::npos) << wrong.error().message();
  }
  EXPECT_TRUE(OpenStore(url, pg->passwordFile()).ok());
  {
    ScopedEnv env("PGPASSWORD", pg->password());
    EXPECT_TRUE(OpenStore(url).ok());
  }
  {
    std::ofstream(tmp / "pgpass") << "*:*:*:*:" << pg->password() << "\n";
    ASSERT_EQ(::chmod((tmp / "pgpass").c_str(), 0600), 0);
    ScopedEnv file("PGPASSFILE", tmp / "pgpass");
    EXPECT_TRUE(OpenStore(url).ok());
  }
  EXPECT_FALSE(OpenStore(tmp / "portal.db", pg->passwordFile()).ok()) << "a password file is for PostgreSQL";
}

}  // namespace
}  // namespace tw::portal

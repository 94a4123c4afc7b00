// The SQLite store: what persists across a reopen, which conditional operations apply once, expiry by the
// time given, a busy database reported as "try again", and hostile text stored as plain data.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "portal/store.h"
#include "support/account_fixture.h"

namespace tw::portal {
namespace {

using accounttest::TempDir;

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

TEST(Store, ReopenKeepsAccountsDevicesAndCredentials) {
  TempDir tmp;
  std::string path = tmp / "portal.db";
  {
    auto s = OpenSQLiteStore(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->AddAccount("me@example.org", 1));
    ASSERT_FALSE((*s)->CreateFlow(flow("f1", "BCDFGHJK", 1000, "approved"), 1));
    ASSERT_TRUE((*s)->DecideFlow("f1", true, "me@example.org", 1).ok());
    Device d = device("d1", "me@example.org", "k1");
    ASSERT_TRUE(*(*s)->CompleteFlow("f1", d));
    ASSERT_FALSE((*s)->PutWebSession("web-hash", "me@example.org", 5000));
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the database is the owner's alone";
  auto s = OpenSQLiteStore(path);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(*(*s)->AccountExists("me@example.org"));
  auto d = (*s)->DeviceByCredential("hash-d1");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->device_id, "d1");
  EXPECT_EQ((*d)->key_id, "kid-k1");
  EXPECT_TRUE((*d)->access);
  EXPECT_EQ(**(*s)->WebSessionEmail("web-hash", 10), "me@example.org");
  EXPECT_FALSE((*s)->WebSessionEmail("web-hash", 5000)->has_value()) << "expired";
}

TEST(Store, ConditionalOperationsApplyOnce) {
  auto store = OpenSQLiteStore("");
  ASSERT_TRUE(store.ok());
  Store& s = **store;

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

TEST(Store, SessionsLeasesAndSignals) {
  auto store = OpenSQLiteStore("");
  ASSERT_TRUE(store.ok());
  Store& s = **store;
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
    ASSERT_EQ(sqlite3_exec(db,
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
}

TEST(Store, HostileTextIsData) {
  auto store = OpenSQLiteStore("");
  ASSERT_TRUE(store.ok());
  Store& s = **store;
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

}  // namespace
}  // namespace tw::portal

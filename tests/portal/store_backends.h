// The store suites' backends: each test runs once on SQLite (a file of its own) and once on PostgreSQL (a
// database of its own on the process's private server; skipped, with the reason, where no server starts).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "portal/store.h"
#include "support/account_fixture.h"
#include "support/postgres_server.h"

namespace tw::portal {

class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (postgres() && !pgtest::PostgresServer::Shared().error().empty()) {
      GTEST_SKIP() << "PostgreSQL cannot be started here: " << pgtest::PostgresServer::Shared().error();
    }
    db_ = NewDatabase();
    if (db_.empty()) GTEST_SKIP() << "PostgreSQL cannot be started here: " << pgtest::PostgresServer::Shared().error();
  }

  bool postgres() const { return GetParam() == "postgres"; }
  // Another empty database of the backend ("" when none could be made).
  std::string NewDatabase() {
    if (postgres()) return pgtest::PostgresServer::Shared().NewDatabase();
    return tmp_ / ("portal" + std::to_string(++files_) + ".db");
  }
  // A store on db (the test's database by default); each call opens another one, as another portal
  // instance would.
  base::Result<std::unique_ptr<Store>> TryOpen(const std::string& db = "") {
    return OpenStore(db.empty() ? db_ : db, postgres() ? pgtest::PostgresServer::Shared().passwordFile() : "");
  }
  std::unique_ptr<Store> Open(const std::string& db = "") {
    auto s = TryOpen(db);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // Fixed SQL straight on the test's database, beside the store.
  void Exec(const std::string& sql) {
    if (postgres()) {
      ASSERT_EQ(pgtest::PostgresServer::Shared().Exec(db_, sql), "");
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  accounttest::TempDir tmp_;
  std::string db_;

 private:
  int files_ = 0;
};

#define TW_STORE_BACKENDS(suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values("sqlite", "postgres"), \
                           [](const auto& info) { return info.param; })

}  // namespace tw::portal

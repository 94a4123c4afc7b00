// The real tidewell-portal on loopback over verified HTTPS (--dev-tls): the real stream agent enrolls at
// it, approved by the owner through the /verify page or by --auto-approve; the enrollment API refuses what
// no client sends without changing anything; a restart on the same database keeps what was enrolled.
// The pages' posts are made over HTTP with the Origin set by hand: the same-origin one a browser sends, or
// the foreign one another site's page would make it send (no page of a second origin can be served here).
// A browser's own posts, with no header set by the test, are tests/lan/lan_browser_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "account/client.h"
#include "account/identity.h"
#include "base/base64.h"
#include "base/context.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"
#include "support/bent_signature.h"
#include "support/portal_process.h"

namespace tw::test {
namespace {

using accounttest::ScopedEnv;
using accounttest::TempDir;
using namespace std::chrono_literals;

class PortalEnroll : public ::testing::Test {
 protected:
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> args, const std::string& ca) {
    auto a = AgentProcess::Start(
        {std::move(args), {"XDG_CONFIG_HOME=" + config, "HOME=" + tmp.path(), "SSL_CERT_FILE=" + ca}});
    EXPECT_TRUE(a.ok());
    return a.ok() ? std::move(*a) : nullptr;
  }
  std::pair<int, std::string> agent(std::vector<std::string> args, const std::string& ca) {
    auto a = startAgent(std::move(args), ca);
    if (!a) return {-1, ""};
    auto st = a->Wait(60s);
    return {st ? st->code : -1, a->Stderr()};
  }
  std::vector<std::string> account(const std::string& action, const std::string& origin) {
    return {action, "--account-url", origin, "--account-state", state};
  }

  TempDir tmp;
  std::string config = tmp / "config";
  ScopedEnv xdg{"XDG_CONFIG_HOME", config};
  std::string state = tmp / "state/host.json";
  std::string tls = tmp / "tls";
  std::string db = tmp / "portal.db";
};

std::string csrfIn(const std::string& html) {
  std::smatch m;
  std::regex re("name=\"csrf\" value=\"([A-Za-z0-9_-]{43})\"");
  return std::regex_search(html, m, re) ? m[1].str() : std::string();
}

TEST_F(PortalEnroll, AgentEnrollsThroughVerifyPageAndSurvivesRestart) {
  PortalRun add = RunPortalToEnd({"--db", db, "--add-account", "me@example.org", "--sign-in-link", "me@example.org",
                                  "--origin", "https://127.0.0.1:1"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.out.find("https://127.0.0.1:1/sign-in?token="), std::string::npos) << add.out;

  // One port for both runs, so that the enrolled identity's origin stays the portal's.
  std::string listen = "127.0.0.1:" + std::to_string(FreeTcpPort());
  auto portal =
      PortalProcess::Start({"--dev-tls", tls, "--db", db, "--sign-in-link", "me@example.org", "--listen", listen});
  struct stat st;
  ASSERT_EQ(::stat((tls + "/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(portal->CAFile(), tls + "/ca.pem");
  Web web(portal->Origin(), portal->CAFile());
  std::string host = portal->Origin().substr(8);

  std::string cookie = SignIn(web, portal->SignInLink());
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(SignIn(web, portal->SignInLink()), "") << "a sign-in link works once";

  auto login = startAgent(
      {"--account-login", "--account-url", portal->Origin(), "--account-state", state, "--account-name", "Desk <7>"},
      portal->CAFile());
  std::string code;
  for (int i = 0; i < 100 && code.empty(); ++i) {
    std::smatch m;
    std::string err = login->Stderr();
    if (std::regex_search(err, m, std::regex("confirm code ([B-Z]{4}-[B-Z]{4}):\n(\\S+)\n"))) {
      code = m[1];
      EXPECT_EQ(m[2].str(), portal->Origin() + "/verify");
    }
    if (code.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(code.empty()) << login->Stderr();

  // Without the owner's cookie the page only explains how to sign in.
  WebAnswer anon = web.Get("/verify?code=" + code);
  EXPECT_EQ(anon.status, 200);
  EXPECT_NE(anon.body.find("--sign-in-link"), std::string::npos);
  EXPECT_EQ(anon.body.find("Desk"), std::string::npos);

  WebAnswer confirm = web.Get("/verify?code=" + code.substr(0, 4) + code.substr(5), {{"Cookie", cookie}});
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_NE(confirm.body.find("Desk &lt;7&gt;"), std::string::npos) << "the name is shown, escaped";
  EXPECT_NE(confirm.body.find("host"), std::string::npos);
  std::string csrf = csrfIn(confirm.body);
  ASSERT_FALSE(csrf.empty());
  EXPECT_NE(confirm.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);

  std::string form = "code=" + code + "&decision=approve&csrf=";
  const std::string kForm = "application/x-www-form-urlencoded";
  struct Refused {
    const char* what;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
  } refusals[] = {
      // Headers as another site's page or a tool would make them: no test page can be served from a second
      // origin here, so they are written by hand; a browser's own posts are tests/lan/lan_browser_test.cpp.
      {"no CSRF token", "code=" + code + "&decision=approve", {{"Cookie", cookie}, {"Origin", portal->Origin()}}, 403},
      {"wrong CSRF token", form + std::string(43, 'A'), {{"Cookie", cookie}, {"Origin", portal->Origin()}}, 403},
      {"no Origin", form + csrf, {{"Cookie", cookie}}, 403},
      {"foreign Origin", form + csrf, {{"Cookie", cookie}, {"Origin", "https://evil.example"}}, 403},
      {"foreign Host", form + csrf, {{"Cookie", cookie}, {"Origin", portal->Origin()}, {"Host", "evil.example"}}, 421},
      {"no cookie", form + csrf, {{"Origin", portal->Origin()}}, 403},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(web.Post("/verify", r.body, kForm, r.headers).status, r.status) << r.what;
  }
  EXPECT_EQ(web.Get("/verify?code=" + code, {{"Cookie", cookie}}).status, 200) << "still pending after refusals";

  WebAnswer approved = web.Post("/verify", form + csrf, kForm, {{"Cookie", cookie}, {"Origin", portal->Origin()}});
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_NE(approved.body.find("Approved"), std::string::npos);
  EXPECT_EQ(web.Post("/verify", form + csrf, kForm, {{"Cookie", cookie}, {"Origin", portal->Origin()}}).status, 404)
      << "a decided code is no longer pending";

  auto done = login->Wait(30s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->code, 0) << login->Stderr();
  EXPECT_NE(login->Stderr().find("Tidewell server enrolled; private identity saved.\n"), std::string::npos);
  auto id = account::Load(state);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->email, "me@example.org");

  auto status = agent(account("--account-status", portal->Origin()), portal->CAFile());
  EXPECT_EQ(status.first, 0) << status.second;
  EXPECT_EQ(status.second, "Account verified; device " + id->device_id + "; access true\n");
  WebAnswer home = web.Get("/", {{"Cookie", cookie}});
  EXPECT_NE(home.body.find("Desk &lt;7&gt;"), std::string::npos);
  EXPECT_NE(home.body.find("Online"), std::string::npos);
  EXPECT_NE(home.body.find("<a class=\"button\" href=\"/viewer?host=" + id->device_id + "\">Connect</a>"),
            std::string::npos);

  // A restart on the same database and certificate directory keeps the account, the device, its
  // credential and the owner's sign-in.
  std::string caBefore = portal->CAFile();
  EXPECT_EQ(portal->Stop(), 0);
  portal = PortalProcess::Start({"--dev-tls", tls, "--db", db, "--listen", listen});
  EXPECT_EQ(portal->CAFile(), caBefore);
  Web again(portal->Origin(), portal->CAFile());
  status = agent(account("--account-status", portal->Origin()), portal->CAFile());
  EXPECT_EQ(status.first, 0) << status.second;
  EXPECT_EQ(status.second, "Account verified; device " + id->device_id + "; access true\n");
  EXPECT_NE(again.Get("/", {{"Cookie", cookie}}).body.find("Desk &lt;7&gt;"), std::string::npos);

  auto logout = agent(account("--account-logout", portal->Origin()), portal->CAFile());
  EXPECT_EQ(logout.first, 0) << logout.second;
  status = agent(account("--account-status", portal->Origin()), portal->CAFile());
  EXPECT_EQ(status.first, 1);
  EXPECT_EQ(status.second, "account access denied (HTTP401)\n");
  EXPECT_EQ(again.Get("/", {{"Cookie", cookie}}).body.find("Desk &lt;7&gt;"), std::string::npos)
      << "a revoked computer leaves the list";
}

TEST_F(PortalEnroll, AutoApproveOverDevelopmentLoopback) {
  auto portal = PortalProcess::Start({"--development-loopback", "--auto-approve", "me@example.org"});
  ASSERT_EQ(portal->Origin().rfind("http://127.0.0.1:", 0), 0u);
  auto args = account("--account-login", portal->Origin());
  args.push_back("--account-development-loopback");
  auto login = agent(args, "");
  EXPECT_EQ(login.first, 0) << login.second;
  args[0] = "--account-status";
  auto status = agent(args, "");
  EXPECT_EQ(status.first, 0) << status.second;
  EXPECT_NE(status.second.find("access true"), std::string::npos);
  EXPECT_EQ(portal->Stop(), 0);
}

TEST(PortalOptions, RefusesUnsafeCombinations) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--auto-approve", "me@example.org", "--development-loopback", "--listen", "0.0.0.0:0"},
       "--development-loopback needs a loopback listen address"},
      {{"--auto-approve", "me@example.org", "--dev-tls", "/nonexistent/x", "--listen", "0.0.0.0:0"},
       "--auto-approve is refused on a non-loopback listen address"},
      {{"--development-loopback", "--listen", "192.0.2.1:0"}, "--development-loopback needs a loopback listen address"},
      {{"--listen", "localhost:8443", "--development-loopback"}, "--listen needs a literal IP address and port"},
      {{"--dev-tls", "/tmp/x", "--development-loopback"}, "choose one of"},
      {{"--listen", "127.0.0.1:0"}, "TLS required"},
      {{"--sign-in-link", "me@example.org"}, "need --db FILE"},
      {{"--development-loopback", "--stun", "192.168.1.10:3478"}, "explicit public IPv4 STUN endpoint required"},
      {{"--development-loopback", "--add-account", "not-an-address"}, "not an email address"},
      {{"--development-loopback", "--origin", "https://portal.example/sub"}, "--origin must be"},
      {{"--development-loopback", "--origin", "ftp://portal.example"}, "--origin must be"},
  };
  for (const auto& c : cases) {
    PortalRun r = RunPortalToEnd(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
  PortalRun open = RunPortalToEnd({"--dev-tls", tmp / "open"});
  EXPECT_EQ(open.code, 1);
  EXPECT_NE(open.err.find("writable by nobody else"), std::string::npos) << open.err;
  ASSERT_EQ(::symlink((tmp / "open").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_NE(RunPortalToEnd({"--dev-tls", tmp / "link"}).err.find("symbolic links are refused"), std::string::npos);
  PortalRun r = RunPortalToEnd({"--db", tmp / "db", "--sign-in-link", "nobody@example.org"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no account nobody@example.org"), std::string::npos) << r.err;
}

TEST(PortalOptions, ServesGivenCertificateAndStopsOnInterrupt) {
  TempDir tmp;
  accounttest::TestPki pki = accounttest::MakeTestPki(tmp.path());
  auto portal = PortalProcess::Start({"--tls-cert", pki.cert_file, "--tls-key", pki.key_file});
  Web web(portal->Origin(), pki.ca_file);
  WebAnswer status = web.Call("/api/account/status", std::string("null"), std::string(43, 'c'));
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(status.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(status.Header("Cache-Control"), "no-store");
  EXPECT_EQ(web.Post("/api/account/status", "null", "text/plain").status, 415);
  EXPECT_EQ(web.Get("/api/account/status").status, 405);
  EXPECT_EQ(Web(portal->Origin(), "").Get("/").status, 0) << "a client without the test CA refuses the portal";
  EXPECT_EQ(portal->Stop(std::chrono::seconds(5), SIGINT), 0);
}

// The README's command on a fresh machine: nothing of ~/.tidewell-portal exists yet.
TEST(PortalOptions, ADatabaseInADirectoryNotMadeYetGetsItsDirectory) {
  TempDir tmp;
  const std::string home = tmp / "home/.tidewell-portal";
  auto portal = PortalProcess::Start(
      {"--dev-tls", home + "/tls", "--db", home + "/portal.db", "--add-account", "me@example.org"});
  ASSERT_TRUE(portal);
  Web web(portal->Origin(), portal->CAFile());
  EXPECT_FALSE(SignIn(web, portal->SignInLink()).empty());
  EXPECT_EQ(portal->Stop(), 0) << portal->Stderr();
  for (const std::string& dir : {tmp / "home", home}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  // The offline commands make it too; a path through a file is refused with the reason.
  PortalRun offline = RunPortalToEnd({"--db", tmp / "other/portal.db", "--add-account", "me@example.org"});
  EXPECT_EQ(offline.code, 0) << offline.err;
  PortalRun blocked = RunPortalToEnd({"--db", home + "/portal.db/x.db", "--add-account", "me@example.org"});
  EXPECT_NE(blocked.code, 0);
  EXPECT_NE(blocked.err.find("cannot open database " + home + "/portal.db/x.db: mkdir " + home + "/portal.db"),
            std::string::npos)
      << blocked.err;
}

TEST(PortalOptions, ANewAccountOfAServingPortalGetsItsSignInLink) {
  TempDir tmp;
  // The in-memory database has no other way to sign in.
  auto portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--add-account", "me@example.org"});
  Web web(portal->Origin(), portal->CAFile());
  std::string cookie = SignIn(web, portal->SignInLink());
  ASSERT_FALSE(cookie.empty()) << portal->SignInLink();
  WebAnswer home = web.Get("/", {{"Cookie", cookie}});
  EXPECT_NE(home.body.find("Your computers"), std::string::npos);
  EXPECT_NE(home.body.find("me@example.org"), std::string::npos);
  EXPECT_EQ(web.Get("/").body.find("Your computers"), std::string::npos) << "not without the cookie";
  EXPECT_EQ(portal->Stop(), 0);
}

// Enrollment bodies built with the real client's proof, then bent.
class PortalEnrollAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    portal = PortalProcess::Start({"--dev-tls", tmp / "tls", "--db", tmp / "db", "--add-account", "me@example.org",
                                   "--sign-in-link", "me@example.org"});
    web = std::make_unique<Web>(portal->Origin(), portal->CAFile());
    id = *account::NewIdentity(portal->Origin());
    other = *account::NewIdentity(portal->Origin());
  }
  static nlohmann::json proof(const account::Identity& who, const char* typ, const nlohmann::json& payload) {
    return *account::Client::proof(who, typ, payload);
  }
  nlohmann::json start(const std::string& nonce) {
    return proof(id, "tidewell-account-start+jws",
                 {{"host", true}, {"name", "Desk"}, {"nonce", nonce}, {"viewer", false}});
  }
  nlohmann::json poll(const account::Identity& who, const std::string& flow, uint64_t seq) {
    return proof(who, "tidewell-account-poll+jws", {{"flow_id", flow}, {"sequence", seq}});
  }

  TempDir tmp;
  std::unique_ptr<PortalProcess> portal;
  std::unique_ptr<Web> web;
  account::Identity id, other;
};

TEST_F(PortalEnrollAPI, RefusalsChangeNothing) {
  std::string nonce = base::Base64RawURLEncode(std::string(32, '\x07'));
  nlohmann::json body = start(nonce);
  WebAnswer first = web->Call("/api/account/start", body);
  ASSERT_EQ(first.status, 200) << first.body;
  nlohmann::json p = first.Json();
  EXPECT_EQ(p["flow_id"].get<std::string>().size(), 43u);
  EXPECT_TRUE(std::regex_match(p["user_code"].get<std::string>(),
                               std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")));
  EXPECT_EQ(p["verification_uri"], portal->Origin() + "/verify");
  EXPECT_EQ(p["expires_in"], 600);
  EXPECT_EQ(p["interval"], 5);
  std::string flow = p["flow_id"];

  EXPECT_EQ(web->Call("/api/account/start", body).status, 409) << "replayed nonce";
  std::string jws = body["jws"], pub = body["public_key"];
  struct Case {
    const char* what;
    std::string body;
    int status;
  } bad[] = {
      {"duplicate member", R"({"jws":")" + jws + R"(","jws":")" + jws + R"(","public_key":")" + pub + "\"}", 400},
      {"member case repeat", R"({"jws":")" + jws + R"(","JWS":")" + jws + R"(","public_key":")" + pub + "\"}", 400},
      {"unknown member", R"({"jws":")" + jws + R"(","public_key":")" + pub + R"(","x":1})", 400},
      {"trailing value", R"({"jws":")" + jws + R"(","public_key":")" + pub + "\"} {}", 400},
      {"not JSON", "jws=" + jws, 400},
      {"key of another identity",
       nlohmann::json{{"jws", jws}, {"public_key", poll(other, flow, 1)["public_key"]}}.dump(), 401},
      {"poll proof on start", poll(id, flow, 1).dump(), 401},
      {"signature bent",
       nlohmann::json{{"jws", testsupport::BendSignature(jws)}, {"public_key", pub}}.dump(), 401},
      {"body over 64 KiB", std::string(70000, ' ') + body.dump(), 413},
  };
  for (const auto& c : bad) EXPECT_EQ(web->Call("/api/account/start", c.body).status, c.status) << c.what;
  EXPECT_EQ(web->Post("/api/account/start", start(base::Base64RawURLEncode(std::string(32, 'n'))).dump(), "text/plain")
                .status,
            415);

  // The flow is untouched by all of that: its first poll, made too soon, is only slowed down.
  WebAnswer soon = web->Call("/api/account/poll", poll(id, flow, 1));
  EXPECT_EQ(soon.status, 429) << soon.body;
  EXPECT_EQ(soon.Json()["interval"], 10);
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(web->Call("/api/account/poll", poll(id, flow, 1)).status, 409) << "sequence must grow";
  EXPECT_EQ(web->Call("/api/account/poll", poll(other, flow, 2)).status, 401) << "another key polls";
  WebAnswer pending = web->Call("/api/account/poll", poll(id, flow, 2));
  EXPECT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(pending.Json()["interval"], 10);
  EXPECT_EQ(pending.Json()["error"], "authorization_pending");

  // The owner denies; the next poll is refused for good.
  std::string cookie = SignIn(*web, portal->SignInLink());
  WebAnswer page = web->Get("/verify?code=" + p["user_code"].get<std::string>(), {{"Cookie", cookie}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"csrf\" value=\"([^\"]+)\"")));
  // The Origin a browser sends on this same-origin post; the browser's own path is tests/lan.
  WebAnswer denied =
      web->Post("/verify", "csrf=" + m[1].str() + "&decision=deny&code=" + p["user_code"].get<std::string>(),
                "application/x-www-form-urlencoded", {{"Cookie", cookie}, {"Origin", portal->Origin()}});
  EXPECT_EQ(denied.status, 200) << denied.body;
  EXPECT_EQ(web->Call("/api/account/poll", poll(id, flow, 3)).status, 403);
}

TEST_F(PortalEnrollAPI, BusyStoreAnswersIdentityUnavailable) {
  WebAnswer first = web->Call("/api/account/start", start(base::Base64RawURLEncode(std::string(32, '\x09'))));
  ASSERT_EQ(first.status, 200);
  std::string flow = first.Json()["flow_id"];
  std::this_thread::sleep_for(5s);

  // Another writer holds the database: the portal answers as the clients expect for a passing outage.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  WebAnswer busy = web->Call("/api/account/poll", poll(id, flow, 1));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Json()["error"], "identity_unavailable");
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  // The busy poll took nothing: the same sequence is still fresh.
  WebAnswer pending = web->Call("/api/account/poll", poll(id, flow, 1));
  EXPECT_EQ(pending.status, 202) << pending.body;
}

}  // namespace
}  // namespace tw::test

// The setup page through real HTTP on loopback: the private URL, the Host, origin, token, method and
// confirmation checks, installing exactly once, the languages, and the bounded lifetime. Origin and Host
// are set by hand to play the pages of other sites and rebinding names, which no test can serve a browser.
#include "setup/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/io.h"
#include "setup/languages.h"
#include "setup/running_page.h"
#include "support/host_bundle.h"

namespace tw::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostBundle;

// One raw HTTP exchange, for requests a client library would not send (duplicate or foreign Host headers).
std::string rawExchange(int port, const std::string& request) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // INADDR_LOOPBACK is defined in host byte order, so it needs htonl just as the port needs htons;
  // without it a little-endian machine would try 1.0.0.127.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Failures come back as plain text, not as a gtest failure. Callers look for an "HTTP/1.1 ..."
  // prefix, so this text fails their check and is printed by it.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error return;
  // otherwise SIGPIPE would end the whole test process. A partial send counts as failure, since
  // there is no loop to send the rest.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "send failed";
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // The five seconds apply to each wait, not to the whole exchange: every chunk that arrives
    // starts a new wait. A timeout ends the loop, so a server that leaves the connection open
    // delays the test but cannot hang it.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // Zero is the server closing its side and a negative value is an error such as a reset. Either
    // way the bytes read so far are returned, so a caller can still check the status line.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A host bundle on disk and the plan Inspect makes from it. The bundle must be written before it
// is inspected. A constructor cannot use the ASSERT macros, so a failed inspection is recorded
// with EXPECT, plan keeps its default value and the test body still runs.
struct Fixture {
  HostBundle bundle;
  Plan plan;
  Fixture() {
    bundle.Write();
    auto p = Inspect(bundle.source(), bundle.destination(), "linux");
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) plan = *p;
  }
};

// Builds a form body by plain joining, with no percent-encoding: form("ab", "install", "de") gives
// "token=ab&confirm=install&lang=de". That suits hex tokens, simple words and language codes; a
// value containing &, % or + would need encoding first. An empty lang leaves the field out
// altogether.
std::string form(const std::string& token, const std::string& confirm, const std::string& lang = "") {
  std::string f = "token=" + token + "&confirm=" + confirm;
  if (!lang.empty()) f += "&lang=" + lang;
  return f;
}

TEST(SetupPage, PrivateURLAndPage) {
  Fixture f;
  RunningPage page(f.plan, 2min);
  ASSERT_NE(page.port, 0);
  // regex_match must cover the entire output, so an extra or missing line fails here, not just a
  // changed one. The two minutes given to the page have to appear as "2m0s".
  EXPECT_TRUE(
      std::regex_match(page.Output(), std::regex("Open this private URL on this computer:\n"
                                                 "http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{64}/\n"
                                                 "The page expires after 2m0s\\. Press Ctrl\\+C to close it\\.\n")))
      << page.Output();
  // A second server runs beside the first on the same plan, which is fine because neither installs
  // anything here. Its 90 seconds must be printed as 1m30s.
  RunningPage other(f.plan, 90s);
  EXPECT_NE(page.token, other.token) << "every page has a fresh token";
  EXPECT_NE(other.Output().find("The page expires after 1m30s."), std::string::npos);

  auto c = page.Client();
  auto res = c.Get(page.base);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  // The policy is compared as one exact string, so even reordering its directives fails. With
  // default-src 'none' scripts are blocked, style-src lets the page's inline styles through, and
  // form-action 'self' still permits the page's own forms.
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri "
            "'none'");
  const std::string& html = res->body;
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Install Solvane Host</title>"), std::string::npos);
  EXPECT_NE(html.find("6 files · " + std::to_string(f.plan.bytes) + " bytes"), std::string::npos) << html;
  // The path is searched for exactly as the plan holds it, which works only while the bundle's
  // destination has no character that HTML would escape.
  EXPECT_NE(html.find(f.plan.destination), std::string::npos);
  EXPECT_NE(html.find(f.plan.manifestSHA256), std::string::npos);
  EXPECT_NE(html.find("<form method=\"post\" action=\"install\">"), std::string::npos);
  EXPECT_NE(html.find("name=\"token\" value=\"" + page.token + "\""), std::string::npos);
  EXPECT_NE(html.find("name=\"confirm\" value=\"install\" required"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);

  // Refusals carry the same protective headers.
  auto refused = c.Get("/" + std::string(64, '0') + "/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->get_header_value("Cache-Control"), "no-store");
}

// Sends one faulty request after another to a single running page, then checks the disk and the
// page. Sharing the page matters: a refusal that used up the one permitted attempt would show in
// the last check.
TEST(SetupPage, RefusalsInstallNothing) {
  Fixture f;
  RunningPage page(f.plan);
  ASSERT_NE(page.port, 0);
  const std::string origin = "http://" + page.host;
  // A complete, valid confirmation. Cases reuse it so that the refusal can only come from the
  // header, path, method or content type they change, and not from the body.
  const std::string good = form(page.token, "install");
  // One request and the exact answer expected. text is written without the newline that ends the
  // real body, and an empty allow means the response has no Allow header. In "rebound name" both
  // Host and Origin are foreign and the answer is "Invalid host", which fixes the order: the host
  // is checked before the origin.
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string body, contentType;
    int status;
    std::string text, allow;
  } cases[] = {
      {"wrong token", "GET", "/" + std::string(64, 'a') + "/", {}, "", "", 404, "404 page not found", ""},
      {"no trailing slash", "GET", "/" + page.token, {}, "", "", 404, "404 page not found", ""},
      {"other path", "GET", page.base + "manifest.json", {}, "", "", 404, "404 page not found", ""},
      {"host by name",
       "GET",
       page.base,
       {{"Host", "localhost:" + std::to_string(page.port)}},
       "",
       "",
       403,
       "Invalid host",
       ""},
      {"rebound name",
       "POST",
       page.base + "install",
       {{"Host", "attacker.example:" + std::to_string(page.port)}, {"Origin", "http://attacker.example"}},
       good,
       "application/x-www-form-urlencoded",
       403,
       "Invalid host",
       ""},
      {"host without port", "GET", page.base, {{"Host", "127.0.0.1"}}, "", "", 403, "Invalid host", ""},
      {"POST to the page",
       "POST",
       page.base,
       {{"Origin", origin}},
       good,
       "application/x-www-form-urlencoded",
       405,
       "Method not allowed",
       "GET"},
      {"GET of install", "GET", page.base + "install", {}, "", "", 405, "Method not allowed", "POST"},
      {"DELETE of install", "DELETE", page.base + "install", {}, "", "", 405, "Method not allowed", "POST"},
      {"no origin",
       "POST",
       page.base + "install",
       {},
       good,
       "application/x-www-form-urlencoded",
       403,
       "Invalid origin",
       ""},
      {"cross-site origin",
       "POST",
       page.base + "install",
       {{"Origin", "http://evil.example"}},
       good,
       "application/x-www-form-urlencoded",
       403,
       "Invalid origin",
       ""},
      {"opaque origin",
       "POST",
       page.base + "install",
       {{"Origin", "null"}},
       good,
       "application/x-www-form-urlencoded",
       403,
       "Invalid origin",
       ""},
      {"origin by name",
       "POST",
       page.base + "install",
       {{"Origin", "http://localhost:" + std::to_string(page.port)}},
       good,
       "application/x-www-form-urlencoded",
       403,
       "Invalid origin",
       ""},
      {"confirm missing",
       "POST",
       page.base + "install",
       {{"Origin", origin}},
       "token=" + page.token,
       "application/x-www-form-urlencoded",
       403,
       "Installation confirmation required",
       ""},
      {"confirm other value",
       "POST",
       page.base + "install",
       {{"Origin", origin}},
       form(page.token, "on"),
       "application/x-www-form-urlencoded",
       403,
       "Installation confirmation required",
       ""},
      {"wrong token field",
       "POST",
       page.base + "install",
       {{"Origin", origin}},
       form(std::string(64, 'b'), "install"),
       "application/x-www-form-urlencoded",
       403,
       "Installation confirmation required",
       ""},
      {"token only in the path",
       "POST",
       page.base + "install",
       {{"Origin", origin}},
       "confirm=install",
       "application/x-www-form-urlencoded",
       403,
       "Installation confirmation required",
       ""},
      {"malformed form",
       "POST",
       page.base + "install",
       {{"Origin", origin}},
       good + "&x=%zz",
       "application/x-www-form-urlencoded",
       403,
       "Installation confirmation required",
       ""},
      {"not a form",
       "POST",
       page.base + "install",
       {{"Origin", origin}},
       good,
       "text/plain",
       403,
       "Installation confirmation required",
       ""},
      {"oversized body",
       "POST",
       page.base + "install",
       {{"Origin", origin}},
       good + "&pad=" + std::string(5000, 'p'),
       "application/x-www-form-urlencoded",
       403,
       "Installation confirmation required",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = page.Client();
    // A method other than GET or POST falls through to Delete, so a new case with, say, PUT would
    // need its own branch here.
    httplib::Result res = c.method == "GET"    ? client.Get(c.path, c.headers)
                          : c.method == "POST" ? client.Post(c.path, c.headers, c.body, c.contentType)
                                               : client.Delete(c.path, c.headers);
    // This tests only that a response arrived at all; a refusal is still a response. It has to
    // come first because res is dereferenced below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.text + "\n");
    EXPECT_EQ(res->get_header_value("Allow"), c.allow);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy").empty(), false);
  }

  // Requests no client library sends: a second Host header, and none at all.
  std::string dup = rawExchange(page.port, "GET " + page.base + " HTTP/1.1\r\nHost: " + page.host +
                                               "\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  // rfind with position 0 can match only at the start, so it serves as a "starts with" test and
  // returns 0 on success. The request asks for Connection: close so that the read loop ends when
  // the server closes rather than after the poll timeout.
  EXPECT_EQ(dup.rfind("HTTP/1.1 403", 0), 0u) << dup;
  // HTTP/1.0 is used because that version allows a request without a Host header, so the 403 comes
  // from the page's host check and not from a syntax rule of HTTP/1.1.
  std::string none = rawExchange(page.port, "GET " + page.base + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(none.rfind("HTTP/1.1 403", 0), 0u) << none;

  // Many headers of a legal size each, over the limit together.
  std::string many = "GET " + page.base + " HTTP/1.1\r\nHost: " + page.host + "\r\n";
  // Three values of 3000 characters make 9000 before names and line ends are counted. The numbered
  // names keep the headers distinct, so none is a repeat of another.
  for (int i = 0; i < 3; i++) many += "X-Pad-" + std::to_string(i) + ": " + std::string(3000, 'p') + "\r\n";
  std::string big = rawExchange(page.port, many + "Connection: close\r\n\r\n");
  EXPECT_EQ(big.rfind("HTTP/1.1 431", 0), 0u) << big.substr(0, 200);

  EXPECT_FALSE(fs::exists(f.bundle.destination())) << "no refusal installs anything";
  // Once an installation has been attempted successfully the page no longer offers the install
  // form, as InstallsOnceAfterConfirmation checks. Finding the form here therefore shows that none
  // of the refusals counted as an attempt.
  auto res = page.Client().Get(page.base);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("action=\"install\""), std::string::npos) << "the page is still installable";
}

// Follows one confirmation from the POST through the redirect to the result page, then repeats it.
// The posted language pt-PT is not in the catalogue under that name, so the redirect must carry
// the supported pt-BR instead.
TEST(SetupPage, InstallsOnceAfterConfirmation) {
  Fixture f;
  RunningPage page(f.plan);
  ASSERT_NE(page.port, 0);
  httplib::Headers h = {{"Origin", "http://" + page.host}};
  auto c = page.Client();
  auto res =
      c.Post(page.base + "install", h, form(page.token, "install", "pt-PT"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // httplib does not follow redirects unless told to, which is why the 303 and its Location can be
  // checked directly and the result page is fetched by a separate GET.
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), page.base + "?lang=pt-BR");
  EXPECT_TRUE(fs::is_directory(f.plan.destination));
  // The page announces 6 files for this bundle while ReadTree returns 7 entries after
  // installation. The two numbers count different things and should not be made to agree.
  EXPECT_EQ(test::ReadTree(f.plan.destination).size(), 7u);

  auto shown = c.Get(page.base + "?lang=pt-BR");
  ASSERT_TRUE(shown);
  const auto& pt = setupCatalogue().at("pt-BR");
  EXPECT_NE(shown->body.find("<h1>" + pt.at("installed") + "</h1>"), std::string::npos) << shown->body;
  EXPECT_NE(shown->body.find("<code>" + f.plan.destination + "/Start-Solvane-Host.sh</code>"), std::string::npos);
  EXPECT_EQ(shown->body.find("action=\"install\""), std::string::npos);

  // Token, origin and confirmation are as valid as the first time, so the 409 can only be due to
  // the earlier attempt.
  auto again = c.Post(page.base + "install", h, form(page.token, "install"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "Installation already attempted; return to the setup page\n");
}

// Six valid confirmations race for one installation. Exactly one may get the 303 and the other
// five must get 409, in whatever order they arrive.
TEST(SetupPage, ConcurrentConfirmationsInstallOnce) {
  Fixture f;
  RunningPage page(f.plan);
  ASSERT_NE(page.port, 0);
  std::atomic<int> see_other{0}, conflict{0}, other{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < 6; i++) {
    posts.emplace_back([&] {
      // Each thread makes its own client and so its own connection, which lets the requests
      // overlap at the server instead of queueing on a shared one.
      auto c = page.Client();
      auto res = c.Post(page.base + "install", {{"Origin", "http://" + page.host}}, form(page.token, "install"),
                        "application/x-www-form-urlencoded");
      if (res && res->status == 303) {
        see_other++;
      } else if (res && res->status == 409) {
        conflict++;
      } else {
        // Counts unexpected statuses and requests with no response alike. Keeping it apart from
        // conflict stops a dropped connection from passing as a proper 409.
        other++;
      }
    });
  }
  // The threads hold references to page and the counters, so they must be joined before the totals
  // are read and before those objects go out of scope.
  for (auto& t : posts) t.join();
  EXPECT_EQ(see_other.load(), 1);
  EXPECT_EQ(conflict.load(), 5);
  EXPECT_EQ(other.load(), 0);
}

TEST(SetupPage, FailedInstallationIsShown) {
  Fixture f;
  // This has to follow the Fixture, whose inspection ran while the path was still free. The plan
  // is therefore valid and the clash appears only when the installation is attempted.
  fs::create_directories(f.plan.destination);  // someone installed this version meanwhile
  RunningPage page(f.plan);
  ASSERT_NE(page.port, 0);
  auto c = page.Client();
  auto res = c.Post(page.base + "install", {{"Origin", "http://" + page.host}}, form(page.token, "install", "de"),
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // A failed installation redirects just like a successful one; the outcome is told only by the
  // page that the next GET returns.
  EXPECT_EQ(res->status, 303);
  auto shown = c.Get(page.base + "?lang=de");
  ASSERT_TRUE(shown);
  const auto& de = setupCatalogue().at("de");
  EXPECT_NE(shown->body.find("<p class=\"alert\" role=\"alert\">" + de.at("failed") +
                             ": version path already exists; nothing overwritten</p>"),
            std::string::npos)
      << shown->body;
  EXPECT_NE(shown->body.find(de.at("preserved")), std::string::npos);
  EXPECT_NE(shown->body.find("<h1>" + de.at("title") + "</h1>"), std::string::npos);
  // The directory was created empty above, so anything found in it now would have been written by
  // the refused installation.
  EXPECT_TRUE(fs::is_empty(f.plan.destination));
  // A failure uses up the single attempt too: the same page answers a second confirmation with 409
  // rather than trying again.
  auto again = c.Post(page.base + "install", {{"Origin", "http://" + page.host}}, form(page.token, "install"),
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
}

// Turns catalogue text into the form it has in the page's HTML, so "l'hôte & co" becomes
// "l&#39;hôte &amp; co". Only & and the apostrophe are handled; text with <, > or a double quote
// passes through unchanged. Going byte by byte is sound for UTF-8, because no byte of a multi-byte
// character equals either of the two.
std::string escaped(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '&') {
      out += "&amp;";
    } else if (ch == '\'') {
      out += "&#39;";
    } else {
      out += ch;
    }
  }
  return out;
}

TEST(SetupPage, EightLanguages) {
  Fixture f;
  RunningPage page(f.plan);
  ASSERT_NE(page.port, 0);
  auto c = page.Client();
  // One server answers for each locale in turn: the language is chosen per request from the query,
  // and no restart is needed.
  for (const auto& locale : kSetupLocales) {
    std::string code(locale.Code);
    SCOPED_TRACE(code);
    auto res = c.Get(page.base + "?lang=" + code);
    ASSERT_TRUE(res);
    const auto& t = setupCatalogue().at(code);
    EXPECT_NE(res->body.find("<html lang=\"" + code + "\">"), std::string::npos);
    EXPECT_NE(res->body.find("<title>" + escaped(t.at("title")) + "</title>"), std::string::npos);
    EXPECT_NE(res->body.find("<option value=\"" + code + "\" selected>" + std::string(locale.Name) + "</option>"),
              std::string::npos);
    for (const char* key : {"intro", "trust", "confirm", "install", "footer", "language", "apply", "files"}) {
      EXPECT_NE(res->body.find(escaped(t.at(key))), std::string::npos) << key;
    }
    // The page carries its language in a field named lang, the same name the POST tests send,
    // which is how the redirect after an installation can keep the language.
    EXPECT_NE(res->body.find("name=\"lang\" value=\"" + code + "\""), std::string::npos);
  }
  // Language choice through real requests. The query outranks the header and does not fall back to
  // it: zh-TW is unsupported, so the page is English although the header asks for ja. Without a
  // query the highest quality wins, so de at 0.9 beats fr at 0.4, and q=0 rules ja out, leaving ru
  // at 0.1.
  struct {
    std::string query, accept, want;
  } choices[] = {
      {"", "fr-CH;q=0.4, de;q=0.9, xx", "de"},
      {"", "", "en"},
      {"?lang=zh-TW", "ja", "en"},
      {"?lang=zh-Hant", "", "en"},
      {"?lang=ZH-hans-cn", "", "zh-Hans"},
      {"", "pt-PT", "pt-BR"},
      {"", std::string(4097, 'a'), "en"},
      {"", "ja;q=0, ru;q=0.1", "ru"},
  };
  for (const auto& ch : choices) {
    httplib::Headers h;
    // An empty accept sends no header at all, so those rows test its absence and not an empty
    // value.
    if (!ch.accept.empty()) h.emplace("Accept-Language", ch.accept);
    auto res = c.Get(page.base + ch.query, h);
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("<html lang=\"" + ch.want + "\">"), std::string::npos) << ch.query << " " << ch.accept;
  }
}

TEST(SetupPage, LifetimeEndsTheServer) {
  Fixture f;
  // Taken before the server starts, so the elapsed time checked below includes the full 700 ms; a
  // later start could make a correct server look early.
  auto start = std::chrono::steady_clock::now();
  RunningPage page(f.plan, 700ms);
  ASSERT_NE(page.port, 0);
  EXPECT_NE(page.Output().find("The page expires after 700ms."), std::string::npos);
  // An idle keep-alive connection must not hold the server open past its lifetime.
  auto c = page.Client();
  // The client stays in scope until the test ends, so its connection is still open while Result
  // waits for the server to finish.
  c.set_keep_alive(true);
  auto res = c.Get(page.base);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Result gives nullopt if the task is still running after five seconds, which the next line must
  // rule out before the value is dereferenced. Reaching the end of the lifetime is a normal
  // finish, so the error inside is expected to be empty.
  auto result = page.Result(5s);
  ASSERT_TRUE(result.has_value()) << "the server outlived its lifetime";
  EXPECT_FALSE(*result) << result->message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  // A new client is needed to test for a listener, since the earlier one may still hold its old
  // connection.
  httplib::Client late("127.0.0.1", page.port);
  late.set_connection_timeout(1);
  EXPECT_FALSE(late.Get(page.base)) << "nothing listens after the lifetime";
}

TEST(SetupPage, CancellationAndOpener) {
  Fixture f;
  std::string opened;
  std::mutex mu;
  {
    // The opener runs on the server's task and writes opened, hence the mutex. Both are declared
    // outside this block so that they outlive the page that uses them. The ten-minute lifetime
    // means the block can end promptly only through cancellation.
    RunningPage page(f.plan, 10min, [&](const std::string& url) {
      std::lock_guard lock(mu);
      opened = url;
      return base::Error("default browser unavailable");
    });
    ASSERT_NE(page.port, 0);
    // RunningPage returns as soon as the URL is printed, which can be before the opener has failed
    // and its message is out. This waits up to 200 × 10 ms, about two seconds, for that message.
    for (int i = 0; i < 200 && page.Output().find("manually") == std::string::npos; i++)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(page.Output().find(". Press Ctrl+C to close it.\n"
                                 "The browser could not be opened. Open the printed URL manually on this computer.\n"),
              std::string::npos)
        << page.Output();
    // Declared after page, the lock is released before page's destructor joins the server task.
    // Held during the join, it could deadlock with an opener still waiting for mu.
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, "http://" + page.host + page.base);
  }  // cancels; the destructor waits for the server task

  Capture out;
  // Called directly on the test's thread, because a zero lifetime must be refused at once. The
  // empty output below shows that the refusal comes before any URL is printed.
  EXPECT_EQ(ServeSetupAndOpen(base::Context::Background(), f.plan, out, 0ns, {}).message(),
            "positive setup lifetime required");
  EXPECT_EQ(out.Text(), "");
}

TEST(SetupLanguage, Choices) {
  // Matching ignores case and surrounding spaces, and an empty result means unsupported. A region
  // falls back to its language, so ja-JP gives ja, but whole subtags are compared: eng is not en.
  // Chinese is the exception, where CN, SG and Hans lead to zh-Hans while TW and Hant give
  // nothing.
  struct {
    std::string tag, want;
  } tags[] = {{"en", "en"},
              {" EN-gb ", "en"},
              {"pt-br", "pt-BR"},
              {"pt-PT", "pt-BR"},
              {"pt", "pt-BR"},
              {"zh", "zh-Hans"},
              {"zh-CN", "zh-Hans"},
              {"zh-SG", "zh-Hans"},
              {"zh-hans", "zh-Hans"},
              {"zh-Hans-CN", "zh-Hans"},
              {"zh-TW", ""},
              {"zh-Hant", ""},
              {"zh-hans", "zh-Hans"},
              {"ja-JP", "ja"},
              {"eng", ""},
              {"it", ""},
              {"", ""},
              {"*", ""},
              {"ru-RU", "ru"}};
  for (const auto& t : tags) EXPECT_EQ(supportedSetupLanguage(t.tag), t.want) << t.tag;

  // An entry with an unusable quality is dropped, not treated as 1: in "de;q=1.5, fr;q=0.1" a
  // default of 1 would let de win, yet fr is expected. By contrast "ja;Q=0" keeps its full quality
  // because the capital Q is ignored as an unknown parameter.
  struct {
    std::string explicitChoice, accept, want;
  } cases[] = {
      {"", "fr-CH;q=0.4, de;q=0.9, xx", "de"},
      {"xx", "de", "en"},  // an explicit choice never falls back to the header
      {"fr", "de", "fr"},
      {"", "it, es;q=0.5", "es"},
      {"", "es;q=0.5, fr;q=0.5", "es"},  // header order among equals
      {"", "de;q=abc, fr;q=0.1", "fr"},
      {"", "de;q=1.5, fr;q=0.1", "fr"},
      {"", "de;q=-1, fr;q=0.1", "fr"},
      {"", "de;q=nan, fr;q=0.1", "fr"},
      {"", "de;level=1;q=0.2, ja;q=0.1", "de"},
      {"", "ja;Q=0", "ja"},  // only a parameter named exactly q sets the quality
      {"", std::string(4097, ' '), "en"},
      {"", "xx, yy", "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setupLanguage(c.explicitChoice, c.accept), c.want) << c.explicitChoice << "|" << c.accept;
}

TEST(SetupLanguage, CatalogueHasEveryKeyInEveryLocale) {
  const auto& cat = setupCatalogue();
  EXPECT_EQ(cat.size(), 8u);
  for (const auto& locale : kSetupLocales) {
    auto it = cat.find(std::string(locale.Code));
    ASSERT_NE(it, cat.end()) << locale.Code;
    // The exact size catches an entry that is absent from kSetupMessageKeys, which the loop below
    // would not notice. In that loop at() throws on a missing key, which gtest reports as a
    // failure of this test.
    EXPECT_EQ(it->second.size(), 19u);
    for (auto key : kSetupMessageKeys) EXPECT_FALSE(it->second.at(std::string(key)).empty());
    EXPECT_NE(it->second.at("title").find("Solvane Host"), std::string::npos) << locale.Code;
    // Comparing intro with the English text catches a locale filled in by copying. The title is
    // not compared this way.
    if (locale.Code != "en") {
      EXPECT_NE(it->second.at("intro"), cat.at("en").at("intro")) << locale.Code << " is translated";
    }
  }
}

TEST(FormatDuration, GoForms) {
  // From one second up, the smaller units are kept even when zero, so 1h gives "1h0m0s"; below
  // that a single smaller unit is used, as in "700ms". Fractions lose their trailing zeros (2500ms
  // is "2.5s") but no precision: 1h + 1ns must show all nine decimals, which rounding through a
  // short float format would lose.
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{30min, "30m0s"},  {1h, "1h0m0s"},   {90s, "1m30s"},
               {2500ms, "2.5s"},  {700ms, "700ms"}, {0ns, "0s"},
               {1500ns, "1.5µs"}, {999ns, "999ns"}, {1h + 1ns, "1h0m0.000000001s"}};
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace tw::setup

// solvane-host-setup as a person runs it: the real binary on bundles the tests build, its messages and exit
// statuses, the JSON result, the installed copy, and the setup page it serves (through HTTP and Debian's
// Chromium), opened through xdg-open.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/crypto.h"
#include "base/process.h"
#include "setup/install.h"
#include "setup/languages.h"
#include "support/agent_process.h"
#include "support/cdp_browser.h"
#include "support/host_bundle.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSetup = std::string(TW_BIN_DIR) + "/solvane-host-setup";

struct SetupRun {
  int code = -1;
  std::string out, err;
};

SetupRun runSetup(std::vector<std::string> args, std::vector<std::string> env = {}, const std::string& cwd = "") {
  AgentProcess::Options o;
  o.env = std::move(env);
  if (cwd.empty()) {
    o.binary = kSetup;
    o.args = std::move(args);
  } else {
    o.binary = "/bin/sh";
    o.args = {"-c", "cd \"$0\" && exec \"$@\"", cwd, kSetup};
    o.args.insert(o.args.end(), args.begin(), args.end());
  }
  auto p = AgentProcess::Start(std::move(o));
  EXPECT_TRUE(p.ok());
  SetupRun r;
  if (!p.ok()) return r;
  (*p)->CloseStdin();
  for (;;) {
    auto line = (*p)->ReadLine(20s);
    if (!line.ok()) break;
    r.out += *line + "\n";
  }
  auto st = (*p)->Wait(20s);
  r.code = st ? st->code : -1;
  r.err = (*p)->Stderr();
  return r;
}

TEST(SetupCommandLine, UsageErrors) {
  HostBundle b;
  b.Write();
  struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{}, {}, "--source is required; use --help"},
      {{"--source", ""}, {}, "--source is required; use --help"},
      {{"--source", b.source(), "extra"}, {}, "--source is required; use --help"},
      {{"--open"}, {}, "--source is required; use --help"},
      {{"--source", "/nonexistent/bundle", "--open"}, {}, "--open requires --web"},
      {{"-source", "/nonexistent/bundle", "-web", "-install"}, {}, "choose --web or --install"},
      {{"--source", b.source()}, {"XDG_CONFIG_HOME=relative/dir"}, "cannot determine your application-data directory"},
      {{"--source", b.source()}, {"XDG_CONFIG_HOME=", "HOME="}, "cannot determine your application-data directory"},
      {{"--source", b.source(), "--destination", b.source() + "/inside"},
       {},
       "destination must be outside the source bundle"},
  };
  for (const auto& c : cases) {
    SetupRun r = runSetup(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, "Solvane setup: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  SetupRun help = runSetup({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE((help.out + help.err).find("Serve the installation page on a private loopback URL until interrupted"),
            std::string::npos);
  EXPECT_EQ(runSetup({"--no-such-flag"}).code, 2);

  b.Put("README.txt", "tampered\n");
  SetupRun bad = runSetup({"--source", b.source(), "--destination", b.destination(), "--install"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Solvane setup: package integrity failed: README.txt\n");
  EXPECT_EQ(bad.out, "") << "no JSON after a failed inspection";
  EXPECT_FALSE(fs::exists(b.destination()));
}

// A bundle that carries the real stream agent, so that the installed copy is known to run.
HostBundle realBundle() {
  HostBundle b;
  std::ifstream in(std::string(TW_BIN_DIR) + "/tidewell-stream-server", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  b.files["bin/tidewell-stream-server"] = {ss.str(), 0755};
  return b;
}

TEST(SetupCommandLine, PreviewThenInstall) {
  HostBundle b = realBundle();
  ASSERT_GT(b.files["bin/tidewell-stream-server"].content.size(), 100000u) << "build tidewell-stream-server first";
  std::string raw = b.Write();
  std::string fp = base::Sha256Hex(raw);
  // HTML-sensitive characters in a path are escaped in the JSON.
  std::string parent = b.root() + "/a<b>&c";
  std::string version = parent + "/version-" + fp;
  int64_t bytes = 0;
  for (const auto& [rel, f] : b.files) bytes += static_cast<int64_t>(f.content.size());
  auto expect = [&](bool installed) {
    auto esc = [](std::string s) {
      s = std::regex_replace(s, std::regex("&"), "\\u0026");
      s = std::regex_replace(s, std::regex("<"), "\\u003c");
      return std::regex_replace(s, std::regex(">"), "\\u003e");
    };
    return "{\"plan\":{\"source\":\"" + b.source() + "\",\"destination\":\"" + esc(version) +
           "\",\"manifestSHA256\":\"" + fp + "\",\"files\":6,\"bytes\":" + std::to_string(bytes) +
           ",\"launcher\":\"Start-Solvane-Host.sh\"},\"installed\":" + (installed ? "true" : "false") +
           ",\"started\":false,\"systemSettingsChanged\":false,\"publisherSignatureVerified\":false}\n";
  };

  SetupRun preview = runSetup({"--source", b.source(), "--destination", parent});
  EXPECT_EQ(preview.code, 0) << preview.err;
  EXPECT_EQ(preview.out, expect(false));
  EXPECT_FALSE(fs::exists(parent)) << "a preview creates nothing";

  SetupRun install = runSetup({"--source", b.source(), "--destination", parent, "--install"});
  EXPECT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out, expect(true));
  EXPECT_EQ(install.err, "");

  // The installed copy runs: the real agent, and the start script handing its arguments to the launcher.
  base::ProcessSpec agent{version + "/bin/tidewell-stream-server", {"--help"}};
  auto p = base::Process::Spawn(agent);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->Wait().code, 0);
  AgentProcess::Options script;
  script.binary = version + "/Start-Solvane-Host.sh";
  script.args = {"--check"};
  auto s = AgentProcess::Start(script);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto line = (*s)->ReadLine(10s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "solvane-host-launcher --check");

  SetupRun again = runSetup({"--source", b.source(), "--destination", parent, "--install"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Solvane setup: version path already exists; nothing overwritten\n");
  EXPECT_EQ(again.out, "");
}

TEST(SetupCommandLine, DefaultDestinationAndRelativeSource) {
  HostBundle b;
  std::string raw = b.Write();
  std::string fp = base::Sha256Hex(raw);
  SetupRun xdg = runSetup({"--source", "bundle", "--install"}, {"XDG_CONFIG_HOME=" + b.root() + "/config"}, b.root());
  EXPECT_EQ(xdg.code, 0) << xdg.err;
  EXPECT_TRUE(fs::is_directory(b.root() + "/config/Solvane/Host/Versions/version-" + fp)) << xdg.out;
  EXPECT_NE(xdg.out.find("\"source\":\"" + b.source() + "\""), std::string::npos) << xdg.out;

  fs::create_directories(b.root() + "/home");
  SetupRun home =
      runSetup({"--source", "./bundle/../bundle"}, {"XDG_CONFIG_HOME=", "HOME=" + b.root() + "/home"}, b.root());
  EXPECT_EQ(home.code, 0) << home.err;
  EXPECT_NE(home.out.find("\"destination\":\"" + b.root() + "/home/.config/Solvane/Host/Versions/version-" + fp),
            std::string::npos)
      << home.out;
}

// The page's three instruction lines, and the URL on the second.
struct WebRun {
  std::unique_ptr<AgentProcess> proc;
  std::string url, host;
  int port = 0;
};

WebRun startWeb(const HostBundle& b, std::vector<std::string> extra, std::vector<std::string> env) {
  WebRun w;
  AgentProcess::Options o;
  o.binary = kSetup;
  o.args = {"--source", b.source(), "--destination", b.destination(), "--web"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = std::move(env);
  auto p = AgentProcess::Start(std::move(o));
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return w;
  w.proc = std::move(*p);
  auto first = w.proc->ReadLine(10s);
  EXPECT_TRUE(first.ok() && *first == "Open this private URL on this computer:") << w.proc->Stderr();
  auto url = w.proc->ReadLine(10s);
  EXPECT_TRUE(url.ok());
  if (!url.ok()) return w;
  w.url = *url;
  std::smatch m;
  if (std::regex_match(w.url, m, std::regex("http://(127\\.0\\.0\\.1:([0-9]+))/[0-9a-f]{64}/"))) {
    w.host = m[1];
    w.port = std::stoi(m[2]);
  }
  auto expires = w.proc->ReadLine(10s);
  EXPECT_TRUE(expires.ok() && *expires == "The page expires after 30m0s. Press Ctrl+C to close it.");
  return w;
}

std::string fakeOpener(const std::string& dir, int exitCode) {
  fs::create_directories(dir);
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << dir << "/opened'\nexit " << exitCode
                                   << "\n";
  ::chmod((dir + "/xdg-open").c_str(), 0755);
  return "PATH=" + dir + ":" + std::getenv("PATH");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SetupCommandLine, WebPageOpenedAndInstalled) {
  HostBundle b;
  b.Write();
  WebRun w = startWeb(b, {"--open"}, {fakeOpener(b.root() + "/opener", 0)});
  ASSERT_NE(w.port, 0);
  // The URL is printed first, then the browser is asked to open it.
  for (int i = 0; i < 500 && readFile(b.root() + "/opener/opened").empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFile(b.root() + "/opener/opened"), w.url) << "xdg-open was given the private URL";

  std::string path = w.url.substr(w.url.find('/', 7));
  httplib::Client c("127.0.0.1", w.port);
  c.set_read_timeout(10);
  auto page = c.Get(path, {{"Accept-Language", "ja,en;q=0.5"}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<html lang=\"ja\">"), std::string::npos);
  std::string token = path.substr(1, 64);
  auto res = c.Post(path + "install", {{"Origin", "http://" + w.host}}, "token=" + token + "&confirm=install&lang=ja",
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(fs::directory_iterator(b.destination())->path().filename().string().rfind("version-", 0), 0u);

  w.proc->Signal(SIGINT);
  auto st = w.proc->Wait(5s);
  ASSERT_TRUE(st.has_value()) << "Ctrl+C closes the page";
  EXPECT_EQ(st->code, 0) << w.proc->Stderr();
  EXPECT_EQ(w.proc->Stderr(), "");
  httplib::Client late("127.0.0.1", w.port);
  late.set_connection_timeout(1);
  EXPECT_FALSE(late.Get(path));
}

TEST(SetupCommandLine, BrowserThatCannotBeOpened) {
  HostBundle b;
  b.Write();
  for (const std::string& env : {fakeOpener(b.root() + "/failing", 3), std::string("PATH=/nonexistent")}) {
    SCOPED_TRACE(env);
    WebRun w = startWeb(b, {"--open"}, {env});
    ASSERT_NE(w.port, 0);
    auto line = w.proc->ReadLine(10s);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "The browser could not be opened. Open the printed URL manually on this computer.");
    httplib::Client c("127.0.0.1", w.port);
    auto page = c.Get(w.url.substr(w.url.find('/', 7)));
    ASSERT_TRUE(page) << "the page is served all the same";
    EXPECT_EQ(page->status, 200);
    w.proc->Signal(SIGTERM);
    auto st = w.proc->Wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
  }
}

// The page as a person meets it in Debian's Chromium: the plan in each of the eight languages, the language
// form, the confirmation the browser itself enforces, and the page's own POST with Chromium's Origin. A
// cross-site form and a rebound host name reach the same server and install nothing.
TEST(SetupCommandLine, ChromiumInstallsFromThePage) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  HostBundle b;
  b.Write();
  auto plan = setup::Inspect(b.source(), b.destination(), "linux");
  ASSERT_TRUE(plan.ok());
  WebRun w = startWeb(b, {}, {});
  ASSERT_NE(w.port, 0);
  std::string token = w.url.substr(w.url.size() - 65, 64);

  // A foreign site on another loopback port whose form posts a complete confirmation to the page.
  httplib::Server evil;
  int evilPort = evil.bind_to_any_port("127.0.0.1");
  ASSERT_GT(evilPort, 0);
  evil.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<form id=f method=post action=\"" + w.url + "install\"><input name=token value=" + token +
                        "><input name=confirm value=install></form>",
                    "text/html");
  });
  std::thread evilTask([&] { evil.listen_after_bind(); });

  auto browser = CdpBrowser::Start(b.root() + "/profile", {"--host-resolver-rules=MAP rebind.test 127.0.0.1"});
  ASSERT_TRUE(browser.ok()) << browser.error().message();
  auto& br = **browser;
  auto text = [&](const std::string& selector) {
    auto v = br.Eval("((document.querySelector('" + selector + "') || {}).textContent || '').replace(/\\n/g, '')");
    return v.ok() && v->is_string() ? v->get<std::string>() : std::string("?");
  };

  const char* shots = std::getenv("TW_SCREENSHOT_DIR");
  for (const auto& locale : setup::kSetupLocales) {
    std::string code(locale.Code);
    SCOPED_TRACE(code);
    ASSERT_FALSE(br.Navigate(w.url + "?lang=" + code));
    const auto& t = setup::setupCatalogue().at(code);
    EXPECT_EQ(br.Eval("document.documentElement.lang")->get<std::string>(), code);
    EXPECT_EQ(br.Eval("document.title")->get<std::string>(), t.at("title"));
    EXPECT_EQ(text("h1"), t.at("title"));
    EXPECT_EQ(text("dl"), t.at("package") + std::to_string(plan->files) + " " + t.at("files") + " · " +
                              std::to_string(plan->bytes) + " " + t.at("bytes") + t.at("location") + plan->destination +
                              t.at("fingerprint") + plan->manifestSHA256);
    EXPECT_EQ(text("form.lang button"), t.at("apply"));
    EXPECT_EQ(text("form[action=install] button"), t.at("install"));
    if (shots && (code == "en" || code == "ru")) {
      EXPECT_FALSE(br.Screenshot(std::string(shots) + "/setup-page-" + code + ".png"));
    }
  }

  // The language form.
  ASSERT_FALSE(br.Eval("document.querySelector('select[name=lang]').value = 'de'; "
                       "document.querySelector('form.lang button').click(); true")
                   .error());
  ASSERT_FALSE(br.WaitFor("location.search === '?lang=de' && document.readyState === 'complete'"));
  EXPECT_EQ(text("h1"), setup::setupCatalogue().at("de").at("title"));

  // Without the check box the browser does not submit the form.
  ASSERT_FALSE(br.Eval("document.querySelector('form[action=install] button').click(); true").error());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(br.Eval("location.search")->get<std::string>(), "?lang=de");
  EXPECT_FALSE(fs::exists(b.destination()));

  // A rebound name and a cross-site form are refused.
  ASSERT_FALSE(br.Navigate("http://rebind.test:" + std::to_string(w.port) + w.url.substr(w.url.find('/', 7))));
  EXPECT_EQ(br.Eval("document.body.innerText")->get<std::string>().substr(0, 12), "Invalid host");
  ASSERT_FALSE(br.Navigate("http://127.0.0.1:" + std::to_string(evilPort) + "/"));
  ASSERT_FALSE(br.Eval("document.getElementById('f').submit(); true").error());
  ASSERT_FALSE(br.WaitFor("location.port === '" + std::to_string(w.port) + "' && document.readyState === 'complete'"));
  EXPECT_EQ(br.Eval("document.body.innerText")->get<std::string>().substr(0, 14), "Invalid origin");
  EXPECT_FALSE(fs::exists(b.destination())) << "the cross-site confirmation installed something";

  // Confirmed on the page itself: installed, and the page says so in the chosen language.
  ASSERT_FALSE(br.Navigate(w.url + "?lang=ja"));
  ASSERT_FALSE(br.Eval("document.querySelector('input[name=confirm]').click(); "
                       "document.querySelector('form[action=install] button').click(); true")
                   .error());
  const auto& ja = setup::setupCatalogue().at("ja");
  ASSERT_FALSE(br.WaitFor("document.querySelector('h1') && document.querySelector('h1').textContent === '" +
                          ja.at("installed") + "'"));
  EXPECT_EQ(br.Eval("location.search")->get<std::string>(), "?lang=ja");
  EXPECT_EQ(text("code"), plan->destination + "/Start-Solvane-Host.sh");
  EXPECT_TRUE(fs::is_regular_file(plan->destination + "/manifest.json"));
  EXPECT_EQ(test::ReadTree(plan->destination).size(), 7u);

  evil.stop();
  evilTask.join();
  w.proc->Signal(SIGINT);
  EXPECT_TRUE(w.proc->Wait(5s).has_value());
}

}  // namespace
}  // namespace tw::test

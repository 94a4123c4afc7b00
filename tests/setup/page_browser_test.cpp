// The setup page as a person meets it in Debian's Chromium (driven over the DevTools pipe): the plan in each
// of the eight languages, the language form, the confirmation the browser itself enforces, and the page's own
// POST with Chromium's Origin. A cross-site form and a rebound host name reach the same server and install
// nothing. Screenshots of two languages go to $TW_SCREENSHOT_DIR when it is set.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "setup/install.h"
#include "setup/languages.h"
#include "setup/running_page.h"
#include "support/cdp_browser.h"
#include "support/host_bundle.h"
#include "support/loopback_network.h"

namespace tw::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CdpBrowser;
using test::HostBundle;

// Before any thread exists: this suite runs where loopback is the only network, so the browser reaches
// nothing else.
const base::Error kLoopbackOnly = test::EnterLoopbackNetwork();

TEST(SetupPageBrowser, InstallsFromThePageInTheChosenLanguage) {
  ASSERT_FALSE(kLoopbackOnly) << kLoopbackOnly.message();
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  HostBundle b;
  b.Write();
  auto plan = Inspect(b.source(), b.destination(), "linux");
  ASSERT_TRUE(plan.ok());
  RunningPage page(*plan, 5min);
  ASSERT_NE(page.port, 0);
  const std::string url = "http://" + page.host + page.base;

  // A foreign site on another loopback port whose form posts a complete confirmation to the page.
  httplib::Server evil;
  int evilPort = evil.bind_to_any_port("127.0.0.1");
  ASSERT_GT(evilPort, 0);
  evil.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<form id=f method=post action=\"" + url + "install\"><input name=token value=" + page.token +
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
  auto str = [&](const std::string& expr) {
    auto v = br.Eval(expr);
    return v.ok() && v->is_string() ? v->get<std::string>() : std::string("?");
  };

  const char* shots = std::getenv("TW_SCREENSHOT_DIR");
  for (const auto& locale : kSetupLocales) {
    std::string code(locale.Code);
    SCOPED_TRACE(code);
    ASSERT_FALSE(br.Navigate(url + "?lang=" + code));
    const auto& t = setupCatalogue().at(code);
    EXPECT_EQ(str("document.documentElement.lang"), code);
    EXPECT_EQ(str("document.title"), t.at("title"));
    EXPECT_EQ(text("h1"), t.at("title"));
    EXPECT_EQ(text("dl"), t.at("package") + std::to_string(plan->files) + " " + t.at("files") + " · " +
                              std::to_string(plan->bytes) + " " + t.at("bytes") + t.at("location") + plan->destination +
                              t.at("fingerprint") + plan->manifestSHA256);
    EXPECT_EQ(str("document.querySelector('select[name=lang]').value"), code);
    EXPECT_EQ(text("form.lang button"), t.at("apply"));
    EXPECT_EQ(text("form[action=install] label"), " " + t.at("confirm"));
    EXPECT_EQ(text("form[action=install] button"), t.at("install"));
    EXPECT_EQ(text("footer"), t.at("footer"));
    if (shots && (code == "en" || code == "ru")) {
      EXPECT_FALSE(br.Screenshot(std::string(shots) + "/setup-page-" + code + ".png"));
    }
  }

  // The language form.
  ASSERT_FALSE(br.Eval("document.querySelector('select[name=lang]').value = 'de'; "
                       "document.querySelector('form.lang button').click(); true")
                   .error());
  ASSERT_FALSE(br.WaitFor("location.search === '?lang=de' && document.readyState === 'complete'"));
  EXPECT_EQ(text("h1"), setupCatalogue().at("de").at("title"));

  // Without the check box the browser does not submit the form.
  ASSERT_FALSE(br.Eval("document.querySelector('form[action=install] button').click(); true").error());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(str("location.search"), "?lang=de");
  EXPECT_FALSE(fs::exists(b.destination()));

  // A rebound name and a cross-site form are refused.
  ASSERT_FALSE(br.Navigate("http://rebind.test:" + std::to_string(page.port) + page.base));
  EXPECT_EQ(str("document.body.innerText").substr(0, 12), "Invalid host");
  ASSERT_FALSE(br.Navigate("http://127.0.0.1:" + std::to_string(evilPort) + "/"));
  ASSERT_FALSE(br.Eval("document.getElementById('f').submit(); true").error());
  ASSERT_FALSE(
      br.WaitFor("location.port === '" + std::to_string(page.port) + "' && document.readyState === 'complete'"));
  EXPECT_EQ(str("document.body.innerText").substr(0, 14), "Invalid origin");
  EXPECT_FALSE(fs::exists(b.destination())) << "the cross-site confirmation installed something";

  // Confirmed on the page itself: installed, and the page says so in the chosen language.
  ASSERT_FALSE(br.Navigate(url + "?lang=ja"));
  ASSERT_FALSE(br.Eval("document.querySelector('input[name=confirm]').click(); "
                       "document.querySelector('form[action=install] button').click(); true")
                   .error());
  const auto& ja = setupCatalogue().at("ja");
  ASSERT_FALSE(br.WaitFor("document.querySelector('h1') && document.querySelector('h1').textContent === '" +
                          ja.at("installed") + "'"));
  EXPECT_EQ(str("location.search"), "?lang=ja");
  EXPECT_EQ(text("code"), plan->destination + "/Start-Solvane-Host.sh");
  EXPECT_EQ(test::ReadTree(plan->destination).size(), 7u);

  evil.stop();
  evilTask.join();
}

}  // namespace
}  // namespace tw::setup

// Sign-in by link in Chromium as a person uses it: the link opens a page, and only the click on its button
// signs in; another site that sends the browser to a link (by a link or by a posted form) cannot replace
// the account the browser is signed in as; a browser signed in as one account is asked before it switches.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/account_fixture.h"
#include "support/browser_page.h"
#include "support/portal_process.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwner = "owner@example.org";
constexpr const char* kOther = "other@example.org";

class SignInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tls = dir_.path() + "/tls";
    portal_ = PortalProcess::Start({"--dev-tls", tls, "--db", dir_.path() + "/portal.db", "--add-account", kOwner});
    ASSERT_TRUE(portal_);
    PortalRun other = RunPortalToEnd({"--db", dir_.path() + "/portal.db", "--add-account", kOther});
    ASSERT_EQ(other.code, 0) << other.err;
    pin_ = SpkiPin(tls + "/server.pem");
    ASSERT_FALSE(pin_.empty());
  }

  std::string link(const std::string& email) {
    PortalRun run =
        RunPortalToEnd({"--db", dir_.path() + "/portal.db", "--origin", portal_->Origin(), "--sign-in-link", email});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }

  // The account the portal's pages show this browser signed in as ("" none), read from the home page.
  std::string account() {
    auto at = page_->Goto(portal_->Origin() + "/");
    EXPECT_TRUE(at.ok()) << (at.ok() ? "" : at.error().message());
    auto shown = page_->Eval("(document.querySelector('header form span') || {textContent: ''}).textContent");
    return shown.ok() && shown->is_string() ? shown->get<std::string>() : "?";
  }

  std::string text() {
    auto t = page_->Eval("document.body.innerText");
    return t.ok() && t->is_string() ? t->get<std::string>() : "";
  }

  TempDir dir_;
  std::unique_ptr<PortalProcess> portal_;
  std::string pin_;
  std::unique_ptr<BrowserPage> page_;
};

TEST_F(SignInBrowser, OnlyTheButtonSignsInAndOtherSitesCannotSwitchTheAccount) {
  const std::string mine = link(kOwner);
  auto page = BrowserPage::OpenURL(mine, {"--ignore-certificate-errors-spki-list=" + pin_}, 120s);
  ASSERT_TRUE(page.ok()) << page.error().message();
  page_ = std::move(*page);
  EXPECT_NE(text().find(std::string("Sign in as ") + kOwner), std::string::npos) << text();
  const std::string shot =
      (std::filesystem::temp_directory_path() / ("tw-sign-in-" + std::to_string(::getpid()) + ".png")).string();
  ASSERT_FALSE(page_->Screenshot(shot));
  std::cerr << "screenshot: " << shot << "\n";
  ASSERT_EQ(account(), "") << "opening the link signed in by itself";
  ASSERT_TRUE(page_->Goto(mine).ok());
  ASSERT_FALSE(ClickSignIn(*page_)) << page_->Log();
  ASSERT_EQ(account(), kOwner);

  // Another origin (the harness's own page server) sends the browser to a link for another account.
  const std::string theirs = link(kOther);
  const std::string token = theirs.substr(theirs.find("token=") + 6);
  // The addresses go into the query as they are: they hold no "&", "#" or "+" (the token is base64url).
  const std::string elsewhere = page_->PagesURL() + "elsewhere.html?link=" + theirs + "&action=" + portal_->Origin() +
                                "/sign-in" + "&token=" + token;
  struct Case {
    const char* what;
    const char* click;
  };
  for (const Case& c : {Case{"a link", "#link"}, Case{"a posted form", "#post"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(page_->Goto(elsewhere).ok());
    ASSERT_FALSE(page_->Click(c.click));
    ASSERT_FALSE(page_->Wait(
        "location.origin === " + jsString(portal_->Origin()) + " && document.readyState === 'complete'", 20s));
    // Whatever the page offers now, clicking it must not switch without the person being asked.
    if (auto button = page_->Eval("document.getElementById('sign-in') !== null"); button.ok() && *button == true) {
      ASSERT_FALSE(page_->Click("#sign-in"));
      EXPECT_FALSE(page_->Wait(
          "document.body.innerText.includes(" + jsString(std::string("This browser is signed in as ") + kOwner) + ")",
          20s))
          << text();
    } else {
      EXPECT_NE(text().find("did not come from the portal"), std::string::npos) << text();
    }
    EXPECT_EQ(account(), kOwner);
  }

  // The person opens the link themselves: the page names both accounts, and the button switches.
  ASSERT_TRUE(page_->Goto(theirs).ok());
  const std::string asked = text();
  EXPECT_NE(asked.find(std::string("This browser is signed in as ") + kOwner), std::string::npos) << asked;
  EXPECT_NE(asked.find(std::string("Sign out ") + kOwner + " and sign in as " + kOther), std::string::npos) << asked;
  ASSERT_FALSE(ClickSignIn(*page_)) << page_->Log();
  EXPECT_EQ(account(), kOther);
  // Used up by that click: the same link now signs nobody in.
  ASSERT_TRUE(page_->Goto(theirs).ok());
  EXPECT_NE(text().find("has been used or has expired"), std::string::npos) << text();
}

}  // namespace
}  // namespace tw::test

// The browser peer against a real browser: Debian's Chromium on a page from http://127.0.0.1, ICE on
// loopback only.
#include <gtest/gtest.h>

#include "base/context.h"
#include "browser/peer.h"
#include "support/browser_page.h"

namespace tw::browser {
namespace {

using namespace std::chrono_literals;
using test::BrowserPage;
using test::jsString;

NetworkOptions loopback() {
  NetworkOptions o;
  o.LocalAddresses = {"127.0.0.1"};
  return o;
}

struct Session {
  std::unique_ptr<BrowserPage> page;
  std::shared_ptr<Peer> peer;
  std::string answer;
};

// Opens the page, has it offer with `offerOpts` and answers with a fresh peer.
void connect(Session* s, const std::string& offerOpts = "{}", NetworkOptions o = loopback()) {
  auto page = BrowserPage::Open("peer.html");
  ASSERT_TRUE(page.ok()) << page.error().message();
  s->page = std::move(*page);
  auto peer = Peer::NewWithNetwork(o);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  s->peer = *peer;
  auto offer = s->page->Eval("makeOffer(" + offerOpts + ")");
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto answer = s->peer->Answer(base::WithTimeout(base::Context::Background(), 10s), offer->get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  s->answer = *answer;
  auto applied = s->page->Eval("applyAnswer(" + jsString(s->answer) + ")");
  ASSERT_TRUE(applied.ok()) << applied.error().message() << "\n" << s->answer;
}

TEST(PeerBrowser, AnswersAndCarriesControlMessages) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(connect(&s));
  std::cerr << s.answer << "\n";
  ASSERT_TRUE(s.peer->Ready().WaitFor(10s)) << s.page->Log();
  ASSERT_FALSE(s.peer->Send(R"({"type":"hello"})"));
  ASSERT_FALSE(s.page->Wait("t.received.length === 1", 5s));
  auto r = s.page->Eval("sendTexts(['{\"a\":1}'])");
  ASSERT_TRUE(r.ok());
  auto msg = s.peer->Receive(base::WithTimeout(base::Context::Background(), 5s));
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(*msg, R"({"a":1})");
}

}  // namespace
}  // namespace tw::browser

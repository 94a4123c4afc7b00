// A page in Debian's headless Chromium, driven through tests/web/browser.js (playwright-core): the page is
// served from http://127.0.0.1, Chromium may use loopback in peer connections, and the harness ends itself
// after its time limit, so nothing outlives a test.
//
//   auto page = tw::test::BrowserPage::Open("peer.html");
//   auto offer = (*page)->Eval("makeOffer()");          // a JSON value back
//   ASSERT_FALSE((*page)->Wait("t.received.length > 0", 5s));
//   (*page)->Screenshot(path);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/agent_process.h"
#include "support/portal_process.h"  // SpkiPin

namespace tw::test {

class BrowserPage {
 public:
  // Starts the harness on tests/web/pages/<page>; fails when node, playwright-core or Chromium is missing.
  static base::Result<std::unique_ptr<BrowserPage>> Open(const std::string& page,
                                                         std::chrono::seconds limit = std::chrono::seconds(60));
  // The same harness on an address of a test server (the portal), with extra Chromium switches.
  static base::Result<std::unique_ptr<BrowserPage>> OpenURL(const std::string& url,
                                                            const std::vector<std::string>& chromiumArgs,
                                                            std::chrono::seconds limit = std::chrono::seconds(90));
  // The value of a JavaScript expression in the page (a promise is awaited); its exception as an error.
  base::Result<nlohmann::json> Eval(const std::string& expr,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the expression is truthy in the page.
  base::Error Wait(const std::string& expr, std::chrono::milliseconds limit);
  base::Error Screenshot(const std::string& path);
  // Real input through the browser: device.method of playwright ("mouse.click", "keyboard.type", ...).
  base::Error Input(const std::string& what, nlohmann::json args = nlohmann::json::array());
  // One DevTools protocol call on the page (for input playwright has no method for, e.g. multi-touch).
  base::Result<nlohmann::json> Cdp(const std::string& method, nlohmann::json params);
  // Navigates and waits for the load; the final address.
  base::Result<nlohmann::json> Goto(const std::string& url);
  // A real mouse click on the centre of the first element matching a CSS selector, once there is one.
  base::Error Click(const std::string& selector, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // "http://127.0.0.1:PORT/": the harness's own page server, an origin other than any test server's.
  const std::string& PagesURL() const { return pages_; }
  // Stops every process of the browser (SIGSTOP) until Thaw: the page takes nothing off the network
  // meanwhile, as a stalled viewer would. The harness itself keeps running. Thaw is also done on destruction.
  base::Error Freeze();
  void Thaw();
  // Kills every process of the browser at once (SIGKILL), as a crash or a closed laptop would: the page
  // says nothing more to anyone. The harness itself keeps running; later commands to the page fail.
  base::Error Kill();
  ~BrowserPage();
  // What the harness and the page's console wrote so far.
  std::string Log() { return proc_->Stderr(); }

 private:
  base::Result<nlohmann::json> command(nlohmann::json cmd, std::chrono::milliseconds limit);
  static base::Result<std::unique_ptr<BrowserPage>> start(std::vector<std::string> args, std::chrono::seconds limit);

  std::unique_ptr<AgentProcess> proc_;
  int next_ = 1;
  std::vector<int> frozen_;
  std::string pages_;
};


// On the page a portal's sign-in link opens: clicks its sign-in button as a person does and waits for the
// signed-in home page.
base::Error ClickSignIn(BrowserPage& page);

// A JavaScript string literal for text (JSON's quoting is valid JavaScript).
inline std::string jsString(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace tw::test

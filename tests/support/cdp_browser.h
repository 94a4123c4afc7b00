// Debian's headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe): one
// page that a test navigates, evaluates expressions in, and screenshots. No port is opened for the
// protocol, and the browser is killed with the object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"

namespace tw::test {

class CdpBrowser {
 public:
  // extraArgs are added to the Chromium command line (for example --host-resolver-rules=...).
  static base::Result<std::unique_ptr<CdpBrowser>> Start(const std::string& profileDir,
                                                         std::vector<std::string> extraArgs = {});
  struct Launch {
    std::vector<std::string> prefix;  // runs Chromium through this command (e.g. nsenter into a namespace)
    std::vector<std::string> env;     // NAME=value added to (or replacing in) the environment
  };
  static base::Result<std::unique_ptr<CdpBrowser>> Start(const std::string& profileDir,
                                                         std::vector<std::string> extraArgs, const Launch& launch);
  ~CdpBrowser();

  // Navigates the page and waits until the new document has loaded.
  base::Error Navigate(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The value of a JavaScript expression in the page (returned by value).
  base::Result<nlohmann::json> Eval(const std::string& expression);
  // Waits until the expression is truthy in the page.
  base::Error WaitFor(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs source in front of every document the page loads from now on.
  base::Error AddScriptOnNewDocument(const std::string& source);
  // Saves a PNG of the page's viewport.
  base::Error Screenshot(const std::string& path);
  // A real click of the left button at the point, through the browser's input pipeline.
  base::Error Click(double x, double y);
  // A real click in the middle of the first element the CSS selector finds (scrolled into view).
  base::Error ClickOn(const std::string& selector);
  // Text typed into the focused element, as an input method commits it.
  base::Error InsertText(const std::string& text);

 private:
  CdpBrowser() = default;
  base::Result<nlohmann::json> Call(const std::string& method, nlohmann::json params, bool onPage = true,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

  int pid_ = -1;
  base::UniqueFd toBrowser_, fromBrowser_;
  std::string pending_;
  int nextId_ = 1;
  std::string session_;
};

}  // namespace tw::test

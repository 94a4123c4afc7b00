#include "support/browser_page.h"

#include <unistd.h>

namespace tw::test {

base::Result<std::unique_ptr<BrowserPage>> BrowserPage::Open(const std::string& page, std::chrono::seconds limit) {
  return start({page}, limit);
}

base::Result<std::unique_ptr<BrowserPage>> BrowserPage::OpenURL(const std::string& url,
                                                                const std::vector<std::string>& chromiumArgs,
                                                                std::chrono::seconds limit) {
  std::vector<std::string> args = {"--url", url};
  for (const auto& a : chromiumArgs) {
    args.push_back("--arg");
    args.push_back(a);
  }
  return start(args, limit);
}

base::Result<std::unique_ptr<BrowserPage>> BrowserPage::start(std::vector<std::string> args,
                                                              std::chrono::seconds limit) {
  const std::string dir = std::string(TW_SOURCE_DIR) + "/tests/web";
  if (::access((dir + "/node_modules/playwright-core").c_str(), R_OK) != 0) {
    return base::Error("playwright-core is not installed in " + dir + " (run scripts/install-deps)");
  }
  auto node = base::LookPath("node");
  if (!node.ok()) return node.error();
  std::unique_ptr<BrowserPage> p(new BrowserPage());
  args.insert(args.begin(), dir + "/browser.js");
  args.push_back("--limit-seconds");
  args.push_back(std::to_string(limit.count()));
  auto proc = AgentProcess::Start({.args = args, .binary = *node});
  if (!proc.ok()) return proc.error();
  p->proc_ = std::move(*proc);
  auto ready = p->proc_->ReadJSON(std::chrono::seconds(30));
  if (!ready.ok()) return base::Error("browser did not start: " + ready.error().message() + "\n" + p->Log());
  if (!ready->value("ready", false)) return base::Error("browser did not start: " + ready->dump());
  return p;
}

base::Result<nlohmann::json> BrowserPage::command(nlohmann::json cmd, std::chrono::milliseconds limit) {
  const int id = next_++;
  cmd["id"] = id;
  if (base::Error err = proc_->Send(cmd)) return err;
  for (;;) {
    auto reply = proc_->ReadJSON(limit);
    if (!reply.ok()) return base::Error("browser: " + reply.error().message() + "\n" + Log());
    if (reply->value("id", 0) != id) continue;
    if (reply->contains("error")) return base::Error("browser: " + (*reply)["error"].get<std::string>());
    return (*reply)["value"];
  }
}

base::Result<nlohmann::json> BrowserPage::Eval(const std::string& expr, std::chrono::milliseconds limit) {
  return command({{"eval", expr}}, limit);
}

base::Error BrowserPage::Wait(const std::string& expr, std::chrono::milliseconds limit) {
  auto r = command({{"wait", expr}, {"ms", limit.count()}}, limit + std::chrono::seconds(5));
  return r.ok() ? base::Error() : r.error();
}

base::Error BrowserPage::Screenshot(const std::string& path) {
  auto r = command({{"screenshot", path}}, std::chrono::seconds(20));
  return r.ok() ? base::Error() : r.error();
}

base::Error BrowserPage::Input(const std::string& what, nlohmann::json args) {
  auto r = command({{"input", what}, {"args", std::move(args)}}, std::chrono::seconds(20));
  return r.ok() ? base::Error() : r.error();
}

base::Result<nlohmann::json> BrowserPage::Cdp(const std::string& method, nlohmann::json params) {
  return command({{"cdp", method}, {"params", std::move(params)}}, std::chrono::seconds(20));
}

base::Result<nlohmann::json> BrowserPage::Goto(const std::string& url) {
  return command({{"goto", url}}, std::chrono::seconds(30));
}

}  // namespace tw::test

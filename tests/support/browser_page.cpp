/*
 * Drives a browser page through a Node script, run as an AgentProcess that takes JSON commands and
 * answers in JSON, one per line. start launches the script and waits for its ready message; after
 * that the page operations each build a command, and command numbers it and reads until the reply
 * with the same number. Freeze, Thaw and Kill bypass the script and signal the processes below it
 * directly, with frozen_ recording which ones are stopped.
 */
#include "support/browser_page.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/base64.h"
#include "base/crypto.h"

namespace tw::test {

base::Result<std::unique_ptr<BrowserPage>> BrowserPage::Open(const std::string& page, std::chrono::seconds limit) {
  return start({page}, limit);
}

base::Result<std::unique_ptr<BrowserPage>> BrowserPage::OpenURL(const std::string& url,
                                                                const std::vector<std::string>& chromiumArgs,
                                                                std::chrono::seconds limit) {
  std::vector<std::string> args = {"--url", url};
  // Each switch is preceded by its own "--arg", which marks it as meant for Chromium: {"--a",
  // "--b"} becomes --arg --a --arg --b.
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
  // Node takes its first plain argument as the script, so the path goes in front of what the
  // callers put in args. Open("peer.html") thus runs browser.js peer.html --limit-seconds 60.
  args.insert(args.begin(), dir + "/browser.js");
  args.push_back("--limit-seconds");
  args.push_back(std::to_string(limit.count()));
  auto proc = AgentProcess::Start({.args = args, .binary = *node});
  if (!proc.ok()) return proc.error();
  p->proc_ = std::move(*proc);
  auto ready = p->proc_->ReadJSON(std::chrono::seconds(30));
  if (!ready.ok()) return base::Error("browser did not start: " + ready.error().message() + "\n" + p->Log());
  if (!ready->value("ready", false)) return base::Error("browser did not start: " + ready->dump());
  p->pages_ = ready->value("pages", "");
  return p;
}

namespace {

// Every process below pid, from each process's parent in /proc.
std::vector<int> descendants(int pid) {
  // A stat file names only the parent, so one pass over /proc collects the children of every
  // parent before the walk starts. The result is a snapshot: a process started later is not in it.
  std::multimap<int, int> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit names are processes; entries such as "self" and "meminfo" are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
    const size_t close = stat.rfind(')');
    // A process that ended after the directory was listed leaves an empty line here and is
    // skipped.
    if (close == std::string::npos) continue;
    // For "12 (a) b) S 7" the rest is " S 7", which gives state S and parent 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, std::stoi(name));
  }
  // pid starts the walk but is not put in the result, so callers signal the browser and leave the
  // Node script running.
  std::vector<int> out, todo{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

// Stopped processes cannot react to their pipes closing, so they are resumed before proc_,
// destroyed after this body, shuts the script down.
BrowserPage::~BrowserPage() { Thaw(); }

base::Error BrowserPage::Freeze() {
  // Resumes an earlier set first, since the assignment below would forget its process ids and
  // leave any that is no longer a descendant stopped.
  Thaw();
  frozen_ = descendants(proc_->pid());
  if (frozen_.empty()) return base::Error("browser: no browser process to stop");
  for (int pid : frozen_) ::kill(pid, SIGSTOP);
  return {};
}

base::Error BrowserPage::Kill() {
  // SIGKILL would end stopped processes too; this also empties frozen_, so that a later Thaw does
  // not signal ids that may have been reused.
  Thaw();
  std::vector<int> all = descendants(proc_->pid());
  if (all.empty()) return base::Error("browser: no browser process to kill");
  for (int pid : all) ::kill(pid, SIGKILL);
  return {};
}

void BrowserPage::Thaw() {
  for (int pid : frozen_) ::kill(pid, SIGCONT);
  frozen_.clear();
}

base::Result<nlohmann::json> BrowserPage::command(nlohmann::json cmd, std::chrono::milliseconds limit) {
  const int id = next_++;
  cmd["id"] = id;
  if (base::Error err = proc_->Send(cmd)) return err;
  for (;;) {
    auto reply = proc_->ReadJSON(limit);
    if (!reply.ok()) return base::Error("browser: " + reply.error().message() + "\n" + Log());
    // A line without an id counts as 0, which matches no command because numbering starts at 1.
    // The limit applies to each line read, so a skipped line starts it afresh.
    if (reply->value("id", 0) != id) continue;
    if (reply->contains("error")) return base::Error("browser: " + (*reply)["error"].get<std::string>());
    return (*reply)["value"];
  }
}

base::Result<nlohmann::json> BrowserPage::Eval(const std::string& expr, std::chrono::milliseconds limit) {
  return command({{"eval", expr}}, limit);
}

base::Error BrowserPage::Wait(const std::string& expr, std::chrono::milliseconds limit) {
  // The script gets the limit itself and the pipe read five seconds more: 20 s is sent as 20000
  // and read for up to 25 s. A read that timed out would interrupt the output stream and make
  // every later command fail.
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

base::Error BrowserPage::Click(const std::string& selector, std::chrono::milliseconds limit) {
  const std::string find = "document.querySelector(" + jsString(selector) + ")";
  // The script below uses the element without a null check, so it must exist first.
  if (base::Error e = Wait(find + " !== null", limit)) return e;
  // Scrolling comes before measuring because the rectangle is relative to the viewport. A box with
  // left 100 and width 40 gives x = 120; the [x, y] pair then serves directly as the click's
  // arguments.
  auto at = Eval("(() => { const e = " + find +
                 "; e.scrollIntoView({block: 'center'}); const r = "
                 "e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  if (!at.ok()) return at.error();
  return Input("mouse.click", *at);
}

base::Error ClickSignIn(BrowserPage& page) {
  if (base::Error e = page.Click("#sign-in", std::chrono::seconds(20))) return e;
  // The click only starts the sign-in, so the path, the finished load and the sign-out form are
  // awaited together; the path alone could match before the page is complete.
  return page.Wait(
      "location.pathname === '/' && document.readyState === 'complete' && "
      "document.querySelector('header form[action=\"/sign-out\"]') !== null",
      std::chrono::seconds(20));
}

}  // namespace tw::test

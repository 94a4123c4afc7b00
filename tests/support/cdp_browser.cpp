/*
 * Runs headless Chromium and speaks the DevTools protocol to it over two pipes, as JSON messages
 * that each end in a zero byte. Start spawns the browser, opens a tab, attaches to it and keeps
 * the session id, which later page calls carry. Call sends a numbered request and reads until its
 * answer arrives, dropping events on the way; evaluation, navigation, input and screenshots are
 * built on it. Calls change the request counter and the read buffer without a lock, so an object
 * must be used by one thread at a time.
 */
#include "support/cdp_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/base64.h"

extern char** environ;

namespace tw::test {

namespace {

// A pipe whose ends sit at descriptor 10 or above, so that they never collide with 3 and 4 in the child.
bool highPipe(int fds[2]) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  // F_DUPFD_CLOEXEC picks the lowest free descriptor from 10 up. Were out[1] to be 3, the child's
  // first dup2 would overwrite it before it was copied to 4.
  fds[0] = ::fcntl(p[0], F_DUPFD_CLOEXEC, 10);
  fds[1] = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
  ::close(p[0]);
  ::close(p[1]);
  return fds[0] >= 0 && fds[1] >= 0;
}

}  // namespace

base::Result<std::unique_ptr<CdpBrowser>> CdpBrowser::Start(const std::string& profileDir,
                                                            std::vector<std::string> extraArgs) {
  return Start(profileDir, std::move(extraArgs), Launch{});
}

base::Result<std::unique_ptr<CdpBrowser>> CdpBrowser::Start(const std::string& profileDir,
                                                            std::vector<std::string> extraArgs, const Launch& launch) {
  std::unique_ptr<CdpBrowser> b(new CdpBrowser());
  int in[2], out[2];  // in: we write, Chromium reads on 3; out: Chromium writes on 4
  if (!highPipe(in) || !highPipe(out)) return base::Error("pipe failed");
  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--window-size=900,820",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profileDir};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back("about:blank");
  // The prefix goes before the browser's path, so its first entry becomes the program started.
  // posix_spawn does not search PATH, so that entry must be a path.
  args.insert(args.begin(), launch.prefix.begin(), launch.prefix.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which must not change between here and the spawn; envp
  // depends on envText in the same way.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // The '=' is part of the comparison, so "HOME=" does not match "HOME_DIR=". For an override
    // without '=', npos + 1 wraps to 0 and gives an empty name, which replaces no ordinary entry.
    for (const std::string& o : launch.env) replaced |= kv.substr(0, kv.find('=') + 1) == o.substr(0, o.find('=') + 1);
    if (!replaced) envText.push_back(kv);
  }
  envText.insert(envText.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> envp;
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added. dup2 leaves its copies without close-on-exec, so 3 and 4
  // survive into Chromium, and everything from 5 up is closed afterwards, including descriptors
  // other code opened without that flag.
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 4);
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child starts with no signals blocked, whatever this thread blocks, and leads a new process
  // group whose id is its own pid. The destructor relies on that group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // Both ends get an owner before rc is checked, so a failed spawn closes them too. The child's
  // ends are already closed here; if out[1] stayed open, reads would never see end of file after
  // the browser exits.
  b->toBrowser_.Reset(in[1]);
  b->fromBrowser_.Reset(out[0]);
  if (rc != 0) return base::Error("cannot start chromium");
  // From here on an early return destroys b, and the destructor then kills and reaps the browser.
  b->pid_ = pid;

  // These two calls pass false because session_ is not known yet; they address the browser, not a
  // page. With flatten, page messages travel over this same pipe and are told apart by their
  // sessionId.
  auto target = b->Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target.ok()) return target.error();
  auto attached = b->Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
  if (!attached.ok()) return attached.error();
  b->session_ = (*attached)["sessionId"].get<std::string>();
  if (auto r = b->Call("Page.enable", nlohmann::json::object()); !r.ok()) return r.error();
  return b;
}

CdpBrowser::~CdpBrowser() {
  toBrowser_.Reset();
  fromBrowser_.Reset();
  if (pid_ > 0) {
    // Chromium runs in a process group of its own: end its helpers with it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

base::Result<nlohmann::json> CdpBrowser::Call(const std::string& method, nlohmann::json params, bool onPage,
                                              std::chrono::milliseconds limit) {
  int id = nextId_++;
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (onPage) msg["sessionId"] = session_;
  std::string text = msg.dump();
  // The zero byte marks the end of the message. It cannot occur earlier, since dump writes a zero
  // inside a string as an escape.
  text.push_back('\0');
  base::FdStream w(toBrowser_.get());
  if (base::Error err = w.Write(text)) return err;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nul;
    // One read may bring several messages or part of one. With "A", zero, "B" buffered, A is taken
    // and B stays in pending_ until its end arrives, possibly during a later call.
    while ((nul = pending_.find('\0')) != std::string::npos) {
      std::string one = pending_.substr(0, nul);
      pending_.erase(0, nul + 1);
      auto v = nlohmann::json::parse(one, nullptr, false);
      // This also drops the late answer to a call that timed out: while waiting for 8, an answer
      // numbered 7 is thrown away.
      if (v.is_discarded() || !v.contains("id") || v["id"] != id) continue;  // events and other answers
      if (v.contains("error")) return base::Error(method + ": " + v["error"].dump());
      return v["result"];
    }
    // The remaining time is worked out afresh each round, so a steady flow of events cannot
    // stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error(method + ": no answer in time");
    pollfd p{fromBrowser_.get(), POLLIN, 0};
    // A timeout or an interrupting signal goes back to the deadline check rather than failing
    // here.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fromBrowser_.get(), buf, sizeof buf);
    if (n <= 0) return base::Error(method + ": browser closed the pipe");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

base::Result<nlohmann::json> CdpBrowser::Eval(const std::string& expression) {
  auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!r.ok()) return r.error();
  // A script that throws still gets a successful protocol answer, so the exception has to be
  // looked for in the result.
  if (r->contains("exceptionDetails")) return base::Error("exception: " + (*r)["exceptionDetails"].dump());
  const auto& res = (*r)["result"];
  // An expression that yields undefined has no value member and comes back as JSON null.
  return res.contains("value") ? res["value"] : nlohmann::json();
}

base::Error CdpBrowser::WaitFor(const std::string& expression, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // The parentheses keep an expression such as a || b whole, and !! turns an element or a string
    // into a plain boolean. A failed evaluation counts as not yet true, and its message is kept
    // for the timeout error.
    auto v = Eval("!!(" + expression + ")");
    if (v.ok() && v->is_boolean() && v->get<bool>()) return base::Error();
    last = v.ok() ? v->dump() : v.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Error("timed out waiting for " + expression + " (" + last + ")");
}

base::Error CdpBrowser::Navigate(const std::string& url, std::chrono::milliseconds limit) {
  // A marker on the old document tells when the new one has replaced it.
  (void)Eval("window.__twOld = true");
  auto r = Call("Page.navigate", {{"url", url}});
  if (!r.ok()) return r.error();
  // A load that fails, for instance on a refused connection, is reported inside a successful
  // answer.
  if (r->contains("errorText")) return base::Error("navigate: " + (*r)["errorText"].get<std::string>());
  // Without the marker, the old page's 'complete' state could end the wait at once. The URL must
  // load a new document: a change of fragment alone keeps the window and its marker, so the wait
  // would run out.
  return WaitFor("!window.__twOld && document.readyState === 'complete'", limit);
}

base::Error CdpBrowser::AddScriptOnNewDocument(const std::string& source) {
  auto r = Call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
  return r.ok() ? base::Error() : r.error();
}

base::Error CdpBrowser::Screenshot(const std::string& path) {
  auto r = Call("Page.captureScreenshot", {{"format", "png"}});
  if (!r.ok()) return r.error();
  // The image arrives as base64 text because the protocol carries JSON.
  auto png = base::Base64StdDecode((*r)["data"].get<std::string>());
  if (!png.ok()) return png.error();
  std::ofstream(path, std::ios::binary) << *png;
  return base::Error();
}

base::Error CdpBrowser::Click(double x, double y) {
  // The pointer moves first, with no button held, so the page sees it arrive before the press. The
  // first failing event ends the sequence.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    nlohmann::json p = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
    if (std::string(type) == "mouseMoved") p["button"] = "none";
    if (auto r = Call("Input.dispatchMouseEvent", p); !r.ok()) return r.error();
  }
  return base::Error();
}

base::Error CdpBrowser::ClickOn(const std::string& selector) {
  // Dumping the selector as JSON quotes it for JavaScript, so quotes inside it do not end the
  // string. A missing element gives null, which the array check below turns into an error.
  auto at = Eval("(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
                 "); if (!e) return null; e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect(); "
                 "return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  if (!at.ok()) return at.error();
  if (!at->is_array()) return base::Error("no element " + selector);
  return Click((*at)[0].get<double>(), (*at)[1].get<double>());
}

base::Error CdpBrowser::InsertText(const std::string& text) {
  // The text goes to whatever has the focus, so a field must be focused first, for example with
  // ClickOn. It is inserted in one piece, without key events.
  auto r = Call("Input.insertText", {{"text", text}});
  return r.ok() ? base::Error() : r.error();
}

}  // namespace tw::test

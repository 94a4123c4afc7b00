/*
 * Puts an X server with a two-coloured window and a portal on the near side of the LAN, then
 * drives browsers on the far side against them. Start comes first, because it sets the directory,
 * the portal and the environment that the later steps read. EnrollHost leaves the identity path
 * that StartHost hands to the host, so it has to run before it. Waits on a page go through
 * WaitPage, which gathers the state of the page, viewer, host and portal into one error.
 */
#include "support/lan_rig.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"

namespace tw::test {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A page that a click opened is clicked on only once it has loaded: until then its layout can still move
// the button away from the point that was computed for it.
const std::string kLoaded = "document.readyState === 'complete'";

}  // namespace

// The rig owns lan from the first lines on, so an early return also tears down the network and
// whatever was already started.
base::Result<std::unique_ptr<LanRig>> LanRig::Start(std::unique_ptr<LanNetwork> lan, const std::string& dir) {
  std::unique_ptr<LanRig> r(new LanRig());
  r->lan_ = std::move(lan);
  r->dir_ = dir;
  auto x = Xvfb::Start(1280, 720);
  if (!x.ok()) return x.error();
  r->xvfb_ = std::move(*x);
  XClient::Spec layout;
  layout.left = kLeft;
  layout.right = kRight;
  auto w = XClient::Open(r->xvfb_->display(), layout);
  if (!w.ok()) return w.error();
  r->window_ = std::move(*w);

  // The namespace is the caller's own, so the portal takes its usual port there.
  r->portal_ = PortalProcess::Start({"--listen", std::string(LanNetwork::kHere) + ":8443", "--dev-tls", dir + "/tls",
                                     "--db", dir + "/portal.db", "--add-account", kOwner, "--sign-in-link", kOwner});
  if (!r->portal_) return base::Error("the portal did not start");
  if (r->portal_->Origin() != std::string("https://") + LanNetwork::kHere + ":8443") {
    return base::Error("the portal listens on " + r->portal_->Origin());
  }
  // Both the login command and the host get this environment: OpenSSL takes the development CA
  // from SSL_CERT_FILE, and the configuration goes under dir instead of the user's home.
  r->env_ = {"SSL_CERT_FILE=" + r->portal_->CAFile(), "XDG_CONFIG_HOME=" + dir + "/config"};
  return r;
}

// The host goes before the portal it talks to. The other members follow in reverse order of
// declaration, so the window closes before its Xvfb and the network goes last.
LanRig::~LanRig() {
  host_.reset();
  portal_.reset();
}

// The development CA goes where a person installs it: the NSS database of the user's home.
base::Result<std::unique_ptr<CdpBrowser>> LanRig::StartBrowser(const std::string& name) {
  // The home sits beside the profile: for the name "a" the profile is dir/a and the home
  // dir/a-home.
  const std::string home = dir_ + "/" + name + "-home";
  const std::string db = home + "/.pki/nssdb";
  std::filesystem::create_directories(db);
  // The order matters: the first run creates an empty database without a password, and the second
  // adds the CA to it. The trust flags "C,," make it a trusted issuer of TLS server certificates
  // and nothing else.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-N", "-d", "sql:" + db, "--empty-password"},
        {"-A", "-d", "sql:" + db, "-t", "C,,", "-n", "Tidewell development CA", "-i", portal_->CAFile()}}) {
    auto certutil = AgentProcess::Start({args, {}, "/usr/bin/certutil"});
    if (!certutil.ok()) return certutil.error();
    auto st = (*certutil)->Wait(30s);
    if (!st || st->code != 0) return base::Error("certutil (libnss3-tools): " + (*certutil)->Stderr());
  }
  // HOME has to be the directory prepared above, since Chromium looks for .pki/nssdb there.
  return CdpBrowser::Start(dir_ + "/" + name, {}, {lan_->There(), {"HOME=" + home}});
}

// The first call uses the link the portal printed at its start. Later calls run the portal binary
// against the same database to get another one.
base::Error LanRig::SignIn(CdpBrowser& browser) {
  std::string link = portal_->SignInLink();
  if (linkUsed_) {
    PortalRun run =
        RunPortalToEnd({"--db", dir_ + "/portal.db", "--origin", portal_->Origin(), "--sign-in-link", kOwner});
    if (run.code != 0) return base::Error("another sign-in link: " + run.err);
    // The link is the first line of the output; without a newline, find gives npos and the whole
    // output is taken.
    link = run.out.substr(0, run.out.find('\n'));
  }
  // Set before the page is opened, so an attempt that fails further down counts the link as used
  // too.
  linkUsed_ = true;
  if (base::Error e = browser.Navigate(link)) return e;
  // The link only shows the account; its button signs in.
  if (base::Error e = WaitPage(browser, kLoaded + " && document.getElementById('sign-in') !== null", 20s)) return e;
  if (base::Error e = browser.ClickOn("#sign-in")) return e;
  return WaitPage(browser, "document.body.innerText.includes('Your computers')", 20s);
}

// The login command runs in the background while the browser approves its code, and ends only
// after that. On success hostID_ holds the device id from the owner's list.
base::Error LanRig::EnrollHost(CdpBrowser& owner, const std::string& name) {
  identity_ = dir_ + "/state/host.json";
  auto login = AgentProcess::Start(
      {{"--account-login", "--account-url", portal_->Origin(), "--account-state", identity_, "--account-name", name},
       env_});
  if (!login.ok()) return login.error();
  std::string code;
  // Each round searches the whole error output again, so a code that was only half written is
  // found 50 ms later. It has the form ABCD-EFGH.
  for (auto end = std::chrono::steady_clock::now() + 30s; code.empty() && std::chrono::steady_clock::now() < end;) {
    std::smatch m;
    std::string err = (*login)->Stderr();
    if (std::regex_search(err, m, std::regex("\\b([A-Z]{4}-[A-Z]{4})\\b"))) code = m[1];
    std::this_thread::sleep_for(50ms);
  }
  if (code.empty()) return base::Error("no code from the login: " + (*login)->Stderr());
  if (base::Error e = owner.Navigate(portal_->Origin() + "/verify")) return e;
  // The click puts the focus into the field, which is where the inserted text goes.
  if (base::Error e = owner.ClickOn("input[name=code]")) return e;
  if (base::Error e = owner.InsertText(code)) return e;
  if (base::Error e = owner.ClickOn("form[action='/verify'] button[type=submit]")) return e;
  if (base::Error e = WaitPage(owner, kLoaded + " && document.querySelector('button[value=approve]') !== null", 20s))
    return e;
  // The page must name this device before the approval, so the test doesn't approve some other
  // request.
  if (BodyText(owner).find(name) == std::string::npos) return base::Error("/verify names no " + name);
  if (base::Error e = owner.ClickOn("button[value=approve]")) return e;
  if (base::Error e = WaitPage(
          owner, "document.querySelector('h1') && document.querySelector('h1').textContent === 'Approved'", 20s)) {
    return e;
  }
  auto st = (*login)->Wait(60s);
  if (!st || st->code != 0) return base::Error("the login did not end well: " + (*login)->Stderr());
  // The identity file is protected; the owner's list names the device.
  if (base::Error e = owner.Navigate(portal_->Origin() + "/")) return e;
  // Dumping the name as JSON gives a quoted string literal, so quotes or backslashes in it can't
  // break the script. find yields undefined while the row is absent, which is what the wait below
  // tests.
  const std::string row =
      "Array.from(document.querySelectorAll('#computers tr[data-device]')).find((r) => "
      "r.cells[0].textContent === " +
      json(name).dump() + ")";
  if (base::Error e = WaitPage(owner, row + " !== undefined", 20s)) return e;
  auto id = owner.Eval(row + ".dataset.device");
  if (!id.ok() || !id->is_string()) return base::Error("no device id on the list");
  hostID_ = id->get<std::string>();
  return base::Error();
}

base::Error LanRig::StartHost() {
  const std::string config = dir_ + "/stream-config.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the host starts.
  std::ofstream(config) << json{{"display", xvfb_->display()}}.dump();
  auto host = AgentProcess::Start({{"--account-state", identity_, "--worker",
                                    std::string(TW_BIN_DIR) + "/tidewell-stream-server", "--config", config},
                                   env_,
                                   std::string(TW_BIN_DIR) + "/solvane-host"});
  if (!host.ok()) return host.error();
  host_ = std::move(*host);
  // Returning only after this line means that a caller can open a session at once.
  if (!host_->WaitStderr("Account host: ready\n", 1, 60s)) return base::Error("host not ready: " + host_->Stderr());
  return base::Error();
}

// Any exit status counts as an end. host_ stays set, so the error output of the ended process can
// still be read.
base::Error LanRig::StopHost() {
  if (!host_) return base::Error("no host");
  if (::kill(host_->pid(), SIGTERM) != 0) return base::ErrnoError("kill", errno);
  if (!host_->Wait(20s)) return base::Error("the host did not end on SIGTERM: " + host_->Stderr());
  return base::Error();
}

// A page without a body and a failed evaluation both give an empty string, which lets WaitPage use
// this while it reports another failure.
std::string LanRig::BodyText(CdpBrowser& browser) {
  auto v = browser.Eval("document.body ? document.body.innerText : ''");
  return v.ok() && v->is_string() ? v->get<std::string>() : "";
}

// The state is read after the wait has failed, so it shows the page as it was at the end of the
// limit. The host's part stays empty when none was started.
base::Error LanRig::WaitPage(CdpBrowser& browser, const std::string& expr, std::chrono::milliseconds limit) {
  base::Error err = browser.WaitFor(expr, limit);
  if (!err) return err;
  auto state = browser.Eval("JSON.stringify(window.tidewellViewer || null)");
  return base::Error(err.message() + "\npage: " + BodyText(browser) +
                     "\nviewer: " + (state.ok() ? state->dump() : "?") + "\nhost: " + (host_ ? host_->Stderr() : "") +
                     "\nportal: " + portal_->Stderr());
}

}  // namespace tw::test

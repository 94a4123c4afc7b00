// solvane-host-setup as a person runs it: the real binary on bundles the tests build, its messages and exit
// statuses, the JSON result, the installed copy, and the setup page it serves, opened through xdg-open.
// The install post sets the Origin the page's own form sends, to check the result files without a browser.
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
#include "support/agent_process.h"
#include "support/host_bundle.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program under test, taken from the build's own binary directory. The tests start it
// directly, through /bin/sh, or with --web as a page that keeps running.
const std::string kSetup = std::string(TW_BIN_DIR) + "/solvane-host-setup";

// One finished run. The code stays -1 when the program did not start or gave no exit status in
// time, so it matches none of the statuses the tests expect (0, 1 and 2).
struct SetupRun {
  int code = -1;
  std::string out, err;
};

// Runs setup to its end and gathers both streams. Output is read until ReadLine fails, at the end
// of the stream or after 20 s without a line, and only then is the exit status awaited. Each line
// gets its newline back, so callers can compare whole output text.
SetupRun runSetup(std::vector<std::string> args, std::vector<std::string> env = {}, const std::string& cwd = "") {
  AgentProcess::Options o;
  o.env = std::move(env);
  if (cwd.empty()) {
    o.binary = kSetup;
    o.args = std::move(args);
  } else {
    o.binary = "/bin/sh";
    // sh takes the first argument after the script as $0 and the rest as "$@", so cwd is the
    // directory to enter and kSetup the command to run. exec replaces the shell, so the exit
    // status is that of setup itself, and neither path needs quoting.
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
  // Each row gives arguments, extra environment and the message without its prefix. Some rows also
  // fix the order of the checks: --open alone reports the missing source, and --web with --install
  // is refused as a bad choice although the bundle path does not exist.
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
    // The whole of standard error is compared, so an additional line would fail the case too.
    EXPECT_EQ(r.err, "Solvane setup: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  SetupRun help = runSetup({"--help"});
  EXPECT_EQ(help.code, 0);
  // Both streams are joined because the test does not fix which one carries the help text.
  EXPECT_NE((help.out + help.err).find("Serve the installation page on a private loopback URL until interrupted"),
            std::string::npos);
  // An unknown flag ends with 2, unlike the refusals in the table above, which end with 1.
  EXPECT_EQ(runSetup({"--no-such-flag"}).code, 2);

  // A result that cannot be written is a failure.
  AgentProcess::Options closed;
  closed.binary = "/bin/sh";
  // >&- closes standard output before exec, so setup starts without one and cannot write its JSON.
  // There is no --install here, so this is a preview, and the later check that the destination
  // does not exist still holds.
  closed.args = {"-c", "exec \"$0\" \"$@\" >&-", kSetup, "--source", b.source(), "--destination", b.destination()};
  auto noOut = AgentProcess::Start(closed);
  ASSERT_TRUE(noOut.ok());
  auto noOutStatus = (*noOut)->Wait(20s);
  ASSERT_TRUE(noOutStatus.has_value());
  EXPECT_EQ(noOutStatus->code, 1);
  EXPECT_EQ((*noOut)->Stderr(), "Solvane setup: cannot write installation result\n");

  // The file changes after the manifest was written, so its content no longer fits the hash
  // recorded there. The install must name this file and stop before it creates the destination.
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
  // If the agent has not been built, the stream yields nothing and the content stays empty; the
  // size check in the test that uses this bundle then reports it.
  std::ifstream in(std::string(TW_BIN_DIR) + "/tidewell-stream-server", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The entry needs mode 0755 because the test later runs the installed copy directly.
  b.files["bin/tidewell-stream-server"] = {ss.str(), 0755};
  return b;
}

TEST(SetupCommandLine, PreviewThenInstall) {
  HostBundle b = realBundle();
  ASSERT_GT(b.files["bin/tidewell-stream-server"].content.size(), 100000u) << "build tidewell-stream-server first";
  std::string raw = b.Write();
  // Write returns the manifest text. Its SHA-256 both names the version directory and appears as
  // manifestSHA256 in the result.
  std::string fp = base::Sha256Hex(raw);
  // HTML-sensitive characters in a path are escaped in the JSON.
  std::string parent = b.root() + "/a<b>&c";
  std::string version = parent + "/version-" + fp;
  int64_t bytes = 0;
  for (const auto& [rel, f] : b.files) bytes += static_cast<int64_t>(f.content.size());
  // Builds the complete JSON line, so key order, spacing and the final newline are checked as
  // well. Only the installed flag differs between preview and install.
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

  // Without --install setup only reports its plan; the install below uses the same arguments plus
  // that flag and must report the same plan.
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

  // The same bundle has the same manifest hash and therefore the same version path, so a second
  // install meets the first one and must refuse.
  SetupRun again = runSetup({"--source", b.source(), "--destination", parent, "--install"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Solvane setup: version path already exists; nothing overwritten\n");
  EXPECT_EQ(again.out, "");
}

TEST(SetupCommandLine, DefaultDestinationAndRelativeSource) {
  HostBundle b;
  std::string raw = b.Write();
  std::string fp = base::Sha256Hex(raw);
  // The source is relative to the working directory, b.root(), while the result must show it as
  // the absolute b.source().
  SetupRun xdg = runSetup({"--source", "bundle", "--install"}, {"XDG_CONFIG_HOME=" + b.root() + "/config"}, b.root());
  EXPECT_EQ(xdg.code, 0) << xdg.err;
  EXPECT_TRUE(fs::is_directory(b.root() + "/config/Solvane/Host/Versions/version-" + fp)) << xdg.out;
  EXPECT_NE(xdg.out.find("\"source\":\"" + b.source() + "\""), std::string::npos) << xdg.out;

  fs::create_directories(b.root() + "/home");
  // An empty XDG_CONFIG_HOME counts as unset, so the destination falls back to .config under HOME.
  // This run is a preview, so only the printed path is checked.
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
  // url is the complete printed line; host is the address with its port, as the Origin header
  // needs it.
  std::string url, host;
  // Stays 0 when the URL was not read or did not have the expected form, which is why callers
  // assert on it first.
  int port = 0;
};

// Starts the page and leaves it running in the returned WebRun. The three instruction lines are
// consumed here in order, so the caller's next ReadLine gets whatever setup prints after them.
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
  // printf '%s' adds no newline, so the saved file equals the URL exactly. The temporary stream
  // closes at the end of this statement, so the script is complete before it is made executable.
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << dir << "/opened'\nexit " << exitCode
                                   << "\n";
  ::chmod((dir + "/xdg-open").c_str(), 0755);
  return "PATH=" + dir + ":" + std::getenv("PATH");
}

// A file that does not exist reads as an empty string, which lets a caller poll for one that is
// still to be written.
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
  // The form token is the same 64 digits that make up the path, without the slashes around them.
  std::string token = path.substr(1, 64);
  auto res = c.Post(path + "install", {{"Origin", "http://" + w.host}}, "token=" + token + "&confirm=install&lang=ja",
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // The destination is the parent directory; the install puts a version- directory inside it.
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
  // Two ways to fail: an xdg-open that runs and exits with 3, and a PATH on which none can be
  // found. Both must lead to the same message.
  for (const std::string& env : {fakeOpener(b.root() + "/failing", 3), std::string("PATH=/nonexistent")}) {
    SCOPED_TRACE(env);
    WebRun w = startWeb(b, {"--open"}, {env});
    ASSERT_NE(w.port, 0);
    // This is the fourth line of output, since startWeb has already read the three instructions.
    auto line = w.proc->ReadLine(10s);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, "The browser could not be opened. Open the printed URL manually on this computer.");
    httplib::Client c("127.0.0.1", w.port);
    auto page = c.Get(w.url.substr(w.url.find('/', 7)));
    ASSERT_TRUE(page) << "the page is served all the same";
    EXPECT_EQ(page->status, 200);
    // SIGTERM must end the page with status 0, just as SIGINT does in the test above.
    w.proc->Signal(SIGTERM);
    auto st = w.proc->Wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
  }
}

// The bundle scripts/package makes is what a person installs: it installs verified, and the installed start
// script runs the launcher's capture check on a private display. Runs where the packaging script exists.
TEST(SetupCommandLine, InstallsThePackagedBundle) {
  const std::string script = std::string(TW_SOURCE_DIR) + "/scripts/package";
  if (!fs::exists(script)) GTEST_SKIP() << "scripts/package is not part of this tree";
  TempDir dir;
  const std::string build = fs::path(TW_BIN_DIR).parent_path().string();
  // Here $0 is the build directory, $1 the packaging script and $2 its output directory. The
  // script's output is discarded, so a failure shows only in the exit status.
  base::ProcessSpec pkg{
      "/bin/sh", {"-c", "TW_BUILD_DIR=\"$0\" bash \"$1\" \"$2\" >/dev/null 2>&1", build, script, dir.path() + "/out"}};
  auto packaging = base::Process::Spawn(pkg);
  ASSERT_TRUE(packaging.ok());
  ASSERT_EQ((*packaging)->Wait().code, 0) << "scripts/package failed";
  const std::string bundle = dir.path() + "/out/solvane-host-linux-x64";

  SetupRun install = runSetup({"--source", bundle, "--destination", dir.path() + "/versions", "--install"});
  ASSERT_EQ(install.code, 0) << install.err;
  auto result = nlohmann::json::parse(install.out);
  EXPECT_EQ(result["installed"], true);
  // The version directory is named after the manifest's hash, so its path is taken from the
  // result.
  std::string version = result["plan"]["destination"];
  // The installed copy is the bundle, file for file (read one at a time: the bundle is large).
  std::string manifest = readFile(bundle + "/manifest.json");
  EXPECT_EQ(readFile(version + "/manifest.json"), manifest);
  size_t installedFiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(version)) {
    if (e.is_regular_file()) installedFiles++;
  }
  auto files = nlohmann::json::parse(manifest)["files"];
  // The manifest does not list itself, hence one more file than it names. Together with the hashes
  // below, this shows that no file is missing, altered or extra.
  EXPECT_EQ(installedFiles, files.size() + 1);
  for (const auto& [rel, hash] : files.items()) {
    EXPECT_EQ(base::Sha256Hex(readFile(version + "/" + rel)), hash.get<std::string>()) << rel;
  }

  auto xvfb = Xvfb::Start(640, 480);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
  // The options are given in the order arguments, environment, binary. The start script hands its
  // arguments on to the launcher, so --display makes the check use the private Xvfb started above.
  auto check =
      AgentProcess::Start({{"--check", "--state-directory", dir.path() + "/state", "--display", (*xvfb)->display()},
                           {"XDG_CONFIG_HOME=" + dir.path() + "/config"},
                           version + "/Start-Solvane-Host.sh"});
  ASSERT_TRUE(check.ok());
  std::string report;
  for (;;) {
    auto line = (*check)->ReadLine(20s);
    if (!line.ok()) break;
    report += *line + "\n";
  }
  auto st = (*check)->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << report << (*check)->Stderr();
  EXPECT_NE(report.find("\"desktop\":true"), std::string::npos) << report;
}

}  // namespace
}  // namespace tw::test

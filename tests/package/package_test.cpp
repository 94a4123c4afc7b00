// The host package as a person gets it: scripts/package builds the bundle, its archive and the .deb; the
// unpacked bundle matches its manifest, carries its libraries, and its start script checks capture, signs
// the computer in at a real account service, runs the host, verifies on the next start and logs out.
//
// The launcher enrolls at the origin built into it (127.0.0.1:8443), so the suite runs in a network
// namespace of its own where that port is free and only loopback exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "support/agent_process.h"
#include "support/loopback_network.h"
#include "support/portal_process.h"
#include "support/xvfb.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Error kLoopbackOnly = EnterLoopbackNetwork();

struct Shell {
  int code;
  std::string out;
};

Shell sh(const std::string& cmd) {
  Shell r{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string hexSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  return base::Sha256Hex(data);
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string build = fs::path(TW_BIN_DIR).parent_path().string();
    built_ = sh("TW_BUILD_DIR=" + build + " bash " + std::string(TW_SOURCE_DIR) + "/scripts/package " + dir_->path() +
                "/out");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string out() { return dir_->path() + "/out"; }

  static TempDir* dir_;
  static Shell built_;
};
TempDir* Package::dir_ = nullptr;
Shell Package::built_;

// Reads the launcher's standard error until it holds want (or the limit passes).
bool waitForStderr(AgentProcess& p, const std::string& want, std::chrono::seconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (p.Stderr().find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(Package, UnpackedBundleMatchesItsManifestSignsInServesAndLogsOut) {
  ASSERT_FALSE(kLoopbackOnly) << kLoopbackOnly.message();
  ASSERT_EQ(built_.code, 0) << built_.out;
  const std::string unpacked = dir_->path() + "/unpacked";
  fs::create_directory(unpacked);
  ASSERT_EQ(sh("tar -C " + unpacked + " -xzf " + out() + "/solvane-host-linux-x64.tar.gz").code, 0);
  const std::string root = unpacked + "/solvane-host-linux-x64";

  std::ifstream m(root + "/manifest.json");
  auto manifest = nlohmann::json::parse(m);
  EXPECT_EQ(manifest["platform"], "linux-x64");
  EXPECT_EQ(manifest["target"], "");
  std::set<std::string> onDisk;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_FALSE(e.is_symlink()) << e.path();
    if (e.is_regular_file() && e.path().filename() != "manifest.json") onDisk.insert(fs::relative(e.path(), root));
  }
  std::set<std::string> listed;
  for (auto& [path, hash] : manifest["files"].items()) {
    listed.insert(path);
    EXPECT_EQ(hash, hexSHA256(root + "/" + path)) << path;
  }
  EXPECT_EQ(listed, onDisk);
  for (const char* f : {"Start-Solvane-Host.sh", "README.txt", "bin/tidewell-stream-server", "bin/solvane-host",
                        "bin/solvane-host-launcher", "bin/solvane-host-setup", "bin/ffmpeg"}) {
    EXPECT_TRUE(listed.count(f)) << f;
  }

  Shell libs = sh("bash " + std::string(TW_SOURCE_DIR) + "/scripts/package --check-libs " + root);
  EXPECT_EQ(libs.code, 0) << libs.out;
  // The bundle's FFmpeg runs on the bundle's libraries.
  Shell version = sh("env -u LD_LIBRARY_PATH " + root + "/bin/ffmpeg -v error -version");
  EXPECT_EQ(version.code, 0) << version.out;

  // The start script runs the launcher with its arguments: a real capture check of a private display.
  auto xvfb = Xvfb::Start(640, 480);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
  auto p =
      AgentProcess::Start({{"--check", "--state-directory", dir_->path() + "/state", "--display", (*xvfb)->display()},
                           {"XDG_CONFIG_HOME=" + dir_->path() + "/config"},
                           root + "/Start-Solvane-Host.sh"});
  ASSERT_TRUE(p.ok());
  std::string report;
  while (auto line = (*p)->ReadLine(20s)) {
    if (!line.ok()) break;
    report += *line + "\n";
  }
  auto st = (*p)->Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << report << (*p)->Stderr();
  EXPECT_NE(report.find("\"desktop\":true"), std::string::npos) << report;
  EXPECT_NE(report.find("\"width\":640"), std::string::npos) << report;

  // A real account service at the launcher's built-in origin, approving this account's enrollments.
  auto portal = PortalProcess::Start({"--listen", "127.0.0.1:8443", "--dev-tls", dir_->path() + "/tls",
                                      "--auto-approve", "me@example.org", "--db", dir_->path() + "/portal.db"});
  ASSERT_TRUE(portal);
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_->path() + "/config",
                                        "SSL_CERT_FILE=" + portal->CAFile()};
  const std::vector<std::string> run = {
      "--state-directory", dir_->path() + "/state", "--display", (*xvfb)->display(), "--name", "Packaged PC"};
  setenv("SSL_CERT_FILE", portal->CAFile().c_str(), 1);
  auto viewer = EnrollAutoApproved(portal->Origin(), {{"Laptop", true}});
  ASSERT_EQ(viewer.size(), 1u);
  auto serveOnce = [&](const std::string& expect) {
    auto launcher = AgentProcess::Start({run, env, root + "/Start-Solvane-Host.sh"});
    ASSERT_TRUE(launcher.ok());
    ASSERT_TRUE(waitForStderr(**launcher, "Account host: ready")) << (*launcher)->Stderr();
    EXPECT_NE((*launcher)->Stderr().find(expect), std::string::npos) << (*launcher)->Stderr();
    // A viewer of the same account asks for this computer; the host takes the session. The same viewer
    // each time: the session the stopped host leaves behind is its own, which a new open replaces (another
    // viewer would find the computer in use until that session's lease ran out).
    Web web(portal->Origin(), portal->CAFile());
    auto status = web.Call("/api/account/status", nlohmann::json::object(), viewer[0].id.credential);
    ASSERT_EQ(status.status, 200) << status.body;
    std::string hostId;
    const nlohmann::json hosts = status.Json()["hosts"];
    for (const auto& h : hosts) {
      if (h["name"] == "Packaged PC") hostId = h["id"];
    }
    ASSERT_FALSE(hostId.empty()) << status.body;
    auto opened = web.Call("/api/connect/open", {{"host", hostId}}, viewer[0].id.credential);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_TRUE(waitForStderr(**launcher, "Account host: connecting")) << (*launcher)->Stderr();
    // Ctrl+C in the terminal: the host stops cleanly, and so does the launcher.
    (*launcher)->Signal(SIGINT);
    auto st = (*launcher)->Wait(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0) << (*launcher)->Stderr();
  };
  ASSERT_NO_FATAL_FAILURE(serveOnce("Keep this terminal open"));
  ASSERT_TRUE(fs::exists(dir_->path() + "/state/host.json"));
  // The second start verifies the enrolled identity instead of signing in again.
  const std::string identity = [&] {
    std::ifstream in(dir_->path() + "/state/host.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  ASSERT_NO_FATAL_FAILURE(serveOnce("Keep this terminal open"));
  {
    std::ifstream in(dir_->path() + "/state/host.json", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), identity) << "the identity was replaced";
  }

  // --logout revokes this computer at the service and keeps only the key; the next start signs in anew.
  std::vector<std::string> logout = run;
  logout.push_back("--logout");
  auto out = AgentProcess::Start({logout, env, root + "/Start-Solvane-Host.sh"});
  ASSERT_TRUE(out.ok());
  st = (*out)->Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << (*out)->Stderr();
  Web web(portal->Origin(), portal->CAFile());
  auto phone = EnrollAutoApproved(portal->Origin(), {{"Phone", true}});
  ASSERT_EQ(phone.size(), 1u);
  auto status = web.Call("/api/account/status", nlohmann::json::object(), phone[0].id.credential);
  EXPECT_EQ(status.body.find("Packaged PC"), std::string::npos) << "a revoked host is still listed: " << status.body;
  ASSERT_NO_FATAL_FAILURE(serveOnce("Keep this terminal open"));
  {
    std::ifstream in(dir_->path() + "/state/host.json", std::ios::binary);
    EXPECT_NE(std::string((std::istreambuf_iterator<char>(in)), {}), identity) << "no new enrollment was saved";
  }
}

TEST_F(Package, DebInstallsRunsAndRemoves) {
  ASSERT_EQ(built_.code, 0) << built_.out;
  if (::geteuid() != 0 ||
      sh("dpkg-query -W -f='${Status}' solvane-host").out.find("ok installed") != std::string::npos) {
    GTEST_SKIP() << "needs root and no solvane-host package installed already";
  }
  std::string deb;
  for (auto& e : fs::directory_iterator(out())) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty());
  Shell lint = sh("lintian --fail-on error,warning " + deb);
  EXPECT_EQ(lint.code, 0) << lint.out;
  Shell install = sh("dpkg -i " + deb);
  ASSERT_EQ(install.code, 0) << install.out;
  Shell help = sh("/usr/bin/solvane-host-launcher --help");
  EXPECT_EQ(help.code, 0) << help.out;
  EXPECT_NE(help.out.find("Check capture prerequisites without signing in"), std::string::npos) << help.out;
  EXPECT_TRUE(fs::exists("/usr/lib/systemd/user/solvane-host.service"));
  Shell remove = sh("dpkg -r solvane-host");
  EXPECT_EQ(remove.code, 0) << remove.out;
  for (const char* f : {"/usr/bin/solvane-host-launcher", "/usr/bin/solvane-host", "/usr/bin/tidewell-stream-server",
                        "/usr/lib/systemd/user/solvane-host.service"}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
}

}  // namespace
}  // namespace tw::test

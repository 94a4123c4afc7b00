/*
 * Assembles a complete account-brokered session on one machine from real child processes, then
 * drives and measures it. Construction runs in a fixed order: X server, portal, CA variable,
 * enrolment, saved identities, agent configuration, since later steps use what earlier ones made.
 * The host and viewer are then started on those saved files. Session checks rest on the viewer's
 * one-line JSON report and on counting event texts in the host's standard error. Leak checks read
 * /proc: descriptor links give socket inodes, which are looked up in the /proc/net tables. Setup
 * failures throw, while failures in a running session become gtest failures.
 */
#include "support/host_rig.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "support/media_viewer.h"
#include "support/proc_stats.h"

namespace tw::test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

HostRig::HostRig(std::vector<std::string> extraPortalArgs, std::vector<std::string> portalEnv, bool storeOnTmpfs)
    : portalEnv_(std::move(portalEnv)), storeOnTmpfs_(storeOnTmpfs) {
  auto x = Xvfb::Start(1280, 720);
  if (!x.ok()) throw std::runtime_error("Xvfb: " + x.error().message());
  xvfb_ = std::move(*x);
  // Built once and kept in portalArgs_, so the port chosen here is the one StartPortal passes
  // again after KillPortal; the enrolled origins would stop matching if it were picked anew.
  portalArgs_ = {"--listen",       "127.0.0.1:" + std::to_string(FreeTcpPort()),
                 "--dev-tls",      tmp_.path() + "/tls",
                 "--db",           (storeOnTmpfs ? StoreDir() : tmp_.path()) + "/portal.db",
                 "--auto-approve", "me@example.org"};
  portalArgs_.insert(portalArgs_.end(), extraPortalArgs.begin(), extraPortalArgs.end());
  StartPortal();
  // Set before enroll, which is the first to talk TLS to the portal, and held in a member so that
  // the variable stays set after the constructor returns. It needs a started portal for CAFile().
  ca_ = std::make_unique<accounttest::ScopedEnv>("SSL_CERT_FILE", portal_->CAFile());
  try {
    enroll(portal_->Origin(), portal_->Origin());
  } catch (const std::exception& e) {
    // What the portal said of it is the part that names the cause.
    throw std::runtime_error(std::string(e.what()) + "\nportal: " + portal_->Stderr());
  }
}

// portal_ stays null on this path, so HoldingsOf, which reads the portal's origin for its port,
// needs a rig built by the other constructor.
HostRig::HostRig(const Portals& portals) {
  auto x = Xvfb::Start(1280, 720);
  if (!x.ok()) throw std::runtime_error("Xvfb: " + x.error().message());
  xvfb_ = std::move(*x);
  ca_ = std::make_unique<accounttest::ScopedEnv>("SSL_CERT_FILE", portals.caFile);
  enroll(portals.hostOrigin, portals.viewerOrigin);
}

void HostRig::enroll(const std::string& hostOrigin, const std::string& viewerOrigin) {
  if (hostOrigin == viewerOrigin) {
    // The result is read by position: the first entry of the list becomes the host and the second
    // the viewer, so the order here and the indices below must change together.
    auto devices = EnrollAutoApproved(hostOrigin, {{"Desk", false}, {"Laptop", true}});
    host_ = devices[0].id;
    viewer_ = devices[1].id;
  } else {
    host_ = EnrollAutoApproved(hostOrigin, {{"Desk", false}})[0].id;
    viewer_ = EnrollAutoApproved(viewerOrigin, {{"Laptop", true}})[0].id;
  }
  hostState_ = tmp_.path() + "/host.json";
  viewerState_ = tmp_.path() + "/viewer.json";
  // Save yields an error that tests true on failure, and || stops at the first one, so the
  // viewer's file is not written once the host's has failed.
  if (account::Save(hostState_, host_) || account::Save(viewerState_, viewer_)) {
    throw std::runtime_error("cannot save the identities");
  }
  writeConfig();
}

HostRig::~HostRig() = default;

void HostRig::StartPortal() {
  std::vector<std::string> launcher;
  if (storeOnTmpfs_) {
    // The mount point has to exist before the launcher's shell mounts over it. In that script $0
    // is the directory and "$@" the portal's command line; exec lets the portal replace the shell
    // and keep its pid, and a refused mount ends with status 99 instead of running the portal on
    // the ordinary disk.
    fs::create_directories(StoreDir());
    // A restart mounts a fresh, empty tmpfs: only one start per rig keeps its store.
    launcher = {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount -t tmpfs -o size=4m tw \"$0\" || exit 99; exec \"$@\"",
                StoreDir()};
  }
  portal_ = PortalProcess::Start(portalArgs_, launcher, portalEnv_);
}

void HostRig::KillPortal(int sig) {
  // Read before Stop, so that Alive can settle afterwards whether the process ended; Stop's own
  // result does not tell the two cases apart.
  const pid_t pid = portal_->pid();
  portal_->Stop(5s, sig);  // -1 for a kill by signal as for no end at all
  if (Alive(pid)) throw std::runtime_error("the portal did not end");
}

void HostRig::KillXServer() {
  // The display name without its colon: ":57" gives "57", hence /tmp/.X11-unix/X57 and
  // /tmp/.X57-lock below.
  const std::string n = xvfb_->display().substr(1);
  ::kill(xvfb_->pid(), SIGKILL);
  xvfb_->Stop();  // reaps it
  // Removal errors are dropped on purpose of this argument: a file that is already gone leaves
  // nothing to do.
  std::error_code ec;
  // The socket before the lock: once the lock is gone another test may start a server on this display.
  fs::remove("/tmp/.X11-unix/X" + n, ec);
  fs::remove("/tmp/.X" + n + "-lock", ec);
}

// The new server is up before the old object is replaced, so a failed start throws and leaves
// xvfb_ and the configuration as they were. writeConfig then picks a new UDP port as well as the
// new display.
void HostRig::ReplaceXServer() {
  auto x = Xvfb::Start(1280, 720);
  if (!x.ok()) throw std::runtime_error("Xvfb: " + x.error().message());
  xvfb_ = std::move(*x);
  writeConfig();
}

void HostRig::writeConfig() {
  // Replaced by rename: the host hands this path to every agent it starts.
  const std::string tmp =
      tmp_.Write("stream-config.json.new", json({{"display", xvfb_->display()}, {"udpPort", FreeUdpPort()}}).dump());
  // The final name never changes and lies in the same directory as the temporary file, so the
  // rename is atomic: an agent opening the path reads either the old configuration or the whole
  // new one.
  config_ = tmp_.path() + "/stream-config.json";
  fs::rename(tmp, config_);
}

// Null only when the process could not be started. A host that starts but is not ready within 15 s
// is still returned, with the test already marked failed, so callers check for null and not for
// readiness.
std::unique_ptr<AgentProcess> HostRig::StartHost(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--account-state", hostState_,
                                   "--worker",        std::string(TW_BIN_DIR) + "/tidewell-stream-server",
                                   "--config",        config_};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = AgentProcess::Start({.args = args, .binary = std::string(TW_BIN_DIR) + "/solvane-host"});
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return nullptr;
  EXPECT_TRUE(WaitFor(**p, "Account host: ready", 15s)) << (*p)->Stderr();
  return std::move(*p);
}

std::unique_ptr<AgentProcess> HostRig::StartViewer(int seconds, std::vector<std::string> extra) {
  // The counter moves before the start, so each run, even one that fails to start, has its own
  // file: recording-1.h264, recording-2.h264 and so on.
  const std::string out = tmp_.path() + "/recording-" + std::to_string(++viewerRuns_) + ".h264";
  std::vector<std::string> args = {"--account-state",
                                   viewerState_,
                                   "--host",
                                   host_.device_id,
                                   "--ice-loopback",
                                   "--out",
                                   out,
                                   "--seconds",
                                   std::to_string(seconds),
                                   "--width",
                                   "640",
                                   "--height",
                                   "360"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto v = AgentProcess::Start({.args = args, .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  EXPECT_TRUE(v.ok()) << v.error().message();
  return v.ok() ? std::move(*v) : nullptr;
}

// The ASSERTs leave only this function, so a caller that must not go on after a failed session has
// to ask gtest whether one occurred.
void HostRig::CleanSession(AgentProcess& host, int seconds) {
  // Taken before the viewer starts, so that closures of earlier sessions are not mistaken for this
  // one: with 2 on record, the last check waits for a third.
  const size_t closed = Count(host, "Account host: session-closed");
  auto viewer = StartViewer(seconds);
  ASSERT_TRUE(viewer);
  auto line = viewer->ReadLine(std::chrono::seconds(60 + seconds));
  ASSERT_TRUE(line.ok()) << "viewer: " << viewer->Stderr() << "\nhost: " << host.Stderr();
  auto st = viewer->Wait(10s);
  ASSERT_TRUE(st.has_value());
  // Parsing without exceptions turns bad input into a discarded value, which is no object, so the
  // next assertion fails and shows the raw line.
  json report = json::parse(*line, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *line;
  EXPECT_EQ(st->Text(), "exit status 0") << *line << "\n" << viewer->Stderr();
  // The defaults count as failures: a report without "datagrams" reads as 0 and one without
  // "gapless" as false.
  EXPECT_GT(report.value("datagrams", 0), 0) << *line;
  EXPECT_TRUE(report.value("gapless", false)) << *line;
  EXPECT_FALSE(report.contains("sessionError")) << *line;
  EXPECT_EQ(FindSecret(*line + viewer->Stderr()), "");
  EXPECT_TRUE(WaitCount(host, "Account host: session-closed", closed + 1, 20s)) << host.Stderr();
}

HostRig::Streaming HostRig::StartStreaming(AgentProcess& host, int seconds) {
  Streaming s;
  s.viewer = StartViewer(seconds);
  if (!s.viewer) return s;
  EXPECT_TRUE(WaitFor(*s.viewer, "receiving", 60s)) << s.viewer->Stderr() << "\nhost: " << host.Stderr();
  // Looked up only once the viewer receives, because video arriving means that the agent and its
  // encoder are running.
  s.agent = AgentOf(host.pid());
  EXPECT_GT(s.agent, 0) << "no stream agent under the host";
  // Skipped without an agent, as waiting for a child of pid -1 would only use up EncoderOf's whole
  // limit.
  s.encoder = s.agent > 0 ? EncoderOf(s.agent) : -1;
  EXPECT_GT(s.encoder, 0) << "no FFmpeg under the agent";
  return s;
}

// The result is an object in every case, so callers can look up keys without a check first. Valid
// JSON of another kind, such as [1], is also filed under "not JSON".
json HostRig::ReportOf(AgentProcess& viewer, std::chrono::milliseconds limit) {
  auto line = viewer.ReadLine(limit);
  if (!line.ok()) return json{{"no report", line.error().message()}, {"stderr", viewer.Stderr()}};
  json j = json::parse(*line, nullptr, false);
  return j.is_object() ? j : json{{"not JSON", *line}};
}

// Matches do not overlap, so "aa" occurs twice in "aaaa". The text must not be empty, since the
// search advances by its length.
size_t HostRig::Count(AgentProcess& p, const std::string& text) {
  const std::string all = p.Stderr();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

bool HostRig::WaitCount(AgentProcess& p, const std::string& text, size_t n, std::chrono::milliseconds limit) {
  const auto end = base::Clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a limit of zero gets one look at the output.
    if (Count(p, text) >= n) return true;
    if (base::Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {

// Polls until the parent has exactly one child and that child is alive. Two children, such as an
// old one ending beside its successor, count as unsettled and are waited out rather than picked
// from.
pid_t onlyChild(pid_t parent, std::chrono::milliseconds limit) {
  const auto end = base::Clock::now() + limit;
  for (;;) {
    auto c = ChildrenOf(parent);
    if (c.size() == 1 && Alive(*c.begin())) return *c.begin();
    if (base::Clock::now() >= end) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

pid_t HostRig::AgentOf(pid_t host, std::chrono::milliseconds limit) { return onlyChild(host, limit); }
pid_t HostRig::EncoderOf(pid_t agent, std::chrono::milliseconds limit) { return onlyChild(agent, limit); }

std::vector<std::string> HostRig::Secrets() const {
  std::vector<std::string> out;
  for (const account::Identity* id : {&host_, &viewer_}) {
    out.push_back(id->credential);
    out.push_back(id->seed);
    if (auto raw = base::Base64RawURLDecode(id->seed); raw.ok()) {
      // A 32-byte seed encodes to 43 characters and one "="; cutting at 43 finds it with or
      // without the padding. A seed that does not decode contributes only its text form.
      out.push_back(base::Base64StdEncode(*raw).substr(0, 43));
      out.push_back(base::HexEncode(*raw));
    }
  }
  return out;
}

std::string HostRig::FindSecret(const std::string& text) const {
  for (const auto& s : Secrets()) {
    // An empty string is found in any text, so it is passed over. The answer is a fixed phrase,
    // which keeps the matched secret itself out of the failure message.
    if (!s.empty() && text.find(s) != std::string::npos) return "a credential or seed of the rig";
  }
  // The agent's session identifier and keys travel as standard base64 of 16 and 32 bytes.
  static const std::regex key(R"((^|[^A-Za-z0-9+/])([A-Za-z0-9+/]{43}=|[A-Za-z0-9+/]{22}==))");
  // Group 1 demands the start of the text or a character outside the alphabet, so the tail of a
  // longer base64 run does not match; group 2 is the find without that character.
  std::smatch m;
  if (std::regex_search(text, m, key)) return "something shaped like a session key: " + m[2].str();
  return "";
}

namespace {

// Every descriptor of a process and what it links to (socket:[inode], pipe:[inode], anon_inode:[eventfd],
// a file's path).
std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  // The error_code forms keep a process that has already ended from throwing: the map then comes
  // back empty or partial.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from ec, because a descriptor closed between listing and reading should be skipped,
    // not end the loop.
    std::error_code lec;
    std::string link = fs::read_symlink(it->path(), lec).string();
    if (!lec) out[std::stoi(it->path().filename().string())] = link;
  }
  return out;
}

std::set<std::string> socketInodes(const std::map<int, std::string>& descriptors) {
  std::set<std::string> inodes;
  for (const auto& [fd, link] : descriptors) {
    // The prefix is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so 5
    // are taken from position 8. Duplicated descriptors of one socket collapse into one inode.
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  return inodes;
}

std::set<std::string> socketInodes(pid_t pid) { return socketInodes(descriptorsOf(pid)); }

}  // namespace

HostRig::Holdings HostRig::HoldingsOf(pid_t pid) const {
  const std::string& origin = portal_->Origin();
  const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  auto descriptors = descriptorsOf(pid);
  const auto inodes = socketInodes(descriptors);
  int pooled = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::vector<std::string> col;
      for (std::string c; in >> c;) col.push_back(c);
      // Column 9 is the inode and column 2 the remote address, whose port is hexadecimal:
      // 0100007F:20FB is port 8443.
      if (col.size() < 10 || !inodes.count(col[9])) continue;
      const auto colon = col[2].rfind(':');
      if (colon != std::string::npos && std::stoul(col[2].substr(colon + 1), nullptr, 16) == port) ++pooled;
    }
  }
  // Descriptors, tables and counts are read one after another, so a connection opening in between
  // can skew a single reading; SettledHoldings repeats it for that reason.
  ProcStats s = StatsOf(pid);
  // Each pooled connection accounts for three sockets: itself and the two ends of its wake-up
  // pair. With 30 descriptors, 12 sockets and 2 pooled, the result is 24 and 6. The descriptor map
  // is left unreduced.
  return {s.fds - 3 * pooled, s.sockets - 3 * pooled, s.threads, pooled, s.rssKiB, std::move(descriptors)};
}

std::string HostRig::DescriptorChanges(const Holdings& from, const Holdings& to) {
  std::string out;
  for (const auto& [fd, link] : from.descriptors) {
    auto it = to.descriptors.find(fd);
    // A number reused for something else differs in its link, so it shows up twice: once as closed
    // here and once as opened below.
    if (it == to.descriptors.end() || it->second != link) out += "- " + std::to_string(fd) + " " + link + "\n";
  }
  for (const auto& [fd, link] : to.descriptors) {
    auto it = from.descriptors.find(fd);
    if (it == from.descriptors.end() || it->second != link) out += "+ " + std::to_string(fd) + " " + link + "\n";
  }
  return out;
}

HostRig::Holdings HostRig::SettledHoldings(pid_t pid, const Holdings& want, std::chrono::milliseconds limit) const {
  const auto end = base::Clock::now() + limit;
  for (;;) {
    Holdings h = HoldingsOf(pid);
    // Equality covers descriptors, sockets and threads only, not memory or the pool. On a timeout
    // the unequal reading is returned, so the caller still has to compare.
    if (h == want || base::Clock::now() >= end) return h;
    std::this_thread::sleep_for(20ms);
  }
}

std::string SocketsOf(pid_t pid) {
  const auto inodes = socketInodes(pid);
  std::string out;
  size_t found = 0;
  for (const char* table : {"tcp", "udp", "tcp6", "udp6", "unix"}) {
    std::ifstream f(std::string("/proc/net/") + table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::vector<std::string> col;
      for (std::string c; in >> c;) col.push_back(c);
      // The unix table has a different layout, with the inode in column 6 instead of 9.
      const size_t inodeCol = std::string(table) == "unix" ? 6 : 9;
      if (col.size() <= inodeCol || !inodes.count(col[inodeCol])) continue;
      ++found;
      out += std::string(table) + " " + line + "\n";
    }
  }
  // Sockets in none of the five tables are only counted: 5 inodes with 3 found gives "2 other
  // sockets". The min keeps the unsigned difference from wrapping should more lines match than
  // there are inodes.
  return out + std::to_string(inodes.size() - std::min(found, inodes.size())) + " other sockets\n";
}

std::set<uint16_t> UdpPortsOf(pid_t pid) {
  const auto inodes = socketInodes(pid);
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      // The local port is hexadecimal: 0100007F:D431 gives 54321. A port bound in both tables
      // appears once in the set.
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Tries a real mount in a namespace that vanishes with its shell, so nothing stays mounted. The
// directory must exist and hold no single quote, as it is quoted that way in the command. The
// echoed status tells success from refusal, and the mount's own message is returned as the reason.
std::string TmpfsRefusal(const std::string& dir) {
  auto r = RunCapture("unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64k tw \"$0\"' '" + dir +
                      "' 2>&1; echo \"status $?\"");
  if (!r.ok()) return r.error().message();
  if (r->find("status 0") != std::string::npos) return "";
  return *r;
}

void FillStore(pid_t pid, const std::string& dir) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/root" + dir + "/fill", std::ios::binary);
  const std::string block(4096, 'f');
  // Flushing each block makes a full file system show at once as a failed stream, which ends the
  // loop. The bound of 100000 blocks, about 410 MB, stops it on a larger one; a file that cannot
  // be opened ends it at the first write.
  for (int i = 0; i < 100000 && f.write(block.data(), block.size()) && f.flush(); ++i) {
  }
}

void EmptyStore(pid_t pid, const std::string& dir) {
  std::error_code ec;
  fs::remove("/proc/" + std::to_string(pid) + "/root" + dir + "/fill", ec);
}

}  // namespace tw::test

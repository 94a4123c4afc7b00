// The portal under load on loopback: N simulated hosts each heartbeating (status) every 20 s and polling
// their inbox every 2 s (both periods divided by --compress), one viewer session signalling to a host
// that long-polls, and the real tidewell-portal binary pinned to one core. Every request opens its own TLS
// connection, as the clients do.
//
//   build/bin/portal_bench [--hosts 10,100,1000] [--seconds 20] [--compress 1] [--core 2] [--plain]
//
// Reports requests per second sustained, p50/p99 of inbox and of the signal -> poll hand-over, and the
// portal's CPU and resident memory (also per 100 hosts).
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "portal/store.h"
#include "rendezvous/signal.h"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

struct Dev {
  std::string id, credential, seed, pub, key_id;
};

Dev makeDevice(portal::Store& store, const std::string& email, bool host, int n) {
  Dev d;
  d.id = base::Base64RawURLEncode(*base::RandomString(32));
  d.credential = base::Base64RawURLEncode(*base::RandomString(32));
  d.seed = *base::RandomString(32);
  d.pub = *base::ed25519::PublicKey(d.seed);
  d.key_id = rendezvous::DeviceID(d.pub);
  std::string flow = base::Base64RawURLEncode(*base::RandomString(32));
  portal::Flow f;
  f.flow_id = flow;
  f.user_code = "B" + std::to_string(n);
  f.public_key = base::Base64RawURLEncode(d.pub);
  f.name = (host ? "host " : "viewer ") + std::to_string(n);
  f.host = host;
  f.viewer = !host;
  f.expires = INT64_MAX / 2;
  f.state = "approved";
  f.email = email;
  (void)store.CreateFlow(f, 0);
  portal::Device dev{d.id, email, f.name, host, !host, f.public_key, d.key_id, base::Sha256(d.credential), 0, true};
  (void)store.CompleteFlow(flow, dev);
  return d;
}

struct Portal {
  std::unique_ptr<base::Process> proc;
  base::UniqueFd out;
  std::string origin, ca;
};

Portal startPortal(const std::string& dir, int core, bool plain) {
  base::ProcessSpec cmd;
  cmd.path = "/usr/bin/taskset";
  cmd.args = {"-c",       std::to_string(core), std::string(TW_PORTAL_BINARY), "--db", dir + "/db",
               "--listen", "127.0.0.1:0"};
  if (plain) {
    cmd.args.push_back("--development-loopback");
  } else {
    cmd.args.insert(cmd.args.end(), {"--dev-tls", dir + "/tls"});
  }
  cmd.out = base::ProcessSpec::Stdio::kPipe;
  cmd.err = base::ProcessSpec::Stdio::kInherit;
  Portal p;
  p.proc = base::Process::Spawn(cmd).value();
  p.out = p.proc->TakeStdout();
  base::FdStream s(p.out.get());
  base::LineReader lines(s);
  while (p.origin.empty()) {
    auto line = lines.ReadLine();
    if (!line.ok()) throw std::runtime_error("portal did not start");
    if (line->rfind("tidewell-portal listening on ", 0) == 0) p.origin = line->substr(29);
  }
  p.ca = dir + "/tls/ca.pem";
  return p;
}

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::vector<std::string> v;
  while (rest >> field) v.push_back(field);
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Answer {
  int status = 0;
  std::string body;
};

Answer post(const Portal& p, const std::string& path, const std::string& body, const std::string& credential) {
  httplib::Client c(p.origin);
  if (p.origin.rfind("https:", 0) == 0) {
    c.set_ca_cert_path(p.ca.c_str());
    c.enable_server_certificate_verification(true);
  }
  c.set_read_timeout(15, 0);
  c.set_tcp_nodelay(true);  // as the account client's libcurl does by default
  httplib::Headers h{{"Authorization", "Bearer " + credential}};
  auto r = c.Post(path, h, body, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Result {
  int hosts;
  double rps, inbox_p50, inbox_p99, hand_p50, hand_p99, cpu, rss, rss_idle;
  size_t handovers, errors;
};

Result run(int hosts, double seconds, double compress, int core, bool plain) {
  char tmpl[] = "/tmp/tw-portal-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<Dev> hostDevs;
  Dev viewer;
  {
    auto store = portal::OpenSQLiteStore(dir + "/db").value();
    (void)store->AddAccount("bench@example.org", 0);
    for (int i = 0; i < hosts; ++i) hostDevs.push_back(makeDevice(*store, "bench@example.org", true, i));
    viewer = makeDevice(*store, "bench@example.org", false, hosts);
  }
  Portal p = startPortal(dir, core, plain);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double rssIdle = rssMiB(p.proc->pid());

  // The viewer's session with host 0, accepted before the load starts; the host is seen first (the portal
  // opens no session with a host it has not seen lately).
  post(p, "/api/account/status", "{}", hostDevs[0].credential);
  Answer open = post(p, "/api/connect/open", R"({"host":")" + hostDevs[0].id + "\"}", viewer.credential);
  std::string session = nlohmann::json::parse(open.body)["id"];
  post(p, "/api/connect/" + session + "/accept", "{}", hostDevs[0].credential);

  std::atomic<bool> stop{false};
  std::atomic<size_t> requests{0}, errors{0};
  std::mutex mu;
  std::vector<double> inboxMs, handMs;
  auto t0 = Clock::now();
  auto inboxPeriod = std::chrono::duration<double>(2.0 / compress);
  auto statusPeriod = std::chrono::duration<double>(20.0 / compress);

  // Each worker owns a slice of the hosts and runs their schedule from a queue of due times.
  int workers = std::clamp(hosts / 8, 2, 48);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      using Due = std::tuple<Clock::time_point, int, bool>;  // when, host, is status
      std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
      for (int i = w; i < hosts; i += workers) {
        double phase = static_cast<double>(i) / hosts;
        due.push({t0 + std::chrono::duration_cast<Clock::duration>(inboxPeriod * phase), i, false});
        due.push({t0 + std::chrono::duration_cast<Clock::duration>(statusPeriod * phase), i, true});
      }
      std::vector<double> mine;
      while (!stop.load()) {
        auto [when, i, status] = due.top();
        due.pop();
        std::this_thread::sleep_until(when);
        if (stop.load()) break;
        auto start = Clock::now();
        Answer a = status ? post(p, "/api/account/status", "null", hostDevs[i].credential)
                          : post(p, "/api/connect/inbox", "{}", hostDevs[i].credential);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++requests;
        if (a.status != 200) ++errors;
        if (!status) mine.push_back(ms);
        due.push({when + std::chrono::duration_cast<Clock::duration>(status ? statusPeriod : inboxPeriod), i, status});
      }
      std::lock_guard lock(mu);
      inboxMs.insert(inboxMs.end(), mine.begin(), mine.end());
    });
  }

  // The host long-polls; the viewer publishes a signal every 200 ms and notes when it sent it.
  std::mutex sentMu;
  std::vector<Clock::time_point> sent(1);
  std::thread hostPoll([&] {
    uint64_t cursor = 0;
    while (!stop.load()) {
      Answer a = post(p, "/api/connect/" + session + "/poll", R"({"after":)" + std::to_string(cursor) + "}",
                      hostDevs[0].credential);
      auto now = Clock::now();
      ++requests;
      if (a.status != 200) {
        ++errors;
        continue;
      }
      auto j = nlohmann::json::parse(a.body);
      for (size_t k = 0; k < j["messages"].size(); ++k) {
        std::lock_guard lock(sentMu);
        if (cursor + k + 1 < sent.size()) {
          handMs.push_back(std::chrono::duration<double, std::milli>(now - sent[cursor + k + 1]).count());
        }
      }
      cursor = j["cursor"];
    }
  });
  std::thread viewerSend([&] {
    std::string sk = viewer.seed + viewer.pub;
    for (uint64_t seq = 1; !stop.load(); ++seq) {
      rendezvous::Signal s{1,
                           session,
                           viewer.key_id,
                           hostDevs[0].key_id,
                           seq,
                           "candidate",
                           "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"};
      std::string body = R"({"jws":")" + *rendezvous::Sign(sk, s) + "\"}";
      {
        std::lock_guard lock(sentMu);
        sent.push_back(Clock::now());
      }
      Answer a = post(p, "/api/connect/" + session + "/signal", body, viewer.credential);
      ++requests;
      if (a.status != 200) ++errors;
      if (seq % 25 == 0) post(p, "/api/connect/" + session + "/lease", "{}", viewer.credential);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // Warm up for one inbox period, then measure.
  std::this_thread::sleep_for(inboxPeriod);
  size_t req0 = requests.load();
  double cpu0 = cpuSeconds(p.proc->pid());
  {
    std::lock_guard lock(mu);
    inboxMs.clear();
  }
  auto m0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - m0).count();
  size_t req1 = requests.load();
  double cpu1 = cpuSeconds(p.proc->pid());
  double rss = rssMiB(p.proc->pid());
  stop.store(true);
  for (auto& t : threads) t.join();
  viewerSend.join();
  hostPoll.join();
  p.proc->Signal(SIGTERM);
  p.proc->Wait();
  std::filesystem::remove_all(dir);

  Result r{hosts,
           static_cast<double>(req1 - req0) / wall,
           percentile(inboxMs, 0.5),
           percentile(inboxMs, 0.99),
           percentile(handMs, 0.5),
           percentile(handMs, 0.99),
           (cpu1 - cpu0) / wall,
           rss,
           rssIdle,
           handMs.size(),
           errors.load()};
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hostList = "10,100,1000";
  int64_t seconds = 20, core = 2;
  std::string compress = "1";
  base::FlagSet flags("portal_bench");
  flags.String("hosts", &hostList, "comma-separated host counts");
  flags.Int("seconds", &seconds, "measured seconds per host count");
  flags.String("compress", &compress, "divide the 20 s heartbeat and 2 s inbox periods by this factor");
  flags.Int("core", &core, "CPU core the portal is pinned to");
  bool plain = false;
  flags.Bool("plain", &plain, "plain HTTP (--development-loopback): the portal's cost without TLS, for reference");
  flags.ParseOrExit(argc, argv);

  std::printf("%6s %9s %10s %10s %10s %10s %8s %9s %12s %8s\n", "hosts", "req/s", "inbox p50", "inbox p99", "hand p50",
              "hand p99", "CPU", "RSS MiB", "CPU/100 h", "errors");
  std::stringstream list(hostList);
  for (std::string item; std::getline(list, item, ',');) {
    Result r = run(std::stoi(item), static_cast<double>(seconds), std::stod(compress), static_cast<int>(core), plain);
    double per100 = r.hosts / 100.0;
    std::printf("%6d %9.0f %8.2fms %8.2fms %8.2fms %8.2fms %7.0f%% %9.1f %11.1f%% %8zu\n", r.hosts, r.rps, r.inbox_p50,
                r.inbox_p99, r.hand_p50, r.hand_p99, r.cpu * 100, r.rss, r.cpu * 100 / per100, r.errors);
    std::fflush(stdout);
  }
  return 0;
}

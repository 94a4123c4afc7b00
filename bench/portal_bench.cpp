// The portal under load on loopback, with clients that behave like the real host: each of N hosts keeps
// one libcurl connection alive (its own source address in 127/8, so hosts never share a connection), every
// 2 s asks its inbox three times (each transport) and every 20 s also heartbeats (status); hosts belong to
// accounts of ten; one viewer signals to a host that long-polls. The portal (the built one, or --portal PATH)
// runs pinned to one core (or --cores from --core on).
//
//   build/bin/portal_bench [--hosts 1000,5000,10000] [--seconds 20] [--core 2] [--cores 1] [--plain] [--portal PATH]
//                          [--hosts-per-account 10]
//   build/bin/portal_bench --cluster [--hosts 1000,3000] ...
//
// Reports requests per second, p50/p99 of inbox and of the signal -> poll hand-over, the portal's CPU,
// resident memory, and resident memory per connection over the idle portal's: at the end of the load, and
// once every host's connection is open and idle.
//
// --cluster starts a private PostgreSQL and, for each host count, measures the same load against one
// instance on it, then against two instances (pinned to --core and the next core) behind HAProxy running
// the shipped deploy/haproxy.cfg, each on a fresh database; it reports the CPU of every process (the
// instances, HAProxy, PostgreSQL with its backends) and the two setups' throughput ratio.
#include <curl/curl.h>
#include <sched.h>
#include <sys/resource.h>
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
#include "support/haproxy_config.h"
#include "support/portal_process.h"
#include "support/postgres_server.h"
#include "support/proc_stats.h"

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

// db: the SQLite file, or a PostgreSQL URL with the file holding its password; extra: further flags.
// cores: how many, from core on, the portal may run on (its network threads and store pool are as many).
Portal startPortal(const std::string& binary, const std::string& dir, int core, bool plain, const std::string& db,
                   const std::string& password_file = "", const std::vector<std::string>& extra = {},
                   const std::string& listen = "127.0.0.1:0", int cores = 1) {
  base::ProcessSpec cmd;
  cmd.path = "/usr/bin/taskset";
  std::string cpus = std::to_string(core);
  if (cores > 1) cpus += "-" + std::to_string(core + cores - 1);
  cmd.args = {"-c", cpus, binary, "--db", db, "--listen", listen};
  if (!password_file.empty()) cmd.args.insert(cmd.args.end(), {"--db-password-file", password_file});
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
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

// User + system seconds of a process; with children, also of its children already waited for.
double cpuSeconds(int pid, bool children = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::vector<std::string> v;
  while (rest >> field) v.push_back(field);
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  if (v.size() < 15) return 0;  // gone
  double ticks = std::stod(v[11]) + std::stod(v[12]);
  if (children) ticks += std::stod(v[13]) + std::stod(v[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// PostgreSQL's postmaster (found by its data directory) with its live backends and the ones that ended.
double postgresCpuSeconds(const std::string& data_dir) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), {});
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("/postgres -D " + data_dir + " ") == std::string::npos) continue;
    const int pid = std::stoi(name);
    double total = cpuSeconds(pid, true);
    for (pid_t child : test::ChildrenOf(pid)) total += cpuSeconds(child);
    return total;
  }
  return 0;
}

double rssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// One reusable libcurl handle: keep-alive, verified TLS against the portal's development CA, bound to its
// own source address so that its connection is its own.
struct Call {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body, answer;
  long status = 0;
  size_t index = 0;  // the owner's place in its client thread
  Clock::time_point started;

  Call(const Portal& p, const std::string& credential, const std::string& source) {
    easy = curl_easy_init();
    headers = curl_slist_append(headers, ("Authorization: Bearer " + credential).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, p.ca.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (!source.empty()) curl_easy_setopt(easy, CURLOPT_INTERFACE, ("host!" + source).c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* me) {
          static_cast<Call*>(me)->answer.append(d, n);
          return n;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  }
  ~Call() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  void prepare(const std::string& origin, const std::string& path, std::string b) {
    body = std::move(b);
    answer.clear();
    status = 0;
    curl_easy_setopt(easy, CURLOPT_URL, (origin + path).c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    started = Clock::now();
  }
  // Blocking, for the signalling pair.
  long perform(const std::string& origin, const std::string& path, std::string b) {
    prepare(origin, path, std::move(b));
    if (curl_easy_perform(easy) != CURLE_OK) return 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

std::string sourceAddress(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

struct Result {
  int hosts;
  // per_conn_kib: over the idle portal's RSS at the end of the load; idle_kib: the same with every host's
  // connection open and idle (no request in flight).
  double rps, inbox_p50, inbox_p99, hand_p50, hand_p99, cpu, rss, rss_idle, per_conn_kib, idle_kib;
  size_t handovers, errors;
  std::vector<std::pair<std::string, double>> cpus;  // share of one core of every process measured
};

// Where the load goes: one portal on SQLite (the default), one on PostgreSQL, or two on PostgreSQL behind
// HAProxy.
enum class Setup { kSQLite, kPostgres, kCluster };

// The schedule of one host: a round every 2 s of three inbox calls, preceded every tenth round by the
// heartbeat.
struct HostState {
  std::unique_ptr<Call> call;
  int round = 0;
  int step = 0;            // 0 status (every tenth round), 1..3 inbox
  Clock::time_point next;  // when the current round began
};

const char* kInboxBodies[] = {"{}", R"({"transport":"webrtc"})", R"({"transport":"https"})"};

// --haproxy-threads: HAProxy's nbthread in the cluster setup (0: HAProxy's default).
int haproxyThreads = 0;

// cores: the single portal's cores (see startPortal); per_account: hosts per account.
Result run(const std::string& binary, int hosts, double seconds, int core, bool plain, Setup setup, int cores = 1,
           int per_account = 10) {
  char tmpl[] = "/tmp/tw-portal-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<Dev> hostDevs;
  Dev viewer;
  std::string db = dir + "/db", passwordFile, pgData;
  if (setup != Setup::kSQLite) {
    auto& pg = pgtest::PostgresServer::Shared();
    db = pg.NewDatabase();
    if (db.empty()) throw std::runtime_error("PostgreSQL: " + pg.error());
    passwordFile = pg.passwordFile();
    pgData = std::filesystem::path(passwordFile).parent_path().string() + "/data";
  }
  {
    auto store =
        setup == Setup::kSQLite ? portal::OpenSQLiteStore(db).value() : portal::OpenStore(db, passwordFile).value();
    // Accounts of per_account hosts each (by default ten, as people own a few computers); the viewer is in
    // host 0's.
    auto account = [per_account](int i) { return "bench" + std::to_string(i / per_account) + "@example.org"; };
    for (int i = 0; i < hosts; ++i) {
      if (i % per_account == 0) (void)store->AddAccount(account(i), 0);
      hostDevs.push_back(makeDevice(*store, account(i), true, i));
    }
    viewer = makeDevice(*store, account(0), false, hosts);
  }
  // The processes whose CPU is measured; p is where the clients go.
  std::vector<Portal> instances;
  std::unique_ptr<base::Process> haproxy;
  Portal p;
  if (setup != Setup::kCluster) {
    instances.push_back(startPortal(binary, dir, core, plain, db, passwordFile, {}, "127.0.0.1:0", cores));
    p.origin = instances[0].origin;
    p.ca = instances[0].ca;
  } else {
    const std::string front = "127.0.0.1:" + std::to_string(test::FreeTcpPort());
    p.origin = "https://" + front;
    p.ca = dir + "/tls/ca.pem";
    const std::vector<std::string> extra = {"--origin",     p.origin,      "--trusted-proxy",
                                            "127.0.0.1/32", "--instances", "2"};
    // Each announces the public origin, so the ports are chosen here. The first makes the development CA
    // and certificate the second uses.
    const uint16_t ports[2] = {test::FreeTcpPort(), test::FreeTcpPort()};
    for (int i = 0; i < 2; ++i) {
      instances.push_back(
          startPortal(binary, dir, core + i, false, db, passwordFile, extra, "127.0.0.1:" + std::to_string(ports[i])));
    }
    const std::string pem = dir + "/front.pem";
    {
      std::ofstream out(pem);
      for (const char* part : {"/tls/server.pem", "/tls/server.key"}) {
        std::ifstream in(dir + part);
        out << in.rdbuf();
      }
    }
    std::string cfg;
    // One client connection per host and some to spare; HAProxy reserves two descriptors per connection
    // (client and instance side), which the descriptor limit it inherits must hold.
    test::HAProxyLoopback at{front, pem, p.ca, {ports[0], ports[1]}, hosts + 1000, haproxyThreads};
    at.stats_socket = dir + "/haproxy.sock";
    if (std::string why = test::LoopbackHAProxyConfig(at, &cfg); !why.empty()) throw std::runtime_error(why);
    std::ofstream(dir + "/haproxy.cfg") << cfg;
    base::ProcessSpec cmd;
    cmd.path = "/usr/sbin/haproxy";
    cmd.args = {"-db", "-f", dir + "/haproxy.cfg"};
    cmd.err = base::ProcessSpec::Stdio::kInherit;
    haproxy = base::Process::Spawn(cmd).value();
    // Up when a page comes through it (bounded: 30 s).
    Call page(p, "", "");
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      page.prepare(p.origin, "/style.css", "");
      curl_easy_setopt(page.easy, CURLOPT_HTTPGET, 1L);
      long status = 0;
      CURLcode code = curl_easy_perform(page.easy);
      if (code == CURLE_OK) curl_easy_getinfo(page.easy, CURLINFO_RESPONSE_CODE, &status);
      up = status == 200;
      if (!up && i == 299) std::fprintf(stderr, "through HAProxy: %s, status %ld\n", curl_easy_strerror(code), status);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
      (void)haproxy->Signal(SIGTERM);                           // one already gone needs no stopping
      for (auto& i : instances) (void)i.proc->Signal(SIGTERM);  // likewise
      throw std::runtime_error("HAProxy does not answer");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double rssIdle = rssMiB(instances[0].proc->pid());

  // The viewer's session with host 0, accepted before the load starts; the host is seen first (the portal
  // opens no session with a host it has not seen lately).
  Call viewerCall(p, viewer.credential, "127.0.0.2"), pollCall(p, hostDevs[0].credential, "127.0.0.3");
  pollCall.perform(p.origin, "/api/account/status", "{}");
  viewerCall.perform(p.origin, "/api/connect/open", R"({"host":")" + hostDevs[0].id + "\"}");
  std::string session = nlohmann::json::parse(viewerCall.answer)["id"];
  pollCall.perform(p.origin, "/api/connect/" + session + "/accept", "{}");

  std::atomic<bool> stop{false}, measuring{false}, quiet{false};
  std::atomic<int> busy{0};  // client threads with a request in flight
  std::atomic<size_t> requests{0}, errors{0};
  std::mutex mu;
  std::vector<double> inboxMs, handMs;
  auto t0 = Clock::now();
  const auto round = std::chrono::milliseconds(2000);
  const auto ramp = std::chrono::milliseconds(std::max(2000, hosts));  // 1 s per 1,000 hosts

  // Each client thread owns a slice of the hosts in one libcurl multi handle.
  // Enough client threads that the clients, not the portal, are never what limits a run.
  int workers = std::clamp(hosts / 500, 1, 20);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      CURLM* multi = curl_multi_init();
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(hosts / workers + 16));
      std::vector<HostState> mine;
      for (int i = w; i < hosts; i += workers) {
        HostState h;
        h.call = std::make_unique<Call>(p, hostDevs[i].credential, sourceAddress(i));
        h.call->index = mine.size();
        mine.push_back(std::move(h));
      }
      using Due = std::pair<Clock::time_point, size_t>;
      std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
      for (size_t k = 0; k < mine.size(); ++k) {
        double phase = static_cast<double>(k) / static_cast<double>(mine.size());
        // The first connections are spread over the ramp (hosts come online over time, not in one
        // instant of handshakes); each host then keeps its phase within the 2 s round.
        auto first = std::chrono::duration_cast<Clock::duration>(ramp * phase);
        first -= first % round;
        mine[k].next = t0 + first + std::chrono::duration_cast<Clock::duration>(round * phase);
        due.push({mine[k].next, k});
      }
      auto start = [&](HostState& h) {
        if (h.step == 0) {
          h.call->prepare(p.origin, "/api/account/status", "null");
        } else {
          h.call->prepare(p.origin, "/api/connect/inbox", kInboxBodies[h.step - 1]);
        }
        curl_multi_add_handle(multi, h.call->easy);
      };
      std::vector<double> lat;
      bool inFlight = false;
      while (!stop.load()) {
        auto now = Clock::now();
        // Quiet: no new round starts, the connections stay open (idle keep-alive at the portal).
        while (!quiet.load() && !due.empty() && due.top().first <= now) {
          HostState& h = mine[due.top().second];
          due.pop();
          h.step = h.round % 10 == 0 ? 0 : 1;
          start(h);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        if ((running > 0) != inFlight) {
          inFlight = running > 0;
          busy += inFlight ? 1 : -1;
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg != CURLMSG_DONE) continue;
          Call* c;
          curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&c));
          curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &c->status);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - c->started).count();
          curl_multi_remove_handle(multi, m->easy_handle);
          ++requests;
          if (m->data.result != CURLE_OK || c->status != 200) ++errors;
          size_t k = c->index;
          HostState& h = mine[k];
          if (h.step > 0 && measuring.load()) lat.push_back(ms);
          if (++h.step <= 3) {
            start(h);
          } else {
            ++h.round;
            h.next = std::max(h.next + round, Clock::now());  // a late host does not catch up in a burst
            due.push({h.next, k});
          }
        }
        auto next = due.empty() ? Clock::now() + std::chrono::milliseconds(100) : due.top().first;
        int wait = static_cast<int>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count(), 0, 100));
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
      }
      for (auto& h : mine) curl_multi_remove_handle(multi, h.call->easy);
      mine.clear();
      curl_multi_cleanup(multi);
      std::lock_guard lock(mu);
      inboxMs.insert(inboxMs.end(), lat.begin(), lat.end());
    });
  }

  // The host long-polls; the viewer publishes a signal every 200 ms and notes when it sent it.
  std::mutex sentMu;
  std::vector<Clock::time_point> sent(1);
  std::thread hostPoll([&] {
    uint64_t cursor = 0;
    while (!stop.load()) {
      long status = pollCall.perform(p.origin, "/api/connect/" + session + "/poll",
                                     R"({"after":)" + std::to_string(cursor) + "}");
      auto now = Clock::now();
      ++requests;
      if (status != 200) {
        ++errors;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto j = nlohmann::json::parse(pollCall.answer);
      for (size_t k = 0; k < j["messages"].size(); ++k) {
        std::lock_guard lock(sentMu);
        if (cursor + k + 1 < sent.size() && measuring.load()) {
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
      long status = viewerCall.perform(p.origin, "/api/connect/" + session + "/signal", body);
      ++requests;
      if (status != 200) ++errors;
      if (seq % 25 == 0) viewerCall.perform(p.origin, "/api/connect/" + session + "/lease", "{}");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // Warm up (every host connected and through a few rounds), then measure.
  std::this_thread::sleep_for(ramp + std::chrono::seconds(6));
  size_t req0 = requests.load(), err0 = errors.load();
  auto cpuNow = [&] {
    std::vector<std::pair<std::string, double>> v;
    for (size_t i = 0; i < instances.size(); ++i) {
      v.emplace_back("portal" + std::to_string(i + 1), cpuSeconds(instances[i].proc->pid()));
    }
    if (haproxy) v.emplace_back("haproxy", cpuSeconds(haproxy->pid()));
    if (!pgData.empty()) v.emplace_back("postgres", postgresCpuSeconds(pgData));
    return v;
  };
  auto cpu0 = cpuNow();
  measuring.store(true);
  auto m0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - m0).count();
  measuring.store(false);
  size_t req1 = requests.load(), err1 = errors.load();
  auto cpu1 = cpuNow();
  double rss = rssMiB(instances[0].proc->pid());
  // Every host's connection open and idle: the clients finish what is in flight and start nothing new
  // (bounded: 10 s), then the portal holds only idle connections (and the viewer's parked poll).
  quiet.store(true);
  for (int i = 0; i < 200 && busy.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double rssQuiet = rssMiB(instances[0].proc->pid());
  stop.store(true);
  for (auto& t : threads) t.join();
  viewerSend.join();
  hostPoll.join();
  if (haproxy) {
    (void)haproxy->Signal(SIGTERM);  // one already gone needs no stopping; Wait reaps it
    haproxy->Wait();
  }
  for (auto& i : instances) {
    (void)i.proc->Signal(SIGTERM);  // likewise
    i.proc->Wait();
  }
  std::filesystem::remove_all(dir);
  std::vector<std::pair<std::string, double>> cpus;
  for (size_t i = 0; i < cpu0.size(); ++i) cpus.emplace_back(cpu0[i].first, (cpu1[i].second - cpu0[i].second) / wall);

  Result r{hosts,
           static_cast<double>(req1 - req0) / wall,
           percentile(inboxMs, 0.5),
           percentile(inboxMs, 0.99),
           percentile(handMs, 0.5),
           percentile(handMs, 0.99),
           cpus[0].second,
           rss,
           rssIdle,
           (rss - rssIdle) * 1024.0 / hosts,
           (rssQuiet - rssIdle) * 1024.0 / hosts,
           handMs.size(),
           err1 - err0,
           cpus};
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hostList = "1000,5000,10000";
  std::string binary = TW_PORTAL_BINARY;
  int64_t seconds = 20, core = 2;
  base::FlagSet flags("portal_bench");
  flags.String("hosts", &hostList, "comma-separated host counts");
  flags.Int("seconds", &seconds, "measured seconds per host count");
  flags.String("portal", &binary, "the portal program to measure (default: the one built with this bench)");
  flags.Int("core", &core, "CPU core the portal is pinned to");
  int64_t cores = 1, perAccount = 10;
  flags.Int("cores", &cores, "cores the portal may run on, from --core on (its network threads are as many)");
  flags.Int("hosts-per-account", &perAccount, "hosts in each account");
  bool plain = false;
  flags.Bool("plain", &plain, "plain HTTP (--development-loopback): the portal's cost without TLS, for reference");
  bool cluster = false;
  flags.Bool("cluster", &cluster,
             "one instance on a private PostgreSQL, then two on it behind HAProxy (the shipped configuration)");
  int64_t threads = 0;
  flags.Int("haproxy-threads", &threads, "with --cluster: HAProxy's nbthread (0: one per CPU it may use)");
  bool sharedCores = false;
  flags.Bool("shared-cores", &sharedCores,
             "with --cluster: let the clients, PostgreSQL and HAProxy run on the instances' cores too");
  flags.ParseOrExit(argc, argv);
  haproxyThreads = static_cast<int>(std::clamp<int64_t>(threads, 0, 64));
  // One descriptor per host here, and as many in the portal, which inherits the limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (cluster) {
    if (hostList == "1000,5000,10000") hostList = "1000,3000";
    // The instances are pinned to --core and the next core. Everything else the run starts (the client
    // threads, PostgreSQL, HAProxy: all inherit this process's mask) keeps off those two cores, so that an
    // instance is never queued behind HAProxy's threads on its only core; an instance that falls behind
    // makes HAProxy open more connections to it, each a TLS handshake, and its health checks time out.
    if (!sharedCores) {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (sched_getaffinity(0, sizeof set, &set) == 0) {
        CPU_CLR(static_cast<int>(core), &set);
        CPU_CLR(static_cast<int>(core) + 1, &set);
        if (CPU_COUNT(&set) == 0 || sched_setaffinity(0, sizeof set, &set) != 0) {
          std::fprintf(stderr, "cannot keep off cores %lld and %lld\n", static_cast<long long>(core),
                       static_cast<long long>(core) + 1);
          return 1;
        }
      }
    }
    if (!pgtest::PostgresServer::Shared().error().empty()) {
      std::fprintf(stderr, "PostgreSQL: %s\n", pgtest::PostgresServer::Shared().error().c_str());
      return 1;
    }
    std::printf("%6s %-10s %9s %10s %10s %10s %7s  %s\n", "hosts", "setup", "req/s", "inbox p50", "inbox p99",
                "hand p99", "errors", "CPU (share of one core)");
    std::stringstream list(hostList);
    for (std::string item; std::getline(list, item, ',');) {
      double rps[2];
      for (Setup s : {Setup::kPostgres, Setup::kCluster}) {
        Result r = run(binary, std::stoi(item), static_cast<double>(seconds), static_cast<int>(core), false, s);
        rps[s == Setup::kCluster] = r.rps;
        std::string cpus;
        for (const auto& [name, share] : r.cpus)
          cpus += name + " " + std::to_string(static_cast<int>(share * 100 + 0.5)) + "%  ";
        std::printf("%6d %-10s %9.0f %8.2fms %8.2fms %8.2fms %7zu  %s\n", r.hosts,
                    s == Setup::kCluster ? "2+haproxy" : "1", r.rps, r.inbox_p50, r.inbox_p99, r.hand_p99, r.errors,
                    cpus.c_str());
        std::fflush(stdout);
      }
      std::printf("%6s throughput ratio (two behind HAProxy / one): %.2f\n", item.c_str(), rps[1] / rps[0]);
      std::fflush(stdout);
    }
    return 0;
  }
  std::printf("%6s %9s %10s %10s %10s %10s %8s %9s %10s %10s %8s\n", "hosts", "req/s", "inbox p50", "inbox p99",
              "hand p50", "hand p99", "CPU", "RSS MiB", "KiB/conn", "idle KiB", "errors");
  std::stringstream list(hostList);
  for (std::string item; std::getline(list, item, ',');) {
    Result r = run(binary, std::stoi(item), static_cast<double>(seconds), static_cast<int>(core), plain, Setup::kSQLite,
                   static_cast<int>(cores), static_cast<int>(perAccount));
    std::printf("%6d %9.0f %8.2fms %8.2fms %8.2fms %8.2fms %7.0f%% %9.1f %10.1f %10.1f %8zu\n", r.hosts, r.rps,
                r.inbox_p50, r.inbox_p99, r.hand_p50, r.hand_p99, r.cpu * 100, r.rss, r.per_conn_kib, r.idle_kib,
                r.errors);
    std::fflush(stdout);
  }
  return 0;
}

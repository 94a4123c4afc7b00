// The portal under load on loopback, with clients that behave like the real host: each of N hosts keeps
// one libcurl connection alive (its own source address in 127/8, so hosts never share a connection), every
// 2 s asks its inbox three times (each transport) and every 20 s also heartbeats (status); hosts belong to
// accounts of ten; one viewer signals to a host that long-polls. The portal (the built one, or --portal PATH) runs pinned to one core.
//
//   build/bin/portal_bench [--hosts 1000,5000,10000] [--seconds 20] [--core 2] [--plain] [--portal PATH]
//
// Reports requests per second, p50/p99 of inbox and of the signal -> poll hand-over, the portal's CPU,
// resident memory, and resident memory per connection over the idle portal's.
#include <curl/curl.h>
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

Portal startPortal(const std::string& binary, const std::string& dir, int core, bool plain) {
  base::ProcessSpec cmd;
  cmd.path = "/usr/bin/taskset";
  cmd.args = {"-c",       std::to_string(core), binary, "--db", dir + "/db",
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
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* me) {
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

std::string sourceAddress(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

struct Result {
  int hosts;
  double rps, inbox_p50, inbox_p99, hand_p50, hand_p99, cpu, rss, rss_idle, per_conn_kib;
  size_t handovers, errors;
};

// The schedule of one host: a round every 2 s of three inbox calls, preceded every tenth round by the
// heartbeat.
struct HostState {
  std::unique_ptr<Call> call;
  int round = 0;
  int step = 0;  // 0 status (every tenth round), 1..3 inbox
  Clock::time_point next;  // when the current round began
};

constexpr int kHostsPerAccount = 10;

const char* kInboxBodies[] = {"{}", R"({"transport":"webrtc"})", R"({"transport":"https"})"};

Result run(const std::string& binary, int hosts, double seconds, int core, bool plain) {
  char tmpl[] = "/tmp/tw-portal-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<Dev> hostDevs;
  Dev viewer;
  {
    auto store = portal::OpenSQLiteStore(dir + "/db").value();
    // Accounts of kHostsPerAccount hosts each, as people own a few computers; the viewer is in host 0's.
    auto account = [](int i) { return "bench" + std::to_string(i / kHostsPerAccount) + "@example.org"; };
    for (int i = 0; i < hosts; ++i) {
      if (i % kHostsPerAccount == 0) (void)store->AddAccount(account(i), 0);
      hostDevs.push_back(makeDevice(*store, account(i), true, i));
    }
    viewer = makeDevice(*store, account(0), false, hosts);
  }
  Portal p = startPortal(binary, dir, core, plain);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double rssIdle = rssMiB(p.proc->pid());

  // The viewer's session with host 0, accepted before the load starts; the host is seen first (the portal
  // opens no session with a host it has not seen lately).
  Call viewerCall(p, viewer.credential, "127.0.0.2"), pollCall(p, hostDevs[0].credential, "127.0.0.3");
  pollCall.perform(p.origin, "/api/account/status", "{}");
  viewerCall.perform(p.origin, "/api/connect/open", R"({"host":")" + hostDevs[0].id + "\"}");
  std::string session = nlohmann::json::parse(viewerCall.answer)["id"];
  pollCall.perform(p.origin, "/api/connect/" + session + "/accept", "{}");

  std::atomic<bool> stop{false}, measuring{false};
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
      while (!stop.load()) {
        auto now = Clock::now();
        while (!due.empty() && due.top().first <= now) {
          HostState& h = mine[due.top().second];
          due.pop();
          h.step = h.round % 10 == 0 ? 0 : 1;
          start(h);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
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
  double cpu0 = cpuSeconds(p.proc->pid());
  measuring.store(true);
  auto m0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - m0).count();
  measuring.store(false);
  size_t req1 = requests.load(), err1 = errors.load();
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
           (rss - rssIdle) * 1024.0 / hosts,
           handMs.size(),
           err1 - err0};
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
  bool plain = false;
  flags.Bool("plain", &plain, "plain HTTP (--development-loopback): the portal's cost without TLS, for reference");
  flags.ParseOrExit(argc, argv);
  // One descriptor per host here, and as many in the portal, which inherits the limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::printf("%6s %9s %10s %10s %10s %10s %8s %9s %10s %8s\n", "hosts", "req/s", "inbox p50", "inbox p99", "hand p50",
              "hand p99", "CPU", "RSS MiB", "KiB/conn", "errors");
  std::stringstream list(hostList);
  for (std::string item; std::getline(list, item, ',');) {
    Result r = run(binary, std::stoi(item), static_cast<double>(seconds), static_cast<int>(core), plain);
    std::printf("%6d %9.0f %8.2fms %8.2fms %8.2fms %8.2fms %7.0f%% %9.1f %10.1f %8zu\n", r.hosts, r.rps, r.inbox_p50,
                r.inbox_p99, r.hand_p50, r.hand_p99, r.cpu * 100, r.rss, r.per_conn_kib, r.errors);
    std::fflush(stdout);
  }
  return 0;
}

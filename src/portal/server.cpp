#include "portal/server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "base/flags.h"
#include "base/json.h"
#include "portal/broker.h"
#include "portal/dev_tls.h"
#include "portal/enrollment.h"
#include "portal/http_server.h"
#include "portal/input.h"
#include "portal/limits.h"
#include "portal/pages.h"
#include "portal/prune.h"
#include "portal/presence.h"
#include "portal/relay.h"
#include "portal/service.h"
#include "portal/store.h"
#include "portal/stun_server.h"
#include "portal/viewer.h"
#include "portal/waits.h"

namespace tw::portal {

using base::Error;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
// Bodies up to this size are read whole and then refused when over kMaxBody (see HttpLimits).
constexpr size_t kMaxReadBody = 256 * 1024;

struct Options {
  std::string listen = "127.0.0.1:8443";
  std::string tls_cert, tls_key, dev_tls;
  bool development_loopback = false;
  std::string db;
  std::string db_password_file;
  std::string origin;
  std::string stun;
  std::string stun_listen;
  std::string add_account;
  std::string sign_in_link;
  std::string auto_approve;
  bool relay = false;
  std::string trusted_proxy;
  int64_t max_connections = 20000;
  int64_t max_connections_per_address = 512;
  int64_t threads = 0;
  int64_t instances = 1;
};

int fail(const std::string& message, int code = 1) {
  std::cerr << "tidewell-portal: " << message << std::endl;
  return code;
}

bool validEmail(const std::string& e) {
  if (e.size() < 3 || e.size() > 254) return false;
  size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == e.size() || e.find('@', at + 1) != std::string::npos) {
    return false;
  }
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"') return false;
  }
  return true;
}

// scheme://host[:port] and nothing else (one trailing "/" aside): pages and links are made from it.
bool validOrigin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  size_t p = origin.find("://");
  if (p == std::string::npos) return false;
  std::string scheme = origin.substr(0, p), rest = origin.substr(p + 3);
  if (scheme != "https" && scheme != "http") return false;
  if (rest.empty()) return false;
  for (unsigned char c : rest) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("/?#@\\\"'<>").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

HttpAnswer answer(const Reply& r) {
  HttpAnswer a;
  a.status = r.status;
  a.headers.emplace_back("Cache-Control", "no-store");
  a.body = base::EncodeCompact(r.body);
  a.content_type = "application/json";
  return a;
}

HttpAnswer text(int status, std::string body) { return HttpAnswer::Text(status, std::move(body)); }

// The answer of a handler's reply, parked as the reply is: the resumed reply is converted in turn. waiter
// names the credential whose waits are capped.
template <class R, class Convert>
HttpAnswer carry(R r, const std::string& waiter, Convert convert) {
  if (!r.wait) return convert(r);
  HttpAnswer a;
  a.wait = r.wait;
  a.waiter = waiter;
  auto resume = r.resume;
  a.resume = std::make_shared<std::function<HttpAnswer()>>(
      [resume, waiter, convert] { return carry((*resume)(), waiter, convert); });
  return a;
}

// The page handlers' view of a request: the one place that copies request headers into it.
PageRequest pageRequest(const HttpRequest& req) {
  PageRequest p{req.method,         req.path,           req.params, req.Header("Cookie"), req.Header("Host"),
                req.Header("Origin"), req.Header("Sec-Fetch-Site")};
  return p;
}

// The whole service behind the HTTP routes.
class Portal {
 public:
  Portal(Store& store, Settings settings)
      : store_(store),
        settings_(std::move(settings)),
        enrollment_(store_, settings_, SystemMillis, waits_, presence_),
        broker_(store_, settings_, SystemMillis, waits_, presence_),
        pages_(store_, enrollment_, broker_, presence_, settings_, SystemMillis),
        viewer_(store_, enrollment_, settings_, SystemMillis),
        relay_(store_, SystemMillis) {}

  Settings& settings() { return settings_; }
  void Shutdown() {
    waits_.Shutdown();
    relay_.Shutdown();
  }

  HttpAnswer Handle(const HttpRequest& req) {
    if (PacketRelay::Serves(req.path)) return relay(req);
    bool isAPI = req.path.rfind("/api/", 0) == 0;
    if (req.body.size() > kMaxBody) {
      if (isAPI) return answer(Reply::Error(413, "body_too_large"));
      return text(413, "413\n");
    }
    if (isAPI) return api(req);
    bool viewer = ViewerPages::Serves(req.method, req.path);
    if (!viewer && !Pages::Serves(req.method, req.path)) return text(404, "not found\n");
    PageResponse out = viewer ? viewer_.Handle(pageRequest(req)) : pages_.Handle(pageRequest(req));
    HttpAnswer a;
    a.status = out.status;
    a.headers = std::move(out.headers);
    a.body = std::move(out.body);
    a.content_type = std::move(out.content_type);
    return a;
  }

 private:
  HttpAnswer api(const HttpRequest& req) {
    if (req.method != "POST") return answer(Reply::Error(405, "method_not_allowed"));
    // Browsers cannot send this type across sites without asking first, so no other page can drive the API.
    std::string type = req.Header("Content-Type");
    if (type.rfind("application/json", 0) != 0) return answer(Reply::Error(415, "json_required"));
    const std::string& path = req.path;
    if (path == "/api/account/start" || path == "/api/account/poll") {
      if (!addresses_.Allow(req.client, SystemMillis())) return answer(slowDown());
      if (path == "/api/account/start") return answer(enrollment_.Start(req.body));
      return carry(enrollment_.StartPoll(req.body), "", answer);
    }
    auto session = ParseSessionPath(path);
    bool known = session || path == "/api/account/status" || path == "/api/account/logout" ||
                 path == "/api/connect/open" || path == "/api/connect/inbox" || path == "/api/connect/config" ||
                 path == "/api/connect/advertise-native-routes";
    if (!known) return answer(Reply::Error(404, "not_found"));
    std::string authorization = req.Header("Authorization");
    Caller caller = Authenticate(store_, authorization);
    if (!caller.device) return answer(caller.refusal);
    const Device& d = *caller.device;
    if (!devices_.Allow(d.device_id, SystemMillis())) return answer(slowDown());
    presence_.Seen(d.device_id);
    if (session) return carry(broker_.StartSession(d, *session, req.body), TokenHash(authorization), answer);
    if (path == "/api/account/status") return answer(enrollment_.Status(d, req.body));
    if (path == "/api/account/logout") return answer(enrollment_.Logout(d, req.body));
    if (path == "/api/connect/open") return answer(broker_.Open(d, req.body));
    if (path == "/api/connect/inbox") return answer(broker_.Inbox(d, req.body));
    if (path == "/api/connect/config") return answer(broker_.Config(d, req.body));
    return answer(broker_.Advertise(d, req.body));
  }

  static HttpAnswer relayAnswer(const RelayReply& r) {
    HttpAnswer a;
    a.status = r.status;
    a.headers.emplace_back("Cache-Control", "no-store");
    for (const auto& h : r.headers) a.headers.push_back(h);
    a.body = r.body;
    if (!r.body.empty()) a.content_type = r.content_type;
    return a;
  }

  HttpAnswer relay(const HttpRequest& req) {
    if (!settings_.relay) return relayAnswer(RelayReply{404, {}, R"({"error":"not_found"})", "application/json"});
    auto after = req.params.find("after");
    RelayCall call{req.method,
                   req.path,
                   req.Header("Authorization"),
                   req.Header("Content-Type"),
                   req.HasHeader("X-TW-Sequence") ? std::optional(req.Header("X-TW-Sequence")) : std::nullopt,
                   after != req.params.end() ? std::optional(after->second) : std::nullopt,
                   req.body};
    // Waits are capped per credential: the relay has authenticated it before any receive parks.
    std::string waiter = call.authorization.empty() ? "" : TokenHash(call.authorization);
    return carry(relay_.Start(call), waiter, relayAnswer);
  }

  static Reply slowDown() {
    Reply r = Reply::Error(429, "rate_limited");
    r.body["interval"] = 10;
    return r;
  }

  Store& store_;
  Settings settings_;
  Waits waits_;
  StoreWatch watch_{store_, [this](const std::string& key) { waits_.Notify(key); }};  // other instances' changes
  Presence presence_{store_, SystemMillis};
  Enrollment enrollment_;
  Broker broker_;
  Pages pages_;
  ViewerPages viewer_;
  PacketRelay relay_;
  RateLimiter devices_{20, 60};
  RateLimiter addresses_{20, 60};
};

}  // namespace

bool LoopbackAddress(const std::string& host) {
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(a, a + 16, kLoop);
  }
  return false;
}

bool ParseListen(const std::string& listen, std::string* host, int* port) {
  // inet_pton reads only up to a NUL: the rest of the host would pass unchecked.
  if (listen.find('\0') != std::string::npos) return false;
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size()) return false;
  std::string h = listen.substr(0, colon), p = listen.substr(colon + 1);
  unsigned char buf[16];
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
  } else if (inet_pton(AF_INET, h.c_str(), buf) != 1) {
    return false;
  }
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(p);
  if (n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

int RunPortal(int argc, char** argv) {
  // Blocked before any thread exists, so that only the main thread's sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Options o;
  base::FlagSet flags("tidewell-portal");
  flags.String("listen", &o.listen, "listen address, a literal IP and port");
  flags.String("tls-cert", &o.tls_cert, "TLS certificate chain (PEM)");
  flags.String("tls-key", &o.tls_key, "TLS private key (PEM)");
  flags.String("dev-tls", &o.dev_tls,
               "directory for a local development CA and a server certificate for 127.0.0.1, localhost, the "
               "listen address and the --origin host (the CA is made once)");
  flags.Bool("development-loopback", &o.development_loopback,
             "plain HTTP, only on a literal loopback listen address (development)");
  flags.String("db", &o.db, "SQLite database file, or postgresql:// URL without a password (default: in memory)");
  flags.String("db-password-file", &o.db_password_file,
               "file with the PostgreSQL password (or PGPASSWORD, PGPASSFILE)");
  flags.String("origin", &o.origin, "public origin written into links (default: from --listen)");
  flags.String("stun", &o.stun,
               "STUN endpoint IP:PORT of the connectivity policy, or none (default: the portal's own responder "
               "when hosts accept its address)");
  flags.String("stun-listen", &o.stun_listen,
               "UDP address IP:PORT of the portal's STUN responder, or none (default: the listen IP, port 3478)");
  flags.String("add-account", &o.add_account,
               "create the account EMAIL (when serving, also print its sign-in link unless --sign-in-link is given)");
  flags.String("sign-in-link", &o.sign_in_link, "print a one-time sign-in link for the account EMAIL");
  flags.String("auto-approve", &o.auto_approve,
               "approve every enrollment for the account EMAIL without a person (loopback only; tests, demo)");
  flags.Bool("relay", &o.relay, "serve the HTTPS packet relay and confirm hosts' HTTPS routes");
  flags.String("trusted-proxy", &o.trusted_proxy,
               "CIDR of a reverse proxy whose X-Forwarded-For names the client for limits (default: none)");
  flags.Int("max-connections", &o.max_connections, "connections at once, in all");
  flags.Int("max-connections-per-address", &o.max_connections_per_address, "connections at once per client address");
  flags.Int("instances", &o.instances,
            "portal instances sharing the database behind one balancer, 1 to 10 (divides the per-account "
            "budget of code tries among them)");
  flags.Int("threads", &o.threads, "network threads (default: one per core this process may run on)");
  auto rest = flags.ParseOrExit(argc, argv);
  if (!rest.empty()) return fail("unexpected argument " + rest.front(), 2);

  std::string host;
  int port = 0;
  if (!ParseListen(o.listen, &host, &port)) return fail("--listen needs a literal IP address and port", 2);
  int tlsModes = (!o.tls_cert.empty() || !o.tls_key.empty()) + !o.dev_tls.empty() + o.development_loopback;
  if (tlsModes > 1) return fail("choose one of --tls-cert/--tls-key, --dev-tls and --development-loopback", 2);
  if (!o.tls_cert.empty() != !o.tls_key.empty()) return fail("--tls-cert and --tls-key go together", 2);
  if (o.development_loopback && !LoopbackAddress(host)) {
    return fail("--development-loopback needs a loopback listen address", 2);
  }
  if (!o.auto_approve.empty() && !LoopbackAddress(host)) {
    return fail("--auto-approve is refused on a non-loopback listen address", 2);
  }
  for (const std::string* e : {&o.add_account, &o.sign_in_link, &o.auto_approve}) {
    if (!e->empty() && !validEmail(*e)) return fail("not an email address: " + *e, 2);
  }
  std::optional<AddressRange> trustedProxy;
  if (!o.trusted_proxy.empty()) {
    trustedProxy = AddressRange::Parse(o.trusted_proxy);
    if (!trustedProxy) return fail("--trusted-proxy needs an address range such as 10.0.0.0/8", 2);
  }
  if (o.max_connections < 1 || o.max_connections_per_address < 1 || o.threads < 0) {
    return fail("--max-connections and --max-connections-per-address need a positive count", 2);
  }
  if (!o.origin.empty() && !validOrigin(o.origin)) {
    return fail("--origin must be scheme://host[:port] (https, or http with --development-loopback)", 2);
  }
  Settings settings;
  auto stunPlan = PlanStun(host, port, o.stun_listen, o.stun, o.development_loopback);
  if (!stunPlan.ok()) return fail(stunPlan.error().message(), 2);
  settings.auto_approve = o.auto_approve;
  settings.relay = o.relay;
  if (o.instances < 1 || o.instances > 10) return fail("--instances needs a count from 1 to 10", 2);
  settings.instances = static_cast<int>(o.instances);
  bool serve = tlsModes > 0;
  bool adminOnly = !serve && (!o.add_account.empty() || !o.sign_in_link.empty());
  if (!serve && !adminOnly)
    return fail("TLS required: --tls-cert and --tls-key, --dev-tls DIR or --development-loopback", 2);
  if (adminOnly && o.db.empty()) return fail("--add-account and --sign-in-link without serving need --db FILE", 2);
  // A portal that starts with a new account prints that account's sign-in link: with the default in-memory
  // database there is no other way to sign in.
  if (serve && o.sign_in_link.empty()) o.sign_in_link = o.add_account;

  auto store = OpenStore(o.db, o.db_password_file);
  if (!store.ok()) return fail(store.error().message());
  int64_t now = SystemMillis() / 1000;
  for (const std::string* e : {&o.add_account, &o.auto_approve}) {
    if (e->empty()) continue;
    if (Error err = (*store)->AddAccount(*e, now)) return fail(err.message());
  }
  if (!o.add_account.empty()) std::cout << "Account " << o.add_account << " ready" << std::endl;

  std::string scheme = o.development_loopback ? "http" : "https";
  auto originFor = [&](int bound) {
    if (!o.origin.empty()) {
      std::string s = o.origin;
      while (!s.empty() && s.back() == '/') s.pop_back();
      return s;
    }
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return scheme + "://" + h + ":" + std::to_string(bound);
  };
  if (adminOnly) {
    if (!o.sign_in_link.empty()) {
      auto link = NewSignInLink(**store, originFor(port), o.sign_in_link, now);
      if (!link.ok()) return fail(link.error().message());
      std::cout << *link << std::endl;
    }
    return 0;
  }

  std::string cert = o.tls_cert, key = o.tls_key;
  if (!o.dev_tls.empty()) {
    auto dev = EnsureDevTLS(o.dev_tls, DevTLSNames(host, o.origin));
    if (!dev.ok()) return fail(dev.error().message());
    cert = dev->cert_file;
    key = dev->key_file;
    std::cout << "Development CA: " << dev->ca_file << " (use it as SSL_CERT_FILE)" << std::endl;
  }
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (!o.development_loopback) {
    auto loaded = ServerTLS(cert, key);
    if (!loaded.ok()) return fail(loaded.error().message());
    tls = *loaded;
  }
  // Every connection is a descriptor: take all the system allows this process.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  auto stun = StartStun(*stunPlan, o.development_loopback, &settings.stun, std::cout);
  if (!stun.ok()) return fail(stun.error().message());
  Portal portal(**store, settings);
  Pruner pruner(**store, SystemMillis);
  HttpLimits limits;
  limits.read_body_bytes = kMaxReadBody;
  limits.connections = static_cast<size_t>(o.max_connections);
  limits.connections_per_address = static_cast<size_t>(o.max_connections_per_address);
  limits.threads = static_cast<int>(o.threads);
  HttpServer server(limits, trustedProxy, [&portal](HttpRequest& req) { return portal.Handle(req); });
  server.SetTLS(tls);
  auto bound = server.Listen(host, port);
  if (!bound.ok()) return fail("cannot listen on " + o.listen + ": " + bound.error().message());
  portal.settings().origin = originFor(*bound);
  std::cout << "tidewell-portal listening on " << portal.settings().origin << std::endl;
  if (!o.sign_in_link.empty()) {
    auto link = NewSignInLink(**store, portal.settings().origin, o.sign_in_link, now);
    if (!link.ok()) return fail(link.error().message());
    std::cout << "Sign-in link: " << *link << std::endl;
  }

  // Background tasks start here, once the portal serves, and end with portal.Shutdown().
  server.Start();
  for (;;) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig != SIGHUP) break;
    // New connections get the re-read certificate and key; established ones keep theirs.
    if (!tls) continue;
    auto reloaded = ServerTLS(cert, key);
    if (!reloaded.ok()) {
      std::cerr << "tidewell-portal: SIGHUP: " << reloaded.error().message() << ", keeping the loaded one" << std::endl;
      continue;
    }
    server.SetTLS(*reloaded);
    std::cerr << "tidewell-portal: reloaded the TLS certificate and key" << std::endl;
  }
  // Whatever the clients do, the program is gone within 3 s of the signal.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2900));
    std::_Exit(0);
  }).detach();
  portal.Shutdown();
  server.Stop();
  return 0;
}

}  // namespace tw::portal

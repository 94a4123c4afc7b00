#include "portal/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <signal.h>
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
#include "portal/waiters.h"

namespace tw::portal {

using base::Error;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
// Bodies up to this size are read whole and then refused when over kMaxBody: a server that answers 413
// before reading closes on unread data, and the reset can destroy its own answer before the client reads it.
constexpr size_t kMaxReadBody = 256 * 1024;
// Enough workers that long polls (two per live session, up to 10 s each) never starve short requests.
constexpr size_t kWorkers = 256;
// Idle keep-alive connections hold a worker until this passes, and a stop waits for them.
constexpr time_t kKeepAliveSeconds = 1;
// Requests served on one connection before it is closed. The library's default (5) makes a relay lane,
// which asks many times a second, pay a full TLS handshake every fifth request; a busy connection still
// holds only its own worker, and an idle one is let go after kKeepAliveSeconds.
constexpr size_t kKeepAliveRequests = 10000;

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

void answer(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(base::EncodeCompact(r.body), "application/json");
}

// The whole service behind the HTTP routes.
class Portal {
 public:
  Portal(Store& store, Settings settings)
      : store_(store),
        settings_(std::move(settings)),
        enrollment_(store_, settings_, SystemMillis, waiters_, presence_),
        broker_(store_, settings_, SystemMillis, waiters_, presence_),
        pages_(store_, enrollment_, broker_, presence_, settings_, SystemMillis),
        viewer_(store_, enrollment_, settings_, SystemMillis),
        relay_(store_, SystemMillis) {}

  Settings& settings() { return settings_; }
  void Shutdown() {
    waiters_.Shutdown();
    relay_.Shutdown();
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    if (PacketRelay::Serves(req.path)) return relay(req, res);
    bool isAPI = req.path.rfind("/api/", 0) == 0;
    if (req.body.size() > kMaxBody) {
      if (isAPI) return answer(res, Reply::Error(413, "body_too_large"));
      res.status = 413;
      res.set_content("413\n", "text/plain; charset=utf-8");
      return;
    }
    if (isAPI) return api(req, res);
    bool viewer = ViewerPages::Serves(req.method, req.path);
    if (!viewer && !Pages::Serves(req.method, req.path)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    PageRequest p{req.method,
                  req.path,
                  {},
                  req.get_header_value("Cookie"),
                  req.get_header_value("Host"),
                  req.get_header_value("Origin"),
                  req.get_header_value("Sec-Fetch-Site")};
    for (const auto& [k, v] : req.params) p.params.emplace(k, v);
    PageResponse out = viewer ? viewer_.Handle(p) : pages_.Handle(p);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type);
  }

 private:
  void api(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") return answer(res, Reply::Error(405, "method_not_allowed"));
    // Browsers cannot send this type across sites without asking first, so no other page can drive the API.
    std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) return answer(res, Reply::Error(415, "json_required"));
    const std::string& path = req.path;
    if (path == "/api/account/start" || path == "/api/account/poll") {
      if (!addresses_.Allow(req.remote_addr, SystemMillis())) return answer(res, slowDown());
      return answer(res, path == "/api/account/start" ? enrollment_.Start(req.body) : enrollment_.Poll(req.body));
    }
    auto session = ParseSessionPath(path);
    bool known = session || path == "/api/account/status" || path == "/api/account/logout" ||
                 path == "/api/connect/open" || path == "/api/connect/inbox" || path == "/api/connect/config" ||
                 path == "/api/connect/advertise-native-routes";
    if (!known) return answer(res, Reply::Error(404, "not_found"));
    Caller caller = Authenticate(store_, req.get_header_value("Authorization"));
    if (!caller.device) return answer(res, caller.refusal);
    const Device& d = *caller.device;
    if (!devices_.Allow(d.device_id, SystemMillis())) return answer(res, slowDown());
    presence_.Seen(d.device_id);
    if (session) return answer(res, broker_.Session(d, *session, req.body));
    if (path == "/api/account/status") return answer(res, enrollment_.Status(d, req.body));
    if (path == "/api/account/logout") return answer(res, enrollment_.Logout(d, req.body));
    if (path == "/api/connect/open") return answer(res, broker_.Open(d, req.body));
    if (path == "/api/connect/inbox") return answer(res, broker_.Inbox(d, req.body));
    if (path == "/api/connect/config") return answer(res, broker_.Config(d, req.body));
    return answer(res, broker_.Advertise(d, req.body));
  }

  void relay(const httplib::Request& req, httplib::Response& res) {
    RelayReply r;
    if (!settings_.relay) {
      r = RelayReply{404, {}, R"({"error":"not_found"})", "application/json"};
    } else {
      RelayCall call{
          req.method,
          req.path,
          req.get_header_value("Authorization"),
          req.get_header_value("Content-Type"),
          req.has_header("X-TW-Sequence") ? std::optional(req.get_header_value("X-TW-Sequence")) : std::nullopt,
          req.has_param("after") ? std::optional(req.get_param_value("after")) : std::nullopt,
          req.body};
      r = relay_.Handle(call);
    }
    res.status = r.status;
    res.set_header("Cache-Control", "no-store");
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (!r.body.empty()) res.set_content(r.body, r.content_type);
  }

  static Reply slowDown() {
    Reply r = Reply::Error(429, "rate_limited");
    r.body["interval"] = 10;
    return r;
  }

  Store& store_;
  Settings settings_;
  Waiters waiters_{SystemMillis};
  StoreWatch watch_{store_, [this](const std::string& key) { waiters_.Notify(key); }};  // other instances' changes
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
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Options o;
  base::FlagSet flags("tidewell-portal");
  flags.String("listen", &o.listen, "listen address, a literal IP and port");
  flags.String("tls-cert", &o.tls_cert, "TLS certificate chain (PEM)");
  flags.String("tls-key", &o.tls_key, "TLS private key (PEM)");
  flags.String("dev-tls", &o.dev_tls,
               "directory for a local development CA and server certificate for 127.0.0.1 and localhost "
               "(made once)");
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
  if (!o.origin.empty() && !validOrigin(o.origin)) {
    return fail("--origin must be scheme://host[:port] (https, or http with --development-loopback)", 2);
  }
  Settings settings;
  auto stunPlan = PlanStun(host, port, o.stun_listen, o.stun, o.development_loopback);
  if (!stunPlan.ok()) return fail(stunPlan.error().message(), 2);
  settings.auto_approve = o.auto_approve;
  settings.relay = o.relay;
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

  std::unique_ptr<httplib::Server> server;
  if (o.development_loopback) {
    server = std::make_unique<httplib::Server>();
  } else {
    std::string cert = o.tls_cert, key = o.tls_key;
    if (!o.dev_tls.empty()) {
      auto dev = EnsureDevTLS(o.dev_tls);
      if (!dev.ok()) return fail(dev.error().message());
      cert = dev->cert_file;
      key = dev->key_file;
      std::cout << "Development CA: " << dev->ca_file << " (use it as SSL_CERT_FILE)" << std::endl;
    }
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) return fail("cannot load the TLS certificate and key");
    SSL_CTX_set_min_proto_version(tls->ssl_context(), TLS1_2_VERSION);
    server = std::move(tls);
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server->set_payload_max_length(kMaxReadBody);
  // An answer leaves in several writes (TLS records, headers, body); with Nagle on, each later write waited
  // for the client's delayed acknowledgement, some 40 ms per exchange.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  server->set_keep_alive_max_count(kKeepAliveRequests);
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);

  auto stun = StartStun(*stunPlan, o.development_loopback, &settings.stun, std::cout);
  if (!stun.ok()) return fail(stun.error().message());
  Portal portal(**store, settings);
  Pruner pruner(**store, SystemMillis);
  server->Post(".*", [&](const httplib::Request& req, httplib::Response& res) { portal.Handle(req, res); });
  server->Get(".*", [&](const httplib::Request& req, httplib::Response& res) { portal.Handle(req, res); });
  server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (req.path.rfind("/api/", 0) == 0) {
      answer(res, Reply::Error(res.status, res.status == 413 ? "body_too_large" : "invalid_request"));
    } else {
      res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    }
  });

  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(host);
    if (bound <= 0) return fail("cannot listen on " + o.listen);
  } else if (!server->bind_to_port(host, port)) {
    return fail("cannot listen on " + o.listen);
  }
  portal.settings().origin = originFor(bound);
  std::cout << "tidewell-portal listening on " << portal.settings().origin << std::endl;
  if (!o.sign_in_link.empty()) {
    auto link = NewSignInLink(**store, portal.settings().origin, o.sign_in_link, now);
    if (!link.ok()) return fail(link.error().message());
    std::cout << "Sign-in link: " << *link << std::endl;
  }

  std::atomic<bool> stopping{false};
  std::thread listener([&] {
    server->listen_after_bind();
    // The accept loop ended by itself (not by a stop): wake the main thread so that the program ends.
    if (!stopping.load()) ::kill(::getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  stopping.store(true);
  portal.Shutdown();
  server->stop();
  listener.join();
  return 0;
}

}  // namespace tw::portal

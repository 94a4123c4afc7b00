#include "support/fault_proxy.h"

#include "support/httplib_statics.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tw::test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Headers that belong to one connection or that the HTTP library writes itself, plus the pseudo-headers
// cpp-httplib adds to a received request.
bool ownHeader(const std::string& name) {
  static const char* const own[] = {"host",        "content-length", "connection",  "keep-alive", "transfer-encoding",
                                    "remote_addr", "remote_port",    "local_addr",  "local_port", "accept-encoding",
                                    "user-agent",  "accept",         "content-type"};
  const std::string n = lower(name);
  return std::any_of(std::begin(own), std::end(own), [&](const char* o) { return n == o; });
}

}  // namespace

std::string ProxyRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

struct FaultProxy::Impl {
  std::string portalHost;
  int portalPort = 0;
  std::string caFile;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  Hook hook;
  int running = 0;  // hook calls under way
  std::condition_variable idle;

  ProxyAnswer forward(const ProxyRequest& r) {
    // One client per worker thread, a fresh connection per request: the portal ends idle connections after
    // a while, and a request on a connection it has just closed would fail here, not at the portal.
    thread_local std::unique_ptr<httplib::SSLClient> client;
    thread_local std::string clientFor;
    const std::string key = portalHost + ":" + std::to_string(portalPort);
    if (!client || clientFor != key) {
      client = std::make_unique<httplib::SSLClient>(portalHost, portalPort);
      client->set_ca_cert_path(caFile.c_str());
      client->enable_server_certificate_verification(true);
      client->set_keep_alive(false);
      client->set_connection_timeout(5, 0);
      client->set_read_timeout(30, 0);
      client->set_write_timeout(10, 0);
      clientFor = key;
    }
    httplib::Headers headers;
    for (const auto& [k, v] : r.headers) {
      if (lower(k) != "content-type") headers.emplace(k, v);  // the library writes the one given below
    }
    httplib::Result res = r.method == "GET"
                              ? client->Get(r.target.c_str(), headers)
                              : client->Post(r.target.c_str(), headers, r.body, r.Header("Content-Type").c_str());
    ProxyAnswer a;
    if (!res) {
      client.reset();
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    for (const auto& [k, v] : res->headers) {
      if (lower(k) == "content-type") {
        a.content_type = v;
      } else if (!ownHeader(k)) {
        a.headers[k] = v;
      }
    }
    return a;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    ProxyRequest r;
    r.method = req.method;
    r.target = req.target.empty() ? req.path : req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) {
      if (!ownHeader(k) || lower(k) == "content-type") r.headers[k] = v;
    }
    const std::string prefix = "/v1/packet-relay/";
    if (req.path.rfind(prefix, 0) == 0) {
      std::string rest = req.path.substr(prefix.size());
      size_t slash = rest.find('/');
      if (slash != std::string::npos) {
        r.lane = rest.substr(0, slash);
        r.op = rest.substr(slash + 1);
      }
    }
    std::optional<ProxyAnswer> given;
    if (!r.op.empty()) {
      Hook h;
      {
        std::lock_guard lock(mu);
        h = hook;
        if (h) running++;
      }
      if (h) {
        Forward fwd = [this](const ProxyRequest& q) { return forward(q); };
        given = h(r, fwd);
        std::lock_guard lock(mu);
        if (--running == 0) idle.notify_all();
      }
    }
    ProxyAnswer a = given ? *given : forward(r);
    if (a.status == 0) {
      res.status = 502;
      return;
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k.c_str(), v);
    if (!a.content_type.empty() || !a.body.empty()) res.set_content(a.body, a.content_type.c_str());
  }
};

FaultProxy::FaultProxy(const std::string& portal, const std::string& tls_dir) : impl_(std::make_unique<Impl>()) {
  InitHttplibStatics();
  Impl& m = *impl_;
  const std::string scheme = "https://";
  if (portal.rfind(scheme, 0) != 0) throw std::runtime_error("fault proxy: an https portal origin required");
  std::string hostPort = portal.substr(scheme.size());
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("fault proxy: portal origin without port");
  m.portalHost = hostPort.substr(0, colon);
  m.portalPort = std::stoi(hostPort.substr(colon + 1));
  m.caFile = tls_dir + "/ca.pem";
  m.server = std::make_unique<httplib::SSLServer>((tls_dir + "/server.pem").c_str(), (tls_dir + "/server.key").c_str());
  if (!m.server->is_valid()) throw std::runtime_error("fault proxy: server setup failed");
  m.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  m.server->set_keep_alive_max_count(100000);
  m.server->set_keep_alive_timeout(30);
  m.server->set_read_timeout(30, 0);
  m.server->set_payload_max_length(64 * 1024);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  m.server->Post(R"(/.*)", handler);
  m.server->Get(R"(/.*)", handler);
  m.port = m.server->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) throw std::runtime_error("fault proxy: bind failed");
  m.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  for (int i = 0; i < 5000 && !m.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FaultProxy::~FaultProxy() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FaultProxy::Origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void FaultProxy::SetHook(Hook hook) {
  std::unique_lock lock(impl_->mu);
  impl_->hook = std::move(hook);
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace tw::test

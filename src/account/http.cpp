#include "account/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/net.h"
#include "base/sync.h"

namespace tw::account {

using base::Error;
using base::Result;

namespace {

// Idle handles kept per client; more than this are closed when they come back.
constexpr size_t kMaxIdle = 4;

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle in a multi handle of its own. The multi handle owns the connection cache, so the
// connection outlives the exchange and is reused by the next one on this handle.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct CurlHeaders {
  curl_slist* h = nullptr;
  ~CurlHeaders() { curl_slist_free_all(h); }
  void Add(const std::string& line) { h = curl_slist_append(h, line.c_str()); }
};

// What one exchange collects from libcurl's callbacks.
struct Exchange {
  const HTTPRequest* req = nullptr;
  HTTPResponse resp;
  bool answered = false;  // a final (non-1xx) header block has arrived
  bool decided = false;   // read_body has been asked
  bool skipped = false;   // the body was dropped unread on purpose
  int last_status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    x->last_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    x->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    if (x->last_status >= 200 && !x->answered) {
      x->answered = true;
      x->resp.status = x->last_status;
      x->resp.headers = std::move(x->headers);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && !x->answered) {
    x->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (!x->decided) {
    x->decided = true;
    if (x->req->read_body && !x->req->read_body(x->last_status)) x->skipped = true;
  }
  if (x->skipped) return 0;  // aborts the transfer; the connection goes with it
  size_t room = x->req->max_body - std::min(x->req->max_body, x->resp.body.size());
  if (len > room) {
    x->resp.body.append(data, room);
    x->resp.truncated = true;
    return 0;
  }
  x->resp.body.append(data, len);
  return len;
}

bool certificateRefused(CURLcode result) {
  return result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE ||
         result == CURLE_SSL_ISSUER_ERROR;
}

// The host part of an http(s) URL, for the words of a refused certificate.
std::string urlHost(std::string_view url) {
  size_t at = url.find("://");
  url.remove_prefix(at == std::string_view::npos ? 0 : at + 3);
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find_first_of(":/")));
}

Error certificateError(std::string_view url, const char* detail) {
  std::string said(detail);
  // libcurl checks the name itself after OpenSSL accepted the chain; its words differ by version.
  bool name = said.find("subject name") != std::string::npos || said.find("does not match") != std::string::npos;
  if (name) {
    return Error(kErrCertificateName, "http: certificate does not match " + urlHost(url) + " (" + said +
                                          "); the server's certificate must name the address used to reach it");
  }
  return Error(kErrUntrustedCertificate,
               "http: certificate not trusted (" + said +
                   "); for a development CA, set SSL_CERT_FILE to its PEM file (the portal prints its path)");
}

}  // namespace

std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

struct HTTPClient::Pool {
  base::Mutex mu;
  std::vector<std::unique_ptr<Handle>> idle GUARDED_BY(mu);

  std::unique_ptr<Handle> Take() {
    {
      base::MutexLock lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }
  void Give(std::unique_ptr<Handle> h) {
    base::MutexLock lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
    // else: h closes its connection here (still under the lock, but curl calls nothing of ours)
  }
};

HTTPClient::HTTPClient(HTTPSettings settings) : settings_(settings), pool_(std::make_shared<Pool>()) {}
HTTPClient::HTTPClient(const HTTPClient& other) : settings_(other.settings_), pool_(std::make_shared<Pool>()) {}
HTTPClient& HTTPClient::operator=(const HTTPClient& other) {
  if (this != &other) {
    settings_ = other.settings_;
    pool_ = std::make_shared<Pool>();
  }
  return *this;
}
HTTPClient::~HTTPClient() = default;

void HTTPClient::CloseIdleConnections() const {
  std::vector<std::unique_ptr<Handle>> closing;
  {
    base::MutexLock lock(pool_->mu);
    closing.swap(pool_->idle);
  }
}

Result<HTTPResponse> HTTPClient::Do(const base::Ctx& ctx, const HTTPRequest& req) const {
  curlGlobalInit();
  std::unique_ptr<Handle> handle = pool_->Take();
  if (!handle) return Error("http: cannot create a transfer");
  CURL* h = handle->easy;
  // Keeps the multi handle's connections and TLS sessions, forgets every option of the last exchange.
  curl_easy_reset(h);

  Exchange x;
  x.req = &req;
  CurlHeaders headers;
  bool has_type = false;
  for (const auto& line : req.headers) {
    headers.Add(line);
    if (line.size() >= 13 && strncasecmp(line.c_str(), "Content-Type:", 13) == 0) has_type = true;
  }
  headers.Add("Expect:");  // no 100-continue round trip
  bool post = req.method == "POST";
  if (post && !has_type) headers.Add("Content-Type:");  // libcurl would announce a form otherwise

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings_.allow_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.h);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is an answer like any other
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  switch (settings_.min_tls) {
    case TLSVersion::k1_2:
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      break;
    case TLSVersion::k1_3:
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
      break;
    case TLSVersion::kDefault:
      break;
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  char curlError[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
  // libcurl's compiled-in CA bundle would shadow the environment's choice of trust anchors. Read at each
  // exchange; libcurl reuses a pooled connection only under the same trust settings.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  if (curl_multi_add_handle(handle->multi, h) != CURLM_OK) return Error("http: cannot start a transfer");
  // Taken before the first perform rather than at the first wait: a long-lived context (a host's run) then
  // holds its descriptor from its first exchange on, not from the first one whose answer came too late for
  // the perform that sent it, so what the process holds does not depend on how its exchanges were timed.
  const int ctxFd = ctx ? ctx->fd() : -1;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(handle->multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    if (ctx && ctx->Cancelled()) {
      cancelled = true;
      break;
    }
    curl_waitfd extra{};
    int nextra = 0;
    if (ctx) {
      extra.fd = ctxFd;
      extra.events = CURL_WAIT_POLLIN;
      nextra = 1;
    }
    if (curl_multi_poll(handle->multi, nextra ? &extra : nullptr, nextra, 1000, nullptr) != CURLM_OK) break;
  }
  CURLcode result = CURLE_COULDNT_CONNECT;
  bool done = false;
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(handle->multi, &queued)) {
    if (m->msg == CURLMSG_DONE) {
      result = m->data.result;
      done = true;
    }
  }
  // Removing an unfinished transfer closes its connection, so a half-read answer is never reused.
  curl_multi_remove_handle(handle->multi, h);
  pool_->Give(std::move(handle));

  if (cancelled && !x.answered) return ctx->Err() ? ctx->Err() : Error(base::kErrCanceled);
  if (done && result == CURLE_OK && x.answered) return std::move(x.resp);
  if (!x.answered) {
    if (done && certificateRefused(result)) return certificateError(req.url, curlError);
    return Error(std::string("http: ") + (done ? curl_easy_strerror(result) : "transfer failed"));
  }
  // The answer arrived; only its body fell short.
  if (!x.skipped && !x.resp.truncated) {
    if (cancelled) {
      x.resp.body_error = ctx->Err() ? ctx->Err() : Error(base::kErrCanceled);
    } else if (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR) {
      x.resp.body_error = base::kErrUnexpectedEOF;
    } else {
      x.resp.body_error = Error(std::string("http: ") + curl_easy_strerror(result));
    }
  }
  return std::move(x.resp);
}

}  // namespace tw::account

/*
 * Serves one install plan over loopback HTTP and turns a confirmed form post into a single call of
 * setup::Install. ServeSetupAndOpen binds the port first, because the port number goes into the
 * Host check, the Origin check and the printed URL; then it runs the accept loop and a watcher on
 * two threads. SetupServer's connection loop passes requests to the library, which asks Screen
 * first; Screen answers all but a well-addressed install post, and that goes on to Install with
 * its body unread. Both handlers share one setupPage, whose mutex-guarded flags pick the view that
 * render() produces. Once the threads run, each way out must cancel and join them.
 */
#include "setup/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <httplib.h>

#include "base/crypto.h"
#include "base/html.h"
#include "setup/languages.h"

namespace tw::setup {

using base::Error;

namespace {

// Counted on the bytes the content reader hands over, before form decoding, so an escaped
// character such as %2F costs three.
constexpr size_t kMaxInstallBody = 4096;
constexpr size_t kMaxHeaderBytes = 8192;

// With default-src 'none' the page has no script, image or fetch to rely on, so what render()
// emits must work as plain HTML. The inline style block needs 'unsafe-inline'. The other three
// directives do not fall back to default-src and must be spelled out.
const char* const kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes: "é" gives "%C3%A9". A
// space becomes '+', which suits a query but not a path.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: with a signed char, 0xC3 would be negative and c >> 4 would
  // index before the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bad escape rejects the whole string. The decoded bytes are not checked as UTF-8, and %00
// puts a NUL into the result.
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the string: for "%4" i + 2 is 2, the size, and it is refused;
      // "%41" has size 3 and gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own i++ passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Splits first and decodes afterwards, so an escaped %26 or %3D inside a value stays data.
// "a=1&a=2&b" gives a = "1" and b = "".
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  size_t start = 0;
  // The bound is inclusive: an empty body takes one round with an empty pair and yields an empty
  // map, not nullopt. For "a=1" start becomes 4, past the size of 3, and the loop ends.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    size_t eq = pair.find('=');
    // Without '=' eq is npos and the whole pair is the key. Only the first '=' splits, so "a=b=c"
    // has the value "b=c".
    auto key = unescapeForm(pair.substr(0, eq));
    auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    // emplace leaves an existing entry alone; an assignment here would let the last duplicate win.
    form.emplace(std::move(*key), std::move(*value));
  }
  return form;
}

namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value;
}

void plainError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// The request handler: state changes and rendering are serialised by mu_, so exactly one installation runs.
class setupPage {
 public:
  // Members are initialised in declaration order, and base_ is built from the member token_
  // because the parameter has been moved from by then. token_ must stay declared before base_.
  setupPage(Plan plan, std::string host, std::string token)
      : plan_(std::move(plan)), host_(std::move(host)), token_(std::move(token)), base_("/" + token_ + "/") {}

  const std::string& base() const { return base_; }

  // Every check that needs no body. True when the request has been answered; false lets an install request
  // through to Install, which reads its body.
  bool Screen(const httplib::Request& req, httplib::Response& res) {
    // The library bounds each header line, not their sum.
    size_t headerBytes = req.target.size();
    // Each header counts 4 bytes beyond its name and value, as much as a colon, a space and the
    // line end take on the wire.
    for (const auto& [name, value] : req.headers) headerBytes += name.size() + value.size() + 4;
    if (headerBytes > kMaxHeaderBytes) {
      res.set_header("Connection", "close");
      plainError(res, 431, "431 Request Header Fields Too Large");
      return true;
    }
    // The only accepted Host is the listener's numeric address: a name rebound to 127.0.0.1 never matches.
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host_) {
      plainError(res, 403, "Invalid host");
      return true;
    }
    // Both paths hold the token, hence no plain comparison, whose time could depend on how much of
    // a guess matches. A wrong token and an unknown subpath get the same 404, before the method is
    // looked at.
    bool page = base::ConstantTimeEqual(req.path, base_);
    bool install = base::ConstantTimeEqual(req.path, base_ + "install");
    if (!page && !install) {
      plainError(res, 404, "404 page not found");
      return true;
    }
    if (page && req.method != "GET") {
      res.set_header("Allow", "GET");
      plainError(res, 405, "Method not allowed");
      return true;
    }
    if (install && req.method != "POST") {
      res.set_header("Allow", "POST");
      plainError(res, 405, "Method not allowed");
      return true;
    }
    if (install) {
      if (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != "http://" + host_) {
        plainError(res, 403, "Invalid origin");
        return true;
      }
      return false;
    }
    std::string lang = setupLanguage(req.get_param_value("lang"), req.get_header_value("Accept-Language"));
    // Install holds this lock while it works, so a page requested meanwhile waits and then shows
    // the outcome.
    std::lock_guard lock(mu_);
    res.status = 200;
    res.set_content(render(lang), "text/html; charset=utf-8");
    return true;
  }

  void Install(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool over = false;
    // The size is tested before the append, so body never exceeds the limit: with 4,000 bytes
    // held, a chunk of 96 still fits and one of 97 stops the read.
    bool read = reader([&](const char* data, size_t n) {
      if (body.size() + n > kMaxInstallBody) {
        over = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    std::optional<std::map<std::string, std::string>> form;
    // A body that was cut short must not be parsed: its first part could already hold a valid
    // token and confirmation. An incomplete body, another media type and a malformed form all
    // leave form empty and end in the 403 below.
    if (read && !over && mediaType(req.get_header_value("Content-Type")) == "application/x-www-form-urlencoded") {
      form = parseForm(body);
    }
    auto field = [&](const char* name) -> std::string {
      if (!form) return "";
      auto it = form->find(name);
      return it == form->end() ? "" : it->second;
    };
    // The token is required in the form as well as in the path. An unticked checkbox is not
    // submitted at all, so field() returns "" and the comparison fails. Nothing has changed yet,
    // so the person can post again.
    if (!form || !base::ConstantTimeEqual(field("token"), token_) || field("confirm") != "install") {
      // The rest of an unread body would be taken for the next request.
      if (!read || over) res.set_header("Connection", "close");
      plainError(res, 403, "Installation confirmation required");
      return;
    }
    std::string lang = setupLanguage(field("lang"), "");
    // Held across the whole installation: a second post sent meanwhile waits here, then finds
    // attempted_ set and gets the 409.
    std::lock_guard lock(mu_);
    if (attempted_) {
      plainError(res, 409, "Installation already attempted; return to the setup page");
      return;
    }
    // Set before the call, so a failed installation uses up the attempt too.
    attempted_ = true;
    if (Error err = setup::Install(plan_)) {
      problem_ = err.message();
    } else {
      installed_ = true;
    }
    // A 303 makes the browser follow with a GET, so reloading the result does not post again.
    // Failure redirects as well, since the outcome lives in the flags and not in the URL.
    res.status = 303;
    res.set_header("Location", base_ + "?lang=" + queryEscape(lang));
  }

 private:
  // The caller must hold mu_, because the flags and problem_ are read here. lang must be a
  // catalogue key, as setupLanguage returns; at() throws for anything else.
  std::string render(const std::string& lang) const {
    const SetupTexts& t = setupCatalogue().at(lang);
    auto T = [&](const char* key) { return base::EscapeHTML(t.at(key)); };
    std::string h;
    h += "<!doctype html>\n<html lang=\"" + base::EscapeHTML(lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
    h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    h += "<title>" + T("title") + "</title>\n";
    h += "<style>"
         "body{margin:0;background:#f3f5f7;color:#1d2733;font:16px/1.5 system-ui,sans-serif}"
         "main{max-width:40rem;margin:2rem auto;padding:1.5rem 2rem;background:#fff;border-radius:10px;"
         "box-shadow:0 1px 4px rgba(0,0,0,.12)}"
         ".lang{display:flex;gap:.5rem;justify-content:flex-end;align-items:center;font-size:.9rem}"
         "h1{font-size:1.6rem;margin:.5rem 0 1rem}dt{font-weight:600;margin-top:.6rem}dd{margin:0}"
         "code{font:.85rem/1.4 monospace;word-break:break-all;background:#eef1f4;padding:.1rem .3rem;border-radius:4px}"
         ".note{font-size:.9rem;color:#4a5866}.alert{color:#9b1c1c;font-weight:600}"
         ".confirm{display:block;margin:1rem 0}"
         "button{font:inherit;padding:.4rem 1rem;border-radius:6px;border:1px solid #1f5fa8;background:#2a6fbe;"
         "color:#fff}.lang button{padding:.1rem .6rem}"
         "footer{margin-top:1.5rem;font-size:.85rem;color:#5c6875}"
         "</style>\n</head>\n<body>\n<main>\n";
    // The form has no action, so it submits to the page's own address with ?lang= added, which
    // Screen answers as an ordinary GET.
    h += "<form class=\"lang\" method=\"get\"><label for=\"lang\">" + T("language") +
         "</label> <select id=\"lang\" name=\"lang\">";
    for (const auto& l : kSetupLocales) {
      h += "<option value=\"" + base::EscapeHTML(l.Code) + "\"" + (l.Code == lang ? " selected" : "") + ">" +
           base::EscapeHTML(l.Name) + "</option>";
    }
    h += "</select> <button type=\"submit\">" + T("apply") + "</button></form>\n";
    h += "<h1>" + (installed_ ? T("installed") : T("title")) + "</h1>\n";
    // installed_ is tested first because success sets both flags; the other order would show a
    // finished installation as failed.
    if (installed_) {
      h += "<p>" + T("done") + "</p>\n<p>" + T("open") + "</p>\n<p><code>" +
           base::EscapeHTML(plan_.destination + "/" + plan_.launcher) + "</code></p>\n<p>" + T("permissions") +
           "</p>\n";
    } else if (attempted_) {
      h += "<p class=\"alert\" role=\"alert\">" + T("failed") + ": " + base::EscapeHTML(problem_) + "</p>\n<p>" +
           T("preserved") + "</p>\n";
    } else {
      h += "<p>" + T("intro") + "</p>\n<dl>\n";
      h += "<dt>" + T("package") + "</dt><dd>" + std::to_string(plan_.files) + " " + T("files") + " · " +
           std::to_string(plan_.bytes) + " " + T("bytes") + "</dd>\n";
      h += "<dt>" + T("location") + "</dt><dd><code>" + base::EscapeHTML(plan_.destination) + "</code></dd>\n";
      h += "<dt>" + T("fingerprint") + "</dt><dd><code>" + base::EscapeHTML(plan_.manifestSHA256) + "</code></dd>\n";
      h += "</dl>\n<p class=\"note\">" + T("trust") + "</p>\n";
      // The relative action relies on the trailing slash of base_: from "/token/" it resolves to
      // "/token/install", without the slash it would be "/install".
      h += "<form method=\"post\" action=\"install\">";
      h += "<input type=\"hidden\" name=\"token\" value=\"" + base::EscapeHTML(token_) + "\">";
      h += "<input type=\"hidden\" name=\"lang\" value=\"" + base::EscapeHTML(lang) + "\">";
      // "required" acts only in the browser; Install checks the confirm value itself.
      h += "<label class=\"confirm\"><input type=\"checkbox\" name=\"confirm\" value=\"install\" required> " +
           T("confirm") + "</label>";
      h += "<button type=\"submit\">" + T("install") + "</button></form>\n";
    }
    h += "<footer>" + T("footer") + "</footer>\n</main>\n</body>\n</html>\n";
    return h;
  }

  // Guards attempted_, installed_ and problem_. The other members are const and are read without
  // it.
  std::mutex mu_;
  const Plan plan_;
  const std::string host_;
  const std::string token_;
  const std::string base_;
  bool attempted_ = false;
  bool installed_ = false;
  std::string problem_;
};

// The setup page's server. The library closes its listener on stop() but lets each worker wait out its
// keep-alive period (15 s) on an idle connection, so the connection loop is kept here: every accepted socket
// is known, Close() shuts them all down and the waits return at once. A socket is closed under the same lock
// that Close() holds, so a descriptor number reused elsewhere in the process is never touched.
class SetupServer : public httplib::Server {
 public:
  // Stops the server and ends its connections; a connection accepted from now on is closed unanswered.
  void Close() {
    stop();
    std::lock_guard lock(mu_);
    // Set under the lock that also guards the insert into open_, so each accepted socket is either
    // in the set for the loop below or sees closing_ and is closed at once.
    closing_ = true;
    // Shutdown wakes the worker's poll but leaves the descriptor to the worker, which removes and
    // closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  // A connection's byte stream with the server's read and write time-outs; reads are buffered because the
  // library reads request lines byte by byte.
  class Connection : public httplib::Stream {
   public:
    Connection(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}
    bool is_readable() const override { return wait(POLLIN, read_ms_); }
    bool is_writable() const override { return wait(POLLOUT, write_ms_); }
    // Refills only when the buffer is empty and may return less than asked. 0 means end of stream,
    // -1 a time-out or an error; both leave the buffer empty.
    ssize_t read(char* ptr, size_t size) override {
      if (begin_ == end_) {
        if (!is_readable()) return -1;
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n <= 0) return n;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
      }
      size_t n = std::min(size, end_ - begin_);
      std::memcpy(ptr, buf_ + begin_, n);
      begin_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
      if (!is_writable()) return -1;
      // Without MSG_NOSIGNAL, writing to a connection the browser has closed would raise SIGPIPE,
      // which by default ends the process. The send may be partial; the count goes back to the
      // caller.
      return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

   private:
    bool wait(short events, int ms) const {
      pollfd p{fd_, events, 0};
      int n;
      do {
        n = ::poll(&p, 1, ms);
      } while (n < 0 && errno == EINTR);
      // A hang-up counts as ready, so the reader goes on to recv and sees the end of the stream
      // instead of a time-out.
      return n > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      char text[INET_ADDRSTRLEN] = "";
      if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
          !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) {
        return;
      }
      ip = text;
      port = ntohs(a.sin_port);
    }

    int fd_, read_ms_, write_ms_;
    char buf_[4096];
    size_t begin_ = 0, end_ = 0;
  };

  bool process_and_close_socket(socket_t fd) override {
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        ::close(fd);
        return false;
      }
      open_.insert(fd);
    }
    auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
    Connection conn(fd, ms(read_timeout_sec_, read_timeout_usec_), ms(write_timeout_sec_, write_timeout_usec_));
    // Used only to wait with the keep-alive time-out; it never reads, so it takes no bytes away
    // from conn.
    Connection idle(fd, ms(keep_alive_timeout_sec_, 0), 0);
    bool ok = false;
    // The first request waits as long as a kept-alive connection's next one.
    for (size_t left = keep_alive_max_count_; left > 0 && idle.is_readable(); --left) {
      bool closed = false;
      // left == 1 tells the library that this is the connection's last request.
      ok = process_request(conn, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    std::lock_guard lock(mu_);
    open_.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return ok;
  }

  std::mutex mu_;
  bool closing_ = false;
  std::set<int> open_;
};

}  // namespace

// 5,401,500,000,000 ns gives h = 1, then m = 30, then 1.5 s left: "1h30m1.5s". Below one second a
// single unit is used.
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and -ns would
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // v / 10^prec with the fraction's trailing zeros dropped.
  auto frac = [](uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; i++) scale *= 10;
    std::string s = std::to_string(v / scale);
    std::string f = std::to_string(v % scale);
    // Restores the leading zeros that to_string drops: 1050 with prec 3 leaves 50, padded to "050"
    // and trimmed to "05", so "1.05" and not "1.5".
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) s += "." + f;
    return s;
  };
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = frac(u, 3) + "µs";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t h = u / 3600000000000ull;
    u -= h * 3600000000000ull;
    uint64_t m = u / 60000000000ull;
    u -= m * 60000000000ull;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes are written whenever hours are, so one hour reads "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += frac(u, 9) + "s";
  }
  return neg ? "-" + out : out;
}

Error ServeSetupAndOpen(const base::Ctx& ctx, const Plan& plan, base::Writer& output, std::chrono::nanoseconds lifetime,
                        const Opener& opener) {
  if (lifetime < std::chrono::nanoseconds(1)) return Error(kErrLifetime);

  SetupServer server;
  server.set_address_family(AF_INET);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error("listen tcp4 127.0.0.1:0: cannot listen on the loopback interface");
  auto tokenBytes = base::RandomString(32);
  if (!tokenBytes.ok()) return tokenBytes.error();
  std::string host = "127.0.0.1:" + std::to_string(port);
  // 32 random bytes become 64 hex digits, which need no escaping in the path, the form or the
  // route pattern.
  auto page = std::make_shared<setupPage>(plan, host, base::HexEncode(*tokenBytes));

  // The library has one read timeout for headers and bodies: the stricter header limit applies to both.
  server.set_read_timeout(5, 0);
  // Bounds each wait for a writable socket; the time an installation takes does not count against
  // it.
  server.set_write_timeout(120, 0);
  server.set_keep_alive_timeout(15);
  server.set_payload_max_length(1 << 20);  // install bodies are cut at 4,096 bytes by the handler itself
  // The referrer policy matters to Screen: under "no-referrer" browsers send "Origin: null" with a
  // form post, and the install would be refused.
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "same-origin"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", kCSP},
  });
  // Runs before route matching, so Screen also covers paths that have no route.
  server.set_pre_routing_handler([page](const httplib::Request& req, httplib::Response& res) {
    return page->Screen(req, res) ? httplib::Server::HandlerResponse::Handled
                                  : httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(page->base() + "install",
              [page](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                page->Install(req, res, reader);
              });

  base::Ctx run = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(lifetime));
  base::Signal served;
  bool servedOK = false;
  std::thread serverTask([&] {
    // servedOK is written before served fires and read only after the wait and the join, so it
    // needs no lock.
    servedOK = server.listen_after_bind();
    served.Fire();
  });
  // Closes the server and its connections at the deadline or on cancellation; this is repeated until the
  // server task has ended, because a stop that comes before the accept loop has started has no effect, and a
  // connection may be accepted while stopping.
  std::thread watcher([&] {
    run->Done().Wait();
    while (!served.Fired()) {
      server.Close();
      served.WaitFor(std::chrono::milliseconds(20));
    }
  });
  auto finish = [&] {
    // Cancel comes first because the watcher sleeps on run->Done() even if the server has already
    // failed; joining without it would last until the deadline. The watcher then stops the server,
    // which lets the second join return.
    run->Cancel();
    watcher.join();
    serverTask.join();
  };

  std::string url = "http://" + host + page->base();
  // Printed before the opener runs, so the person has the address even if no browser starts.
  Error err = output.Write("Open this private URL on this computer:\n" + url + "\nThe page expires after " +
                           formatDuration(lifetime) + ". Press Ctrl+C to close it.\n");
  if (err) {
    finish();
    return err;
  }
  if (opener) {
    if (opener(url)) {
      if (Error werr =
              output.Write("The browser could not be opened. Open the printed URL manually on this computer.\n")) {
        finish();
        return werr;
      }
    }
  }
  served.Wait();
  finish();
  if (!servedOK) return Error("setup page server failed");
  return Error();
}

}  // namespace tw::setup

/*
 * Runs the portal binary for tests and talks to it over HTTP as a browser or a device would. Start
 * reads the portal's output line by line until the origin, and the sign-in link if one is
 * expected, are known; the requests are then made against that origin. On top of the plain
 * requests stand two longer paths: enrolling devices, and signing in through the form of the
 * link's page. Start and the enrolment throw on failure, while the request helpers return an empty
 * answer or string.
 */
#include "support/portal_process.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include "account/client.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/crypto.h"
#include "rendezvous/signal.h"

namespace tw::test {

namespace {

std::string portalBinary() { return std::string(TW_BIN_DIR) + "/tidewell-portal"; }

// Gives the rest of the line after the prefix, or an empty string if the line doesn't begin with
// it.
std::string after(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

}  // namespace

std::unique_ptr<PortalProcess> PortalProcess::Start(std::vector<std::string> args) {
  return Start(std::move(args), {});
}

// With a launcher, its first word becomes the program, and its other words, the portal's path and
// the portal's arguments follow in that order. Thus {"nsenter", "--net=x", "--"} runs nsenter,
// which in turn runs the portal.
std::unique_ptr<PortalProcess> PortalProcess::Start(std::vector<std::string> args, std::vector<std::string> launcher,
                                                    std::vector<std::string> env) {
  // Port 0 lets the kernel choose a free port, so portals can run side by side; the real one is
  // read from the listening line below.
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    args.push_back("--listen");
    args.push_back("127.0.0.1:0");
  }
  std::unique_ptr<PortalProcess> p(new PortalProcess());
  std::string binary = portalBinary();
  std::vector<std::string> all = args;
  if (!launcher.empty()) {
    binary = launcher[0];
    all.assign(launcher.begin() + 1, launcher.end());
    all.push_back(portalBinary());
    all.insert(all.end(), args.begin(), args.end());
  }
  auto proc = AgentProcess::Start({all, env, binary});
  if (!proc.ok()) throw std::runtime_error("portal: " + proc.error().message());
  p->proc_ = std::move(*proc);
  // The 10 s limit holds for each line, not for the whole start. Every line is also kept in
  // started_.
  for (;;) {
    auto line = p->proc_->ReadLine(std::chrono::seconds(10));
    if (!line.ok()) throw std::runtime_error("portal did not start: " + p->proc_->Stderr());
    p->started_ += *line + "\n";
    // The path ends at the first space; whatever the portal prints after it on that line is
    // dropped.
    if (auto ca = after(*line, "Development CA: "); !ca.empty()) p->ca_file_ = ca.substr(0, ca.find(' '));
    if (auto link = after(*line, "Sign-in link: "); !link.empty()) p->link_ = link;
    if (auto origin = after(*line, "tidewell-portal listening on "); !origin.empty()) p->origin_ = origin;
    // The sign-in link follows the listening line when both are printed.
    bool wantLink = std::find(args.begin(), args.end(), "--sign-in-link") != args.end() ||
                    std::find(args.begin(), args.end(), "--add-account") != args.end();
    // Stopping at the origin alone would return with an empty link_ when a link is still to come.
    if (!p->origin_.empty() && (!wantLink || !p->link_.empty())) break;
  }
  return p;
}

// proc_ is still null if Start threw before the process ran. A portal that doesn't end within
// Stop's limit is killed.
PortalProcess::~PortalProcess() {
  if (proc_ && Stop() < 0) proc_->Signal(SIGKILL);
}

// Gives the exit code, or -1 if the process is still running after the limit.
int PortalProcess::Stop(std::chrono::milliseconds limit, int sig) {
  proc_->Signal(sig);
  auto st = proc_->Wait(limit);
  return st ? st->code : -1;
}

// For runs that do one thing and exit, such as printing a sign-in link. If the program can't be
// started, the result is a default PortalRun.
PortalRun RunPortalToEnd(std::vector<std::string> args) {
  auto proc = AgentProcess::Start({std::move(args), {}, portalBinary()});
  if (!proc.ok()) return {};
  PortalRun r;
  for (;;) {
    auto line = (*proc)->ReadLine(std::chrono::seconds(10));
    if (!line.ok()) break;
    r.out += *line + "\n";
  }
  // The error output is taken after this wait, so that it includes what the program wrote on its
  // way out.
  auto st = (*proc)->Wait(std::chrono::seconds(10));
  r.code = st ? st->code : -1;
  r.err = (*proc)->Stderr();
  return r;
}

std::string WebAnswer::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Each request gets a client of its own, so no connection or cookie carries over from one call to
// the next; a caller passes its cookies as headers. The server's certificate is checked, against
// ca when one is given.
std::unique_ptr<httplib::Client> client(const std::string& origin, const std::string& ca) {
  auto c = std::make_unique<httplib::Client>(origin);
  if (!ca.empty()) c->set_ca_cert_path(ca.c_str());
  c->enable_server_certificate_verification(true);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(20, 0);
  c->set_tcp_nodelay(true);  // as libcurl and browsers do: a request in two writes waits on no acknowledgement
  c->set_write_timeout(5, 0);
  return c;
}

WebAnswer toAnswer(const httplib::Result& r) {
  WebAnswer a;
  // Without a response (refused, timed out, bad certificate) the answer keeps its default values.
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  // Repeated headers stay separate entries, which SignIn needs to look through several Set-Cookie
  // headers.
  for (const auto& [k, v] : r->headers) a.headers.emplace(k, v);
  return a;
}

httplib::Headers headersOf(const std::map<std::string, std::string>& h) {
  httplib::Headers out;
  for (const auto& [k, v] : h) out.emplace(k, v);
  return out;
}

}  // namespace

WebAnswer Web::Get(const std::string& path, const std::map<std::string, std::string>& headers) const {
  return toAnswer(client(origin_, ca_)->Get(path, headersOf(headers)));
}

WebAnswer Web::Post(const std::string& path, const std::string& body, const std::string& content_type,
                    const std::map<std::string, std::string>& headers) const {
  return toAnswer(client(origin_, ca_)->Post(path, headersOf(headers), body, content_type));
}

WebAnswer Web::Call(const std::string& path, const std::string& body, const std::string& credential) const {
  std::map<std::string, std::string> h;
  // An empty credential leaves the header out altogether, as for a caller that isn't enrolled.
  if (!credential.empty()) h["Authorization"] = "Bearer " + credential;
  return Post(path, body, "application/json", h);
}

// Works in two passes: all enrolments are begun, then one wait serves them all, then each is
// polled once. Entry i of out and of pending belong to the same device. The approval has to happen
// without this function, so a portal that leaves a device pending makes it throw.
std::vector<EnrolledDevice> EnrollAutoApproved(const std::string& origin,
                                               const std::vector<std::pair<std::string, bool>>& devices) {
  auto c = account::Client::New(origin, origin.rfind("http://", 0) == 0);
  if (!c.ok()) throw std::runtime_error("client: " + c.error().message());
  auto ctx = base::Context::Background();
  std::vector<EnrolledDevice> out;
  std::vector<account::Pending> pending;
  int64_t wait = 0;
  for (const auto& [name, viewer] : devices) {
    auto id = account::NewIdentity(c->Origin());
    if (!id.ok()) throw std::runtime_error("identity");
    // A device is either a viewer or not, and the last two arguments are always opposites.
    auto p = c->Begin(ctx, *id, name, viewer, !viewer);
    if (!p.ok()) throw std::runtime_error("begin: " + p.error().message());
    // The longest interval counts: with 2 s and 5 s the wait is 5 s, which suits both.
    wait = std::max(wait, p->interval);
    pending.push_back(*p);
    EnrolledDevice d;
    d.id = *id;
    d.name = name;
    out.push_back(d);
  }
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  for (size_t i = 0; i < out.size(); ++i) {
    auto r = c->Poll(ctx, out[i].id, pending[i], 1);
    if (!r.ok() || !r->session)
      throw std::runtime_error("poll: " + (r.ok() ? std::string("pending") : r.error().message()));
    // The identity made before the approval lacks what the portal assigns, so the session's values
    // are filled in here.
    out[i].id.device_id = r->session->device_id;
    out[i].id.credential = r->session->credential;
    out[i].id.email = r->session->email;
    auto key = account::identityKey(out[i].id);
    if (!key.ok()) throw std::runtime_error("key");
    out[i].private_key = *key;
    // The public key is the part of the private key from byte 32 on. The key id is derived from
    // these same bytes, unlike device_id, which comes from the portal.
    out[i].public_key = base::Base64RawURLEncode(key->substr(32));
    out[i].key_id = rendezvous::DeviceID(key->substr(32));
  }
  return out;
}

// Binds to port 0 on loopback and reads back the port the kernel chose. The socket is closed
// before the return, so the port is not reserved for the caller.
uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free TCP port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns the session cookie as "tw_session=value", ready for a Cookie header, or an empty string
// if any step fails.
std::string SignIn(const Web& web, const std::string& link) {
  size_t path = link.find('/', link.find("://") + 3);
  // What a browser sends when the page's button is clicked: the page's form, its cookie, and the Origin
  // every browser puts on a form post.
  WebAnswer page = web.Get(link.substr(path));
  std::string formCookie;
  for (auto [it, end] = page.headers.equal_range("Set-Cookie"); it != end; ++it) {
    // Only the name and value are kept; attributes such as Path follow the semicolon and don't
    // belong in a Cookie header.
    if (it->second.rfind("tw_sign_in=", 0) == 0) formCookie = it->second.substr(0, it->second.find(';'));
  }
  std::smatch token, csrf;
  // The search starts at the sign-in form, so fields of an earlier form can't match. When the form
  // is absent, min turns npos into the body's size, which gives an empty string where substr(npos)
  // would throw.
  const std::string form = page.body.substr(std::min(page.body.find("action=\"/sign-in\""), page.body.size()));
  if (page.status != 200 || formCookie.empty() ||
      !std::regex_search(form, token, std::regex("name=\"token\" value=\"([A-Za-z0-9_-]+)\"")) ||
      !std::regex_search(form, csrf, std::regex("name=\"csrf\" value=\"([A-Za-z0-9_-]+)\""))) {
    return {};
  }
  // The patterns above admit only letters, digits, "_" and "-", so both values can go into the
  // form body without escaping.
  WebAnswer a =
      web.Post("/sign-in", "token=" + token[1].str() + "&csrf=" + csrf[1].str(), "application/x-www-form-urlencoded",
               {{"Cookie", formCookie}, {"Origin", link.substr(0, path)}});
  for (auto [it, end] = a.headers.equal_range("Set-Cookie"); it != end; ++it) {
    // A session cookie counts only together with the 303 redirect.
    if (a.status == 303 && it->second.rfind("tw_session=", 0) == 0) return it->second.substr(0, it->second.find(';'));
  }
  return {};
}

// The pin is the base64 of the SHA-256 of the certificate's public key structure in DER, 44
// characters long. It depends on the key alone, so another certificate for the same key has the
// same pin. An unreadable file gives an empty string.
std::string SpkiPin(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  // A null pointer makes i2d_PUBKEY allocate the buffer, which is why it is freed with
  // OPENSSL_free. The key is borrowed from the certificate and goes with it.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string spki(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return base::Base64StdEncode(base::Sha256(spki));
}

}  // namespace tw::test

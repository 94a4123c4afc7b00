#include "support/account_fixture.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "support/httplib_statics.h"

namespace tw::accounttest {

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters, so it needs a writable string, which then
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-account-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or foreign-owned entries behind; make everything removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions follows symbolic links, so without this test a link could change the mode of a
    // target outside the directory. A directory gets its owner bits before the increment descends
    // into it.
    if (!it->is_symlink())
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Copies the old value before changing it, because setenv may invalidate the pointer from getenv.
// A variable that was unset leaves old_ empty, so the destructor unsets it again instead of
// setting it to an empty string.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context names the issuer and the subject because "hash" and "keyid" are computed from those
// certificates. It has no configuration database, so value must be complete in itself.
// X509_add_ext adds a copy, hence the free afterwards.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate owned by the caller, who adds the extensions and signs last,
// since the signature covers them. Without an issuer the certificate names itself as issuer, as a
// root does.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago until one day ahead, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

// Writes the certificate if one is given, otherwise the private key without encryption. The file
// is closed before the result is checked, so a failed write does not leave it open.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write");
}

}  // namespace

TestPki MakeTestPki(const std::string& dir, const std::string& ip) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(ca_key && key, "key");
  X509* ca = makeCert(ca_key, "Tidewell Test CA", nullptr, nullptr, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign CA");
  X509* cert = makeCert(key, ip.c_str(), ca, ca_key, 2);
  addExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  // Clients that connect to an IP address match it against an IP entry here, not against the
  // common name.
  addExt(cert, ca, NID_subject_alt_name, ("IP:" + ip).c_str());
  // "keyid" copies the CA's subject key identifier, so the CA must have that extension before this
  // call.
  addExt(cert, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "sign server");

  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePem(pki.ca_file, ca, nullptr);
  writePem(pki.cert_file, cert, nullptr);
  writePem(pki.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

namespace {

// 32 random bytes are 256 bits, which give 43 characters of unpadded base64url at 6 bits each.
std::string randomText() {
  std::string b(32, '\0');
  if (base::RandomBytes(b.data(), b.size())) throw std::runtime_error("random");
  return base::Base64RawURLEncode(b);
}

// Checks an enrollment proof the way the service does; fills typ, payload and public_key.
std::string checkProof(ServiceRequest& r) {
  // ordered_json keeps the members in the order sent, so the comparison of keys below also fails
  // when public_key comes before jws. The false argument makes a parse error a discarded value
  // instead of an exception.
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "body is not a JSON object";
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  if (keys != std::vector<std::string>{"jws", "public_key"}) return "body members are not jws, public_key";
  if (!body["jws"].is_string() || !body["public_key"].is_string()) return "body members are not strings";
  std::string jws = body["jws"];
  r.public_key = body["public_key"];
  auto pub = base::Base64RawURLDecode(r.public_key);
  if (!pub.ok() || pub->size() != 32) return "public_key is not 32 bytes of base64url";

  size_t d1 = jws.find('.');
  size_t d2 = jws.find('.', d1 == std::string::npos ? 0 : d1 + 1);
  // Exactly two dots are required. For "a.b.c", d1 is 1 and d2 is 3, so the payload is substr(2,
  // 1), "b", and the search from 4 finds nothing more.
  if (d1 == std::string::npos || d2 == std::string::npos || jws.find('.', d2 + 1) != std::string::npos) {
    return "jws is not compact";
  }
  auto header = base::Base64RawURLDecode(jws.substr(0, d1));
  auto payload = base::Base64RawURLDecode(jws.substr(d1 + 1, d2 - d1 - 1));
  auto sig = base::Base64RawURLDecode(jws.substr(d2 + 1));
  if (!header.ok() || !payload.ok() || !sig.ok()) return "jws part is not base64url";

  nlohmann::ordered_json h = nlohmann::ordered_json::parse(*header, nullptr, false);
  // The index operator adds a null member when typ is missing, so that case fails the string test
  // as well.
  if (h.is_discarded() || !h.is_object() || !h["typ"].is_string()) return "header is not an object with typ";
  r.typ = h["typ"];
  // Rebuilds the header from the public key and compares it byte for byte, which also catches
  // extra members, spaces and another order. typ is taken from the header itself, so whether it
  // suits the path is left to Emulate.
  nlohmann::ordered_json want;
  want["alg"] = "EdDSA";
  want["kid"] = base::Sha256Hex(*pub);
  want["typ"] = r.typ;
  if (*header != want.dump()) return "header is not {alg,kid,typ}: " + *header;

  nlohmann::json p = nlohmann::json::parse(*payload, nullptr, false);
  if (p.is_discarded() || !p.is_object()) return "payload is not an object";
  // nlohmann::json sorts its members, so encoding the parsed payload again differs from the
  // original if that was unsorted or had spaces.
  if (base::EncodeCompact(p) != *payload) return "payload is not compact with sorted members: " + *payload;
  r.payload = p;
  // The signature covers the encoded text up to the second dot, not the decoded parts. typ and
  // payload are already filled in when this fails, so readers must look at proof_problem first.
  if (!base::ed25519::Verify(*pub, jws.substr(0, d2), *sig)) return "signature does not verify";
  return {};
}

}  // namespace

struct AccountService::Impl {
  Options opts;
  TempDir dir;
  TestPki pki;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards the members declared below and opts.access, which SetAccess changes while the server
  // runs. It is mutable so that the const getters can lock it.
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, Handler> overrides;
  std::vector<ServiceRequest> requests;
  // Emulated service state.
  struct Flow {
    std::string public_key;
    std::string name;
    // Starts at 0, so the first accepted sequence is at least 1.
    uint64_t last_sequence = 0;
    int polls = 0;
  };
  std::map<std::string, Flow> flows;
  // Holds a single device: a later approval or Enroll replaces the one before.
  std::string device_id, credential, device_name;
  bool revoked = false;

  // Takes no lock because Emulate calls it with mu held, and locking again would deadlock. That
  // works because port and opts.tls are set before the server thread starts.
  std::string Origin() const {
    return std::string(opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }

  ServiceAnswer Emulate(const ServiceRequest& r) {
    std::lock_guard lock(mu);
    // The empty check matters before enrollment, when a bare "Bearer " would otherwise equal the
    // expected header.
    auto bearerOk = [&] { return !credential.empty() && !revoked && r.authorization == "Bearer " + credential; };
    if (r.path == "/api/account/start") {
      // Must come before the payload is read: after a failed proof it may still be null, and
      // value() throws on anything but an object.
      if (!r.proof_problem.empty() || r.typ != "tidewell-account-start+jws") {
        return ServiceAnswer::Json(400, {{"error", "invalid_proof"}});
      }
      std::string flow = randomText();
      flows[flow] = Flow{r.public_key, r.payload.value("name", ""), 0, 0};
      return ServiceAnswer::Json(200, {{"flow_id", flow},
                                       {"user_code", "WXYZ-2345"},
                                       {"verification_uri", Origin() + "/device?code=WXYZ-2345"},
                                       {"expires_in", 600},
                                       {"interval", opts.start_interval}});
    }
    if (r.path == "/api/account/poll") {
      if (!r.proof_problem.empty() || r.typ != "tidewell-account-poll+jws") {
        return ServiceAnswer::Json(400, {{"error", "invalid_proof"}});
      }
      auto it = flows.find(r.payload.value("flow_id", ""));
      if (it == flows.end()) return ServiceAnswer::Json(404, {{"error", "unknown_flow"}});
      Flow& f = it->second;
      if (f.public_key != r.public_key) return ServiceAnswer::Json(403, {{"error", "wrong_key"}});
      uint64_t seq = r.payload.value("sequence", uint64_t{0});
      // Sequences must rise strictly. A missing one reads as 0 and is refused, and a refused poll
      // does not count towards pending_polls.
      if (seq <= f.last_sequence) return ServiceAnswer::Json(400, {{"error", "replayed_sequence"}});
      f.last_sequence = seq;
      // With pending_polls at 2, the polls that find 0 and 1 here are answered 202 and the third
      // is approved; with 0 the first one is.
      if (f.polls++ < opts.pending_polls) {
        return ServiceAnswer::Json(202, {{"error", "authorization_pending"}, {"interval", opts.poll_interval}});
      }
      device_id = randomText();
      credential = randomText();
      device_name = f.name;
      revoked = false;
      // f refers into this entry, so its name has to be copied before the erase. A further poll
      // with the same flow id then gets 404.
      flows.erase(it);
      return ServiceAnswer::Json(
          200, {{"device_id", device_id}, {"credential", credential}, {"email", opts.email}, {"name", device_name}});
    }
    if (r.path == "/api/account/status") {
      if (!bearerOk()) return ServiceAnswer::Json(401, {{"error", "unauthorized"}});
      nlohmann::json host = {{"id", device_id}, {"name", device_name}, {"last_seen", 1700000000}, {"recent", true}};
      return ServiceAnswer::Json(200, {{"hosts", nlohmann::json::array({host})},
                                       {"device_id", device_id},
                                       {"email", opts.email},
                                       {"access", opts.access}});
    }
    if (r.path == "/api/account/logout") {
      if (!bearerOk()) return ServiceAnswer::Json(401, {{"error", "unauthorized"}});
      // The credential stays readable but bearerOk now refuses it, so a second logout gets 401.
      revoked = true;
      return ServiceAnswer::Json(200, nlohmann::json::object());
    }
    return ServiceAnswer::Json(404, {{"error", "not_found"}});
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    ServiceRequest r;
    r.path = req.path;
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    r.content_type = req.get_header_value("Content-Type");
    if (r.path == "/api/account/start" || r.path == "/api/account/poll") r.proof_problem = checkProof(r);
    Handler handler;
    {
      // The handler is copied under the lock but called after it is released, so an override may
      // itself call Requests or Credential without a deadlock. Recording comes before answering,
      // so a client that has its answer finds its request listed.
      std::lock_guard lock(mu);
      requests.push_back(r);
      if (auto it = overrides.find(r.path); it != overrides.end()) handler = it->second;
    }
    ServiceAnswer a = handler ? handler(r) : Emulate(r);
    if (a.delay.count() > 0) {
      // Waiting on the condition variable releases mu, so a delayed answer does not hold up other
      // requests, and Stop can end the delay early.
      std::unique_lock lock(mu);
      stop_cv.wait_for(lock, a.delay, [&] { return stopping; });
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.cut_short) {
      // httplib calls the provider after Handle has returned, so the lambda shares ownership of
      // the body.
      auto body = std::make_shared<std::string>(a.body);
      // A body of 20 bytes is announced as 1020: the call at offset 0 sends the 20, and the next,
      // at offset 20, returns false.
      res.set_content_provider(body->size() + 1000, a.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < body->size()) {
                                   sink.write(body->data() + offset, body->size() - offset);
                                   return true;
                                 }
                                 return false;  // drops the connection before the announced length
                               });
    } else {
      res.set_content(a.body, a.content_type);
    }
  }
};

AccountService::AccountService(Options options) : impl_(std::make_unique<Impl>()) {
  test::InitHttplibStatics();
  Impl& m = *impl_;
  m.opts = std::move(options);
  if (m.opts.tls) {
    m.pki = MakeTestPki(m.dir.path(), m.opts.cert_ip);
    m.server = std::make_unique<httplib::SSLServer>(m.pki.cert_file.c_str(), m.pki.key_file.c_str());
  } else {
    m.server = std::make_unique<httplib::Server>();
  }
  if (!m.server->is_valid()) throw std::runtime_error("account service: server setup failed");
  // One request per connection, so an idle kept-alive client does not occupy a worker while Stop
  // waits for the server thread.
  m.server->set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  m.server->Post(R"(/.*)", handler);
  m.server->Get(R"(/.*)", handler);
  // Binding here, before the thread starts, means the port is known when the constructor returns
  // and a bind failure can be thrown to the test.
  m.port = m.server->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) throw std::runtime_error("account service: bind failed");
  m.thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // stop() only ends a server that is already running, so the destructor must not race the start.
  for (int i = 0; i < 5000 && !m.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AccountService::~AccountService() { Stop(); }

void AccountService::Stop() {
  {
    // The flag is set under mu so that a handler about to wait on its delay cannot miss the
    // notification. Delays are woken before the join, which would otherwise last as long as the
    // longest of them.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  // After the first join the thread is no longer joinable, so the destructor can call Stop again.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string AccountService::Origin() const { return impl_->Origin(); }
int AccountService::Port() const { return impl_->port; }
const std::string& AccountService::CAFile() const { return impl_->pki.ca_file; }

// Applies to requests looked up from now on; one already being answered keeps its copy. An empty
// handler brings the emulated answer back.
void AccountService::Override(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->overrides[path] = std::move(handler);
}

// Returns copies in order of arrival, since server threads may append meanwhile; an empty path
// selects all requests.
std::vector<ServiceRequest> AccountService::Requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ServiceRequest> out;
  for (const auto& r : impl_->requests) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

// Skips the start and poll exchange and also clears an earlier revocation.
void AccountService::Enroll(const std::string& device_id, const std::string& credential, const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->device_id = device_id;
  impl_->credential = credential;
  impl_->device_name = name;
  impl_->revoked = false;
}

void AccountService::SetAccess(bool access) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.access = access;
}

std::string AccountService::DeviceID() const {
  std::lock_guard lock(impl_->mu);
  return impl_->device_id;
}
std::string AccountService::Credential() const {
  std::lock_guard lock(impl_->mu);
  return impl_->credential;
}
bool AccountService::Revoked() const {
  std::lock_guard lock(impl_->mu);
  return impl_->revoked;
}

std::string TestDevice::Sign(const rendezvous::Signal& signal) const {
  auto compact = rendezvous::Sign(private_key, signal);
  if (!compact.ok()) throw std::runtime_error("test device: sign: " + compact.error().message());
  return *compact;
}

// The device is not known to any AccountService yet: for status to accept it, pass its device_id
// and credential to Enroll.
TestDevice MakeDevice(const std::string& origin, const std::string& name) {
  auto id = account::NewIdentity(origin);
  if (!id.ok()) throw std::runtime_error("test device: identity");
  TestDevice d;
  d.identity = *id;
  d.identity.device_id = randomText();
  d.identity.credential = randomText();
  d.identity.email = "person@example.test";
  auto key = account::identityKey(d.identity);
  if (!key.ok()) throw std::runtime_error("test device: key");
  d.private_key = *key;
  // The first 32 bytes are the seed, the rest the public key.
  std::string pub = key->substr(32);
  // The peer carries two ids: the random one of the account and one derived from the public key.
  d.peer = {d.identity.device_id, name, base::Base64RawURLEncode(pub), rendezvous::DeviceID(pub)};
  return d;
}

std::string NewSessionID() { return randomText(); }

rendezvous::AccountSession MakeSession(const TestDevice& host, const TestDevice& viewer, const std::string& transport,
                                       const std::string& state, int64_t expires, const std::string& viewer_kind) {
  return {viewer_kind, transport, NewSessionID(), host.peer, viewer.peer, state, expires};
}

// Goes through the production encoder, then parses its text into plain json that tests can edit or
// compare.
nlohmann::json SessionJSON(const rendezvous::AccountSession& session) {
  return nlohmann::json::parse(rendezvous::AccountSessionJSON(session).dump());
}

nlohmann::json InboxJSON(const std::vector<rendezvous::AccountSession>& sessions) {
  // Created as an array so that no sessions give [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sessions) list.push_back(SessionJSON(s));
  return {{"sessions", list}};
}

}  // namespace tw::accounttest

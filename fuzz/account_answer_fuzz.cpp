// The account client's decoding of the service's answers to enrollment start, poll and status. Besides
// crashes it checks that a decoded answer, written again as JSON, decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/client.h"

namespace {

using tw::account::Host;
using tw::account::LoginPollAnswer;
using tw::account::Pending;
using tw::account::Status;

// Calls abort instead of using assert, so the check still fires in builds with NDEBUG, and
// libFuzzer reports the input that led to it.
void check(bool ok) {
  if (!ok) std::abort();
}

// Strict handling makes dump throw on a string that is not valid UTF-8. Nothing here catches that,
// so a decoder that lets such bytes through ends the run like a failed check.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

bool same(const Pending& a, const Pending& b) {
  return a.flow == b.flow && a.user_code == b.user_code && a.url == b.url && a.expires == b.expires &&
         a.interval == b.interval;
}

bool same(const LoginPollAnswer& a, const LoginPollAnswer& b) {
  return a.session.device_id == b.session.device_id && a.session.credential == b.session.credential &&
         a.session.email == b.session.email && a.session.name == b.session.name && a.error == b.error &&
         a.interval == b.interval;
}

// The host counts are compared first because the loop indexes both lists by a's size. Hosts must
// also match in order.
bool same(const Status& a, const Status& b) {
  if (a.device_id != b.device_id || a.email != b.email || a.access != b.access || a.hosts.size() != b.hosts.size()) {
    return false;
  }
  for (size_t i = 0; i < a.hosts.size(); ++i) {
    const Host &x = a.hosts[i], &y = b.hosts[i];
    if (x.id != y.id || x.name != y.name || x.last_seen != y.last_seen || x.recent != y.recent) return false;
  }
  return true;
}

}  // namespace

// The three decoders each get the same bytes independently, so one body may pass several of them
// or none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Pending p;
  // The decoders return a value that tests true on failure, hence the negation: the block runs
  // only for an accepted body.
  if (!tw::account::decodeStartAnswer(body, &p)) {
    Pending again;
    // The keys are the wire names, which differ from some fields: url travels as verification_uri,
    // expires as expires_in. A field missing here or in same() escapes the round trip check.
    check(!tw::account::decodeStartAnswer(dump({{"flow_id", p.flow},
                                                {"user_code", p.user_code},
                                                {"verification_uri", p.url},
                                                {"expires_in", p.expires},
                                                {"interval", p.interval}}),
                                          &again));
    check(same(p, again));
  }

  LoginPollAnswer a;
  if (!tw::account::decodeLoginPollAnswer(body, &a)) {
    LoginPollAnswer again;
    // Every field is written, even when empty, so the decoder must also accept its own defaults
    // spelled out.
    check(!tw::account::decodeLoginPollAnswer(dump({{"device_id", a.session.device_id},
                                                    {"credential", a.session.credential},
                                                    {"email", a.session.email},
                                                    {"name", a.session.name},
                                                    {"error", a.error},
                                                    {"interval", a.interval}}),
                                              &again));
    check(same(a, again));
  }

  Status s;
  if (!tw::account::decodeStatusAnswer(body, &s)) {
    // Made an array explicitly, since a default json value is null and an empty host list would be
    // written as null instead of [].
    nlohmann::json hosts = nlohmann::json::array();
    for (const Host& h : s.hosts) {
      hosts.push_back({{"id", h.id}, {"name", h.name}, {"last_seen", h.last_seen}, {"recent", h.recent}});
    }
    Status again;
    check(!tw::account::decodeStatusAnswer(
        dump({{"hosts", hosts}, {"device_id", s.device_id}, {"email", s.email}, {"access", s.access}}), &again));
    check(same(s, again));
  }
  return 0;
}

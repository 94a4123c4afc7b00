#include "control/host.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/chan.h"
#include "control/stream_worker.h"

namespace tw::control {

using account::Identity;
using base::Error;
using base::Result;
using rendezvous::AccountSession;

namespace {

class SystemClock final : public HostClock {
 public:
  int64_t UnixNow() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  base::Clock::time_point Monotonic() const override { return base::Clock::now(); }
  Error Sleep(const base::Ctx& ctx, base::Clock::duration d) const override { return base::SleepFor(*ctx, d); }
};

// An optional inbox ("webrtc", "https") that the service does not offer answers 400 or 404.
bool inboxAbsent(const Error& err) {
  account::StatusCategory c = account::StatusCategoryOf(err);
  return c == account::StatusCategory::kBadRequest || c == account::StatusCategory::kGone;
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void emit(const HostOptions& o, std::string_view event) {
  if (o.notify) o.notify(event);
}

// The portal out of reach for longer than a round is said once, with what the transport said, and its return
// once; a single failed round (a restart, a blip) stays quiet.
void reportReachability(const HostOptions& o, const Error& round, int& unreachableRounds) {
  if (base::Is(round, account::kErrUnavailable)) {
    if (++unreachableRounds == 2) {
      const auto* why = account::portalUnreachable(round);
      emit(o, "portal unreachable, retrying" + (why ? " (" + why->detail + ")" : std::string()));
    }
    return;
  }
  if (!round && unreachableRounds >= 2) emit(o, "portal reachable again");
  if (!round) unreachableRounds = 0;
}

}  // namespace

std::shared_ptr<const HostClock> HostClock::System() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

Error HostOptions::validate() const {
  if (stun) {
    if (Error e = stun->Validate(true)) return e;
  }
  if (ice_port != 0 && (ice_port < 1024 || ice_port > 65535)) return kErrICEPort;
  if (!public_ip.empty() && (!rendezvous::PublicIPv4(public_ip) || ice_port == 0)) return kErrPublicIP;
  for (const std::string* path : {&worker, &config}) {
    if (path->empty() || path->front() != '/') return kErrHostWorkerPaths;
    if (!regularFile(*path)) return kErrHostWorkerFiles;
  }
  return Error();
}

bool authorizationDenied(const Error& err) {
  return account::StatusCategoryOf(err) == account::StatusCategory::kDenied;
}

// State of one run, shared by the loop and the heartbeat task.
struct Client::Run {
  base::Ctx token;                      // derived from the caller's; cancelled on every way out
  std::atomic<int64_t> https_until{0};  // Unix second until which the HTTPS route holds; 0: not advertised
  base::Chan<Error> stopped{1};         // the one error with which the heartbeat ends the run
  base::Signal heartbeat_done;
};

Client::Client(const account::Client& account, std::shared_ptr<const HostClock> clock)
    : account_(account), clock_(clock ? std::move(clock) : HostClock::System()) {
  account_ = account_.WithUnixClock([c = clock_] { return c->UnixNow(); });
}

Result<std::vector<AccountSession>> Client::inbox(const base::Ctx& ctx, const Identity& id,
                                                  std::string_view transport) const {
  return account_.ConnectionInboxForTransport(ctx, id, transport);
}

Error Client::advertiseHTTPS(const base::Ctx& ctx, const Identity& id, Run& run) const {
  auto confirmed = account_.AdvertiseNativeRoutes(ctx, id, true);
  int64_t until = confirmed.ok() && *confirmed ? clock_->UnixNow() + kHTTPSValiditySeconds : 0;
  run.https_until.exchange(until);
  return confirmed.error();
}

Error Client::refreshHostDiscovery(const base::Ctx& ctx, const std::optional<rendezvous::STUNEndpoint>& expected,
                                   const Identity& id) const {
  if (!expected) return Error();
  auto policy = account_.Connectivity(ctx, id);
  if (!policy.ok()) return policy.error();
  if (policy->stun && policy->stun->host == expected->host && policy->stun->port == expected->port) return Error();
  return kErrDiscoveryChanged;
}

void Client::heartbeat(const Identity& id, const HostOptions& options, Run& run) const {
  Error stop;
  // Rounds start on fixed ticks, one period apart, like a ticker: a slow round (at most 15 s) does not push
  // the later ones back, and a tick missed meanwhile is dropped.
  auto tick = clock_->Monotonic() + kHeartbeatPeriod;
  for (;;) {
    auto wait = std::max(tick - clock_->Monotonic(), base::Clock::duration::zero());
    if (clock_->Sleep(run.token, wait)) break;  // the run ended
    tick += kHeartbeatPeriod;
    if (auto now = clock_->Monotonic(); tick <= now) tick = now + kHeartbeatPeriod;
    base::Ctx round = base::WithTimeout(run.token, kHeartbeatDeadline);
    auto status = account_.Status(round, id);
    Error err = status.error();
    bool access = status.ok() && status->access;
    if (!err && options.https) {
      Error adv = advertiseHTTPS(round, id, run);
      if (authorizationDenied(adv)) err = adv;
    }
    // Touching the inboxes keeps the host listed for those transports while a session is being served.
    if (!err && options.webrtc) (void)inbox(round, id, "webrtc");
    if (!err && options.https && clock_->UnixNow() < run.https_until.load()) (void)inbox(round, id, "https");
    round->Cancel();
    if (run.token->Cancelled()) break;
    if (authorizationDenied(err)) {
      stop = err;
      break;
    }
    if (!err && !access) {
      stop = kErrAccessInactive;
      break;
    }
  }
  if (stop) {
    run.stopped.TrySend(stop);
    run.token->Cancel();
  }
  run.heartbeat_done.Fire();
}

Error Client::RunHost(const base::Ctx& parent, const Identity& id, const HostOptions& options) const {
  if (Error e = options.validate()) return e;
  if (id.origin != account_.Origin() || id.credential.size() != kEnrolledCredential) return kErrHostIdentity;
  auto status = account_.Status(parent, id);
  if (!status.ok()) return status.error();
  if (!status->access) return kErrAccessInactive;

  Run run;
  if (options.https) {
    Error adv = advertiseHTTPS(parent, id, run);
    if (authorizationDenied(adv)) return adv;
  }
  run.token = base::WithCancel(parent);
  std::thread beat([&] { heartbeat(id, options, run); });
  struct Stop {
    Run& run;
    std::thread& beat;
    ~Stop() {
      run.token->Cancel();
      run.heartbeat_done.Wait();
      beat.join();
    }
  } stop{run, beat};

  // Session id -> its expiry. Only this thread touches it.
  std::map<std::string, int64_t> taken;
  // Why the run ended once its token is cancelled: the heartbeat's reason, else the caller's.
  auto ended = [&]() -> Error {
    if (auto why = run.stopped.TryRecv()) return *why;
    if (Error e = parent->Err()) return e;
    return run.token->Err();
  };

  // Rounds in a row in which the portal could not be reached: said once past the first, and once when back.
  int unreachableRounds = 0;
  emit(options, "ready");
  while (!run.token->Cancelled()) {
    std::vector<AccountSession> list;
    Error round;
    if (auto d = inbox(run.token, id, ""); d.ok()) {
      list = std::move(*d);
    } else {
      round = d.error();
    }
    auto optional = [&](std::string_view transport) {
      auto more = inbox(run.token, id, transport);
      if (more.ok()) {
        list.insert(list.end(), more->begin(), more->end());
      } else if (!inboxAbsent(more.error())) {
        round = more.error();
      }
    };
    if (!round && options.webrtc) optional("webrtc");
    if (authorizationDenied(round)) return round;
    if (!round && options.https && clock_->UnixNow() < run.https_until.load()) optional("https");
    if (authorizationDenied(round)) return round;
    reportReachability(options, round, unreachableRounds);

    if (!round) {
      int64_t now = clock_->UnixNow();
      std::erase_if(taken, [now](const auto& entry) { return entry.second <= now; });
      for (const AccountSession& s : list) {
        if (run.token->Cancelled()) break;
        if (s.state != "pending" || s.host.id != id.device_id || clock_->UnixNow() >= s.expires ||
            taken.contains(s.id)) {
          continue;
        }
        if (taken.size() >= kMaxTakenSessions) break;
        taken[s.id] = s.expires;
        if (s.transport != "https") {
          if (Error e = refreshHostDiscovery(run.token, options.stun, id)) {
            // A check cut short by the run ending reports why the run ended instead.
            if (run.token->Cancelled()) return ended();
            return e;
          }
        }
        emit(options, "connecting");
        Error served;
        if (s.transport == "webrtc" && options.webrtc) {
          served = options.webrtc(run.token, id, s);
        } else if (s.transport == "https" && options.https) {
          served = options.https(run.token, id, s);
        } else if (options.native) {
          served = options.native(run.token, id, s);
        } else {
          served = kErrNativeUnavailable;
        }
        emit(options, "session-closed");
        // The agent failing is the host's own problem (its display, its configuration): said here, since the
        // viewer may be gone or be someone else.
        if (const auto* agent = base::As<AgentFailure>(served)) {
          emit(options, "the session's agent failed: " + (agent->error.empty() ? "" : agent->error + " ") + "(" +
                            served.message() + ")");
        }
        if (authorizationDenied(served)) return served;
        break;  // one session per round
      }
    }
    (void)clock_->Sleep(run.token, kPollPause);
  }
  return ended();
}

}  // namespace tw::control

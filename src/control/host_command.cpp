#include "control/host_command.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <mutex>
#include <thread>

#include "account/broker.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/stop_signals.h"

namespace tw::control {

using base::Error;

namespace {

constexpr std::string_view kUsageError = "--account-state, --worker and --config required";
constexpr std::string_view kNoIdentity = "Cannot read private account identity";
constexpr std::string_view kNoService = "Verified HTTPS account service required";
constexpr std::string_view kNoPolicy = "Cannot verify account connectivity configuration";
constexpr std::string_view kNoDiscovery = "Cannot prepare private local connectivity configuration";
constexpr std::string_view kStopped = "Account host stopped; verify access, identity and local worker/config";

// Whole lines on standard error, from any thread.
void printLine(std::string_view text) {
  static std::mutex mu;
  std::string line = std::string(text) + "\n";
  std::lock_guard lock(mu);
  base::FdStream err(STDERR_FILENO);
  (void)err.Write(line);
}

void printUsage(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  printLine(text);
}

SessionHandler unavailable(const base::Kind& kind) {
  return [&kind](const base::Ctx&, const account::Identity&, const rendezvous::AccountSession&) { return Error(kind); };
}

// The text of the account connection HTTP error in err's chain, if any.
std::optional<std::string> connectionErrorText(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (const std::any* p = e->payload(); p && std::any_cast<account::ConnectionHTTPError>(p)) return e->message();
  }
  return std::nullopt;
}

// What stands between the host and the portal, in words that point at the fix, when err says it.
void printUnreachable(const std::string& origin, const Error& err) {
  if (const auto* why = account::portalUnreachable(err)) {
    printLine("Account host: cannot reach the portal " + origin + ": " + why->detail);
  }
}

}  // namespace

int RunHostCommand(const std::vector<std::string>& args, const HostSessionPaths& paths) {
  base::BlockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);

  std::string state, worker, config, publicIP;
  int64_t icePort = 0;
  bool development = false, httpsRelay = false;
  base::FlagSet flags("solvane-host");
  flags.String("account-state", &state, "Private enrolled identity file");
  flags.String("worker", &worker, "Absolute local Stream executable");
  flags.String("config", &config, "Absolute local Stream config");
  flags.Int("ice-port", &icePort, "Local ICE UDP port (0 chooses an ephemeral port)");
  flags.String("ice-public-ip", &publicIP,
               "Explicit public IPv4 of a known 1:1 mapping; requires fixed --ice-port, no automatic NAT discovery");
  flags.Bool("development-loopback", &development, "explicit private loopback QA only");
  flags.Bool("https-relay", &httpsRelay, "Explicit native HTTPS pilot; requires account service approval");
  auto parsed = flags.Parse(args);
  // Everything goes to standard error, the flag list too.
  if (parsed.kind == base::FlagSet::Outcome::kHelp) {
    printUsage(flags.Usage());
    return 0;
  }
  if (parsed.kind == base::FlagSet::Outcome::kError) {
    printUsage(parsed.error + "\n" + flags.Usage());
    return 2;
  }
  if (state.empty() || !parsed.args.empty()) {
    printLine(kUsageError);
    return 2;
  }

  auto identity = account::Load(state);
  if (!identity.ok()) {
    printLine(kNoIdentity);
    return 1;
  }
  auto accountClient = account::Client::New(identity->origin, development);
  if (!accountClient.ok()) {
    printLine(kNoService);
    return 1;
  }
  base::Ctx run = base::WithCancel(base::Context::Background());
  base::StopSignals signals(run);

  auto policy = accountClient->Connectivity(run, *identity);
  if (!policy.ok()) {
    printUnreachable(identity->origin, policy.error());
    printLine(kNoPolicy);
    return 1;
  }
  auto discovery = PrepareDiscoveryConfig(config, policy->stun);
  if (!discovery.ok()) {
    printLine(kNoDiscovery);
    return 1;
  }

  HostSessionContext session{
      *accountClient, *identity, worker, discovery->path,
      // Out of int's range is out of the port's range: the option check refuses it.
      icePort < INT_MIN || icePort > INT_MAX ? -1 : static_cast<int>(icePort), publicIP, policy->stun,
      [](std::string_view event) { printLine("Account host: " + std::string(event)); }, development};
  HostOptions options;
  options.stun = session.stun;
  options.worker = worker;
  options.config = session.config;
  options.ice_port = session.ice_port;
  options.public_ip = publicIP;
  options.notify = session.notify;
  options.webrtc = paths.webrtc ? paths.webrtc(session) : unavailable(kErrBrowserUnavailable);
  if (httpsRelay) options.https = paths.https ? paths.https(session) : unavailable(kErrHTTPSUnavailable);
  if (paths.native) options.native = paths.native(session);

  Error err = Client(*accountClient).RunHost(run, *identity, options);
  discovery->cleanup();
  if (err && !signals.Signalled()) {
    if (auto text = connectionErrorText(err)) printLine("Account host: " + *text);
    printUnreachable(identity->origin, err);
    printLine(kStopped);
    return 1;
  }
  discovery->cleanup();
  signals.Release();
  return 0;
}

}  // namespace tw::control

#include "agent/account_command.h"

#include <string>

#include "account/client.h"
#include "account/identity.h"

namespace tw::agent {

using base::Error;

namespace {

Error statusCommand(const base::Ctx& ctx, const account::Client& client, const account::Identity& id,
                    base::Writer& messages) {
  auto status = client.Status(ctx, id);
  if (!status.ok()) return status.error();
  return messages.Write("Account verified; device " + status->device_id + "; access " +
                        (status->access ? "true" : "false") + "\n");
}

Error logoutCommand(const base::Ctx& ctx, const account::Client& client, account::Identity id,
                    const std::string& path) {
  if (Error e = client.Logout(ctx, id)) return e;
  // The seed stays, so a later login enrolls the same key again.
  id.device_id.clear();
  id.credential.clear();
  id.email.clear();
  return account::Save(path, id);
}

Error loginCommand(const base::Ctx& parent, const base::Ctx& ctx, const account::Client& client, account::Identity id,
                   const AccountCommandOptions& opts, base::Writer& messages, const AccountTimings& timings) {
  if (!id.credential.empty()) return Error(kErrAlreadyEnrolled);
  auto pending = client.Begin(ctx, id, opts.name, /*viewer=*/false, /*host=*/true);
  if (!pending.ok()) return pending.error();
  if (Error e = messages.Write("Open this verification page and confirm code " + pending->user_code + ":\n" +
                               pending->url + "\n")) {
    return e;
  }
  if (Error e = client.AwaitEnrollment(ctx, id, *pending, timings.second)) {
    if (!base::Is(e, account::kErrEnrollmentWait)) return e;
    // Only the command's own limit reads as a time-out; an ended caller context keeps its reason.
    if (Error outer = parent->Err()) return outer;
    return Error(kErrSignInTimedOut);
  }
  if (Error e = account::Save(opts.state, id)) return e;
  return messages.Write("Tidewell server enrolled; private identity saved.\n");
}

}  // namespace

Error agentAccount(const base::Ctx& ctx, const AccountCommandOptions& opts, base::Writer& messages) {
  return agentAccount(ctx, opts, messages, AccountTimings{});
}

Error agentAccount(const base::Ctx& ctx, const AccountCommandOptions& opts, base::Writer& messages,
                   const AccountTimings& timings) {
  auto client = account::Client::New(opts.url, opts.development_loopback);
  if (!client.ok()) return client.error();
  if (opts.state.empty()) return Error(kErrStateRequired);

  auto loaded = account::Load(opts.state);
  account::Identity id;
  if (loaded.ok()) {
    id = std::move(*loaded);
  } else if (base::Is(loaded.error(), account::kErrNotExist) && opts.action == "login") {
    // Saved before the service is contacted: an interrupted login leaves a key that the next one reuses.
    auto fresh = account::NewIdentity(client->Origin());
    if (!fresh.ok()) return fresh.error();
    if (Error e = account::Save(opts.state, *fresh)) return e;
    id = std::move(*fresh);
  } else {
    return loaded.error();
  }
  if (id.origin != client->Origin()) return Error(kErrOtherService);

  base::Ctx limited = base::WithTimeout(ctx, timings.limit);
  if (opts.action == "logout") return logoutCommand(limited, *client, std::move(id), opts.state);
  if (opts.action == "status") return statusCommand(limited, *client, id, messages);
  if (opts.action == "login") return loginCommand(ctx, limited, *client, std::move(id), opts, messages, timings);
  return Error("unknown account action " + opts.action);
}

std::jthread startAgentAccountHeartbeat(const std::string& statePath, bool development, base::Writer& messages,
                                        const AccountTimings& timings, base::Ctx stop) {
  auto id = account::Load(statePath);
  if (!id.ok()) {
    (void)messages.Write("Account heartbeat unavailable: private identity cannot be read\n");
    return {};
  }
  auto client = account::Client::New(id->origin, development);
  if (!client.ok()) {
    (void)messages.Write("Account service URL rejected\n");
    return {};
  }
  return std::jthread([client = std::move(*client), id = std::move(*id), &messages, timings, stop] {
    while (!stop->Cancelled()) {
      base::Ctx check = base::WithTimeout(stop, timings.heartbeat_timeout);
      auto status = client.Status(check, id);
      check->Cancel();
      if (!status.ok() && !stop->Cancelled()) {
        (void)messages.Write("Account heartbeat failed; existing manual SSH transport remains independent\n");
      }
      if (base::SleepFor(*stop, timings.heartbeat_every)) return;
    }
  });
}

void startAgentAccountHeartbeat(const std::string& statePath, bool development, base::Writer& messages) {
  std::jthread task =
      startAgentAccountHeartbeat(statePath, development, messages, AccountTimings{}, base::Context::Background());
  if (task.joinable()) task.detach();
}

}  // namespace tw::agent

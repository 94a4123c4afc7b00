// The agent's account commands: enroll this computer ("login"), verify ("status") and revoke ("logout") its
// account identity, and the heartbeat that checks the saved enrollment while serving the interactive desktop.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tw::agent {

struct AccountCommandOptions {
  std::string action;  // "login", "status" or "logout"
  std::string url;     // account service origin
  std::string state;   // identity file
  std::string name = "Tidewell server";
  bool development_loopback = false;
};

// Time limits of the commands and the heartbeat; tests shrink them.
struct AccountTimings {
  std::chrono::milliseconds limit = std::chrono::minutes(10);  // all service calls of one command
  std::chrono::milliseconds second = std::chrono::seconds(1);  // one second of the service's poll intervals
  std::chrono::milliseconds heartbeat_every = std::chrono::seconds(30);
  std::chrono::milliseconds heartbeat_timeout = std::chrono::seconds(20);
};

inline constexpr base::Kind kErrStateRequired{"--account-state private identity path required"};
inline constexpr base::Kind kErrOtherService{"identity belongs to another account service"};
inline constexpr base::Kind kErrAlreadyEnrolled{
    "device already enrolled; use --account-status or revoke before signing in again"};
inline constexpr base::Kind kErrSignInTimedOut{"account sign-in timed out"};

// Runs one account command. Messages for the person go to `messages` (the program passes standard error).
base::Error agentAccount(const base::Ctx& ctx, const AccountCommandOptions& opts, base::Writer& messages);
base::Error agentAccount(const base::Ctx& ctx, const AccountCommandOptions& opts, base::Writer& messages,
                         const AccountTimings& timings);

// Starts the 30 s heartbeat task (or writes one message and returns). The task lives for the process, so
// `messages` must too.
void startAgentAccountHeartbeat(const std::string& statePath, bool development, base::Writer& messages);
// The same task, ending when `stop` ends; the returned thread is empty when no task was started.
std::jthread startAgentAccountHeartbeat(const std::string& statePath, bool development, base::Writer& messages,
                                        const AccountTimings& timings, base::Ctx stop);

}  // namespace tw::agent

// The FFmpeg encoder process of one session: started tied to the session token, its exit reported once,
// its progress turned into diagnostic lines, and its RTP read from the encoder socket.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/output.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/process.h"

namespace tw::agent {

inline constexpr base::Kind errEncoderStartup{
    "H.264 encoder produced no RTP video within 15 seconds; check capture, FFmpeg and server load"};
inline constexpr base::Kind kErrEncoderStart{"cannot start H.264 encoder"};
inline constexpr std::chrono::seconds kFirstVideoLimit{15};

// The progress reader's table: "key=value" lines in, one snapshot per "progress" line out.
class ProgressTable {
 public:
  // Feeds one line; returns the object to report when the line ends a block.
  std::optional<nlohmann::json> feed(std::string_view line);

 private:
  std::map<std::string, int64_t> latest_;
};

class Encoder {
 public:
  struct Command {
    std::string path;
    std::vector<std::string> args;  // complete, with the diagnostic prefix when wanted
    base::UniqueFd input;           // raw window frames, or invalid for the null device
    bool diagnostics = false;       // standard error is the progress pipe
    bool trace = false;             // standard error goes to ours (when not diagnostics)
  };

  Encoder() = default;
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Starts the process (killed when ctx ends), the waiter and, with diagnostics, the progress reader.
  // The first-video deadline is fixed just before the process starts.
  base::Error start(const base::Ctx& ctx, Command cmd, Output& out,
                    std::chrono::steady_clock::duration firstVideo = kFirstVideoLimit);
  base::TimePoint firstVideoDeadline() const { return first_video_; }
  // Receives the exit status once (capacity 1).
  base::Chan<base::ExitStatus>& done() { return done_; }
  // The send loop took the exit itself, so wait() does not wait for it again.
  void markTaken() { taken_ = true; }
  // Waits until the process has exited (unless its exit was taken), then for the reader tasks.
  void wait();
  bool started() const { return proc_ != nullptr; }
  // Kills the process now (its exit still arrives on done()).
  void kill();

 private:
  std::unique_ptr<base::Process> proc_;
  base::Chan<base::ExitStatus> done_{1};
  bool taken_ = false;
  base::TimePoint first_video_{};
  std::thread waiter_;
  std::thread progress_;
};

// Reads the encoder's RTP datagrams: waits at most 200 ms for the first, then takes every one already queued
// behind it (FFmpeg sends a picture as one burst), up to slots.size(), so the loop wakes once per burst.
// Returns how many slots were filled. While waiting for the first video it fails with errEncoderStartup once
// the first-video deadline has passed.
base::Result<size_t> readEncoderBurst(base::UdpSocket& sock, std::span<base::DatagramSlot> slots,
                                      base::TimePoint firstVideo, bool waitingForFirst);

}  // namespace tw::agent
